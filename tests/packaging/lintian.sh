# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the package checks: what lintian --pedantic says of the files
# given is shown, and an error, a warning or any hardening tag fails the
# check (with the caller's fail).
#   lintian_clean SCRATCH FILE...   lintian's temporary files go to SCRATCH
lintian_clean() {
    local scratch=$1 status=0 report
    shift
    report=$(TMPDIR=$scratch lintian --display-info --pedantic "$@" 2>&1) || status=$?
    [ "$status" -le 1 ] || fail "lintian did not run: $report"
    report=$(grep -v 'running with root privileges' <<<"$report" || true)
    echo "$report"
    ! grep -E '^[EW]: |hardening-' <<<"$report" >/dev/null || fail "lintian has errors or warnings"
}
