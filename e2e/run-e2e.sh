#!/usr/bin/env bash
# The end-to-end test: boots the test VM and runs korvex-e2e in it.
# Usage: run-e2e.sh KORVEX_E2E KORVEX_SIM WORK_DIR [--only NAME[,NAME...]]
# Passes when every scenario passed; fails when one failed, when the guest did
# not finish within KORVEX_E2E_TIMEOUT_S (default 1200 s) or could not start.
set -euo pipefail
e2e=${1:?korvex-e2e}; sim=${2:?korvex-sim}; work=${3:?work dir}; shift 3
here=$(cd "$(dirname "$0")" && pwd)
timeout_s=${KORVEX_E2E_TIMEOUT_S:-1200}
set +e
"$here/run-vm.sh" "$work" "$timeout_s" "$here/guest-e2e.sh" "$(readlink -f "$e2e")" "$(readlink -f "$sim")" \
  "$here/../packaging/70-korvex.rules" "$@"
rc=$?
set -e
if [ -f "$work/out/e2e.log" ]; then
  echo "run-e2e: scenario results:"
  grep -E '^(PASS|FAIL) |^[0-9]+ passed, [0-9]+ failed$' "$work/out/e2e.log" || true
fi
exit $rc
