#!/bin/sh
# Runs in the test VM (chrooted into the host's root, as root): korvex-station
# under Xvfb, driven by the keyboard (xdotool), against five korvex-sim units:
# two good ones behind one simulated hub, one that keeps a wrong byte in part2,
# one that vanishes in the middle of its download and a USB unit (a HID gadget
# on dummy_hcd, korvex-sim --usb) that vanishes while the station's write of a
# chunk is in flight: its record line must say "removed" within a second of
# the kernel taking its hidraw node away.
# Usage: guest-station.sh KORVEX_STATION KORVEX_SIM SCREEN_GRAB
# Prints one "PASS name" or "FAIL name: why" line per check and a closing
# "N passed, N failed" line; keeps the record, the program's output and a
# screenshot (station.png) in /tmp/out, and one after Stop with a unit
# plugged in after it (station-stopped.png); the record is checked against the
# published schema (its result-event fields). Exits 0 when every check passed.
station=$1; sim=$2; grab=$3
source=$(dirname "$(dirname "$(readlink -f "$0")")")
. "$source/e2e/guest-lib.sh"
watch="$source/e2e/watch-vanish.py"
work=/tmp/station-e2e
out=/tmp/out
mkdir -p "$work"
start_udevd

passed=0; failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
finish() {
  cp "$work"/*.log "$work"/*.jsonl "$work"/*.txt "$out/" 2>/dev/null
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ]
  exit $?
}

# wait_for SECONDS COMMAND...: polls every 0.2 s until COMMAND succeeds.
wait_for() {
  limit=$(( $1 * 5 )); shift
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -gt $limit ] && return 1
    sleep 0.2
  done
}
record_lines() { [ -f "$work/record.jsonl" ] && wc -l < "$work/record.jsonl" || echo 0; }
has_lines() { [ "$(record_lines)" -ge "$1" ]; }

# Firmware: a 40 KiB controller image and a 64 KiB bitstream.
{ printf 'CY'; head -c 40958 /dev/urandom; } > "$work/fw.img"
{ printf '\377\000'; head -c 65534 /dev/urandom; } > "$work/fw.bit"

# --- the display and the units ---------------------------------------------------
export DISPLAY=:42
Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 30 xdpyinfo || { fail "display" "Xvfb did not start: $(tail -n 3 "$work/xvfb.log" | tr '\n' '|')"; finish; }

"$sim" --hub 2 --serial GOOD > "$work/sim-good.log" 2>&1 &
good_pid=$!
"$sim" --serial WRONG --wrong-byte-at 4096 > "$work/sim-wrong.log" 2>&1 &
wrong_pid=$!
# Gone after 30 commands: in the middle of part1's 80 chunks.
"$sim" --serial GONE --unplug-after 30 > "$work/sim-gone.log" 2>&1 &
gone_pid=$!
# At port 1-1: it stops reading when chunk 60 of part1's 80 begins to arrive
# and leaves its port 200 ms later, the station's write of the chunk in flight.
vanish_chunk=60
"$sim" --usb --udc dummy_udc.0 --serial VANISH --vanish-in-chunk $vanish_chunk \
  > "$work/sim-vanish.log" 2>&1 &
vanish_pid=$!
for s in GOOD-1 GOOD-2 WRONG GONE VANISH; do
  wait_for 30 node "$s" || { fail "units" "no node for $s: $(tail -n 2 "$work/sim-vanish.log" | tr '\n' '|')"; finish; }
done
udevadm settle -t 10 >/dev/null 2>&1
vanish_node=$(node VANISH)
pass "five units"

# --- the window, driven by the keyboard ----------------------------------------------
t0=$(now)
"$station" --release "$work/fw.img" --local-store "$work/records.sqlite" --record "$work/record.jsonl" > "$work/station.log" 2>&1 &
station_pid=$!
wait_for 120 xdotool search --name "^Korvex Station" || { fail "window" "no window: $(tail -n 5 "$work/station.log" | tr '\n' '|')"; finish; }
win=$(xdotool search --name "^Korvex Station" | head -n1)
echo "BENCH station window mapped $(ms "$t0" "$(now)") ms after its start (under emulation)"
pass "window"
# Nothing is flashed before Start.
sleep 3
if has_lines 1; then fail "nothing-before-start" "a record line before Start"; else pass "nothing-before-start"; fi

# The USB unit's vanish, timed without a process per look (watch-vanish.py).
"$watch" "$work/vanish-watch.txt" "$vanish_node" /sys/bus/usb/devices/1-1 "$work/sim-vanish.log" \
  "download chunk $vanish_chunk began to arrive" "$station_pid" 2> "$work/vanish-watch.log" &
watch_pid=$!
wait_for 60 test -e "$work/vanish-watch.txt.ready" \
  || fail "vanish-watch" "did not start: $(tail -n 2 "$work/vanish-watch.log" | tr '\n' '|')"
xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
xdotool key --clearmodifiers F5
if wait_for 600 has_lines 5; then pass "five records"; else fail "five records" "$(record_lines) lines"; fi
sleep 1 # the last tiles are drawn on the next beat
"$grab" "$out/station.png" 2> "$work/grab.log" && pass "screenshot" || fail "screenshot" "$(cat "$work/grab.log")"

# Stop: every unit has ended, so the run is over at once. A unit plugged in
# after it is not flashed (its tile says it waits for Start: the second
# screenshot, station-stopped.png); then Quit, from the keyboard.
xdotool key --clearmodifiers shift+F5
sleep 1
"$sim" --serial LATE > "$work/sim-late.log" 2>&1 &
late_pid=$!
if wait_for 30 node LATE; then
  sleep 5 # seen by the window and drawn
  "$grab" "$out/station-stopped.png" 2>> "$work/grab.log" && pass "screenshot after Stop" || fail "screenshot after Stop" "$(cat "$work/grab.log")"
  [ "$(record_lines)" -eq 5 ] && pass "nothing-after-stop" || fail "nothing-after-stop" "$(record_lines) lines"
else
  fail "late unit" "no node for LATE"
fi
xdotool key --clearmodifiers ctrl+q
if wait_for 30 sh -c "! kill -0 $station_pid"; then pass "quit"; else fail "quit" "still running"; kill "$station_pid"; fi
wait "$station_pid" 2>/dev/null

# The USB unit that vanished mid-write: its record line says "removed", and
# its time (when the station wrote it) is within a second of the kernel taking
# the unit's hidraw node away.
check_vanish() {
  wait "$watch_pid" 2>/dev/null
  got() { sed -n "s/^$1=//p" "$work/vanish-watch.txt" 2>/dev/null; }
  vline=$(grep '"serial":"VANISH"' "$work/record.jsonl")
  tnode=$(got node-gone-wall); inflight=$(got in-write)
  trecord=$(echo "$vline" | /usr/bin/python3 -c '
import datetime, json, sys
line = sys.stdin.readline()
t = json.loads(line)["time"] if line.strip() else ""
print(datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp() if t else "")
' 2>/dev/null)
  sline=$(grep "VANISH vanished in download chunk" "$work/sim-vanish.log" | tail -n 1)
  off=$(echo "$sline" | sed -n 's/.* pullup-off=\([0-9.]*\).*/\1/p')
  trec=$(ms "${tnode:-0}" "${trecord:-0}")
  echo "BENCH station-vanish: the record line came $trec ms after the kernel took the hidraw node away; the node went $(ms "${off:-0}" "$(got node-gone)") ms after the unit's pull-up; the station's threads in write(2) on it while chunk $vanish_chunk was left unread (thread:kernel function): ${inflight:-not looked at} (korvex-sim stopped reading at $(echo "$sline" | sed -n 's/.* began=\([0-9.]*\).*/\1/p') s since boot, the watch saw it at $(got began-seen) s)"
  why=""
  [ -n "$sline" ] || why="$why korvex-sim did not vanish in chunk $vanish_chunk;"
  case "$inflight" in ""|none) why="$why no write of the station was in flight: $(got threads);" ;; esac
  echo "$vline" | grep -q '"result":"removed"' || why="$why record: $vline;"
  if [ -z "$tnode" ] || [ -z "$trecord" ]; then
    why="$why the node's end or the record's time was not seen: $(tr '\n' ' ' < "$work/vanish-watch.txt" 2>/dev/null);"
  elif [ "$trec" -ge 1000 ]; then
    why="$why the record came $trec ms after the node went;"
  fi
  if [ -z "$why" ]; then
    pass "usb-vanish-mid-chunk-write removed ($trec ms after the node went)"
  else
    fail "usb-vanish-mid-chunk-write" "$why"
  fi
}

# --- the record --------------------------------------------------------------------
count() { grep -c "$1" "$work/record.jsonl" 2>/dev/null || true; }
ok_good=$(grep '"result":"ok"' "$work/record.jsonl" | grep -c '"serial":"GOOD-[12]"')
[ "$ok_good" -eq 2 ] && pass "two passed" || fail "two passed" "$ok_good: $(cat "$work/record.jsonl")"
mismatch=$(grep '"serial":"WRONG"' "$work/record.jsonl")
if echo "$mismatch" | grep -q '"result":"mismatch"' && echo "$mismatch" | grep -q '"offset":4096'; then
  pass "mismatch at 4096"
else
  fail "mismatch at 4096" "$mismatch"
fi
gone=$(grep '"serial":"GONE"' "$work/record.jsonl")
echo "$gone" | grep -q '"result":"removed"' && pass "removed" || fail "removed" "$gone"
check_vanish
[ "$(record_lines)" -eq 5 ] && pass "one line per unit" || fail "one line per unit" "$(record_lines) lines"
# The journal is written from the records of the bench's own store: the same five.
stored=$(/usr/bin/python3 -c '
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("select count(*) from unit_record").fetchone()[0])
' "$work/records.sqlite" 2>&1)
[ "$stored" = 5 ] && pass "one stored record per unit" || fail "one stored record per unit" "$stored"
# Each line is a result event of korvex-flash's published schema, with the
# record's fields.
cp "$work/record.jsonl" "$work/record-events.json"
: > "$work/schema.log"
if /usr/bin/python3 "$source/scripts/check-json-events.py" "$source/docs/korvex-flash-events.schema.json" \
     "$work/record-events.json" >> "$work/schema.log" 2>&1; then
  pass "record-schema ($(tail -n 1 "$work/schema.log"))"
else
  fail "record-schema" "$(head -n 5 "$work/schema.log" | tr '\n' '|')"
fi

for p in $good_pid $wrong_pid $gone_pid $vanish_pid $late_pid $watch_pid; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
kill -TERM "$xvfb_pid" 2>/dev/null
finish
