#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main path of every tool under valgrind's memcheck, against the
# stand-ins (run by zelk-standins, in a private mount namespace).
#   memcheck.sh STANDINS
# Inside the stand-ins it runs itself again with "inside"; its text goes
# along as an argument, since a path under /tmp is not seen in there.
# Without valgrind or a private mount namespace it skips and says why.
set -uo pipefail
if [ "${1:-}" != inside ]; then
    # shellcheck source=tests/skip.sh
    . "$(dirname "$0")/skip.sh"
    need_program valgrind valgrind
    need_sandbox "$1"
    exec "$1" --temperature 37 --controller-sends 0x41 bash -c "$(cat "$0")" memcheck inside
fi

logs=$(mktemp -d)
failures=0
runs=0
check() { # name command...
    local name=$1
    shift
    runs=$((runs + 1))
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --log-file="$logs/$name.log" "$@" >"$logs/$name.out" 2>&1
    local status=$?
    if [ "$status" -eq 99 ] || ! grep -q "ERROR SUMMARY: 0 errors" "$logs/$name.log"; then
        echo "FAIL: $name (status $status)"
        cat "$logs/$name.log"
        failures=$((failures + 1))
    fi
}
check wakeup-set ZelkWakeUp -s $(($(date +%s) + 7200))
check wakeup-syslog ZelkWakeUp --syslog -s $(($(date +%s) + 7200))
check wakeup-clear ZelkWakeUp -d
check wakeup-usage ZelkWakeUp --syslog -s 12x
check wakeup-version ZelkWakeUp --version
check setpwm ZelkSetPWM -s 5
check setpwm-range ZelkSetPWM -s 300
check gettemp ZelkGetTemp
check poweroff ZelkPowerOff -p 30
check poweroff-usage ZelkPowerOff --help
fan=$(mktemp -d)
printf 'CURVE=30:60 45:120\nINTERVAL=1\nTEXTFILE=%s/zelk.prom\n' "$fan" >"$fan/fan.conf"
chmod 600 "$fan/fan.conf"
check fancontrol-once zelk-fancontrol -c "$fan/fan.conf" --once
check fancontrol-check zelk-fancontrol -c "$fan/fan.conf" --check
check fancontrol-refused zelk-fancontrol -c "$fan/none.conf"
# The fan control runs until SIGTERM: a few readings, then its exit value.
runs=$((runs + 1))
timeout -s TERM 3 valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
    --log-file="$logs/fancontrol.log" zelk-fancontrol -c "$fan/fan.conf" >"$logs/fancontrol.out" 2>&1
if ! grep -q "ERROR SUMMARY: 0 errors" "$logs/fancontrol.log"; then
    echo "FAIL: fancontrol"
    cat "$logs/fancontrol.log"
    failures=$((failures + 1))
fi
grep -q "^stopping: PWM 255$" "$logs/fancontrol.out" || { echo "FAIL: fancontrol printed $(cat "$logs/fancontrol.out")"; failures=$((failures + 1)); }
grep -qx "temperature 37: PWM 88" "$logs/fancontrol-once.out" || { echo "FAIL: fancontrol --once printed $(cat "$logs/fancontrol-once.out")"; failures=$((failures + 1)); }
# The planner where it is built: its settings, and a run that cannot ask
# systemd (an address in this namespace's own /tmp, never the machine's bus).
if command -v zelk-wakeplan >/dev/null; then
    printf 'EARLY=60\nCLEAR_WHEN_NONE=no\n' >"$fan/plan.conf"
    check wakeplan-check zelk-wakeplan -c "$fan/plan.conf" --check
    check wakeplan-refused zelk-wakeplan -c "$fan/none.conf"
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/no-bus check wakeplan-no-bus zelk-wakeplan -c "$fan/plan.conf" --syslog
    grep -qx "CLEAR_WHEN_NONE=no" "$logs/wakeplan-check.out" || { echo "FAIL: zelk-wakeplan --check printed $(cat "$logs/wakeplan-check.out")"; failures=$((failures + 1)); }
fi
rm -rf "$fan"
# The connection test ends only by a signal; its log still says what was found.
runs=$((runs + 1))
timeout -s TERM 2 valgrind --tool=memcheck --log-file="$logs/connecttest.log" ZelkConnectTest \
    >"$logs/connecttest.out" 2>&1
if ! grep -q "ERROR SUMMARY: 0 errors" "$logs/connecttest.log"; then
    echo "FAIL: connecttest"
    cat "$logs/connecttest.log"
    failures=$((failures + 1))
fi
grep -qx 37 "$logs/gettemp.out" || { echo "FAIL: gettemp printed $(cat "$logs/gettemp.out")"; failures=$((failures + 1)); }
grep -q "Gelesener Wert: 65" "$logs/connecttest.out" || { echo "FAIL: connecttest printed nothing"; failures=$((failures + 1)); }
rm -rf "$logs"
echo "memcheck: $((runs - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
