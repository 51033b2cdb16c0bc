#!/bin/busybox sh
# /init of the end-to-end guest: loads the HID and 9p modules, mounts the host's
# root read-only, chroots into it and runs the script named on the kernel
# command line (korvex.script=...). Its exit status comes back in out/rc.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

# One module a line, with its options.
while read -r m options; do
  insmod "/modules/$m" $options || echo "e2e-init: insmod $m failed"
done < /modules.order
sleep 0.5

script=
for word in $(cat /proc/cmdline); do
  case "$word" in
    korvex.script=*) script=${word#korvex.script=} ;;
  esac
done

mkdir -p /host
opts=trans=virtio,version=9p2000.L,msize=512000
if ! mount -t 9p -o $opts,ro,cache=loose hostroot /host; then
  echo "e2e-init: cannot mount the host root"; poweroff -f
fi
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mkdir -p /host/dev/pts /host/dev/shm 2>/dev/null
mount -t devpts devpts /host/dev/pts 2>/dev/null
mount -t tmpfs tmpfs /host/dev/shm 2>/dev/null
# What the run needs from the host's /tmp and /run (keep-paths, written by
# run-vm.sh) is bound back over the guest's own tmpfs at its own path.
mkdir -p /keep/tmp /keep/run
mount -o bind /host/tmp /keep/tmp
mount -o bind /host/run /keep/run
mount -t tmpfs tmpfs /host/tmp
mount -t tmpfs tmpfs /host/run
while read -r kept; do
  [ -n "$kept" ] || continue
  mkdir -p "/host$kept" && mount -o bind "/keep$kept" "/host$kept" \
    || echo "e2e-init: cannot keep $kept from the host; build outside /tmp and /run"
done < /keep-paths
# The USB gadgets of korvex-sim --usb are made here.
mount -t configfs none /host/sys/kernel/config 2>/dev/null
mkdir -p /host/tmp/out
mount -t 9p -o $opts out /host/tmp/out

rc=99
if [ -n "$script" ]; then
  chroot /host /bin/sh -c "$script"
  rc=$?
else
  echo "e2e-init: no korvex.script= on the kernel command line"
fi
echo "$rc" > /host/tmp/out/rc
echo "e2e-init: guest script exit status $rc"
sync
umount /host/tmp/out
poweroff -f
