#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang, ASan and UBSan into
# ./build-fuzz (or $FUZZ_BUILD_DIR) and runs each for SECONDS seconds (default
# 60), one after the other, starting from the seed corpus in fuzz/corpus/.
#
#   scripts/fuzz.sh 600             # ten minutes per harness
#   scripts/fuzz.sh 60 numeric_text # only the named harnesses
#
# New inputs libFuzzer finds go to <build>/corpus/<harness>/ (copy interesting
# ones into fuzz/corpus/<harness>/ to keep them). A finding stops its fuzzer,
# leaves the input in <build>/findings/<harness>/ and makes the script fail;
# replay it with <build>/fuzz/fuzz_<harness> FILE or with the normal build's
# fuzz_replay_<harness> FILE. The last lines give each harness's executions.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all=(report_descriptor numeric_text firmware_names device_model uhid_events hidraw_sysfs release_readers)
harnesses=("${all[@]}")
[ $# -gt 0 ] && harnesses=("$@")
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-$(command -v clang++ || true)}
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2
  exit 2
fi

sanitizers="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  "${launcher[@]}" -DKORVEX_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target "${harnesses[@]/#/fuzz_}"

# Inputs larger than the default 4 KiB: a uhid event alone is 4380 bytes.
max_len() {
  case "$1" in
    uhid_events) echo 16384 ;;
    device_model) echo 16384 ;;
    release_readers) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
summary=()
for h in "${harnesses[@]}"; do
  work="$build_dir/corpus/$h"
  findings="$build_dir/findings/$h"
  mkdir -p "$work" "$findings"
  log="$build_dir/fuzz-$h.log"
  echo "== fuzz_$h for ${seconds}s (log: $log)"
  rc=0
  "$build_dir/fuzz/fuzz_$h" -max_total_time="$seconds" -max_len="$(max_len "$h")" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$h" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  if [ "$rc" -ne 0 ]; then
    status=1
    summary+=("$h: FINDING after ${execs:-?} executions (exit $rc), see $log and $findings/")
    tail -n 40 "$log" >&2
  else
    summary+=("$h: ${execs:-?} executions, no finding")
  fi
done
printf '%s\n' "${summary[@]}"
exit "$status"
