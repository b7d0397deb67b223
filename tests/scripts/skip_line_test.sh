#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ./run-tests' last lines for a run that skipped: the count, and the reason
# most of the skipped tests gave, not merely the first one's (the container
# cases run first and skip for their own reason); with CI set the skips
# are failures.  run-tests runs in a scratch checkout with a scripts/setup
# that does nothing, and with cmake and ctest stand-ins on PATH: ctest
# prints a fixed run of five tests, three of them skipped, and writes the
# log that the reasons are read from.
#   skip_line_test.sh SOURCE_DIR
set -uo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/checkout/scripts" "$scratch/bin"
cp "$source/run-tests" "$scratch/checkout/"
cp "$source/scripts/check-build-dirs" "$scratch/checkout/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/checkout/scripts/setup"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cmake"
cat >"$scratch/bin/ctest" <<'CTEST'
#!/usr/bin/env bash
dir=$2
mkdir -p "$dir/Testing/Temporary"
cat >"$dir/Testing/Temporary/LastTest.log" <<'LOG'
1/5 Test: Container.Boot.One
x.cpp:10: Skipped
needs root: systemd-nspawn boots a container only as root
[  SKIPPED ] Boot.One (0 ms)
<end of output>
3/5 Test: Fan.Two
y.cpp:20: Skipped
no private mount namespace: unshare: Operation not permitted
[  SKIPPED ] Fan.Two (0 ms)
<end of output>
4/5 Test: Ship.three
SKIP: no private mount namespace: unshare: Operation not permitted
<end of output>
LOG
cat <<'OUT'
1/5 Test #1: Container.Boot.One ........***Skipped   0.01 sec
2/5 Test #2: Plain.One .................   Passed    0.01 sec
3/5 Test #3: Fan.Two ...................***Skipped   0.01 sec
4/5 Test #4: Ship.three ................***Skipped   0.01 sec
5/5 Test #5: Plain.Two .................   Passed    0.01 sec

100% tests passed, 0 tests failed out of 5
OUT
CTEST
chmod 755 "$scratch/checkout/run-tests" "$scratch/checkout/scripts/setup" "$scratch/bin/cmake" "$scratch/bin/ctest"
failures=0
# run_case NAME WANT-STATUS WANT-LAST-LINE [env...]
run_case() {
    local name=$1 want_status=$2 want=$3 out status=0 last
    shift 3
    out=$(cd "$scratch/checkout" && env -u CI "$@" PATH="$scratch/bin:$PATH" ./run-tests 2>&1) || status=$?
    last=$(tail -1 <<<"$out")
    if [ "$status" -ne "$want_status" ] || [ "$last" != "$want" ]; then
        echo "FAIL: $name: status $status (want $want_status), last line:"
        echo "    $last"
        echo "  want:"
        echo "    $want"
        failures=$((failures + 1))
    fi
}
run_case "a run that skipped" 0 \
    "run-tests: 6 tests skipped, 4 of them because: no private mount namespace: unshare: Operation not permitted (the README's \"How the tests work\" says what each needs, in a chroot too)"
run_case "the same under CI" 1 "run-tests: 4 passed, 6 failed, 0 skipped" CI=true
echo "run-tests' last line: $((2 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
