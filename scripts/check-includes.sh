#!/bin/sh
# Fails when an #include points back up the layers. Project includes are
# written from the top of the tree ("device/hid_types.h"); a folder may include
# its own layer and the ones below it:
#   app > service > station > upgrade > device
#   release (release files, signatures, trust) stands on device alone (the
#     core's error type); it sits beside upgrade, and station, service and
#     app may include it
#   device/linux (the only code that talks to the kernel) is below app only:
#     the core and the rest of device/ reach the kernel through the backend seam
#   sim (device model, fake backend, korvex-sim) stands on device and is
#     included by no product layer
#   app (the window), flash (korvex-flash) and stationui (the station window)
#     are the front ends: each stands on service and below, never on another
#     front end (what two of them share belongs in service or lower)
# tests/, bench/, e2e/ and fuzz/ sit on top of everything, so their includes
# are not checked; nothing below may include them (every folder not listed
# for a layer counts as above it).
# Both quote styles count, and so do paths that climb: "../app/x.h" (from the
# including file's folder) and "device/../app/x.h" are read as app/x.h.
# A layer folder that has gone missing fails the check too: an empty check
# would pass for the wrong reason.
set -eu
cd "$(dirname "$0")/.."

layers="device device/linux upgrade release station service app flash stationui sim"
missing=
for d in $layers; do
    [ -d "$d" ] || missing="$missing $d"
done
if [ -n "$missing" ]; then
    echo "layer folders missing:$missing" >&2
    exit 1
fi

# Prints "file: target" for every include of a path in this tree that lies
# above the including file's layer.
folders=$(for d in */; do printf '%s ' "${d%/}"; done)
bad=$(
    grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' \
        --include='*.h' --include='*.cpp' device upgrade release station service app flash stationui sim |
        awk -v folders="$folders" '
        function layer(path) {
            if (path ~ /^device\/linux(\/|$)/) return "device/linux"
            sub(/\/.*/, "", path)
            return path
        }
        # Drops "." and resolves ".." segments; "" when the path leaves the tree.
        function normal(path,    n, seg, i, out, depth, stack) {
            n = split(path, seg, "/")
            depth = 0
            for (i = 1; i <= n; i++) {
                if (seg[i] == "" || seg[i] == ".") continue
                if (seg[i] == "..") {
                    if (depth == 0) return ""
                    depth--
                    continue
                }
                stack[++depth] = seg[i]
            }
            out = ""
            for (i = 1; i <= depth; i++) out = out (i > 1 ? "/" : "") stack[i]
            return out
        }
        BEGIN {
            n = split(folders, f, " ")
            for (i = 1; i <= n; i++) ours[f[i]] = 1
            allowed["device"] = " device "
            allowed["device/linux"] = " device device/linux "
            allowed["upgrade"] = " device upgrade "
            allowed["release"] = " device release "
            allowed["station"] = " device upgrade release station "
            allowed["service"] = " device upgrade release station service "
            allowed["app"] = " device device/linux upgrade release station service app "
            allowed["flash"] = " device device/linux upgrade release station service flash "
            allowed["stationui"] = " device device/linux upgrade release station service stationui "
            allowed["sim"] = " device sim "
        }
        {
            file = $0; sub(/:.*/, "", file)
            target = $0; sub(/^[^"<]*["<]/, "", target); sub(/[">].*/, "", target)
            if (target ~ /^\.\.?\//) {          # relative to the including file
                dir = file; sub(/\/[^\/]*$/, "", dir)
                target = dir "/" target
            }
            if (index(target, "/") == 0) next   # same folder, or a library header
            target = normal(target)
            top = target; sub(/\/.*/, "", top)
            if (!(top in ours)) next            # not a path of this tree
            if (index(allowed[layer(file)], " " layer(target) " ") == 0)
                print file ": includes \"" target "\", above its layer"
        }'
)
if [ -n "$bad" ]; then
    printf '%s\n' "$bad" >&2
    exit 1
fi
echo "include layers: ok"
