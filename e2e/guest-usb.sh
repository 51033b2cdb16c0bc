#!/bin/sh
# Runs in the test VM (chrooted into the host's root, as root): korvex-flash and
# the window against real USB units without hardware. korvex-sim --usb makes
# each unit a HID gadget on its own dummy_hcd controller, so the host binds
# usbcore, usbhid and hidraw as for a unit on a cable: the USB strings, the
# release number and the port come from the USB device, output reports leave as
# interrupt OUT transfers, and an unplug is a USB disconnect.
# Usage: guest-usb.sh KORVEX_FLASH KORVEX_SIM KORVEX_E2E UDEV_RULES [SCENARIO,...]
# (scenarios: list, download, unplug, vanish, replace, several, port, window,
# settle; default all)
# Prints one "PASS name" or "FAIL name: why" line per scenario and "BENCH ..."
# figure lines; exits 0 when every scenario passed.
flash=$1; sim=$2; e2e=$3; rules=$4
here=$(dirname "$(readlink -f "$0")")
. "$here/guest-lib.sh"
watch="$here/watch-vanish.py"
work=/tmp/usb-e2e
# Every run that sends firmware keeps its records in the user's data folder;
# the guest's home is on the host's read-only root, so they go here.
export XDG_DATA_HOME="$work/data"
mkdir -p "$work" /run/udev/rules.d
cp "$rules" /run/udev/rules.d/ || echo "guest: cannot install $rules"
start_udevd

passed=0; failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
same() { cmp -s "$1" "$2"; }

if [ ! -d /sys/kernel/config/usb_gadget ] || [ -z "$(ls /sys/class/udc 2>/dev/null)" ]; then
  echo "FAIL usb-setup: no configfs gadgets or no dummy_hcd controller (run-vm.sh loads them)"
  exit 1
fi
echo "guest: USB device controllers: $(ls /sys/class/udc | tr '\n' ' ')"

# port_of SERIAL: the USB port of the unit with this serial ("2-1"), from the
# path of its hidraw node in sysfs.
port_of() {
  n=$(node "$1") || return 1
  readlink -f "/sys/class/hidraw/${n#/dev/}" | sed -n 's|.*/usb[0-9]*/\([0-9][-0-9.]*\)/[^/]*:[0-9.]*/.*|\1|p'
}

# start_usb SERIAL UDC [SIM OPTIONS]: korvex-sim --usb on the controller UDC
# (dumps into $work/dump-SERIAL); waits until korvex-flash lists the unit.
start_usb() {
  serial=$1; udc=$2; shift 2
  rm -rf "$work/dump-$serial"; mkdir -p "$work/dump-$serial"
  "$sim" --usb --udc "$udc" --serial "$serial" --dump-dir "$work/dump-$serial" "$@" \
    >> "$work/sim-$serial.log" 2>&1 &
  sim_pid=$!
  i=0
  until "$flash" list 2>/dev/null | grep -q " $serial "; do
    i=$((i + 1)); [ $i -gt 240 ] && { echo "guest: korvex-flash does not list $serial"; return 1; }
    kill -0 $sim_pid 2>/dev/null || { echo "guest: korvex-sim ended: $(tail -n 2 "$work/sim-$serial.log")"; return 1; }
    sleep 0.25
  done
  return 0
}
stop_sim() { kill -TERM "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

{ printf 'CY'; head -c 40958 /dev/urandom; } > "$work/fw.img"
{ printf '\377\000'; head -c 65534 /dev/urandom; } > "$work/fw.bit"
chunks=$(( (40960 + 511) / 512 + (65536 + 511) / 512 ))
{ printf 'CY'; head -c 1022 /dev/urandom; } > "$work/small.img"
{ printf '\377\000'; head -c 1022 /dev/urandom; } > "$work/small.bit"
t0=$(now); "$flash" list > /dev/null 2>&1; t1=$(now); startup=$(ms "$t0" "$t1")
echo "BENCH usb start-up: korvex-flash list takes $startup ms"

# --- list: the USB strings and the port -------------------------------------
# The kernel names the hid device "MANUFACTURER PRODUCT"; only the USB device
# above it has the product string alone and the release number.
scenario_list() {
  if start_usb USB-LIST dummy_udc.1 --manufacturer "Korvex Labs" --product "Korvex USB Unit" \
       --bcd 0x0142 --pid 0xF9; then
    "$flash" list > "$work/list.txt" 2>&1
    "$flash" list --json > "$work/list.json" 2>&1
    line=$(grep " USB-LIST " "$work/list.txt")
    port=$(port_of USB-LIST)
    usbdev=/sys/bus/usb/devices/$port
    why=""
    echo "$line" | grep -q "00F9 *usable *2-1 *USB-LIST *Korvex USB Unit$" || why="$why line: $line;"
    [ "$port" = 2-1 ] || why="$why port $port;"
    [ "$(cat "$usbdev/bcdDevice" 2>/dev/null)" = 0142 ] || why="$why bcdDevice $(cat "$usbdev/bcdDevice" 2>/dev/null);"
    [ "$(cat "$usbdev/manufacturer" 2>/dev/null)" = "Korvex Labs" ] || why="$why manufacturer;"
    grep -q "^DRIVER=usbhid" "$usbdev/$port:1.0/uevent" || why="$why no usbhid on $port:1.0;"
    grep '"serial":"USB-LIST"' "$work/list.json" | grep '"port":"2-1"' | grep -q '"product":"Korvex USB Unit"' \
      || why="$why json: $(grep USB-LIST "$work/list.json");"
    if [ -z "$why" ]; then pass "usb-list-strings-and-port ($port)"; else fail "usb-list-strings-and-port" "$why"; fi
    stop_sim "$sim_pid"
  else
    fail "usb-list-strings-and-port" "simulator"
  fi
}

# --- downloads at both paces, byte-exact; --verify; the USB floor -------------
# The floor: each output report as the OUT endpoint's packets, one per
# interval, and each reply as the IN endpoint's packets the same way.
scenario_download() {
  ep_field() { cat "/sys/bus/usb/devices/$1:1.0/ep_$2/$3" 2>/dev/null; }
  for pace in default fast; do
    opt=""; [ $pace = fast ] && opt=--fast
    start_usb "USB-$pace" dummy_udc.0 || { fail "usb-download-$pace" "simulator"; continue; }
    port=$(port_of "USB-$pace")
    t0=$(now)
    "$flash" $opt --no-progress --verify download "$work/fw.img" > "$work/usb-$pace.out" 2> "$work/usb-$pace.log"; rc=$?
    t1=$(now)
    outmax=$((0x$(ep_field "$port" 02 wMaxPacketSize))); inmax=$((0x$(ep_field "$port" 81 wMaxPacketSize)))
    outiv=$(ep_field "$port" 02 interval); iniv=$(ep_field "$port" 81 interval)
    speed=$(cat "/sys/bus/usb/devices/$port/speed" 2>/dev/null)
    stop_sim "$sim_pid"
    d="$work/dump-USB-$pace"
    if [ $rc -eq 0 ] && same "$work/fw.img" "$d/part1.bin" && same "$work/fw.bit" "$d/part2.bin" \
       && grep -q "verified 65536 bytes" "$work/usb-$pace.log"; then
      pass "usb-download-verify-$pace"
    else
      fail "usb-download-verify-$pace" "rc=$rc $(tail -n 3 "$work/usb-$pace.log" | tr '\n' '|')"
    fi
    t=$(ms "$t0" "$t1")
    taken=$(sed -n 's/^taken=\([0-9]*\) replies=\([0-9]*\) .*/\1/p' "$d/commands.log")
    replies=$(sed -n 's/^taken=\([0-9]*\) replies=\([0-9]*\) .*/\2/p' "$d/commands.log")
    floor=$(awk -v n="$taken" -v r="$replies" -v om="$outmax" -v im="$inmax" -v oi="${outiv%ms}" -v ii="${iniv%ms}" \
      'BEGIN { op = int((516 + om - 1) / om); ip = int((128 + im - 1) / im); printf "%d", n * op * oi + r * ip * ii }')
    busy=$(sed -n "s/.*USB-$pace took .* last reply \([0-9.]*\) ms/\1/p" "$work/sim-USB-$pace.log" | tail -n 1)
    cycles=$(sed -n "s/.*USB-$pace report to report: //p" "$work/sim-USB-$pace.log" | tail -n 1)
    echo "guest: how usbhid's output reports reached USB-$pace: $(sed -n "s/.*USB-$pace the last output report came in //p" "$work/sim-USB-$pace.log" | tail -n 1)"
    echo "BENCH usb-download-$pace: $chunks chunks, $taken commands, $replies replies; korvex-flash took $t ms ($((t - startup)) ms beyond its start-up), the unit was busy $busy ms from the first command to the last reply; USB floor $floor ms ($speed Mbit/s, OUT $outmax-byte packets every $outiv, IN $inmax-byte packets every $iniv): $(awk -v a="$busy" -v b="$floor" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }') x the floor; report to report: $cycles"
  done
}

# --- an unplug mid-download ends the run in under a second, as "removed" ------
scenario_unplug() {
  if start_usb USB-GONE dummy_udc.0; then
    "$flash" --no-progress download "$work/fw.img" 2> "$work/usb-unplug.log" &
    fpid=$!
    i=0
    until grep -q "Download part1" "$work/usb-unplug.log" 2>/dev/null; do
      i=$((i + 1)); [ $i -gt 300 ] && break
      sleep 0.1
    done
    sleep 0.3
    n=$(node USB-GONE)
    ( while [ -e "$n" ]; do sleep 0.01; done; now > "$work/node-gone" ) &
    ( while [ -e /sys/bus/usb/devices/1-1 ]; do sleep 0.01; done; now > "$work/usb-gone" ) &
    wpid=$!
    t0=$(now)
    kill -TERM "$sim_pid"           # a soft disconnect: the unit leaves its port
    wait $fpid; rc=$?
    t1=$(now)
    wait "$sim_pid" 2>/dev/null
    ts=$(now)
    wait
    t=$(ms "$t0" "$t1")
    # The unit left the bus when the host's hub saw it go: the kernel's own
    # time of its "USB disconnect" line (the same clock as /proc/uptime).
    tgone=$(dmesg | sed -n 's/^\[ *\([0-9.]*\)\] usb 1-1: USB disconnect.*/\1/p' | tail -n 1)
    tu=$(ms "${tgone:-$t0}" "$t1")
    tnode=$(cat "$work/node-gone")
    tn=$(ms "$tnode" "$t1")
    echo "BENCH usb-unplug: korvex-flash ended $tu ms after the host saw the unit go, $tn ms after the kernel took its hidraw node away (the node went $(ms "${tgone:-$t0}" "$tnode") ms after the disconnect, which came $(ms "$t0" "${tgone:-$t0}") ms after korvex-sim was told to unplug; the USB device went $(ms "$t0" "$(cat "$work/usb-gone")") ms after that order)"
    # The tool's part is bounded by a second: from the moment the kernel has
    # torn the unit's hidraw device down (a read fails from then on). The
    # kernel's own teardown after the disconnect takes 0.8-1.5 s in this
    # emulated guest (a few ms on hardware); the whole is bounded by 3 s.
    if [ $rc -eq 1 ] && [ -n "$tgone" ] && [ "$tn" -lt 1000 ] && [ "$tu" -lt 3000 ] \
       && grep -q "removed" "$work/usb-unplug.log"; then
      pass "usb-unplug-mid-download ($tn ms after the node went, $tu ms after the disconnect)"
    else
      fail "usb-unplug-mid-download" "rc=$rc, $tn ms after the node went, $tu ms after the disconnect: $(tail -n 3 "$work/usb-unplug.log" | tr '\n' '|')"
    fi
  else
    fail "usb-unplug-mid-download" "simulator"
  fi
}

# --- a unit that vanishes in the middle of a chunk write -----------------------
# korvex-sim --vanish-in-chunk: when chunk 60 of part1's 80 begins to arrive
# the unit stops reading, so korvex-flash's write(2) of that chunk is still
# blocked in usbhid's interrupt OUT transfer when, 200 ms later, the unit
# leaves its port (the same soft disconnect as the unplug, then the gadget
# goes). The run must end "removed" (exit status 1, its JSON result and its
# text) within a second of the kernel taking the unit's hidraw node away.
# watch-vanish.py times the steps: a shell loop would start a process per look,
# which costs 40-200 ms each under emulation.
scenario_vanish() {
  chunk=60
  if start_usb USB-VANISH dummy_udc.0 --vanish-in-chunk $chunk; then
    n=$(node USB-VANISH)
    port=$(port_of USB-VANISH)
    watched="$work/vanish-watch.txt"; rm -f "$watched" "$watched.ready"
    "$flash" --no-progress --debug --json download "$work/fw.img" \
      > "$work/usb-vanish.json" 2> "$work/usb-vanish.log" &
    fpid=$!
    "$watch" "$watched" "$n" "/sys/bus/usb/devices/$port" "$work/sim-USB-VANISH.log" \
      "download chunk $chunk began to arrive" $fpid end 2> "$work/vanish-watch.log" &
    wpid=$!
    wait $fpid; rc=$?
    wait $wpid
    # The unit is told to go 200 ms after the chunk began; its gadget is gone
    # well within 10 s.
    i=0
    while kill -0 "$sim_pid" 2>/dev/null; do
      i=$((i + 1)); [ $i -gt 100 ] && { kill -TERM "$sim_pid"; break; }
      sleep 0.1
    done
    wait "$sim_pid" 2>/dev/null
    got() { sed -n "s/^$1=//p" "$watched" 2>/dev/null; }
    tend=$(got pid-ended); tnode=$(got node-gone); tusb=$(got usb-gone); inflight=$(got in-write)
    line=$(grep "USB-VANISH vanished in download chunk" "$work/sim-USB-VANISH.log" | tail -n 1)
    field() { echo "$line" | sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
    began=$(field began); off=$(field pullup-off); unbound=$(field unbound); removed=$(field removed)
    result=$(grep '"event":"result"' "$work/usb-vanish.json" | tail -n 1)
    taken=$(sed -n 's/^taken=\([0-9]*\) .*/\1/p' "$work/dump-USB-VANISH/commands.log" 2>/dev/null)
    tn=$(ms "${tnode:-0}" "${tend:-0}")
    echo "BENCH usb-vanish: korvex-flash ended $tn ms after the kernel took the hidraw node away, $(ms "${off:-0}" "${tend:-0}") ms after the unit's pull-up went; chunk $chunk began to arrive and was left unread for $(ms "${began:-0}" "${off:-0}") ms (the unit took ${taken:-?} commands); after the pull-up the gadget was unbound in $(ms "${off:-0}" "${unbound:-0}") ms and removed in $(ms "${off:-0}" "${removed:-0}") ms, the hidraw node went in $(ms "${off:-0}" "${tnode:-0}") ms and the USB device in $(ms "${off:-0}" "${tusb:-0}") ms"
    echo "guest: while chunk $chunk was left unread, korvex-flash's threads in write(2) on $n (thread:kernel function): ${inflight:-not looked at}"
    # What korvex-flash said of the write of that chunk, if it says it.
    echo "guest: korvex-flash's last words in the vanish: $(grep -v '^R ' "$work/usb-vanish.log" | tail -n 3 | tr '\n' '|')"
    echo "guest: korvex-flash's result: $result"
    why=""
    [ $rc -eq 1 ] || why="$why exit status $rc;"
    [ -n "$line" ] || why="$why korvex-sim did not vanish in chunk $chunk;"
    [ -n "$tnode" ] && [ -n "$tend" ] || why="$why the node's end or korvex-flash's was not seen: $(tr '\n' ' ' < "$watched" 2>/dev/null) $(tail -n 2 "$work/vanish-watch.log" 2>/dev/null);"
    case "$inflight" in ""|none) why="$why no write of korvex-flash was in flight on $n: $(got threads);" ;; esac
    echo "$result" | grep -q '"result":"removed"' || why="$why JSON result: $result;"
    grep -q ": removed: " "$work/usb-vanish.log" || why="$why the text does not say removed;"
    [ -n "$tnode" ] && [ -n "$tend" ] && [ "$tn" -ge 1000 ] && why="$why $tn ms after the node went;"
    if [ -z "$why" ]; then
      pass "usb-vanish-mid-chunk-write ($tn ms after the node went)"
    else
      fail "usb-vanish-mid-chunk-write" "$why $(grep -v '^R ' "$work/usb-vanish.log" | tail -n 2 | tr '\n' '|')"
    fi
  else
    fail "usb-vanish-mid-chunk-write" "simulator"
  fi
}

# --- a unit replaced on the same port is a new unit ---------------------------
# --watch flashes the first unit, then the other unit that takes its port:
# two runs, each unit flashed.
scenario_replace() {
  "$flash" --all --watch --fast --json --no-progress download "$work/small.img" \
    > "$work/replace.json" 2> "$work/replace.log" &
  fpid=$!
  ports=""; lports=""; instances=""; ok=1; round=0
  for s in USB-REPL-A USB-REPL-B; do
    round=$((round + 1))
    start_usb "$s" dummy_udc.3 || { ok=0; break; }
    ports="$ports $(port_of "$s")"
    "$flash" list --json 2>/dev/null | grep "\"serial\":\"$s\"" > "$work/replace-list-$s.json"
    lports="$lports $(sed -n 's/.*"port":"\([^"]*\)".*/\1/p' "$work/replace-list-$s.json")"
    instances="$instances $(sed -n 's/.*"hidInstance":"\([^"]*\)".*/\1/p' "$work/replace-list-$s.json")"
    i=0
    # Up to 2 minutes: under emulation on a busy host a run can take long.
    until [ "$(grep -c '"event":"result"' "$work/replace.json")" -ge $round ]; do
      i=$((i + 1)); [ $i -gt 1200 ] && break
      sleep 0.1
    done
    stop_sim "$sim_pid"
    same "$work/small.img" "$work/dump-$s/part1.bin" || ok=0
  done
  kill -HUP $fpid; wait $fpid
  results=$(grep '"event":"result"' "$work/replace.json" | grep -c '"result":"ok"')
  set -- $instances
  if [ $ok -eq 1 ] && [ "$results" -eq 2 ] && [ "$ports" = " 4-1 4-1" ] && [ "$lports" = " 4-1 4-1" ] \
     && [ $# -eq 2 ] && [ "$1" != "$2" ]; then
    pass "usb-replaced-on-same-port"
  else
    fail "usb-replaced-on-same-port" "ports$ports, listed at$lports, HID instances $instances, $results ok results: $(tail -n 3 "$work/replace.log" | tr '\n' '|')"
  fi
}

# --- several units at once, each at its own port -----------------------------
# Three units of one korvex-sim, each on a free controller: three ports, all
# flashed by one --all run, all gone at once on SIGTERM.
scenario_several() {
  rm -rf "$work/dump-HUB"; mkdir -p "$work/dump-HUB"
  "$sim" --usb --hub 3 --serial USB-HUB --dump-dir "$work/dump-HUB" >> "$work/sim-USB-HUB.log" 2>&1 &
  hpid=$!
  i=0
  until [ "$("$flash" list 2>/dev/null | grep -c ' USB-HUB-[123] ')" -eq 3 ]; do
    i=$((i + 1)); [ $i -gt 240 ] && break
    sleep 0.25
  done
  hports=$(for u in 1 2 3; do port_of "USB-HUB-$u"; done | sort -u | tr '\n' ' ')
  "$flash" --all --fast --no-progress download "$work/small.img" 2> "$work/several.log"; rc=$?
  stop_sim $hpid
  ok=1
  for u in 1 2 3; do same "$work/small.img" "$work/dump-HUB/$u/part1.bin" || ok=0; done
  left=$(cat /sys/class/hidraw/*/device/uevent 2>/dev/null | grep -c '^HID_UNIQ=USB-HUB-')
  if [ $rc -eq 0 ] && [ $ok -eq 1 ] && [ "$(echo $hports | wc -w)" -eq 3 ] && [ "$left" -eq 0 ]; then
    pass "usb-several-units-own-ports ($hports)"
  else
    fail "usb-several-units-own-ports" "rc=$rc ports $hports, $left left: $(tail -n 3 "$work/several.log" | tr '\n' '|')"
  fi
}

# --- --port picks the unit plugged there among look-alikes; slots name them -----
# Two units with the same serial at ports 1-1 and 2-1: --port 2-1 flashes only
# the second, under the slot name the slots file gives its port; a port where
# no unit sits and the shared serial are refused (exit 3) with nothing sent.
scenario_port() {
  for u in A B; do rm -rf "$work/dump-TWIN-$u"; mkdir -p "$work/dump-TWIN-$u"; done
  "$sim" --usb --udc dummy_udc.0 --serial USB-TWIN --dump-dir "$work/dump-TWIN-A" >> "$work/sim-TWIN.log" 2>&1 &
  pa=$!
  "$sim" --usb --udc dummy_udc.1 --serial USB-TWIN --dump-dir "$work/dump-TWIN-B" >> "$work/sim-TWIN.log" 2>&1 &
  pb=$!
  i=0
  until [ "$("$flash" list 2>/dev/null | grep -c ' USB-TWIN ')" -eq 2 ]; do
    i=$((i + 1)); [ $i -gt 240 ] && break
    sleep 0.25
  done
  printf '1-1 A1\n2-1 A2\n' > "$work/slots.txt"
  "$flash" --port 2-1 --slots "$work/slots.txt" --fast --no-progress --json download "$work/small.img" \
    > "$work/port.json" 2> "$work/port.log"; rc=$?
  "$flash" --port 9-9 --fast --no-progress download "$work/small.img" 2> "$work/port-none.log"; rc_none=$?
  "$flash" --serial USB-TWIN --fast --no-progress download "$work/small.img" 2> "$work/port-twins.log"; rc_twins=$?
  stop_sim $pa; stop_sim $pb
  taken_a=$(grep -o 'taken=[0-9]*' "$work/dump-TWIN-A/commands.log" 2>/dev/null | tail -n 1)
  if [ $rc -eq 0 ] && same "$work/small.img" "$work/dump-TWIN-B/part1.bin" && [ "$taken_a" = taken=0 ] \
     && [ $rc_none -eq 3 ] && [ $rc_twins -eq 3 ] && grep -q '"slot":"A2"' "$work/port.json"; then
    pass "usb-port-picks-the-unit-there"
  else
    fail "usb-port-picks-the-unit-there" "rc=$rc none=$rc_none twins=$rc_twins A $taken_a: $(tail -n 2 "$work/port.log" | tr '\n' '|')"
  fi
}

# --- the window lists and flashes a gadget unit --------------------------------
scenario_window() {
  if [ -n "$e2e" ]; then
    export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/run/user/0
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    "$e2e" --sim "$sim" --work "$work/window" --rules "$rules" --only usb_window > "$work/window.log" 2>&1
    grep -E '^(PASS|FAIL) |^  ' "$work/window.log"
    passed=$((passed + $(grep -c '^PASS ' "$work/window.log")))
    failed=$((failed + $(grep -c '^FAIL ' "$work/window.log")))
    grep -q '^PASS usb_window' "$work/window.log" || grep -q '^FAIL ' "$work/window.log" \
      || fail "usb_window" "korvex-e2e: $(tail -n 3 "$work/window.log" | tr '\n' '|')"
  fi
}

# --- back at its port within the settle time: not flashed again ---------------
# --watch --again: a unit pulled after its run and plugged back at the same
# port within --settle-ms is the same unit re-enumerating, not flashed again
# (its second plug takes no command); another unit put into that slot is
# flashed. A minute of settle time: under emulation a replug takes seconds.
scenario_settle() {
  "$flash" --all --watch --again --settle-ms 60000 --fast --no-progress download "$work/small.img" \
    > /dev/null 2> "$work/settle.log" &
  fpid=$!
  ok=1; round=0; why=""
  wait_runs() { # wait_runs N: until N runs have ended (up to 2 minutes)
    i=0
    until [ "$(grep -c ': ok$' "$work/settle.log")" -ge "$1" ]; do
      i=$((i + 1)); [ $i -gt 1200 ] && return 1
      sleep 0.1
    done
  }
  start_usb USB-SETTLE dummy_udc.2 || ok=0
  t0=$(now)
  wait_runs 1 || why="$why first run did not end;"
  t1=$(now)
  stop_sim "$sim_pid"
  mv "$work/dump-USB-SETTLE" "$work/dump-USB-SETTLE-first"
  start_usb USB-SETTLE dummy_udc.2 || ok=0
  tb=$(now)
  i=0
  until grep -q "is back at its port" "$work/settle.log"; do
    i=$((i + 1)); [ $i -gt 600 ] && break
    sleep 0.1
  done
  tn=$(now)
  sleep 3   # a run started anyway would have taken commands by now
  stop_sim "$sim_pid"
  start_usb USB-SETTLE-NEW dummy_udc.2 || ok=0
  t2=$(now)
  wait_runs 2 || why="$why the new unit's run did not end;"
  t3=$(now)
  stop_sim "$sim_pid"
  kill -HUP $fpid; wait $fpid
  taken() { sed -n 's/^taken=\([0-9]*\) .*/\1/p' "$1/commands.log" 2>/dev/null; }
  back=$(taken "$work/dump-USB-SETTLE")
  echo "BENCH usb-settle: first run $(ms "$t0" "$t1") ms; the replugged unit was told apart $(ms "$tb" "$tn") ms after korvex-flash listed it; the new unit's run $(ms "$t2" "$t3") ms"
  if [ $ok -eq 1 ] && [ -z "$why" ] && same "$work/small.img" "$work/dump-USB-SETTLE-first/part1.bin" \
     && [ "$back" = 0 ] && [ "$(grep -c 'is back at its port' "$work/settle.log")" -eq 1 ] \
     && same "$work/small.img" "$work/dump-USB-SETTLE-NEW/part1.bin" \
     && same "$work/small.bit" "$work/dump-USB-SETTLE-NEW/part2.bin" \
     && [ "$(grep -c ': ok$' "$work/settle.log")" -eq 2 ]; then
    pass "usb-replug-within-settle-not-again ($(ms "$t0" "$t3") ms)"
  else
    fail "usb-replug-within-settle-not-again" "$why the replug took ${back:-?} commands: $(grep -v '^  ' "$work/settle.log" | tail -n 6 | tr '\n' '|')"
  fi
}

only=",${5:-list,download,unplug,vanish,replace,several,port,window,settle},"
for sc in list download unplug vanish replace several port window settle; do
  case "$only" in *",$sc,"*) "scenario_$sc" ;; esac
done

cp "$work"/*.log "$work"/*.json "$work"/*.txt /tmp/out/ 2>/dev/null
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
