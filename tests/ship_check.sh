#!/usr/bin/env bash
# What a user installs: the tree `cmake --install` lays out, the Debian
# package cpack builds, and the man pages.
#   ship_check.sh install|package|man BUILD_DIR SOURCE_DIR
set -euo pipefail
what=$1 build=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

tools="ZelkConnectTest ZelkGetTemp ZelkPowerOff ZelkSetPWM ZelkWakeUp"
expected_tree() { # prefix
    for t in $tools; do echo "$1/bin/$t"; done
    for t in ZelkPowerOff ZelkSetPWM ZelkWakeUp; do echo "$1/share/bash-completion/completions/$t"; done
    for t in $tools; do echo "$1/share/man/man1/$t.1"; done
}
fail() { echo "FAIL: $*"; exit 1; }

case $what in
install)
    cmake --install "$build" --prefix "$scratch/root" >/dev/null
    got=$(cd "$scratch/root" && find . -type f | sed 's|^\.||' | sort)
    want=$(expected_tree "" | sort)
    [ "$got" = "$want" ] || fail "installed tree differs:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
    for t in $tools; do
        [ -x "$scratch/root/bin/$t" ] || fail "$t is not executable"
    done
    version=$("$scratch/root/bin/ZelkWakeUp" --version)
    [[ $version == *$'\n'Version-0.0.1 ]] || fail "installed ZelkWakeUp printed: $version"
    echo "install tree: 1 passed, 0 failed"
    ;;
package)
    (cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
    deb=$(ls "$scratch"/pkg/*.deb)
    [ "$(dpkg-deb -f "$deb" Package)" = zelk-tools ] || fail "package name"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
    # Fields are read whole first: a reader that stops early would make
    # dpkg-deb die of SIGPIPE now and then.
    description=$(dpkg-deb -f "$deb" Description)
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ ${description%%$'\n'*} == *ATMEL* ]] || fail "one-line description: ${description%%$'\n'*}"
    [ "$(wc -l <<<"$description")" -gt 2 ] || fail "no long description"
    [[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "depends on more than libc6: $depends"
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
    want=$(expected_tree /usr | sort)
    [ "$got" = "$want" ] || fail "package contents differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
    dpkg-deb -c "$deb"
    echo "debian package: 1 passed, 0 failed"
    ;;
man)
    for t in $tools; do
        page="$source/man/$t.1"
        warnings=$(groff -man -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || fail "$t.1: $warnings"
        text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
        for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES; do
            grep -q "^$section" <<<"$text" || fail "$t.1 has no $section section"
        done
    done
    echo "man pages: 5 passed, 0 failed"
    ;;
*)
    fail "unknown check $what"
    ;;
esac
