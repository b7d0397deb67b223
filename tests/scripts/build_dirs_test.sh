#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ./run-tests in a checkout whose build directory this user cannot write
# (a run as root made it) says so, and what to do, before anything else
# runs; with build directories it can write it goes on.  Each case is run
# on a copy of run-tests and scripts/check-build-dirs, with a scripts/setup
# that only leaves a mark, in a scratch checkout.  As root the checkout is
# root's and the runs are nobody's; an ordinary user has only its own
# files, so the case of another owner is root's alone.
#   build_dirs_test.sh SOURCE_DIR
set -uo pipefail
# shellcheck source=tests/testbed/skip.sh
. "$(dirname "$0")/../testbed/skip.sh"
source=$1
scratch=$(mktemp -d)
trap 'chmod -R u+rwX "$scratch"; rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
failures=0
runs=0
left_out=''
if [ "$(id -u)" -eq 0 ]; then
    as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
    user=nobody
else
    as_user() { "$@"; }
    user=$(id -un)
fi

# A checkout with the directories given as name:how, how being "mine" (the
# user's own), "root's" (made by root) or "read-only" (the user's, one file
# in it without write permission).
checkout() {
    local dir=$scratch/checkout spec name how
    rm -rf "$dir"
    mkdir -p "$dir/scripts"
    cp "$source/run-tests" "$dir/"
    cp "$source/scripts/check-build-dirs" "$dir/scripts/"
    # It leaves its mark and fails, which ends run-tests there.
    # shellcheck disable=SC2016
    printf '#!/bin/sh\ntouch "$(dirname "$0")/../setup-ran"\nexit 3\n' >"$dir/scripts/setup"
    chmod 755 "$dir/scripts/setup"
    for spec in "$@"; do
        name=${spec%%:*} how=${spec#*:}
        mkdir -p "$dir/$name/sub"
        echo made >"$dir/$name/sub/changelog.tmp"
        case $how in
        read-only) chmod a-w "$dir/$name/sub/changelog.tmp" ;;
        esac
        [ "$how" = "root's" ] || [ "$user" = "$(id -un)" ] || chown -R "$user" "$dir/$name"
    done
    # The checkout itself is the user's, as a clone is.
    [ "$user" = "$(id -un)" ] || chown "$user" "$dir" "$dir/scripts" "$dir/run-tests" "$dir/scripts/setup"
}

# run_case NAME DIRS stops|goes-on WORDS...: run-tests stops before
# scripts/setup, with status 1, saying each of the words, or goes on to it
# saying nothing first.
run_case() {
    local name=$1 dirs=$2 want=$3 out status word bad=''
    shift 3
    runs=$((runs + 1))
    # shellcheck disable=SC2086
    checkout $dirs
    status=0
    out=$(cd "$scratch/checkout" && as_user ./run-tests 2>&1) || status=$?
    if [ "$want" = stops ]; then
        [ "$status" -eq 1 ] || bad="status $status"
        [ ! -e "$scratch/checkout/setup-ran" ] || bad="$bad; scripts/setup ran"
    else
        [ -e "$scratch/checkout/setup-ran" ] || bad="scripts/setup did not run"
        [ -z "$out" ] || bad="$bad; it said something"
    fi
    for word in "$@"; do
        [[ $out == *"$word"* ]] || bad="$bad; it did not say \"$word\""
    done
    if [ -n "$bad" ]; then
        echo "FAIL: $name: ${bad#; }"
        # shellcheck disable=SC2001
        echo "$out" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}

if [ "$user" != "$(id -un)" ]; then
    run_case "build/ made by root" "build:root's" stops \
        "build belongs to root, and nobody cannot write it" "rm -rf build" "run ./run-tests as root"
    run_case "build-sanitize/ made by root, build/ the user's" "build:mine build-sanitize:root's" stops \
        "build-sanitize belongs to root" "rm -rf build-sanitize"
else
    left_out="the case of another owner (needs root)"
fi
run_case "a file the user made read-only" "build:read-only" stops \
    "build/sub/changelog.tmp is not writable" "chmod -R u+rwX build"
run_case "the user's own build directories" "build:mine build-sanitize:mine" goes-on
run_case "no build directory yet" "" goes-on

[ -z "$left_out" ] || echo "left out: $left_out"
echo "build directories: $((runs - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
