#!/bin/sh
# Runs in the test VM (chrooted into the host's read-only root, as root): puts a
# writable overlay (overlayfs, tmpfs upper layer) over that root, chroots into
# it and there installs the Debian packages, flashes a korvex-sim device as a
# plugdev user and as a user outside plugdev, and removes the packages again.
# Usage: guest-install.sh PACKAGE_DIR   (holding korvex-tool_*.deb, korvex-sim_*.deb)
# Prints one "PASS name" or "FAIL name: why" line per check and a closing
# "N passed, N failed" line (also into /tmp/out/install.log); exits 0 when
# every check passed.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
. "$(dirname "$(readlink -f "$0")")/guest-lib.sh"

# --- outside: build the overlay and enter it ----------------------------------
if [ "${1:-}" != "--in-overlay" ]; then
  tool_deb=$(ls "$1"/korvex-tool_*.deb | tail -n1); sim_deb=$(ls "$1"/korvex-sim_*.deb | tail -n1)
  [ -f "$tool_deb" ] && [ -f "$sim_deb" ] || { echo "guest: no packages in $1"; exit 1; }
  export SYSTEMD_IGNORE_CHROOT=1
  if ! grep -qw overlay /proc/filesystems; then
    modprobe overlay || { echo "guest: no overlay file system (modprobe overlay failed)"; exit 1; }
  fi
  ovl=/tmp/overlay
  mkdir -p "$ovl"
  mount -t tmpfs -o mode=0755 tmpfs "$ovl" || exit 1
  mkdir -p "$ovl/upper" "$ovl/work" "$ovl/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ovl/upper,workdir=$ovl/work" "$ovl/root" \
    || { echo "guest: cannot mount the overlay"; exit 1; }
  r=$ovl/root
  mount -t proc proc "$r/proc"
  mount -t sysfs sys "$r/sys"
  mount -t devtmpfs dev "$r/dev"
  mkdir -p "$r/dev/pts" && mount -t devpts devpts "$r/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  mkdir -p "$r/tmp/out" && mount --bind /tmp/out "$r/tmp/out"
  mkdir -p "$r/tmp/upper" && mount --bind -o ro "$ovl/upper" "$r/tmp/upper"
  mkdir -p "$r/tmp/lower" && mount --bind / "$r/tmp/lower"
  mkdir -p "$r/tmp/debs" "$r/tmp/guest"
  cp "$tool_deb" "$sim_deb" "$r/tmp/debs/"
  # This script and its library go along: the overlay's /tmp is a fresh one,
  # and a checkout under the host's /tmp is not there.
  here=$(dirname "$(readlink -f "$0")")
  cp "$here/guest-install.sh" "$here/guest-lib.sh" "$r/tmp/guest/"
  chroot "$r" /bin/sh /tmp/guest/guest-install.sh --in-overlay \
    "/tmp/debs/$(basename "$tool_deb")" "/tmp/debs/$(basename "$sim_deb")"
  exit $?
fi

# --- inside the overlay --------------------------------------------------------
shift
tool_deb=$1; sim_deb=$2
export SYSTEMD_IGNORE_CHROOT=1
log=/tmp/out/install.log
work=/tmp/install
mkdir -p "$work" /run/udev
: > "$log"
passed=0; failed=0
say() { echo "$*" | tee -a "$log"; }
pass() { say "PASS $1"; passed=$((passed + 1)); }
fail() { say "FAIL $1: $2"; failed=$((failed + 1)); }
check() { name=$1; why=$2; shift 2; if "$@"; then pass "$name"; else fail "$name" "$why"; fi; }

# owner_mode NODE: "user:group mode" of a device node.
owner_mode() { stat -c '%U:%G %a' "$1"; }
# as USER COMMAND...: runs COMMAND as USER with USER's groups, not as root.
# As that user, in their home (where a run that sends firmware keeps its records).
as() { u=$1; shift; setpriv --reuid="$u" --regid="$u" --init-groups -- env HOME="/home/$u" "$@"; }
# What the overlay's upper layer holds: every file created or changed since
# the overlay was mounted (the host's root below stays as it is).
snapshot() { (cd /tmp/upper && find . | sed 's|^\.||' | sort) > "$1"; }

if /lib/systemd/systemd-udevd --daemon; then
  udevadm settle -t 10 || say "guest: udevadm settle failed"
else
  say "guest: systemd-udevd did not start"
fi
[ -S /run/udev/control ] || fail udevd "no control socket /run/udev/control"

# Two accounts that are not root: one in plugdev, one outside it. The man-db
# index is not rebuilt on install (it takes long under emulation).
useradd -m -s /bin/sh -G plugdev bench || fail accounts "useradd bench"
useradd -m -s /bin/sh outsider || fail accounts "useradd outsider"
rm -f /var/lib/man-db/auto-update

# Firmware: a 6 KiB controller image and an 8 KiB bitstream.
{ printf 'CY'; head -c 6142 /dev/urandom; } > "$work/fw.img"
{ printf '\377\000'; head -c 8190 /dev/urandom; } > "$work/fw.bit"
chmod 0644 "$work/fw.img" "$work/fw.bit"
chmod 0755 "$work"

snapshot "$work/before.list"

# --- install -----------------------------------------------------------------
dpkg -i "$sim_deb" > "$work/dpkg-sim.log" 2>&1
check install-sim "dpkg -i: $(tail -n 3 "$work/dpkg-sim.log" | tr '\n' '|')" \
  test "$(dpkg-query -W -f='${Status}' korvex-sim 2>/dev/null)" = "install ok installed"

# A device plugged in before the tool is installed: postinst applies the rule.
serial=KVX-INSTALL-1
mkdir -p "$work/dump"
korvex-sim --serial "$serial" --dump-dir "$work/dump" > "$work/sim.log" 2>&1 &
sim_pid=$!
i=0
while ! node "$serial" >/dev/null; do
  i=$((i + 1)); [ $i -gt 200 ] && break
  sleep 0.05
done
udevadm settle -t 5
dev=$(node "$serial") || dev=
check sim-plugged "no hidraw node for $serial: $(cat "$work/sim.log")" test -n "$dev"
[ -n "$dev" ] && say "guest: $dev is $(owner_mode "$dev") before the tool is installed"

dpkg -i "$tool_deb" > "$work/dpkg-tool.log" 2>&1
check install-tool "dpkg -i: $(tail -n 5 "$work/dpkg-tool.log" | tr '\n' '|')" \
  test "$(dpkg-query -W -f='${Status}' korvex-tool 2>/dev/null)" = "install ok installed"
dpkg -L korvex-tool korvex-sim > "$work/installed.list"
cp /usr/bin/korvex-sim /tmp/debs/korvex-sim-copy
udevadm settle -t 5
check postinst-applies-rule "$dev is $(owner_mode "$dev" 2>&1), not root:plugdev 660" \
  test "$(owner_mode "$dev" 2>/dev/null)" = "root:plugdev 660"

# --- a plugdev user lists and flashes -----------------------------------------
as bench korvex-flash list > "$work/list.out" 2> "$work/list.err"; rc=$?
check plugdev-list "rc=$rc $(cat "$work/list.out" "$work/list.err" | tr '\n' '|')" \
  sh -c "[ $rc -eq 0 ] && grep -q -- '$serial' '$work/list.out' '$work/list.err'"
as bench korvex-flash --no-progress --fast download "$work/fw.img" > "$work/flash.out" 2> "$work/flash.err"; rc=$?
check plugdev-download "rc=$rc $(tail -n 4 "$work/flash.err" | tr '\n' '|')" test $rc -eq 0

# --- a user outside plugdev is told about access -------------------------------
as outsider korvex-flash list > "$work/outsider-list.out" 2>&1; rc=$?
say "guest: outside plugdev, korvex-flash list said (rc=$rc): $(tr '\n' '|' < "$work/outsider-list.out")"
as outsider korvex-flash --no-progress download "$work/fw.img" > "$work/outsider.out" 2> "$work/outsider.err"; rc=$?
say "guest: outside plugdev, korvex-flash download said (rc=$rc): $(tr '\n' '|' < "$work/outsider.err")"
check outsider-exit-3 "rc=$rc" test $rc -eq 3
check outsider-told-access "message: $(tr '\n' '|' < "$work/outsider.err")" \
  sh -c "grep -qiE 'permission|access' '$work/outsider.err' && ! grep -qiE 'no (usable )?(Korvex )?device|not found' '$work/outsider.err'"

kill -TERM "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null
check plugdev-download-exact "the device's flash differs from the images" \
  sh -c "cmp -s '$work/fw.img' '$work/dump/part1.bin' && cmp -s '$work/fw.bit' '$work/dump/part2.bin'"

# --- remove ------------------------------------------------------------------
dpkg -r korvex-tool korvex-sim > "$work/dpkg-r.log" 2>&1
check remove "dpkg -r: $(tail -n 3 "$work/dpkg-r.log" | tr '\n' '|')" \
  sh -c "! dpkg-query -W -f='\${Status}' korvex-tool korvex-sim 2>/dev/null | grep -q 'ok installed'"

# The rule is gone from udevd: a device plugged in now gets udev's default
# root:root 600. (udev gives a node that was plugged in while the rule was
# there no new owner or mode when no rule names one; it keeps them until it
# is replugged.)
/tmp/debs/korvex-sim-copy --serial KVX-INSTALL-2 > "$work/sim2.log" 2>&1 &
sim2_pid=$!
i=0
while ! node KVX-INSTALL-2 >/dev/null; do
  i=$((i + 1)); [ $i -gt 200 ] && break
  sleep 0.05
done
udevadm settle -t 5
dev2=$(node KVX-INSTALL-2) || dev2=
check rule-gone-after-remove "${dev2:-no node} is $(owner_mode "$dev2" 2>&1) after removal, not root:root 600" \
  test "$(owner_mode "$dev2" 2>/dev/null)" = "root:root 600"
kill -TERM "$sim2_pid" 2>/dev/null; wait "$sim2_pid" 2>/dev/null

left=
while read -r f; do
  [ -e "$f" ] && [ ! -d "$f" ] && left="$left $f"
done < "$work/installed.list"
check remove-every-file "still there:$left" test -z "$left"
snapshot "$work/after.list"
# New in the upper layer since before the install, and not as it was below:
# directories that dpkg wrote into were copied up (they stay, as they were), a
# file that a trigger rebuilt the same way is fine; dpkg's own records and log
# change by design, and so do the caches of all icons and desktop entries that
# the icon and desktop triggers rebuild (they belong to no package); the
# users' homes hold their own records, which a package's removal leaves alone.
: > "$work/left.list"
comm -13 "$work/before.list" "$work/after.list" \
  | grep -vE '^/home(/|$)|^/var/(lib/dpkg|log)(/|$)|^/usr/share/icons/hicolor/icon-theme\.cache$|^/usr/share/applications/mimeinfo\.cache$' \
  | while read -r p; do
      if [ -d "/tmp/upper$p" ] && [ -d "/tmp/lower$p" ]; then continue; fi
      if [ -f "/tmp/upper$p" ] && cmp -s "/tmp/upper$p" "/tmp/lower$p"; then continue; fi
      echo "$p" >> "$work/left.list"
    done
check remove-leaves-tree-as-before "left: $(head -n 20 "$work/left.list" | tr '\n' ' ')" \
  test ! -s "$work/left.list"

# Without udevd (a container, a chroot), even with its control socket left
# behind, the package's scripts leave udev alone: no output, exit status 0.
t0=$(cut -d' ' -f1 /proc/uptime)
udevadm control --exit
dpkg-deb -e "$tool_deb" "$work/control"
sh "$work/control/postinst" configure > "$work/no-udevd.log" 2>&1; rc_i=$?
sh "$work/control/postrm" remove >> "$work/no-udevd.log" 2>&1; rc_r=$?
check scripts-without-udevd "rc $rc_i/$rc_r, said: $(tr '\n' '|' < "$work/no-udevd.log")" \
  sh -c "[ $rc_i -eq 0 ] && [ $rc_r -eq 0 ] && [ ! -s '$work/no-udevd.log' ]"
say "guest: udevd stopped and scripts run in $(awk -v a="$t0" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.1f", b - a }') s"

mkdir -p /tmp/out/install && cp "$work"/*.log "$work"/*.err "$work"/*.out /tmp/out/install/ 2>/dev/null
say "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
