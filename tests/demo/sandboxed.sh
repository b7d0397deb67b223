#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command that makes its own private mount namespace (the demo) when
# one can be had; otherwise the check is skipped and says why.
#   sandboxed.sh STANDINS COMMAND...
set -uo pipefail
# shellcheck source=tests/testbed/skip.sh
. "$(dirname "$0")/../testbed/skip.sh"
need_sandbox "$1"
shift
exec "$@"
