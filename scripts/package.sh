#!/usr/bin/env bash
# Builds the Debian packages korvex-tool and korvex-sim with CPack into
# BUILD_DIR/packages (BUILD_DIR: the first argument, else $BUILD_DIR, else
# build), configuring BUILD_DIR first if it is not yet. Prints the .deb paths.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-${BUILD_DIR:-build}}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build_dir" -j"$(nproc)" --target package-contents >&2
out=$build_dir/packages
rm -f "$out"/*.deb
# CPack's temporary tree lives in its own folder: keep it clean between runs.
rm -rf "$out/_CPack_Packages"
cpack --config "$build_dir/CPackConfig.cmake" -B "$out" >&2
ls "$out"/*.deb
