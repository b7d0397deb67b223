# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the test scripts: how a check that cannot check anything ends.
# CTest counts status 77 as a skip (SKIP_RETURN_CODE in tests/CMakeLists.txt)
# and ./run-tests lists each skip with the line after "SKIP:".  With CI set
# in the environment a skip is a failure, as in the GoogleTest tests.

# skip REASON: ends the check as skipped, or failed under CI.
skip() {
    if [ -n "${CI+set}" ]; then
        echo "FAIL: $1 (CI is set, and CI may not skip)"
        exit 1
    fi
    echo "SKIP: $1"
    exit 77
}

# need_program PROGRAM PACKAGE: skips unless PROGRAM is on PATH.
need_program() {
    command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian package $2; scripts/setup tests installs it)"
}

# need_sandbox STANDINS: skips unless zelk-standins can make its private
# mount namespace.  Any other failure of the stand-ins is left to the check,
# which then fails and shows it.
need_sandbox() {
    local out
    out=$("$1" true 2>&1) && return 0
    case $out in
    *"no private mount namespace"*) skip "$(grep -m1 'no private mount namespace' <<<"$out" | sed 's/^zelk-standins: //')" ;;
    esac
}
