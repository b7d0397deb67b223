#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# zelk-standins answers each GetTemp with the next of the temperatures it
# is given, "-" for no answer, the last one from then on.
#   standins_test.sh STANDINS
set -u
# shellcheck source=tests/testbed/skip.sh
. "$(dirname "$0")/../testbed/skip.sh"
need_sandbox "$1"
got=$("$1" --temperature 7,-,9 sh -c 'ZelkGetTemp; ZelkGetTemp; ZelkGetTemp; ZelkGetTemp' 2>/dev/null)
[ "$got" = $'7\n0\n9\n9' ] || { echo "FAIL: ZelkGetTemp printed: $got"; exit 1; }
if "$1" --temperature 7,x true 2>/dev/null; then
    echo "FAIL: a list with a word in it was taken"
    exit 1
fi
echo "standins: 2 passed, 0 failed"
