#!/usr/bin/env bash
# Configures and builds the project into ./build (or $BUILD_DIR).
# KORVEX_REQUIRE_UMOCKDEV=ON: fail when the umockdev test cannot be built.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
options=()
[ -n "${KORVEX_REQUIRE_UMOCKDEV:-}" ] && options=(-DKORVEX_REQUIRE_UMOCKDEV="$KORVEX_REQUIRE_UMOCKDEV")
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${options[@]}"
cmake --build "$build_dir" -j"$(nproc)"
