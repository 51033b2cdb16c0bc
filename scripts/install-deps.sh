#!/usr/bin/env bash
# Installs, from Debian 12's packages, whatever the build, the tests and the
# end-to-end harness need and the machine lacks. Run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgl-dev
  libudev-dev
  # Release files: the archive (zlib, libarchive) and its minisign signature (libsodium);
  # the minisign program signs in the release tests.
  zlib1g-dev libarchive-dev libsodium-dev minisign
  # The Linux backend's tests on a fake sysfs tree (tests/device/tst_hid_backend_umockdev),
  # run in a private mount namespace (unshare, util-linux).
  libumockdev-dev umockdev util-linux
  # The style gate (scripts/check-style.sh).
  clang-format clang-tidy
  # The package checks (scripts/check-packages.sh).
  lintian desktop-file-utils appstream
  # korvex-flash's --json lines checked against docs/korvex-flash-events.schema.json.
  python3-jsonschema
  # The record stores: Qt SQL's SQLite driver (the bench's own store) and its
  # PostgreSQL driver (the line store); the store tests and bench_records start
  # a throw-away PostgreSQL 15 cluster with its initdb and pg_ctl.
  libqt6sql6-sqlite libqt6sql6-psql postgresql-15
  # The bench's textfile metrics and its alert rules are checked with promtool.
  prometheus
)
if [ "${1:-}" = "--e2e" ]; then
  # The test VM: kernel, emulator, initramfs tools, udevd for device events,
  # setpriv (util-linux) for the unprivileged-user scenario; the station window's
  # scenario runs it on Xvfb, waits for the display with xdpyinfo (x11-utils) and
  # types its keys with xdotool.
  packages+=(qemu-system-x86 linux-image-amd64 busybox-static cpio kmod xz-utils udev util-linux
             xvfb x11-utils xdotool)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
