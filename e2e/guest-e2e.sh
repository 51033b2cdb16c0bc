#!/bin/sh
# Runs in the test VM (chrooted into the host's root, as root): starts udevd so
# that the tool hears devices come and go, then runs the scenarios.
# Usage: guest-e2e.sh KORVEX_E2E KORVEX_SIM UDEV_RULES [--only NAME[,NAME...]]
e2e=$1; sim=$2; rules=$3; shift 3
export QT_QPA_PLATFORM=offscreen
# udevadm and udevd refuse to work in a chroot unless told otherwise.
export SYSTEMD_IGNORE_CHROOT=1
export XDG_RUNTIME_DIR=/run/user/0
mkdir -p "$XDG_RUNTIME_DIR" /run/udev/rules.d && chmod 700 "$XDG_RUNTIME_DIR"
# The host's rule that runs fido_id for every new hidraw node costs a process
# start per node, which under TCG delays every later device event of the flap
# scenario by a tenth of a second; the guest has no security keys to tell apart.
ln -sf /dev/null /run/udev/rules.d/60-fido-id.rules
echo "guest: up $(cut -d' ' -f1 /proc/uptime) s after boot"
if /lib/systemd/systemd-udevd --daemon; then
  udevadm settle -t 10 || echo "guest: udevadm settle failed"
else
  echo "guest: systemd-udevd did not start; device changes will not be heard"
fi
start=$(cut -d' ' -f1 /proc/uptime)
{ "$e2e" --sim "$sim" --work /tmp/e2e --rules "$rules" "$@"; echo $? > /tmp/e2e.rc; } 2>&1 | tee /tmp/out/e2e.log
rc=$(cat /tmp/e2e.rc)
echo "guest: scenarios started at $start s, ended at $(cut -d' ' -f1 /proc/uptime) s after boot"
exit $rc
