#!/bin/sh
# Runs in the test VM (chrooted into the host's root, as root): starts udevd so
# that the tool hears devices come and go, then runs the scenarios.
# Usage: guest-e2e.sh KORVEX_E2E KORVEX_SIM UDEV_RULES [--only NAME[,NAME...]]
e2e=$1; sim=$2; rules=$3; shift 3
. "$(dirname "$(readlink -f "$0")")/guest-lib.sh"
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=/run/user/0
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo "guest: up $(now) s after boot"
start_udevd
# One scenario runs korvex-e2e again as a user who is not root.
e2e=$(for_others "$e2e") || { echo "guest: cannot make $e2e runnable for other users"; exit 1; }
start=$(now)
{ "$e2e" --sim "$sim" --work /tmp/e2e --rules "$rules" "$@"; echo $? > /tmp/e2e.rc; } 2>&1 | tee /tmp/out/e2e.log
rc=$(cat /tmp/e2e.rc)
echo "guest: scenarios started at $start s, ended at $(now) s after boot"
exit $rc
