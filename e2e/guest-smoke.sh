#!/bin/sh
# Runs in the test VM (chrooted into the host's root, as root): the harness's
# own check, for a checkout or build folder in any place. One korvex-sim unit,
# one download as root and one `list` as a user who is not root, both from the
# build folder the command names.
# Usage: guest-smoke.sh KORVEX_FLASH KORVEX_SIM
# Prints "PASS name" or "FAIL name: why" lines; exits 0 when all passed.
flash=$1; sim=$2
. "$(dirname "$(readlink -f "$0")")/guest-lib.sh"
work=/tmp/smoke
mkdir -p "$work/dump"
# A download keeps its record in the user's data folder; the guest's home is on
# the host's read-only root, so it goes here.
export XDG_DATA_HOME="$work/data"
failed=0
check() { # check NAME WHY COMMAND...
  n=$1; why=$2; shift 2
  if "$@"; then echo "PASS $n"; else echo "FAIL $n: $why"; failed=$((failed + 1)); fi
}
for f in "$flash" "$sim"; do
  [ -x "$f" ] || { echo "FAIL reach: $f is not there in the guest"; exit 1; }
done
start_udevd
{ printf 'CY'; head -c 4094 /dev/urandom; } > "$work/fw.img"
{ printf '\377\000'; head -c 4094 /dev/urandom; } > "$work/fw.bit"
"$sim" --serial SMOKE-1 --dump-dir "$work/dump" > "$work/sim.log" 2>&1 &
sim_pid=$!
i=0
until node SMOKE-1 > /dev/null; do
  i=$((i + 1)); [ $i -gt 600 ] && break
  sleep 0.05
done
udevadm settle -t 10 > /dev/null 2>&1
"$flash" --fast --no-progress download "$work/fw.img" > "$work/flash.log" 2>&1; rc=$?
others=$(for_others "$flash")
setpriv --reuid=65534 --regid=65534 --clear-groups -- "$others" list > "$work/list.log" 2>&1; lrc=$?
kill -TERM "$sim_pid" 2> /dev/null; wait "$sim_pid" 2> /dev/null
check download "exit status $rc: $(tail -n 3 "$work/flash.log" | tr '\n' '|')" \
  sh -c "[ $rc -eq 0 ] && cmp -s '$work/fw.img' '$work/dump/part1.bin' && cmp -s '$work/fw.bit' '$work/dump/part2.bin'"
# The node is root's alone here (no rule installed): the user is told so.
check list-as-another-user "exit status $lrc: $(head -n 3 "$work/list.log" | tr '\n' '|')" \
  sh -c "grep -q SMOKE-1 '$work/list.log'"
exit $((failed > 0))
