#!/bin/sh
# Runs in the test VM (chrooted into the host's root, as root): korvex-flash
# against korvex-sim devices on the kernel's uhid/hidraw stack.
# Usage: guest-flash.sh KORVEX_FLASH KORVEX_SIM UDEV_RULES SOURCE_DIR
# Prints one "PASS name" or "FAIL name: why" line per scenario and "BENCH ..."
# figure lines; exits 0 when every scenario passed.
flash=$1; sim=$2; rules=$3; source=$4
. "$(dirname "$(readlink -f "$0")")/guest-lib.sh"
work=/tmp/flash-e2e
mkdir -p "$work" /run/udev/rules.d
# Every run that sends firmware keeps its records in the user's data folder;
# the guest's home is on the host's read-only root, so they go here.
export XDG_DATA_HOME="$work/data"
# The user 65534 of the scenarios that are not root keeps its own.
others_data="$work/data-nobody"
mkdir -p "$others_data" && chown 65534:65534 "$others_data"
# The packaged rule (root:plugdev 0660), for the scenario of a user who is not root.
cp "$rules" /run/udev/rules.d/ || echo "guest: cannot install $rules"
start_udevd
# korvex-flash as the scenarios that are not root run it.
flash_others=$(for_others "$flash") || { echo "guest: cannot make $flash runnable for other users"; exit 1; }

passed=0; failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
# Milliseconds between two uptimes.


# start_sim SERIAL [SIM OPTIONS]: starts korvex-sim (dumps into $work/dump-SERIAL)
# and waits until its node exists. Sets sim_pid.
start_sim() {
  serial=$1; shift
  rm -rf "$work/dump-$serial"; mkdir -p "$work/dump-$serial"
  "$sim" --serial "$serial" --dump-dir "$work/dump-$serial" "$@" &
  sim_pid=$!
  eval "pid_$(echo "$serial" | tr -c 'A-Za-z0-9\n' _)=$sim_pid"
  i=0
  while ! node "$serial" >/dev/null; do
    # Up to 30 s: under emulation on a busy host a simulator can be slow to start.
    i=$((i + 1)); [ $i -gt 600 ] && { echo "guest: no node for $serial"; return 1; }
    sleep 0.05
  done
  udevadm settle -t 5 >/dev/null 2>&1
  # The flasher must list it too (it reads the node's details from sysfs).
  i=0
  until "$flash" list 2>/dev/null | grep -q " $serial "; do
    i=$((i + 1)); [ $i -gt 40 ] && { echo "guest: korvex-flash does not list $serial"; return 1; }
    sleep 0.25
  done
  [ $i -gt 0 ] && echo "guest: korvex-flash listed $serial after $i extra tries"
  return 0
}
# stop_sim PID: SIGTERM, then wait (the simulator writes its dump on exit).
stop_sim() { kill -TERM "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

# same FILE DUMP: byte-exact.
same() { cmp -s "$1" "$2"; }

# Firmware: a 40 KiB controller image and a 64 KiB bitstream.
make_images() {
  { printf 'CY'; head -c 40958 /dev/urandom; } > "$work/fw.img"
  { printf '\377\000'; head -c 65534 /dev/urandom; } > "$work/fw.bit"
  chunks=$(( (40960 + 511) / 512 + (65536 + 511) / 512 ))
}
make_images

# What starting the program costs here (part of every wall time below).
t0=$(now); "$flash" list > /dev/null 2>&1; t1=$(now)
echo "BENCH start-up: korvex-flash list takes $(ms "$t0" "$t1") ms"

# --- download at each pace, byte-exact, with its rate -------------------------
for pace in default fast; do
  opt=""; [ $pace = fast ] && opt=--fast
  start_sim "PACE-$pace" || { fail "download-$pace" "simulator"; continue; }
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$work/cpu-$pace" \
    "$flash" $opt --no-progress download "$work/fw.img" 2> "$work/download-$pace.log"; rc=$?
  t1=$(now)
  # CPU seconds of both sides (user + system): under emulation a fast run is
  # bound by the CPU, which --all then shares between the devices.
  simcpu=$(awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$sim_pid/stat" 2>/dev/null)
  stop_sim "$sim_pid"
  echo "BENCH cpu-$pace: korvex-flash $(awk '{ printf "%.2f", $1 + $2 }' "$work/cpu-$pace") s, korvex-sim $simcpu s of $(ms "$t0" "$t1") ms wall on $(nproc) CPUs"
  d="$work/dump-PACE-$pace"
  if [ $rc -eq 0 ] && same "$work/fw.img" "$d/part1.bin" && same "$work/fw.bit" "$d/part2.bin"; then
    pass "download-$pace"
  else
    fail "download-$pace" "rc=$rc $(tail -n 3 "$work/download-$pace.log" | tr '\n' '|')"
  fi
  t=$(ms "$t0" "$t1")
  echo "BENCH download-$pace: $chunks chunks in $t ms = $(awk -v c=$chunks -v t=$t 'BEGIN { printf "%.1f", c * 1000 / t }') chunks/s"
  eval "time_$pace=$t"
done
echo "BENCH fast speed-up over uhid: $(awk -v a=$time_default -v b=$time_fast 'BEGIN { printf "%.1f", a / b }')x"

# --- --all with three simulators, byte-exact; wall time against one ----------
for pace in default fast; do
  opt=""; [ $pace = fast ] && opt=--fast
  pids=""
  for s in ALL-1 ALL-2 ALL-3; do start_sim "$s-$pace" && pids="$pids $sim_pid"; done
  t0=$(now)
  "$flash" $opt --all --no-progress download "$work/fw.img" 2> "$work/all-$pace.log"; rc=$?
  t1=$(now)
  for p in $pids; do stop_sim "$p"; done
  ok=1
  for s in ALL-1 ALL-2 ALL-3; do
    d="$work/dump-$s-$pace"
    same "$work/fw.img" "$d/part1.bin" && same "$work/fw.bit" "$d/part2.bin" || ok=0
  done
  if [ $rc -eq 0 ] && [ $ok -eq 1 ]; then pass "all-three-$pace"; else
    fail "all-three-$pace" "rc=$rc $(tail -n 5 "$work/all-$pace.log" | tr '\n' '|')"; fi
  t=$(ms "$t0" "$t1")
  eval "one=\$time_$pace"
  echo "BENCH all-three-$pace: $t ms against $one ms for one device = $(awk -v a=$t -v b=$one 'BEGIN { printf "%.2f", a / b }')x"
done

# --- each unit's run left one record in the bench's store -------------------
records_ok=1
for s in ALL-1-default ALL-2-default ALL-3-default ALL-1-fast ALL-2-fast ALL-3-fast; do
  n=$("$flash" history --serial "$s" --json 2>> "$work/records.log" | grep -o '"uuid"' | wc -l)
  [ "$n" -eq 1 ] || { records_ok=0; echo "$s: $n records" >> "$work/records.log"; }
done
if [ $records_ok -eq 1 ]; then pass "one-record-per-unit"; else
  fail "one-record-per-unit" "$(tail -n 6 "$work/records.log" | tr '\n' '|')"; fi

# --- the record disk fills during a download: the unit is flashed, but the run
# ends with exit 4 and the record it could not keep on stderr, not lost -------
scenario_records_disk_full() {
  mkdir -p "$work/full" && mount -t tmpfs -o size=2m tmpfs "$work/full" || {
    fail "records-disk-full" "no tmpfs"; return; }
  start_sim FULL || { fail "records-disk-full" "simulator"; umount "$work/full"; return; }
  "$flash" --no-progress --local-store "$work/full/bench.sqlite" --record "$work/full/records.jsonl" \
    download "$work/fw.img" 2> "$work/full.log" &
  fpid=$!
  i=0
  until grep -q "Download part1" "$work/full.log" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 300 ] && break
    sleep 0.1
  done
  dd if=/dev/zero of="$work/full/filler" bs=4k 2>/dev/null # until the disk is full
  wait $fpid; rc=$?
  stop_sim "$sim_pid"
  told=$(grep -c 'record not saved: {.*"serial":"FULL"' "$work/full.log")
  if [ $rc -eq 4 ] && [ "$told" -eq 1 ] && same "$work/fw.img" "$work/dump-FULL/part1.bin" \
     && same "$work/fw.bit" "$work/dump-FULL/part2.bin"; then
    pass "records-disk-full"
  else
    fail "records-disk-full" "rc=$rc, told $told: $(tail -n 4 "$work/full.log" | tr '\n' '|')"
  fi
  umount "$work/full"
}
scenario_records_disk_full

# --- an unplug in the middle of a download ends the run within 2 s, exit 1 --
start_sim UNPLUG || fail "unplug-mid-download" "simulator"
"$flash" --no-progress download "$work/fw.img" 2> "$work/unplug.log" &
fpid=$!
# Unplugged once the chunks flow (starting a program can take a while under emulation).
i=0
until grep -q "Download part1" "$work/unplug.log" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 300 ] && break
  sleep 0.1
done
sleep 0.3
t0=$(now)
kill -TERM "$sim_pid"          # the simulator destroys its device
wait $fpid; rc=$?
t1=$(now)
wait "$sim_pid" 2>/dev/null
t=$(ms "$t0" "$t1")
echo "BENCH unplug: korvex-flash ended $t ms after the simulator was told to go"
if [ $rc -eq 1 ] && [ "$t" -lt 2000 ] && grep -q "removed" "$work/unplug.log" \
   && ! grep -q "Stopped" "$work/unplug.log"; then
  pass "unplug-mid-download ($t ms)"
else
  fail "unplug-mid-download" "rc=$rc after $t ms: $(tail -n 3 "$work/unplug.log" | tr '\n' '|')"
fi

# --- two devices and no --serial: exit 3, naming both ------------------------
start_sim TWO-1; p1=$sim_pid
start_sim TWO-2; p2=$sim_pid
"$flash" --no-progress download "$work/fw.img" 2> "$work/two.log"; rc=$?
"$flash" --no-progress --serial TWO-2 write-main "$work/fw.img" 2> "$work/two-serial.log"; rc2=$?
stop_sim $p1; stop_sim $p2
if [ $rc -eq 3 ] && grep -q "TWO-1" "$work/two.log" && grep -q "TWO-2" "$work/two.log" \
   && [ $rc2 -eq 0 ] && same "$work/fw.img" "$work/dump-TWO-2/part1.bin" \
   && [ ! -s "$work/dump-TWO-1/part1.bin" ]; then
  pass "two-devices-need-a-choice"
else
  fail "two-devices-need-a-choice" "rc=$rc rc2=$rc2 $(tr '\n' '|' < "$work/two.log")"
fi

# --- --watch: three simulators plugged one after another, each flashed once --
"$flash" --all --watch --fast --json --no-progress download "$work/fw.img" > "$work/watch.json" 2> "$work/watch.log" &
fpid=$!
sleep 0.5
wpids=""
for s in WATCH-1 WATCH-2 WATCH-3; do
  start_sim "$s"; wpids="$wpids $sim_pid"
  i=0
  until grep -q "\"device\":\"$s\",\"event\":\"result\"" "$work/watch.json" \
        || grep -q "\"event\":\"result\".*\"device\":\"$s\"" "$work/watch.json"; do
    i=$((i + 1)); [ $i -gt 600 ] && break
    sleep 0.1
  done
done
sleep 1
# A background job of this shell inherits SIGINT ignored, and korvex-flash
# keeps it so; SIGHUP (a dropped SSH session) ends the bench in order.
kill -HUP $fpid; wait $fpid; rc=$?
for p in $wpids; do stop_sim "$p"; done
ok=1
for s in WATCH-1 WATCH-2 WATCH-3; do
  n=$(grep '"event":"result"' "$work/watch.json" | grep -c "\"device\":\"$s\"")
  [ "$n" -eq 1 ] || ok=0
  same "$work/fw.img" "$work/dump-$s/part1.bin" && same "$work/fw.bit" "$work/dump-$s/part2.bin" || ok=0
done
if [ $rc -eq 0 ] && [ $ok -eq 1 ] && grep -q '"passed":3' "$work/watch.json"; then
  pass "watch-three-arrivals"
else
  fail "watch-three-arrivals" "rc=$rc $(grep -c result "$work/watch.json") results: $(tail -n 4 "$work/watch.log" | tr '\n' '|')"
fi

# --- replacement: A's node goes to B (another serial) at once, 200 times, while
# korvex-flash --serial A runs again and again: B never takes a command. Each
# attempt ends ok (A answered), as "not found", "device changed" or with A gone
# while it was used. B has A's vendor and product IDs, so that what the kernel
# says about the open node (HIDIOCGRAWINFO) is the same for both: only the
# node's sysfs path tells B from A.
rdump="$work/dump-REPL"; rm -rf "$rdump"; mkdir -p "$rdump"
"$sim" --serial REPL-A --pid 0xF8 --replace 200 --replace-pid 0xF8 --seed 17 --dump-dir "$rdump" \
  > "$work/replace-sim.log" 2>&1 &
rpid=$!
attempts=0; r_ok=0; r_notfound=0; r_changed=0; r_removed=0; r_other=0
while kill -0 $rpid 2>/dev/null; do
  "$flash" --no-progress --serial REPL-A status > /dev/null 2> "$work/replace-one.log"; rc=$?
  attempts=$((attempts + 1))
  if [ $rc -eq 0 ]; then r_ok=$((r_ok + 1))
  elif grep -q "device changed" "$work/replace-one.log"; then r_changed=$((r_changed + 1))
  elif [ $rc -eq 3 ] && grep -q "with serial REPL-A" "$work/replace-one.log"; then r_notfound=$((r_notfound + 1))
  # A left while it was used: its removal or the node's "No such device".
  elif grep -q "removed\|No such device" "$work/replace-one.log"; then r_removed=$((r_removed + 1))
  else r_other=$((r_other + 1)); cp "$work/replace-one.log" "$work/replace-other-$r_other.log"
  fi
done
wait $rpid; simrc=$?
udevadm settle -t 60 >/dev/null 2>&1
btaken=$(sed -n 's/^taken=\([0-9]*\) .*/\1/p' "$rdump/B/commands.log" 2>/dev/null)
ataken=$(sed -n 's/^taken=\([0-9]*\) .*/\1/p' "$rdump/A/commands.log" 2>/dev/null)
echo "BENCH replace: $attempts attempts during 200 replacements: ok $r_ok, not found $r_notfound, device changed $r_changed, removed $r_removed, other $r_other; A took ${ataken:-?} commands, B ${btaken:-?}"
if [ $simrc -eq 0 ] && [ "$btaken" = 0 ] && [ -n "$ataken" ] && [ $r_other -eq 0 ] && [ $attempts -gt 0 ]; then
  pass "replace-never-reaches-newcomer"
else
  fail "replace-never-reaches-newcomer" "sim rc=$simrc, B took ${btaken:-?} commands, $r_other other outcomes: $(cat "$work"/replace-other-*.log 2>/dev/null | head -n 4 | tr '\n' '|')"
fi

# --- two units plugged at once are usable by a plugdev user (not root) --------
# without a replug, within 2 s of their arrival: the watcher lists each only
# once udev has applied the rule, and reads access again on every scan.
udevadm settle -t 60 >/dev/null 2>&1
{ printf 'CY'; head -c 1022 /dev/urandom; } > "$work/small.img"
{ printf '\377\000'; head -c 1022 /dev/urandom; } > "$work/small.bit"
XDG_DATA_HOME="$others_data" setpriv --reuid=65534 --regid=65534 --groups=46 -- \
  "$flash_others" --all --watch --fast --json --no-progress download "$work/small.img" \
  > "$work/access.json" 2> "$work/access.log" &
fpid=$!
sleep 1
rm -rf "$work/dump-ACC"; mkdir -p "$work/dump-ACC"
"$sim" --hub 2 --serial ACC --dump-dir "$work/dump-ACC" > /dev/null 2>&1 &
apid=$!
# count_of PATTERN FILE: lines of FILE that match.
count_of() { grep -c "$1" "$2" 2>/dev/null || true; }
i=0
until [ "$(cat /sys/class/hidraw/*/device/uevent 2>/dev/null | grep -c '^HID_UNIQ=ACC-')" -ge 2 ]; do
  i=$((i + 1)); [ $i -gt 1500 ] && break
  sleep 0.02
done
ta=$(now)
i=0
until [ "$(count_of '"event":"start"' "$work/access.json")" -ge 2 ]; do
  i=$((i + 1)); [ $i -gt 1500 ] && break
  sleep 0.02
done
tu=$(now)
i=0
until [ "$(count_of '"event":"result"' "$work/access.json")" -ge 2 ]; do
  i=$((i + 1)); [ $i -gt 1500 ] && break
  sleep 0.02
done
modes=""; for n in /sys/class/hidraw/hidraw*; do modes="$modes $(stat -c %U:%G:%a "/dev/${n##*/}" 2>/dev/null)"; done
kill -HUP $fpid; wait $fpid
stop_sim $apid
t=$(ms "$ta" "$tu")
okn=$(grep '"event":"result"' "$work/access.json" | grep -c '"result":"ok"')
echo "BENCH access: a plugdev user started on both units $t ms after both arrived (nodes:$modes)"
if [ "$okn" -eq 2 ] && [ "$t" -lt 2000 ] && ! grep -q "permission" "$work/access.log" "$work/access.json"; then
  pass "plugdev-user-hub-of-two ($t ms)"
else
  fail "plugdev-user-hub-of-two" "$okn ok, started after $t ms: $(grep -E 'result|permission' "$work/access.json" | tr '\n' '|')"
fi

# --- verify after a download; the read-back's time for 64 KiB and 1 MiB -------
start_sim VERIFY || fail "verify" "simulator"
"$flash" --no-progress --json --verify download "$work/fw.img" > "$work/verify-download.json" 2> "$work/verify-download.log"; rc=$?
"$flash" --no-progress --json verify "$work/fw.bit" > "$work/verify.json" 2> "$work/verify.log"; rc2=$?
if [ $rc -eq 0 ] && [ $rc2 -eq 0 ] && grep -q "verified 65536 bytes" "$work/verify-download.log" \
   && grep -q "verified 65536 bytes" "$work/verify.log" && grep -q "part1 cannot be verified" "$work/verify-download.log" \
   && grep -q '"result":"verified"' "$work/verify.json"; then
  pass "verify-after-download"
else
  fail "verify-after-download" "rc=$rc rc2=$rc2 $(tail -n 3 "$work/verify-download.log" "$work/verify.log" | tr '\n' '|')"
fi
{ printf '\377\000'; head -c 1048574 /dev/urandom; } > "$work/big.bit"
t0=$(now); "$flash" list > /dev/null 2>&1; t1=$(now); startup=$(ms "$t0" "$t1")
for size in 64k 1m; do
  f="$work/fw.bit"; [ $size = 1m ] && f="$work/big.bit"
  "$flash" --no-progress --fast write-flash "$f" 2> "$work/write-$size.log" \
    || fail "verify-bench-$size" "write: $(tail -n 2 "$work/write-$size.log" | tr '\n' '|')"
  for pace in default fast; do
    opt=""; [ $pace = fast ] && opt=--fast
    t0=$(now); "$flash" $opt --no-progress verify "$f" 2> "$work/verify-$size-$pace.log"; rc=$?; t1=$(now)
    t=$(ms "$t0" "$t1")
    echo "BENCH verify-$size-$pace: $(ms "$t0" "$t1") ms (rc=$rc), $((t - startup)) ms beyond the $startup ms start-up"
    [ $rc -eq 0 ] || fail "verify-bench-$size-$pace" "$(tail -n 2 "$work/verify-$size-$pace.log" | tr '\n' '|')"
  done
done
stop_sim "$sim_pid"

# --- a read-back of replies without data ends with an error ------------------
start_sim NODATA --count 0 || fail "read-back-without-data" "simulator"
t0=$(now)
"$flash" --no-progress --json verify "$work/fw.bit" > "$work/nodata.json" 2> "$work/nodata.log"; rc=$?
t1=$(now)
stop_sim "$sim_pid"
if [ $rc -eq 1 ] && grep -q '"code":"read-back-stalled"' "$work/nodata.json"; then
  pass "read-back-without-data ($(ms "$t0" "$t1") ms)"
else
  fail "read-back-without-data" "rc=$rc $(tail -n 2 "$work/nodata.log" | tr '\n' '|')"
fi

# --- a unit that keeps one wrong byte: exit 1, the right offset --------------
start_sim WRONG --wrong-byte-at 4660 || fail "verify-mismatch" "simulator"
"$flash" --no-progress --json --verify download "$work/fw.img" > "$work/mismatch.json" 2> "$work/mismatch.log"; rc=$?
stop_sim "$sim_pid"
if [ $rc -eq 1 ] && grep -q "mismatch: first difference at offset 4660 (0x1234)" "$work/mismatch.log" \
   && grep -q '"result":"mismatch","schema"' "$work/mismatch.json" && grep -q '"offset":4660' "$work/mismatch.json"; then
  pass "verify-mismatch"
else
  fail "verify-mismatch" "rc=$rc $(tail -n 3 "$work/mismatch.log" | tr '\n' '|')"
fi

# --- a dotted file name flashes the files it names ----------------------------
{ printf 'CY'; head -c 2046 /dev/urandom; } > "$work/fw-1.img"
{ printf '\377\000'; head -c 2046 /dev/urandom; } > "$work/fw-1.bit"
{ printf 'CY'; head -c 3070 /dev/urandom; } > "$work/fw-1.4.2.img"
{ printf '\377\000'; head -c 3070 /dev/urandom; } > "$work/fw-1.4.2.bit"
start_sim DOTTED || fail "dotted-name" "simulator"
"$flash" --no-progress --fast --json download "$work/fw-1.4.2.img" > "$work/dotted.json" 2> "$work/dotted.log"; rc=$?
stop_sim "$sim_pid"
sha=$(sha256sum "$work/fw-1.4.2.bit" | cut -d' ' -f1)
if [ $rc -eq 0 ] && same "$work/fw-1.4.2.img" "$work/dump-DOTTED/part1.bin" \
   && same "$work/fw-1.4.2.bit" "$work/dump-DOTTED/part2.bin" && grep -q "$sha" "$work/dotted.json"; then
  pass "dotted-name"
else
  fail "dotted-name" "rc=$rc $(tail -n 3 "$work/dotted.log" | tr '\n' '|')"
fi

# --- --all with a 65-byte unit present exits non-zero ----------------------
start_sim ALLOK; p1=$sim_pid
start_sim SHORT65 --input-len 65; p2=$sim_pid
"$flash" --no-progress --fast --all --json download "$work/fw.img" > "$work/all65.json" 2> "$work/all65.log"; rc=$?
stop_sim $p1; stop_sim $p2
if [ $rc -ne 0 ] && grep -q '"device":"SHORT65".*"result":"unusable"\|"result":"unusable".*"device":"SHORT65"' "$work/all65.json" \
   && grep -q "1 passed, 1 failed" "$work/all65.log"; then
  pass "all-with-an-unusable-unit (exit $rc)"
else
  fail "all-with-an-unusable-unit" "rc=$rc $(tail -n 4 "$work/all65.log" | tr '\n' '|')"
fi

# --- read-flash refuses an existing file, a symlink and a device node ---------
start_sim READOUT || fail "read-flash-refusals" "simulator"
echo keep > "$work/existing.bin"; echo target > "$work/target.bin"
ln -sf "$work/target.bin" "$work/link.bin"
ok=1; why=""
for out in "$work/existing.bin" "$work/link.bin" /dev/null; do
  "$flash" --no-progress --fast read-flash "$out" 2>> "$work/refusals.log"; rc=$?
  [ $rc -eq 4 ] || { ok=0; why="$why $out:rc=$rc"; }
done
[ "$(cat "$work/existing.bin")" = keep ] && [ "$(cat "$work/target.bin")" = target ] \
  && [ -L "$work/link.bin" ] && [ -c /dev/null ] || { ok=0; why="$why replaced"; }
"$flash" --no-progress --fast read-flash "$work/new.bin" 2>> "$work/refusals.log"; rc=$?
[ $rc -eq 0 ] && [ "$(stat -c %s "$work/new.bin")" -eq 1048576 ] || { ok=0; why="$why new:rc=$rc"; }
ls -a "$work" | grep -q 'partial' && { ok=0; why="$why temporary file left"; }
stop_sim "$sim_pid"
if [ $ok -eq 1 ]; then pass "read-flash-refusals"; else
  fail "read-flash-refusals" "$why $(tail -n 3 "$work/refusals.log" | tr '\n' '|')"; fi

# --- a for loop of three runs stops at the first Ctrl-C -----------------------
# The loop runs in its own process group with SIGINT at its default (as a
# terminal's foreground job has it; this shell's background jobs inherit it
# ignored); SIGINT goes to the whole group. bash goes on after a child that
# exits, and stops only when the child died by the signal.
start_sim LOOP || fail "loop-stops-at-ctrl-c" "simulator"
/usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' bash -c 'for i in 1 2 3; do "$0" --no-progress --serial LOOP download "$1"; echo "after run $i: $?"; done' \
  "$flash" "$work/fw.img" > "$work/loop.log" 2>&1 &
lpid=$!
i=0
until grep -q "Download part1" "$work/loop.log" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 300 ] && break
  sleep 0.1
done
sleep 0.3
/bin/kill -s INT -- "-$lpid"   # to the whole group (dash's kill takes no --)
wait $lpid; lrc=$?
stop_sim "$sim_pid"
if [ "$(grep -c 'Erase part1' "$work/loop.log")" -eq 1 ] && ! grep -q "after run" "$work/loop.log" \
   && [ $lrc -eq 130 ]; then
  pass "loop-stops-at-ctrl-c"
else
  fail "loop-stops-at-ctrl-c" "rc=$lrc $(tr '\n' '|' < "$work/loop.log" | tail -c 300)"
fi

# --- an inherited SIG_IGN stays: a background job is not stopped by SIGINT ---
start_sim IGNORE || fail "sigint-ignored-stays" "simulator"
"$flash" --no-progress write-flash "$work/fw.bit" 2> "$work/ignore.log" &
fpid=$!
i=0
until grep -q "Download part2" "$work/ignore.log" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 300 ] && break
  sleep 0.1
done
kill -INT $fpid
wait $fpid; rc=$?
stop_sim "$sim_pid"
if [ $rc -eq 0 ] && same "$work/fw.bit" "$work/dump-IGNORE/part2.bin"; then pass "sigint-ignored-stays"; else
  fail "sigint-ignored-stays" "rc=$rc $(tail -n 2 "$work/ignore.log" | tr '\n' '|')"; fi

# --- after a plug storm, a unit left alone under --watch is flashed once ------
# The storm leaves udevd far behind: its stale events for earlier units at the
# same node numbers delete and remake the database entry of the unit that holds
# such a node now. That unit never left: one arrival, no removal, one run.
hub_pulls() { # hub_pulls N PREFIX: N hubs of four units, each alive 0.3 s
  j=0
  while [ $j -lt "$1" ]; do
    "$sim" --hub 4 --serial "$2-$j" & hp=$!
    sleep 0.3; kill -TERM $hp; wait $hp
    j=$((j + 1))
  done
}
"$sim" --flap 500 --serial STORM-F > /dev/null 2>&1
hub_pulls 20 STORM-PULL
"$flash" --all --watch --fast --no-progress --json download "$work/fw.img" \
  > "$work/steady-watch.json" 2> "$work/steady-watch.log" &
fpid=$!
rm -rf "$work/dump-STEADY-1"; mkdir -p "$work/dump-STEADY-1"
"$sim" --serial STEADY-1 --dump-dir "$work/dump-STEADY-1" & spid=$!
sleep 30
hub_pulls 20 STEADY-PULL
sleep 2
kill -HUP $fpid; wait $fpid
stop_sim $spid
arrived=$(count_of '(Serial=STEADY-1) present\.' "$work/steady-watch.log")
left=$(count_of '(Serial=STEADY-1) miss\.' "$work/steady-watch.log")
runs=$(grep '"event":"start"' "$work/steady-watch.json" | grep -c '"device":"STEADY-1"')
oks=$(grep '"event":"result"' "$work/steady-watch.json" | grep '"device":"STEADY-1"' | grep -c '"result":"ok"')
echo "guest: after the storm, STEADY-1 was logged present $arrived and missing $left times; $runs runs, $oks ok"
if [ "$arrived" -eq 1 ] && [ "$left" -eq 0 ] && [ "$runs" -eq 1 ] && [ "$oks" -eq 1 ] \
   && same "$work/fw.img" "$work/dump-STEADY-1/part1.bin" && same "$work/fw.bit" "$work/dump-STEADY-1/part2.bin"; then
  pass "watch-steady-unit-after-storm"
else
  fail "watch-steady-unit-after-storm" "present $arrived, miss $left, runs $runs, ok $oks: $(grep 'STEADY-1' "$work/steady-watch.log" | tail -n 4 | tr '\n' '|')"
fi

# --- the .bit replaced during --watch: the next unit still gets the pinned bytes
cp "$work/fw.img" "$work/pin.img"; cp "$work/fw.bit" "$work/pin.bit"
"$flash" --all --watch --fast --no-progress download "$work/pin.img" 2> "$work/pin.log" &
fpid=$!
sleep 0.5
wait_ok() { # wait_ok LABEL: until the run's result line for LABEL is in pin.log
  i=0
  until grep -q "$1: ok" "$work/pin.log"; do
    i=$((i + 1)); [ $i -gt 600 ] && return 1
    sleep 0.1
  done
}
start_sim PIN-1; pin1=$sim_pid; wait_ok PIN-1
printf 'a 31-byte text, not bitstream\n' > "$work/pin.new" && mv "$work/pin.new" "$work/pin.bit"
start_sim PIN-2; pin2=$sim_pid; wait_ok PIN-2
kill -HUP $fpid; wait $fpid; rc=$?
stop_sim "$pin1"; stop_sim "$pin2"
told=$(grep -c "pin.bit has changed on disk" "$work/pin.log")
if [ $rc -eq 0 ] && [ "$told" -eq 1 ] && same "$work/fw.bit" "$work/dump-PIN-2/part2.bin" \
   && same "$work/fw.img" "$work/dump-PIN-2/part1.bin"; then
  pass "watch-pinned-bytes"
else
  fail "watch-pinned-bytes" "rc=$rc told=$told $(tail -n 4 "$work/pin.log" | tr '\n' '|')"
fi

# --- a signed release flashes and verifies two units; a tampered copy is -----
# refused before any unit is touched, and korvex-sim's command log stays empty.
# The key is made here (minisign -G -W), trusted with --trust (the guest's /etc
# is read-only); the copy has one byte of its image changed and is repacked.
release_scenario() {
  rel="$work/release"; rm -rf "$rel"; mkdir -p "$rel/t"
  cp "$work/fw.img" "$rel/board-1.4.2.img"; cp "$work/fw.bit" "$rel/board-1.4.2.bit"
  minisign -G -W -p "$rel/qa.pub" -s "$rel/qa.key" > /dev/null 2>&1 || { fail release "minisign -G"; return; }
  set -- release create --img "$rel/board-1.4.2.img" --bit "$rel/board-1.4.2.bit" --version 1.4.2 -o "$rel/board.korvex"
  "$flash" "$@" > "$work/release-create.log" 2>&1 \
    && minisign -S -s "$rel/qa.key" -m "$rel/board.korvex.manifest.json" -t "board 1.4.2 approved" > /dev/null 2>&1 \
    && "$flash" "$@" --signature "$rel/board.korvex.manifest.json.minisig" --trust "$rel/qa.pub" >> "$work/release-create.log" 2>&1 \
    || { fail release "create/sign: $(tail -n 2 "$work/release-create.log" | tr '\n' '|')"; return; }
  start_sim REL-1; p1=$sim_pid; start_sim REL-2; p2=$sim_pid
  "$flash" --no-progress --json --all --verify --require-signed --trust "$rel/qa.pub" \
    download "$rel/board.korvex" > "$work/release.json" 2> "$work/release.log"; rc=$?
  stop_sim $p1; stop_sim $p2
  ok=1
  for s in REL-1 REL-2; do
    same "$work/fw.img" "$work/dump-$s/part1.bin" && same "$work/fw.bit" "$work/dump-$s/part2.bin" || ok=0
  done
  key=$(sed -n '1s/.* //p' "$rel/qa.pub")
  records=$(grep '"event":"result"' "$work/release.json" | grep -c "\"keyId\":\"$key\".*\"version\":\"1.4.2\"")
  if [ $rc -eq 0 ] && [ $ok -eq 1 ] && [ "$records" -eq 2 ]; then pass "release-signed-two-units"; else
    fail "release-signed-two-units" "rc=$rc bytes=$ok records=$records $(tail -n 3 "$work/release.log" | tr '\n' '|')"; fi

  tar -xzf "$rel/board.korvex" -C "$rel/t" || { fail release-tampered-refused "tar -x"; return; }
  # One byte of the image changed (to X, or to Y where it is an X already).
  c=X; [ "$(dd if="$rel/t/board-1.4.2.img" bs=1 skip=1000 count=1 2> /dev/null)" = X ] && c=Y
  printf '%s' "$c" | dd of="$rel/t/board-1.4.2.img" bs=1 seek=1000 conv=notrunc 2> /dev/null
  cmp -s "$rel/t/board-1.4.2.img" "$work/fw.img" && { fail release-tampered-refused "image unchanged"; return; }
  (cd "$rel/t" && tar -czf "$rel/tampered.korvex" manifest.json manifest.json.minisig board-1.4.2.img board-1.4.2.bit)
  start_sim TAMPER
  "$flash" --no-progress --all --trust "$rel/qa.pub" download "$rel/tampered.korvex" 2> "$work/release-tampered.log"; rc=$?
  stop_sim "$sim_pid"
  log="$work/dump-TAMPER/commands.log" # one line per command, then "taken=N ..."
  taken=$(sed -n 's/^taken=\([0-9]*\) .*/\1/p' "$log" 2>/dev/null)
  if [ $rc -eq 4 ] && grep -q "nothing was sent" "$work/release-tampered.log" && [ "$taken" = 0 ] \
     && ! grep -q '^seq=' "$log"; then
    pass "release-tampered-refused"
  else
    fail "release-tampered-refused" "rc=$rc taken=$taken $(tail -n 2 "$work/release-tampered.log" | tr '\n' '|')"
  fi
}
release_scenario

# --- a release sends only what it is for: a release for 00F9 sent to an 00F8
# unit takes no command and ends wrong-product (exit 3); write-fpga of a
# release configures the FPGA with its bitstream, never its controller image.
release_commands_scenario() {
  rel="$work/release-cmd"; rm -rf "$rel"; mkdir -p "$rel"
  "$flash" release create --img "$work/fw.img" --bit "$work/fw.bit" --version 2.0 --product 00f9 \
    -o "$rel/f9.korvex" > "$work/release-cmd.log" 2>&1 \
    && "$flash" release create --img "$work/fw.img" --bit "$work/fw.bit" --version 2.0 \
      -o "$rel/both.korvex" >> "$work/release-cmd.log" 2>&1 \
    || { fail release-wrong-product "create: $(tail -n 2 "$work/release-cmd.log" | tr '\n' '|')"; return; }
  start_sim WRONG-F8 --pid 0xF8
  "$flash" --no-progress --json download "$rel/f9.korvex" > "$work/wrong.json" 2> "$work/wrong.log"; rc=$?
  stop_sim "$sim_pid"
  log="$work/dump-WRONG-F8/commands.log"
  taken=$(sed -n 's/^taken=\([0-9]*\) .*/\1/p' "$log" 2>/dev/null)
  if [ $rc -eq 3 ] && [ "$taken" = 0 ] && ! grep -q '^seq=' "$log" \
     && grep '"event":"result"' "$work/wrong.json" | grep -q '"code":"wrong-product"'; then
    pass "release-wrong-product"
  else
    fail "release-wrong-product" "rc=$rc taken=$taken $(tail -n 2 "$work/wrong.log" | tr '\n' '|')"
  fi
  start_sim FPGA-REL
  "$flash" --no-progress --json write-fpga "$rel/both.korvex" > "$work/fpga-rel.json" 2> "$work/fpga-rel.log"; rc=$?
  stop_sim "$sim_pid"
  d="$work/dump-FPGA-REL"
  if [ $rc -eq 0 ] && same "$work/fw.bit" "$d/fpga.bin" && [ ! -s "$d/part1.bin" ] && [ ! -s "$d/part2.bin" ] \
     && grep '"event":"result"' "$work/fpga-rel.json" | grep -q '"parts":\["fpga"\]'; then
    pass "release-write-fpga-bitstream"
  else
    fail "release-write-fpga-bitstream" "rc=$rc $(tail -n 2 "$work/fpga-rel.log" | tr '\n' '|')"
  fi
}
release_commands_scenario

# --- trust files: a world-writable trusted-keys.d is refused (exit 4, the fix
# named, korvex-sim's command log empty); the same folder made safe again is
# taken and the signed release flashes. /etc is the host's, read-only: a
# writable overlay (tmpfs upper layer) goes over it for this scenario alone.
trust_folder_scenario() {
  name=trust-folder-writable-refused
  rel="$work/release"
  [ -f "$rel/board.korvex" ] || { fail $name "no signed release (the release scenario failed)"; return; }
  grep -qw overlay /proc/filesystems || PATH=/usr/sbin:/sbin:$PATH modprobe overlay \
    || { fail $name "no overlay file system"; return; }
  ovl=/tmp/etc-overlay; mkdir -p "$ovl/upper" "$ovl/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ovl/upper,workdir=$ovl/work" /etc \
    || { fail $name "cannot put an overlay over /etc"; return; }
  mkdir -p /etc/korvex/trusted-keys.d && chmod 0755 /etc/korvex \
    && cp "$rel/qa.pub" /etc/korvex/trusted-keys.d/qa.pub && chmod 0644 /etc/korvex/trusted-keys.d/qa.pub \
    && chmod 0777 /etc/korvex/trusted-keys.d
  start_sim TRUST
  "$flash" --no-progress --all download "$rel/board.korvex" 2> "$work/trust-folder.log"; rc=$?
  stop_sim "$sim_pid"
  log="$work/dump-TRUST/commands.log"
  taken=$(sed -n 's/^taken=\([0-9]*\) .*/\1/p' "$log" 2>/dev/null)
  chmod 0755 /etc/korvex/trusted-keys.d
  start_sim TRUST-SAFE
  "$flash" --no-progress --all download "$rel/board.korvex" 2> "$work/trust-folder-safe.log"; rc_safe=$?
  stop_sim "$sim_pid"
  umount /etc
  if [ $rc -eq 4 ] && grep -q "chmod go-w /etc/korvex/trusted-keys.d" "$work/trust-folder.log" \
     && grep -q "nothing was sent" "$work/trust-folder.log" && [ "$taken" = 0 ] && ! grep -q '^seq=' "$log" \
     && [ $rc_safe -eq 0 ] && same "$work/fw.img" "$work/dump-TRUST-SAFE/part1.bin"; then
    pass $name
  else
    fail $name "rc=$rc taken=$taken safe=$rc_safe $(tail -n 2 "$work/trust-folder.log" "$work/trust-folder-safe.log" | tr '\n' '|')"
  fi
}
trust_folder_scenario

# --- --all with two units without a serial and two sharing one: each flashed -
# byte-exact and each its own summary record, four in all (no serial, or one
# serial twice, merges no units).
# start_plain DUMP [SIM OPTIONS]: korvex-sim dumping into $work/dump-DUMP, not
# waited for (its serial need not tell it apart). Sets sim_pid.
start_plain() {
  d=$1; shift
  rm -rf "$work/dump-$d"; mkdir -p "$work/dump-$d"
  "$sim" --dump-dir "$work/dump-$d" "$@" > "$work/sim-$d.log" 2>&1 &
  sim_pid=$!
}
# usable_units: how many units korvex-flash lists as usable.
usable_units() { "$flash" list 2>/dev/null | grep -cw usable; }
scenario_twins() {
  pids=""
  for d in NOSERIAL-1 NOSERIAL-2; do start_plain "$d" --serial ""; pids="$pids $sim_pid"; done
  for d in TWIN-1 TWIN-2; do start_plain "$d" --serial TWIN; pids="$pids $sim_pid"; done
  i=0
  until [ "$(usable_units)" -ge 4 ]; do
    i=$((i + 1)); [ $i -gt 240 ] && break
    sleep 0.25
  done
  t0=$(now)
  "$flash" --all --fast --no-progress --json download "$work/fw.img" > "$work/twins.json" 2> "$work/twins.log"; rc=$?
  t1=$(now)
  for p in $pids; do stop_sim "$p"; done
  exact=0
  for d in NOSERIAL-1 NOSERIAL-2 TWIN-1 TWIN-2; do
    same "$work/fw.img" "$work/dump-$d/part1.bin" && same "$work/fw.bit" "$work/dump-$d/part2.bin" \
      && exact=$((exact + 1))
  done
  # The summary record: "units serials names ok", e.g. "4 -,-,TWIN,TWIN 4 ok".
  records=$(/usr/bin/python3 -c 'import json, sys
units = [json.loads(l) for l in open(sys.argv[1]) if "\"summary\"" in l][-1]["units"]
good = all(u["result"] == "ok" and u["attempts"] == 1 for u in units)
print(len(units), ",".join(sorted(u["serial"] or "-" for u in units)),
      len({u["device"] for u in units}), "ok" if good else "not-ok")' "$work/twins.json" 2>&1)
  lines=$(sed -n '/^Summary: 4 passed, 0 failed$/,$p' "$work/twins.log" | grep -c '^  .*  ok  .*attempts 1$')
  if [ $rc -eq 0 ] && [ $exact -eq 4 ] && [ "$records" = "4 -,-,TWIN,TWIN 4 ok" ] && [ "$lines" -eq 4 ]; then
    pass "all-no-serial-and-twins ($(ms "$t0" "$t1") ms)"
  else
    fail "all-no-serial-and-twins" "rc=$rc, $exact byte-exact, summary record: $records, $lines summary lines: $(sed -n '/^Summary/,$p' "$work/twins.log" | tr '\n' '|')"
  fi
}
scenario_twins

# --- Ctrl-C before the erase: the unit is left as it was ----------------------
# Every reply comes 0.8 s late (within the open's 1 s time limit, so a run left
# alone goes on to the erase). A python3 parent starts korvex-flash in a
# session of its own with SIGINT at its default (as a terminal's foreground
# job has it), watches the unit's command log (written as the commands come)
# and sends SIGINT to the group the moment the first command is in: from its
# own loop, so that no process start of a shell poll (slow under emulation)
# lets the erase go first. It prints how many commands the log held then. The
# run ends "interrupted", not "erased", with exit 130, and no erase (10) is in
# either log.
scenario_sigint_before_erase() {
  clog="$work/sigint-commands.log"; rm -f "$clog"
  start_sim SIGINT --delay-ms 800 --command-log "$clog" || { fail "ctrl-c-before-erase" "simulator"; return; }
  : > "$clog"
  t0=$(now)
  at_signal=$(/usr/bin/python3 -c 'import os, signal, subprocess, sys, time
log, out, err = sys.argv[1], sys.argv[2], sys.argv[3]
child = subprocess.Popen(sys.argv[4:], stdout=open(out, "w"), stderr=open(err, "w"),
                         start_new_session=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
seen, deadline = 0, time.monotonic() + 30
while time.monotonic() < deadline and child.poll() is None:
    with open(log) as f:
        seen = sum(1 for line in f if line.startswith("code="))
    if seen > 0:
        break
    time.sleep(0.002)
os.killpg(child.pid, signal.SIGINT)
try:
    rc = child.wait(timeout=60)
except subprocess.TimeoutExpired:
    child.kill()
    rc = child.wait()
print(seen, 128 - rc if rc < 0 else rc)' "$clog" "$work/sigint.json" "$work/sigint.log" \
    "$flash" --no-progress --json --serial SIGINT download "$work/fw.img")
  t1=$(now)
  stop_sim "$sim_pid"
  seen=${at_signal% *}; rc=${at_signal#* }
  first=$(head -n 1 "$clog")
  erases=$(grep -c '^code=10 ' "$clog")
  taken=$(sed -n 's/^taken=\([0-9]*\) .*/\1/p' "$work/dump-SIGINT/commands.log" 2>/dev/null)
  logged=$(grep -c '^code=' "$clog")
  echo "BENCH ctrl-c-before-erase: SIGINT after $seen command(s) (\"$first\"), korvex-flash ended $(ms "$t0" "$t1") ms after its start; the unit took $logged commands"
  if [ "$rc" = 130 ] && [ -n "$first" ] && [ "$erases" -eq 0 ] && [ "$taken" = "$logged" ] \
     && ! grep -q ' code=10 ' "$work/dump-SIGINT/commands.log" \
     && grep '"event":"result"' "$work/sigint.json" | grep -q '"result":"interrupted"'; then
    pass "ctrl-c-before-erase ($(ms "$t0" "$t1") ms)"
  else
    fail "ctrl-c-before-erase" "rc=$rc, SIGINT after $seen, first \"$first\", $erases erases of $logged logged ($taken taken): $(tr '\n' '|' < "$clog" | head -c 200) $(grep '"result"' "$work/sigint.json" | head -c 300)"
  fi
}
scenario_sigint_before_erase

# --- access granted 2 s after arrival: --watch flashes the unit then ----------
# korvex-flash runs as a user outside plugdev, so the unit's node (root:plugdev
# 0660, the packaged rule) is not usable at first. 2 s (or more, when udev is
# slow to settle) after the unit arrived
# the node is given to the user's group, as an admin would; no replug, no new
# event: the watcher looks at waiting units again until they are usable.
# wait_count PATTERN FILE N SECONDS: until N lines of FILE match, or SECONDS
# have passed (of the guest's clock: polling costs much under emulation).
wait_count() {
  wend=$(awk -v t="$(now)" -v s="$4" 'BEGIN { print t + s }')
  until [ "$(count_of "$1" "$2")" -ge "$3" ]; do
    awk -v t="$(now)" -v e="$wend" 'BEGIN { exit !(t > e) }' && return 1
    sleep 0.05
  done
}
scenario_late_access() {
  XDG_DATA_HOME="$others_data" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    "$flash_others" --all --watch --fast --json --no-progress download "$work/small.img" \
    > "$work/late-access.json" 2> "$work/late-access.log" &
  fpid=$!
  sleep 1
  rm -rf "$work/dump-LATE"; mkdir -p "$work/dump-LATE"
  "$sim" --serial LATE --dump-dir "$work/dump-LATE" > /dev/null 2>&1 &
  lpid=$!
  i=0
  until n=$(node LATE); do
    i=$((i + 1)); [ $i -gt 1500 ] && break
    sleep 0.02
  done
  ta=$(now)
  udevadm settle -t 10 >/dev/null 2>&1
  before=$(stat -c %U:%G:%a "$n" 2>/dev/null)
  sleep "$(awk -v a="$ta" -v b="$(now)" 'BEGIN { d = 2 - (b - a); printf "%.2f", (d > 0 ? d : 0) }')"
  early=$(count_of '"event":"start"' "$work/late-access.json")
  tg=$(now)
  chgrp 65534 "$n"
  wait_count '"event":"start"' "$work/late-access.json" 1 30
  ts=$(now)
  wait_count '"event":"result"' "$work/late-access.json" 1 60
  kill -HUP $fpid; wait $fpid
  stop_sim $lpid
  oks=$(grep '"event":"result"' "$work/late-access.json" | grep '"device":"LATE"' | grep -c '"result":"ok"')
  echo "BENCH late-access: the node was $before on arrival, given to the user's group $(ms "$ta" "$tg") ms after it; the run started $(ms "$tg" "$ts") ms after that"
  if [ "$before" = root:plugdev:660 ] && [ "$early" -eq 0 ] && [ "$oks" -eq 1 ] \
     && same "$work/small.img" "$work/dump-LATE/part1.bin" && same "$work/small.bit" "$work/dump-LATE/part2.bin"; then
    pass "access-granted-2s-after-arrival ($(ms "$tg" "$ts") ms after the grant)"
  else
    fail "access-granted-2s-after-arrival" "node $before, $early runs before the grant, $oks ok: $(grep -E 'start|result' "$work/late-access.json" | tr '\n' '|' | head -c 300)"
  fi
}
scenario_late_access

# --- every JSON line of this run validates against the schema ------------------
if /usr/bin/python3 "$source/scripts/check-json-events.py" "$source/docs/korvex-flash-events.schema.json" \
     "$work"/*.json > "$work/schema.log" 2>&1; then
  pass "json-schema ($(tail -n 1 "$work/schema.log"))"
else
  fail "json-schema" "$(head -n 5 "$work/schema.log" | tr '\n' '|')"
fi

# --- korvex-flash links no widget or GUI library ----------------------------
if ldd "$flash" | grep -Eq 'Qt6(Widgets|Gui)'; then fail "no-gui-libraries" "$(ldd "$flash" | grep Qt6)"
else pass "no-gui-libraries"; fi

cp "$work"/*.log "$work"/*.json /tmp/out/ 2>/dev/null
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
