#!/usr/bin/env bash
# Installs what is missing, builds, runs the unit tests, then the end-to-end tests
# on the kernel's HID stack in a virtual machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --e2e
# umockdev was installed just now: a build without its test is a fault here.
KORVEX_REQUIRE_UMOCKDEV=ON scripts/build.sh
build_dir=${BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build_dir" -LE e2e --output-on-failure -j2
if ctest --test-dir "$build_dir" -N -L e2e | grep -q 'Total Tests: [1-9]'; then
  ctest --test-dir "$build_dir" -L e2e --output-on-failure
fi
