#!/usr/bin/env bash
# Boots Debian's kernel in qemu with a busybox initramfs, shares the host's root
# read-only and runs one command in the guest (chrooted into the host root).
# Usage: run-vm.sh WORK_DIR TIMEOUT_S PROGRAM [ARGS...]
# The guest's console goes to WORK_DIR/console.log and to stdout; the guest
# writes what it wants to keep under /tmp/out (WORK_DIR/out on the host).
# Exit status: the command's status, 124 when the guest did not finish in time,
# 125 when the guest could not be started or gave no status.
set -euo pipefail

work=${1:?work dir}; timeout_s=${2:?timeout}; shift 2
[ $# -gt 0 ] || { echo "run-vm: no command" >&2; exit 125; }
[ -x "$1" ] || { echo "run-vm: $1 is not a program here" >&2; exit 125; }
# The guest starts in /: the program and every argument that names a path here
# (with a slash) go in whole.
args=()
for a in "$@"; do
  case "$a" in
    /*) ;;
    */*) [ -e "$a" ] && a=$(readlink -f "$a") ;;
    *) [ ${#args[@]} -eq 0 ] && a=$(readlink -f "$a") ;;
  esac
  args+=("$a")
done
set -- "${args[@]}"
command=$(printf '%q ' "$@")
here=$(cd "$(dirname "$0")" && pwd)

kernel=${KORVEX_E2E_KERNEL:-$(ls /boot/vmlinuz-*-amd64 2>/dev/null | sort -V | tail -n1)}
[ -r "$kernel" ] || { echo "run-vm: no kernel /boot/vmlinuz-*-amd64 (install linux-image-amd64)" >&2; exit 125; }
kver=${kernel#/boot/vmlinuz-}
moddir=/lib/modules/$kver
[ -r "$moddir/modules.dep" ] || { echo "run-vm: no $moddir/modules.dep" >&2; exit 125; }
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || { echo "run-vm: busybox not found (install busybox-static)" >&2; exit 125; }
for tool in qemu-system-x86_64 cpio; do
  command -v "$tool" >/dev/null || { echo "run-vm: $tool not found" >&2; exit 125; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
root="$work/initramfs"
rm -rf "$root" "$work/out"
mkdir -p "$root"/{bin,dev,proc,sys,modules} "$work/out"
cp "$busybox" "$root/bin/busybox"
cp "$here/guest-init.sh" "$root/init"
chmod +x "$root/init"

# The wanted modules and everything they depend on, dependencies first: 9p for
# the host's root, uhid for simulated devices without a bus, and for real USB
# devices without hardware usbhid, dummy_hcd (virtual host and device
# controllers), libcomposite and the HID gadget function, with configfs.
wanted="virtio_pci 9pnet_virtio 9p hid-generic uhid usbhid dummy_hcd libcomposite usb_f_hid"
# Module options, as insmod takes them: one dummy_hcd controller pair per
# simulated USB unit (each its own root port, 1-1 .. 4-1), at high speed (its
# default; docs/design.md says why not full speed).
declare -A options=([dummy_hcd]="num=4")
declare -A seen=()
order=()
add_module() {
  local name=$1 line rel dep
  line=$(grep -E "(^|/)${name}\.ko(\.xz|\.zst|\.gz)?:" "$moddir/modules.dep" | head -n1 || true)
  [ -n "$line" ] || return 0          # built into the kernel
  rel=${line%%:*}
  [ -z "${seen[$rel]:-}" ] || return 0
  for dep in ${line#*:}; do
    dep=$(basename "$dep"); add_module "${dep%%.ko*}"
  done
  seen[$rel]=1
  order+=("$rel")
}
for m in $wanted; do add_module "$m"; done
: > "$root/modules.order"
for rel in "${order[@]}"; do
  base=$(basename "$rel")
  case "$base" in
    *.ko.xz)  xz -dc "$moddir/$rel" > "$root/modules/${base%.xz}"; base=${base%.xz} ;;
    *.ko.zst) zstd -qdc "$moddir/$rel" > "$root/modules/${base%.zst}"; base=${base%.zst} ;;
    *.ko.gz)  gzip -dc "$moddir/$rel" > "$root/modules/${base%.gz}"; base=${base%.gz} ;;
    *)        cp "$moddir/$rel" "$root/modules/$base" ;;
  esac
  name=${base%.ko}
  echo "$base ${options[$name]:-}" >> "$root/modules.order"
done
# The guest puts fresh tmpfs folders on /tmp and /run. What the run needs from
# there on the host (a checkout or build folder under /tmp, this work folder,
# the programs and files named in the command) is bound over them again, read
# only, at its own path: keep-paths lists them, one a line.
keep_paths() {
  local p real kept=() k covered
  for p in "$work" "$here/.." "$@"; do
    case "$p" in /*) ;; *) continue ;; esac
    [ -e "$p" ] || continue
    real=$(readlink -f "$p")
    [ -d "$real" ] || real=$(dirname "$real")
    case "$real" in /tmp/*|/run/*) ;; *) continue ;; esac
    case "$real" in *$'\n'*) echo "run-vm: $real holds a line break; move it" >&2; exit 125 ;; esac
    kept+=("$real")
  done
  # The outermost folders only: one bind covers what lies below it.
  for p in "${kept[@]}"; do
    covered=
    for k in "${kept[@]}"; do
      [ "$k" != "$p" ] && case "$p/" in "$k"/*) covered=1 ;; esac
    done
    [ -n "$covered" ] || echo "$p"
  done | sort -u
}
keep_paths "$@" > "$root/keep-paths"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

# The command is written to a script in the work dir (the guest sees it read-only):
# the kernel command line that names it cannot carry blanks or quotes itself.
printf '#!/bin/bash\n%s\n' "$command" > "$work/guest-command.sh"
chmod +x "$work/guest-command.sh"

start=$(date +%s)
set +e
timeout --foreground -k 10 "$timeout_s" qemu-system-x86_64 \
  -m 2048 -smp 2 -nographic -no-reboot -nodefaults -serial stdio \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 korvex.script=$work/guest-command.sh" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=passthrough,readonly=on,multidevs=remap,id=h \
  -virtfs local,path="$work/out",mount_tag=out,security_model=passthrough,id=o \
  < /dev/null 2>&1 | tee "$work/console.log"
qemu_rc=${PIPESTATUS[0]}
set -e
echo "run-vm: qemu ended after $(( $(date +%s) - start )) s (status $qemu_rc)"
if [ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ]; then
  echo "run-vm: the guest did not finish within $timeout_s s" >&2
  exit 124
fi
if [ ! -s "$work/out/rc" ]; then
  echo "run-vm: the guest gave no exit status" >&2
  exit 125
fi
exit "$(cat "$work/out/rc")"
