#!/bin/sh
# Fails when an #include points back up the layers. Project includes are
# written from the top of the tree ("device/hid_types.h"); a folder may include
# its own layer and the ones below it:
#   app > service > upgrade > device
#   device/linux (the only code that talks to the kernel) is below app only:
#     the core and the rest of device/ reach the kernel through the backend seam
#   sim (device model, fake backend, korvex-sim) stands on device and is
#     included by no product layer
# tests/, bench/, e2e/, fuzz/ and flash/ are front ends and tests on top of
# everything, so their includes are not checked; nothing below may include them
# (every folder not listed for a layer counts as above it).
set -eu
cd "$(dirname "$0")/.."

allowed() {
    case $1 in
    device) echo "device" ;;
    device/linux) echo "device device/linux" ;;
    upgrade) echo "device upgrade" ;;
    service) echo "device upgrade service" ;;
    app) echo "device device/linux upgrade service app" ;;
    sim) echo "device sim" ;;
    esac
}

# "device/linux/x.h" -> device/linux, "upgrade/x.h" -> upgrade
layer_of() {
    case $1 in
    device/linux/*) echo "device/linux" ;;
    *) echo "${1%%/*}" ;;
    esac
}

bad=$(
    for file in $(find device upgrade service app sim -name '*.h' -o -name '*.cpp' | sort); do
        own=$(allowed "$(layer_of "$file")")
        sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+\/[^"]*)".*/\1/p' "$file" |
            while IFS= read -r target; do
                [ -e "$target" ] || [ -d "${target%%/*}" ] || continue # not a path of this tree
                case " $own " in
                *" $(layer_of "$target") "*) ;;
                *) echo "$file: includes \"$target\", above its layer" ;;
                esac
            done
    done
)
if [ -n "$bad" ]; then
    printf '%s\n' "$bad" >&2
    exit 1
fi
echo "include layers: ok"
