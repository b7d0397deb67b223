#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Loads the bash completion and checks it against the programs: each one
# whose row asks for a completion offers exactly the options its own
# --help lists (the long ones, then the short ones, in the order of the
# usage text) and has its completion registered; the others have none.
# Then some prefixes and values by hand.
#   completion_test.sh COMPLETION PROGRAMS PROGRAM_DIR
# PROGRAMS is the build's list of programs ("NAME bin|sbin SECTION
# completion|- libc|-"), PROGRAM_DIR where the build put them.
set -u
completion=$1 programs=$2 program_dir=$3
# shellcheck source=/dev/null
. "$completion"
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
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The options a program's usage lists: "  -x, --name  help".  --help
# prints the usage to standard error and ends with 2; it opens nothing.
options_of() { # program
    local usage
    usage=$("$program_dir/$1" --help 2>&1 >/dev/null | sed "s/^$1: //")
    sed -nE 's/^  (-[a-zA-Z]), (--[a-z-]+) .*/\2/p' <<<"$usage"
    sed -nE 's/^  (-[a-zA-Z]), (--[a-z-]+) .*/\1/p' <<<"$usage"
}
while read -r name _ _ wanted _; do
    checks=$((checks + 1))
    if [ "$wanted" != completion ]; then
        if complete -p "$name" >/dev/null 2>&1; then fail "$name has a completion, but its row asks for none"; fi
        continue
    fi
    [ "$(complete -p "$name" 2>/dev/null)" = "complete -F _zelk_tools $name" ] ||
        fail "no completion registered for $name"
    options=$(options_of "$name" | tr '\n' ' ')
    options=${options% }
    if [ -z "$options" ]; then
        fail "$name --help lists no options"
        continue
    fi
    # shellcheck disable=SC2086
    check "$name" "" -- $options
    # shellcheck disable=SC2086
    check "/usr/local/bin/$name" "" -- $options
done <"$programs"
[ "$checks" -gt 0 ] || fail "no programs listed in $programs"

check ZelkWakeUp --se -- --settime
check ZelkWakeUp --s -- --settime --syslog
check /usr/bin/ZelkWakeUp --d -- --disable
check ZelkPowerOff --p -- --poweroff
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
echo "completion: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
