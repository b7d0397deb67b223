#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a user installs: the tree `cmake --install` lays out, the Debian
# package cpack builds (and what lintian says of it), the hardening of the
# programs, and the man pages.
#   ship_check.sh install|package|lintian|hardening|unit|man|without-libsystemd BUILD_DIR SOURCE_DIR PROGRAMS
# PROGRAMS is the build's list of programs, one line each from its row:
# "NAME bin|sbin SECTION completion|- libc|- UNIT,...|- EXPOSURE|- CONFIG|-
# FOLDER,...|-".
set -euo pipefail
# shellcheck source=tests/testbed/skip.sh
. "$(dirname "$0")/../testbed/skip.sh"
# shellcheck source=tests/packaging/lintian.sh
. "$(dirname "$0")/lintian.sh"
what=$1 build=$2 source=$3 programs=$4
# Scratch space in the build tree, lintian's temporary files included.
scratch=$(mktemp -d "$build/ship-$what.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Each program where its row puts it: bin/NAME or sbin/NAME.
program_paths() { awk '{ print $2 "/" $1 }' "$programs"; }
# zelk-wakeplan is built only where libsystemd-dev is installed.
wakeplan=false
if grep -q '^zelk-wakeplan ' "$programs"; then wakeplan=true; fi
# Each unit a row names, as "UNIT PROGRAM-PATH EXPOSURE".
units() {
    awk '$6 != "-" { n = split($6, unit, ","); for (i = 1; i <= n; i++) print unit[i], $2 "/" $1, $7 }' "$programs"
}
# Under the prefix /usr systemd's directories are /lib/systemd, the names
# Debian 12's systemd package gives them.
expected_tree() { # prefix sysconfdir [parent of lib/systemd]
    local systemd=${3-$1} name dir section completion units config unit
    while read -r name dir section completion _ units _ config _; do
        echo "$1/$dir/$name"
        echo "$1/share/man/man$section/$name.$section.gz"
        if [ "$completion" = completion ]; then echo "$1/share/bash-completion/completions/$name"; fi
        if [ "$units" != - ]; then
            for unit in ${units//,/ }; do echo "$systemd/lib/systemd/system/$unit"; done
        fi
        if [ "$config" != - ]; then echo "$1/share/doc/zelk-tools/$config"; fi
    done <"$programs"
    # What is not a program's: the shutdown hook with its configuration and
    # man page, the documents.
    echo "$systemd/lib/systemd/system-shutdown/zelk-poweroff"
    echo "$2/default/zelk-tools"
    echo "$1/share/man/man8/zelk-poweroff.8.gz"
    echo "$1/share/doc/zelk-tools/changelog.gz"
    echo "$1/share/doc/zelk-tools/copyright"
}
# Whether the unit text starts its program by the path given, and names no
# other copy of it.
runs() { # unit-text program-path
    local name=${2##*/}
    grep -Eq "^ExecStart=$2( |\$)" <<<"$1" &&
        ! grep -E "^Exec[A-Za-z]*=" <<<"$1" | grep -F "/$name" | grep -vqF "=$2"
}
fail() { echo "FAIL: $*"; exit 1; }
# The fan control installed under root, given a settings file that is not
# there, points to the example installed beside it.
example_hint() { # root
    local said
    if said=$("$1/sbin/zelk-fancontrol" -c "$scratch/none.conf" --check 2>&1); then
        fail "zelk-fancontrol --check without its file succeeded: $said"
    fi
    [ "$said" = "zelk-fancontrol: $scratch/none.conf: cannot be opened: No such file or directory
zelk-fancontrol: an example to start from: $1/share/doc/zelk-tools/zelk-fancontrol.conf.example" ] ||
        fail "zelk-fancontrol under $1 without its file said: $said"
    # A file that is there but wrong is the file to mend.
    printf 'SPEED=3\n' >"$scratch/bad.conf"
    said=$("$1/sbin/zelk-fancontrol" -c "$scratch/bad.conf" --check 2>&1) || true
    [ "$said" = "zelk-fancontrol: $scratch/bad.conf:1: unknown key \"SPEED\"
zelk-fancontrol: $scratch/bad.conf: CURVE is missing" ] ||
        fail "zelk-fancontrol under $1 with a wrong file said: $said"
}
# A build of the tools alone in the scratch directory, with GoogleTest out
# of reach, the environment given (name=value ...) and the build type.
scratch_build() { # dir build-type env...
    local dir=$1 type=$2
    shift 2
    if ! env "$@" cmake -S "$source" -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        ${type:+-DCMAKE_BUILD_TYPE=$type} >"$dir.log" 2>&1 ||
        ! env "$@" cmake --build "$dir" -j"$(nproc)" >>"$dir.log" 2>&1; then
        fail "the build without tests failed:"$'\n'"$(tail -20 "$dir.log")"
    fi
}

case $what in
install)
    # This check installs from the build tree, which keeps one install
    # manifest; the user's own is put back afterwards for the uninstall
    # target.
    manifest=$build/install_manifest.txt
    if [ -e "$manifest" ]; then cp "$manifest" "$scratch/user-manifest"; fi
    trap 'if [ -e "$scratch/user-manifest" ]; then cp "$scratch/user-manifest" "$manifest"; else rm -f "$manifest"; fi
          rm -rf "$scratch"' EXIT
    cmake --install "$build" --prefix "$scratch/root" >/dev/null
    got=$(cd "$scratch/root" && find . -type f | sed 's|^\.||' | sort)
    want=$(expected_tree "" /etc | sort)
    [ "$got" = "$want" ] || fail "installed tree differs:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
    for t in $(program_paths) lib/systemd/system-shutdown/zelk-poweroff; do
        [ -x "$scratch/root/$t" ] || fail "$t is not executable"
    done
    # The hook names this install's ZelkPowerOff and configuration.
    hook=$scratch/root/lib/systemd/system-shutdown/zelk-poweroff
    grep -qx "poweroff='$scratch/root/bin/ZelkPowerOff'" "$hook" || fail "the hook runs another ZelkPowerOff"
    grep -qx "config='$scratch/root/etc/default/zelk-tools'" "$hook" || fail "the hook reads another configuration"
    while read -r unit program _; do
        runs "$(cat "$scratch/root/lib/systemd/system/$unit")" "$scratch/root/$program" ||
            fail "$unit runs another ${program##*/}"
    done < <(units)
    for page in "$scratch"/root/share/man/man1/*.gz "$scratch"/root/share/man/man8/*.gz "$scratch/root/share/doc/zelk-tools/changelog.gz"; do
        gzip -t "$page" || fail "$page is not gzipped"
        [ "$(od -An -tu1 -j4 -N4 "$page" | tr -d ' ')" = 0000 ] || fail "$page carries a time stamp"
    done
    version=$("$scratch/root/bin/ZelkWakeUp" --version)
    [[ $version == *$'\n'Version-0.0.1 ]] || fail "installed ZelkWakeUp printed: $version"
    example_hint "$scratch/root"
    # The way back, under a prefix and under DESTDIR with the prefix /usr,
    # and after a package was built from the same tree: everything the
    # install put there goes but the configuration, which keeps an
    # administrator's change.  The manifest names the files without DESTDIR.
    uninstall_check() { # tree destdir
        local tree=$1 config
        export DESTDIR=$2
        awk -v tree="$tree/" 'index(ENVIRON["DESTDIR"] $0, tree) != 1 { bad = 1 } END { exit bad }' "$manifest" ||
            fail "the install manifest names files outside $tree:"$'\n'"$(cat "$manifest")"
        cp "$manifest" "$scratch/installed"
        (cd "$build" && env -u DESTDIR cpack -G DEB -B "$scratch/pkg" >/dev/null) || fail "cpack"
        cmp -s "$manifest" "$scratch/installed" ||
            fail "building the package rewrote the install manifest:"$'\n'"$(diff "$scratch/installed" "$manifest")"
        config=$DESTDIR$(grep '/etc/default/zelk-tools$' "$manifest")
        echo "ZELK_POWEROFF_DELAY=7" >>"$config"
        cmake --build "$build" --target uninstall >/dev/null || fail "uninstall"
        left=$(cd "$tree" && find . ! -type d | sed 's|^\.||' | sort)
        [ "$left" = "$(sort "$build/packaging/conffiles")" ] || fail "uninstall left in $tree:"$'\n'"$left"
        grep -qx "ZELK_POWEROFF_DELAY=7" "$config" || fail "uninstall changed the configuration"
        [ -z "$(find "$tree" -type d -name zelk-tools)" ] || fail "uninstall left share/doc/zelk-tools"
    }
    uninstall_check "$scratch/root" ""
    DESTDIR=$scratch/dest cmake --install "$build" --prefix /usr >/dev/null
    uninstall_check "$scratch/dest" "$scratch/dest"
    unset DESTDIR
    # systemd never runs a hook from /usr/local: the install says so.
    if pkg-config --exists systemd 2>/dev/null; then
        said=$(DESTDIR=$scratch/dest-local cmake --install "$build" --prefix /usr/local 2>&1 >/dev/null)
        [[ $said == *"-DZELK_SHUTDOWN_DIR="* ]] || fail "no warning for a hook in /usr/local: $said"
        # ... but it reads units from /usr/local/lib/systemd/system.
        [[ $said != *"zelk-fancontrol.service goes to"* ]] || fail "a warning for a unit in /usr/local: $said"
        said=$(DESTDIR=$scratch/dest cmake --install "$build" --prefix /opt/zelk 2>&1 >/dev/null)
        [[ $said == *"-DZELK_UNIT_DIR="* ]] || fail "no warning for a unit in /opt/zelk: $said"
    else
        echo "no systemd.pc for pkg-config: the warning for /usr/local is not checked"
    fi
    echo "install tree: 1 passed, 0 failed"
    ;;
package)
    # Without dpkg-shlibdeps (dpkg-dev) the package would have no Depends
    # field, and without file CPack cannot find the programs: cpack stops
    # and names the Debian packages missing from PATH.  Each case: the
    # packages missing (comma-separated), then the programs left on PATH.
    mkdir "$scratch/path"
    while read -r missing present; do
        rm -f "$scratch/path"/*
        for program in $present; do ln -s "$(command -v "$program")" "$scratch/path/"; done
        if out=$(cd "$build" && PATH=$scratch/path "$(command -v cpack)" -G DEB -B "$scratch/none" 2>&1); then
            fail "cpack built a package without $missing"
        fi
        [ -z "$(find "$scratch/none" -name '*.deb')" ] || fail "cpack left a package without $missing"
        [[ $(tr -s ' \n' '  ' <<<"$out") == *"missing: ${missing//,/ } (scripts/setup package"* ]] ||
            fail "cpack without $missing said: $out"
    done <<'CASES'
dpkg-dev,file
dpkg-dev file
file dpkg-shlibdeps
CASES
    # The staged install under /usr puts the hook where systemd reads it:
    # no warning but the one on the default maintainer (cpack-before.cmake).
    staged=$(cd "$build" && cpack -V -G DEB -B "$scratch/pkg" 2>&1) || fail "cpack: $staged"
    ! grep 'CMake Warning' <<<"$staged" | grep -vq 'cpack-before\.cmake' || fail "the package's install warned: $staged"
    deb=$(ls "$scratch"/pkg/*.deb)
    [ "$(dpkg-deb -f "$deb" Package)" = zelk-tools ] || fail "package name"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
    # Fields are read whole first: a reader that stops early would make
    # dpkg-deb die of SIGPIPE now and then.
    description=$(dpkg-deb -f "$deb" Description)
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ ${description%%$'\n'*} == *ATMEL* ]] || fail "one-line description: ${description%%$'\n'*}"
    [ "$(wc -l <<<"$description")" -gt 2 ] || fail "no long description"
    # The description (debian/control's, for both packages) names each
    # program of the rows.
    while read -r name _; do
        grep -qwF -- "$name" <<<"$description" || fail "$name is not in the description: $description"
    done <"$programs"
    # procps for the fan control unit's /bin/kill; libsystemd0 for
    # zelk-wakeplan, found by dpkg-shlibdeps.
    if $wakeplan; then
        [[ $depends =~ ^procps,\ libc6\ \(\>=\ [0-9.]+\),\ libsystemd0\ \(\>=\ [0-9.]+\)$ ]] ||
            fail "depends on more than libc6, libsystemd0 and procps: $depends"
    else
        [[ $depends =~ ^procps,\ libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "depends on more than libc6 and procps: $depends"
    fi
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
    want=$(expected_tree /usr /etc "" | sort)
    [ "$got" = "$want" ] || fail "package contents differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
    dpkg-deb -x "$deb" "$scratch/unpacked"
    example_hint "$scratch/unpacked/usr"
    [ "$(dpkg-deb -I "$deb" conffiles)" = /etc/default/zelk-tools ] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
    mode=$(dpkg-deb -c "$deb" | awk '$6 == "./lib/systemd/system-shutdown/zelk-poweroff" {print $1}')
    [ "$mode" = -rwxr-xr-x ] || fail "the hook's mode is $mode"
    hook=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system-shutdown/zelk-poweroff)
    grep -qx "poweroff='/usr/bin/ZelkPowerOff'" <<<"$hook" || fail "the packaged hook runs another ZelkPowerOff"
    grep -qx "config='/etc/default/zelk-tools'" <<<"$hook" || fail "the packaged hook reads another configuration"
    while read -r unit program _; do
        runs "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./lib/systemd/system/$unit")" "/usr/$program" ||
            fail "the packaged $unit runs another ${program##*/}"
        mode=$(dpkg-deb -c "$deb" | awk -v unit="./lib/systemd/system/$unit" '$6 == unit {print $1}')
        [ "$mode" = -rw-r--r-- ] || fail "the mode of $unit is $mode"
    done < <(units)
    # Installed disabled: no maintainer script enables or starts anything.
    scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'inst$|rm$' || true)
    [ -z "$scripts" ] || fail "maintainer scripts: $scripts"
    dpkg-deb -c "$deb"
    echo "debian package: 1 passed, 0 failed"
    ;;
lintian)
    need_program lintian lintian
    # The package as the README builds it, with a maintainer of one's own.
    scratch_build "$scratch/build" "" DEBFULLNAME="Ada Packager" DEBEMAIL=ada@example.org
    (cd "$scratch/build" && cpack -G DEB -B "$scratch/pkg" >/dev/null) || fail "cpack"
    [ "$(dpkg-deb -f "$scratch"/pkg/*.deb Maintainer)" = "Ada Packager <ada@example.org>" ] ||
        fail "maintainer: $(dpkg-deb -f "$scratch"/pkg/*.deb Maintainer)"
    lintian_clean "$scratch" "$scratch"/pkg/*.deb
    echo "lintian: 1 passed, 0 failed"
    ;;
hardening)
    need_program hardening-check devscripts
    # Debian 12's C library carries no IBT/SHSTK mark in its start files,
    # so no program linked with it can: that line is not asked for.
    check() { # what programs...
        local what=$1
        shift
        hardening-check --nocfprotection "$@" || fail "$what is not hardened"
    }
    programs() { awk -v dir="$1" '{ print dir "/" $1 }' "$programs"; }
    # shellcheck disable=SC2046
    check "the build of the README" $(programs "$build")
    # As debhelper builds: build type None, the flags from dpkg-buildflags.
    scratch_build "$scratch/packager" None CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" \
        CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS)" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
    # shellcheck disable=SC2046
    check "a dpkg-buildflags build" $(programs "$scratch/packager")
    echo "hardening: 2 passed, 0 failed"
    ;;
unit)
    # The services' units as installed: what systemd says of them, and
    # how far each is exposed (the most its row allows).
    need_program systemd-analyze systemd
    cmake --install "$build" --prefix "$scratch/root" >/dev/null
    levels=""
    while read -r service _ most; do
        unit=$scratch/root/lib/systemd/system/$service
        report=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify $service: $report"
        [ -z "$report" ] || fail "systemd-analyze verify $service: $report"
        report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || true
        level=$(sed -n "s/.*Overall exposure level for $service: \([0-9.]*\).*/\1/p" <<<"$report")
        [ -n "$level" ] || fail "no exposure level for $service: $report"
        awk -v l="$level" -v m="$most" 'BEGIN { exit !(l <= m) }' || fail "exposure of $service $level is above $most:"$'\n'"$report"
        levels="$levels ${service%.service} $level"
    done < <(units)
    [ -n "$levels" ] || fail "no units in $programs"
    if $wakeplan; then
        # The example timer of zelk-wakeplan(8) and the service it starts,
        # as a reader copies them into /etc/systemd/system: both there,
        # the timer enabled by timers.target and counted by the default
        # TIMERS, and what systemd says of them.
        recipe=$scratch/recipe
        mkdir "$recipe"
        awk -v dir="$recipe" '
            /^\.EX$/ { example = 1; file = ""; next }
            /^\.EE$/ { example = 0; next }
            example && /^# \/etc\/systemd\/system\// { file = dir "/" substr($0, 23); next }
            example && file != "" { gsub(/\\-/, "-"); print > file }' "$source/man/zelk-wakeplan.8"
        timers=("$recipe"/*.timer)
        if [ ${#timers[@]} -ne 1 ] || [ ! -f "${timers[0]}" ]; then
            fail "zelk-wakeplan(8) gives no one timer unit file for /etc/systemd/system: $(ls "$recipe")"
        fi
        timer=${timers[0]##*/}
        service=$(sed -n 's/^Unit=//p' "${timers[0]}")
        service=${service:-${timer%.timer}.service}
        [ -f "$recipe/$service" ] || fail "zelk-wakeplan(8): $timer starts $service, which it does not give"
        grep -q '^Type=oneshot$' "$recipe/$service" || fail "zelk-wakeplan(8): $service is not a oneshot"
        grep -qx 'WantedBy=timers.target' "${timers[0]}" ||
            fail "zelk-wakeplan(8): $timer has no WantedBy=timers.target for systemctl enable"
        page=$(sed 's/\\-/-/g' "$source/man/zelk-wakeplan.8")
        for step in "systemctl daemon-reload" "systemctl enable --now $timer" "zelk-wakeplan --show"; do
            grep -qxF "$step" <<<"$page" || fail "zelk-wakeplan(8)'s example has no line \"$step\""
        done
        : >"$scratch/empty.conf"
        globs=$("$build/zelk-wakeplan" --check -c "$scratch/empty.conf" | sed -n 's/^TIMERS="\(.*\)"$/\1/p')
        read -ra patterns <<<"$globs"
        counted=false
        for glob in "${patterns[@]}"; do
            # shellcheck disable=SC2053 # the glob is matched as a glob
            if [[ $timer == $glob ]]; then counted=true; fi
        done
        $counted || fail "zelk-wakeplan(8): the default TIMERS=\"$globs\" does not count $timer"
        report=$(systemd-analyze verify --man=no "${timers[0]}" "$recipe/$service" 2>&1) ||
            fail "systemd-analyze verify of zelk-wakeplan(8)'s $timer and $service: $report"
        [ -z "$report" ] || fail "systemd-analyze verify of zelk-wakeplan(8)'s $timer and $service: $report"
        levels="$levels; the example $timer and $service verified"
    fi
    echo "units: exposure$levels; 1 passed, 0 failed"
    ;;
without-libsystemd)
    # A build where libsystemd-dev is missing (pkg-config finds no
    # libsystemd.pc, or there is no pkg-config) leaves zelk-wakeplan out
    # and says so; the rest builds.  The package is not built from it, and
    # under CI the configure step fails.
    mkdir "$scratch/no-pc"
    scratch_build "$scratch/build" "" -u CI PKG_CONFIG_LIBDIR="$scratch/no-pc"
    said=$(tr -s ' \n' '  ' <"$scratch/build.log")
    [[ $said == *"zelk-wakeplan is not built"*"missing: libsystemd-dev (scripts/setup"* ]] ||
        fail "the build without libsystemd said:"$'\n'"$(cat "$scratch/build.log")"
    [ ! -e "$scratch/build/zelk-wakeplan" ] || fail "zelk-wakeplan was built without libsystemd"
    while read -r name _; do
        [ "$name" = zelk-wakeplan ] || [ -x "$scratch/build/$name" ] || fail "$name was not built"
    done <"$programs"
    if out=$(cd "$scratch/build" && cpack -G DEB -B "$scratch/pkg" 2>&1); then
        fail "cpack built a package without zelk-wakeplan"
    fi
    [ -z "$(find "$scratch/pkg" -name '*.deb' 2>/dev/null)" ] || fail "cpack left a package without zelk-wakeplan"
    [[ $(tr -s ' \n' '  ' <<<"$out") == *"missing: libsystemd-dev (scripts/setup package"* ]] ||
        fail "cpack without libsystemd said: $out"
    # No pkg-config at all: both are named.
    out=$(env -u CI cmake -S "$source" -B "$scratch/no-pkg-config" -DBUILD_TESTING=OFF \
        -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON 2>&1) || fail "configure without pkg-config: $out"
    [[ $(tr -s ' \n' '  ' <<<"$out") == *"missing: pkg-config libsystemd-dev"* ]] ||
        fail "the build without pkg-config said: $out"
    if out=$(CI=true PKG_CONFIG_LIBDIR="$scratch/no-pc" cmake -S "$source" -B "$scratch/ci" -DBUILD_TESTING=OFF 2>&1); then
        fail "under CI the build went on without libsystemd"
    fi
    [[ $(tr -s ' \n' '  ' <<<"$out") == *"zelk-wakeplan is not built"*"Under CI every program is built"* ]] ||
        fail "under CI the build without libsystemd said: $out"
    echo "without libsystemd: 1 passed, 0 failed"
    ;;
man)
    need_program groff groff-base
    need_program mandoc mandoc
    for page in "$source"/man/*.[18]; do
        warnings=$(groff -man -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || fail "$page: $warnings"
        warnings=$(mandoc -Tlint -Wwarning "$page" 2>&1)
        [ -z "$warnings" ] || fail "$warnings"
        text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
        for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES; do
            grep -q "^$section" <<<"$text" || fail "$page has no $section section"
        done
    done
    echo "man pages: 1 passed, 0 failed"
    ;;
*)
    fail "unknown check $what"
    ;;
esac
