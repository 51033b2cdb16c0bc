# Shared by the test VM's guest scripts (guest-e2e.sh, guest-flash.sh,
# guest-install.sh), which source it: POSIX sh, no output of its own.

# now: seconds since the guest booted, as /proc/uptime gives them.
now() { cut -d' ' -f1 /proc/uptime; }

# ms A B: whole milliseconds from A to B (both as now prints them).
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 1000 }'; }

# node SERIAL: the hidraw node of the simulated device with this serial.
node() {
  for u in /sys/class/hidraw/hidraw*/device/uevent; do
    [ -r "$u" ] || continue
    if grep -qx "HID_UNIQ=$1" "$u" 2>/dev/null; then
      d=${u%/device/uevent}; echo "/dev/${d##*/}"; return 0
    fi
  done
  return 1
}

# start_udevd: udevd, so that programs hear devices come and go; returns once
# it has handled what is there. The host's rule that runs fido_id for every new
# hidraw node costs a process start per node under emulation and leaves udevd
# far behind in the plug storms; the guest has no security keys to tell apart.
start_udevd() {
  # udevadm and udevd refuse to work in a chroot unless told otherwise.
  export SYSTEMD_IGNORE_CHROOT=1
  mkdir -p /run/udev/rules.d
  ln -sf /dev/null /run/udev/rules.d/60-fido-id.rules
  if /lib/systemd/systemd-udevd --daemon; then
    udevadm settle -t 10 || echo "guest: udevadm settle failed"
  else
    echo "guest: systemd-udevd did not start; device changes will not be heard"
  fi
}

# for_others PROGRAM: prints a path to PROGRAM that a user other than root may
# run. A checkout in a folder closed to others (/root is 0700) keeps its
# programs from them: then the program is copied into the guest's own /tmp
# (the project's programs need no library of the build folder).
for_others() {
  p=$(readlink -f "$1")
  d=$p
  while [ "$d" != / ]; do
    d=$(dirname "$d")
    [ "$(( $(stat -c '%#a' "$d") & 1 ))" -eq 1 ] || break
  done
  if [ "$d" = / ] && [ "$(( $(stat -c '%#a' "$p") & 1 ))" -eq 1 ]; then
    echo "$p"; return 0
  fi
  mkdir -p /tmp/for-others && chmod 755 /tmp/for-others
  cp "$p" "/tmp/for-others/${p##*/}" && chmod 755 "/tmp/for-others/${p##*/}" \
    && echo "/tmp/for-others/${p##*/}"
}
