#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package built the Debian way: a source package of this tree
# (dpkg-source -b), unpacked and built from it with dpkg-buildpackage as a
# build service would, without its tests (nocheck: they are this run's);
# what lintian says of it; and that it holds what the package cpack builds
# holds.
#   debian_check.sh build|lintian|cpack BUILD_DIR SOURCE_DIR PACKAGE_DIR
# build leaves the source package in PACKAGE_DIR/source and the binary
# one, with the .changes of both, in PACKAGE_DIR/binary; the container tests
# install that one.
set -euo pipefail
# shellcheck source=tests/testbed/skip.sh
. "$(dirname "$0")/../testbed/skip.sh"
# shellcheck source=tests/packaging/lintian.sh
. "$(dirname "$0")/lintian.sh"
what=$1 build=$2 source=$3 out=$4
scratch=$(mktemp -d "$build/debian-$what.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

need_program dpkg-buildpackage dpkg-dev
# What debian/control asks of a build without its tests.
if ! unmet=$(cd "$source" && dpkg-checkbuilddeps -Pnocheck 2>&1); then
    skip "the Debian build's dependencies are not installed (scripts/setup debian installs them): ${unmet#dpkg-checkbuilddeps: error: }"
fi
version=$(cd "$source" && dpkg-parsechangelog -S Version)

case $what in
build)
    rm -rf "$out"
    mkdir -p "$out/source" "$out/binary"
    (cd "$out/source" && dpkg-source -b "$source") >"$scratch/source.log" 2>&1 ||
        fail "dpkg-source -b:"$'\n'"$(cat "$scratch/source.log")"
    dsc=$out/source/zelk-tools_$version.dsc
    [ -f "$dsc" ] || fail "no $dsc:"$'\n'"$(cat "$scratch/source.log")"
    # Only the sources: no build directory (one CMake configured) and no
    # version control.
    listing=$(tar -tf "$out/source/zelk-tools_$version.tar.xz")
    ! grep -E '/(CMakeCache\.txt|\.git(/.*)?)$' <<<"$listing" ||
        fail "the source package holds a build directory or .git"
    grep -qx '[^/]*/debian/rules' <<<"$listing" || fail "the source package has no debian/rules"
    dpkg-source -x "$dsc" "$out/binary/zelk-tools-$version" >"$scratch/extract.log" 2>&1 ||
        fail "dpkg-source -x:"$'\n'"$(cat "$scratch/extract.log")"
    # The build service's way, source and binary, CI's rules left out:
    # the package build runs no test here.
    if ! (cd "$out/binary/zelk-tools-$version" &&
        env -u CI DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$(nproc)" \
            dpkg-buildpackage -us -uc -Pnocheck) >"$scratch/build.log" 2>&1; then
        fail "dpkg-buildpackage -us -uc:"$'\n'"$(tail -40 "$scratch/build.log")"
    fi
    rm -rf "$out/binary/zelk-tools-$version"
    ls -l "$out/binary"
    echo "debian build: 1 passed, 0 failed"
    ;;
lintian)
    need_program lintian lintian
    changes=$out/binary/zelk-tools_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
    [ -f "$changes" ] || fail "no $changes: Debian.build makes it"
    # Both packages, source and binary, are checked.
    grep -q " zelk-tools_$version\.dsc\$" "$changes" || fail "$changes names no source package"
    lintian_clean "$scratch" "$changes"
    echo "lintian: 1 passed, 0 failed"
    ;;
cpack)
    debian=$out/binary/zelk-tools_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
    [ -f "$debian" ] || fail "no $debian: Debian.build makes it"
    (cd "$build" && cpack -G DEB -B "$scratch/cpack" >/dev/null) || fail "cpack"
    cpack=$(ls "$scratch"/cpack/*.deb)
    differ() { # what cpack-side debian-side
        [ "$2" = "$3" ] || fail "$1 differ (- cpack, + Debian):"$'\n'"$(diff <(echo "$2") <(echo "$3") || true)"
    }
    # Every path with its type, mode and owner.
    contents() { dpkg-deb -c "$1" | awk '$6 != "./" { $3 = $4 = $5 = ""; print }' | sort; }
    differ "the paths, modes and owners" "$(contents "$cpack")" "$(contents "$debian")"
    # Every file but the programs the same, byte for byte: the changelog
    # apart from its signatures, which cpack's builder signs.
    dpkg-deb -x "$cpack" "$scratch/c"
    dpkg-deb -x "$debian" "$scratch/d"
    while read -r path; do
        case $(file -b "$scratch/c/$path") in
        ELF*) continue ;;
        esac
        if [ "$path" = ./usr/share/doc/zelk-tools/changelog.gz ]; then
            differ "the changelogs" "$(zcat "$scratch/c/$path" | grep -v '^ -- ')" \
                "$(zcat "$scratch/d/$path" | grep -v '^ -- ')"
        else
            cmp "$scratch/c/$path" "$scratch/d/$path" || fail "$path differs"
        fi
    done < <(cd "$scratch/c" && find . -type f | sort)
    # The control fields, less what depends on the builder (Maintainer)
    # and on the compiler's flags (Installed-Size); the dependencies as a
    # set.  What debhelper adds besides is in the control member only: the
    # maintainer scripts of dh_installsystemd.
    fields() {
        dpkg-deb -f "$1" | awk '/^[^ ]/ { keep = $1 !~ /^(Maintainer|Installed-Size|Depends):/ } keep' | sort
        dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//' | sort
    }
    differ "the control fields" "$(fields "$cpack")" "$(fields "$debian")"
    differ "the conffiles" "$(dpkg-deb -I "$cpack" conffiles)" "$(dpkg-deb -I "$debian" conffiles)"
    members() { dpkg-deb --ctrl-tarfile "$1" | tar -t | sed 's|^\./||' | grep -v '^$' | sort; }
    added=$(comm -13 <(members "$cpack") <(members "$debian") | tr '\n' ' ')
    [ -z "$(comm -23 <(members "$cpack") <(members "$debian"))" ] || fail "the Debian package lacks control members of cpack's"
    [[ $added =~ ^((postinst|postrm|preinst|prerm)\ )*$ ]] || fail "debhelper added control members: $added"
    echo "Debian and cpack package: same paths, modes, files and fields; debhelper added: $added"
    echo "debian vs cpack: 1 passed, 0 failed"
    ;;
*)
    fail "unknown check $what"
    ;;
esac
