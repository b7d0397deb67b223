#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Loads the bash completion and completes prefixes for each tool.
set -u
# shellcheck source=/dev/null
. "$1"
failures=0
checks=0
check() { # words... -- expected
    local words=() expected
    while [ "$1" != "--" ]; do words+=("$1"); shift; done
    shift
    expected=$*
    checks=$((checks + 1))
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    _zelk_tools
    if [ "${COMPREPLY[*]}" != "$expected" ]; then
        echo "FAIL: '${words[*]}' completed to '${COMPREPLY[*]}', expected '$expected'"
        failures=$((failures + 1))
    fi
}
check ZelkWakeUp --se -- --settime
check ZelkWakeUp --s -- --settime --syslog
check /usr/bin/ZelkWakeUp --d -- --disable
check ZelkPowerOff --p -- --poweroff
check ZelkPowerOff "" -- --poweroff --syslog --version --help -p -l -v -h
check ZelkSetPWM --setpwm "" --
check ZelkSetPWM -s 5 --h -- --help
check ZelkSetPWM --v -- --version
check ZelkGetTemp --h --
check zelk-fancontrol --c -- --config --check
check /usr/sbin/zelk-fancontrol --d -- --dry-run
check zelk-fancontrol --o -- --once
check zelk-fancontrol --st -- --stopped
check zelk-fancontrol -t -- -t
scratch=$(mktemp -d)
touch "$scratch/fan.conf"
check zelk-fancontrol --config "$scratch/fan" -- "$scratch/fan.conf"
check zelk-fancontrol -c "$scratch/f" -- "$scratch/fan.conf"
check zelk-wakeplan -c "$scratch/f" -- "$scratch/fan.conf"
rm -rf "$scratch"
check zelk-wakeplan --s -- --show --syslog
check /usr/sbin/zelk-wakeplan --d -- --dry-run
check zelk-wakeplan --c -- --config --check
# -s is --show here, not a value option.
check zelk-wakeplan -s --dr -- --dry-run
for tool in ZelkWakeUp ZelkPowerOff ZelkSetPWM zelk-fancontrol zelk-wakeplan; do
    checks=$((checks + 1))
    [ "$(complete -p $tool)" = "complete -F _zelk_tools $tool" ] ||
        { echo "FAIL: no completion registered for $tool"; failures=$((failures + 1)); }
done
echo "completion: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
