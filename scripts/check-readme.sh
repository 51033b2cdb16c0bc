#!/usr/bin/env bash
# Holds README.md to what it tells a newcomer, after a build and the tests:
#  1. its first command (the one that starts the window) runs as written, and
#     the window comes up and is still running a few seconds later;
#  2. every path it names in the build folder (build/... or <build>/...) exists;
#  3. korvex-tool, korvex-flash, korvex-station and korvex-sim answer --help from the place it
#     names for them;
#  4. no file of the project names another place for them than build/bin;
#  5. the unit tests pass from a copy of the build in a folder closed to other
#     users (mode 0700, as a clone under /root is), and a VM guest runs from it;
#  6. a VM guest runs from a clone under /tmp (which the guest replaces with
#     its own), with the build's programs in that clone's build folder.
# Run from .ci/run after scripts/run-tests.sh and scripts/check-packages.sh, so
# that the packages and the test VM's results exist. Exit 0 when all hold.
set -uo pipefail
cd "$(dirname "$0")/.."
readme=README.md
start_limit_s=${README_START_LIMIT_S:-900} # the first command installs and builds first
alive_s=${README_ALIVE_S:-5}
failures=0
fail() { echo "check-readme: $*" >&2; failures=$((failures + 1)); }

# --- 1. The first command, as written ----------------------------------------
# The first indented (code) line of the README.
first=$(awk '/^    [^ ]/ { sub(/^    /, ""); print; exit }' "$readme")
[ -n "$first" ] || { echo "check-readme: no command in $readme" >&2; exit 1; }
echo "check-readme: running the first command: $first"
log=$(mktemp)
QT_QPA_PLATFORM=offscreen setsid bash -c "$first" >"$log" 2>&1 </dev/null &
pid=$!
# The command ends by starting the window: wait until a process of its session
# runs a program called korvex-tool, or the command ends.
window_pid() { # prints the session's korvex-tool process, if there is one
  local stat fields proc
  for stat in /proc/[0-9]*/stat; do
    read -r fields 2>/dev/null < "$stat" || continue
    fields=${fields##*) }                # after "pid (comm) ": state ppid pgrp session
    set -- $fields
    [ "${4:-}" = "$pid" ] || continue
    proc=${stat%/stat}
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    [ "${exe##*/}" = korvex-tool ] && { echo "${proc#/proc/}"; return 0; }
  done
  return 1
}
deadline=$((SECONDS + start_limit_s))
win=
while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
  win=$(window_pid) && break
  sleep 0.2
done
if [ -z "$win" ]; then
  kill -- -"$pid" 2>/dev/null
  wait "$pid" 2>/dev/null; rc=$?
  fail "'$first' did not start korvex-tool (exit status $rc); its last lines:"
  tail -n 15 "$log" >&2
else
  exe=$(readlink "/proc/$win/exe")
  sleep "$alive_s"
  if [ "$(readlink "/proc/$win/exe" 2>/dev/null)" = "$exe" ]; then
    echo "check-readme: the window ($exe) is up and still running after ${alive_s} s"
    kill -TERM -- -"$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  else
    wait "$pid" 2>/dev/null; rc=$?
    fail "korvex-tool ended within ${alive_s} s of its start (exit status $rc); its last lines:"
    tail -n 15 "$log" >&2
  fi
fi
rm -f "$log"

# --- 2. Every build path the README names ------------------------------------
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
paths=$(grep -oE '(^|[^A-Za-z0-9_./<-])(build|<build>)/[A-Za-z0-9_./<>*-]*' "$readme" |
  sed -E 's/^[^b<]*//' | sort -u)
[ -n "$paths" ] || fail "no build path found in $readme"
checked=0
for p in $paths; do
  p=${p%.}                              # a path at the end of a sentence
  real=${p//<build>/build}
  real=${real//<version>/$version}
  # Other placeholders (<harness>, <name>) and globs stand for "any".
  real=$(printf '%s' "$real" | sed -E 's/<[a-z]+>/*/g')
  # shellcheck disable=SC2086 # the glob is wanted
  set -- $real
  if [ -e "$1" ]; then
    checked=$((checked + 1))
  else
    fail "$readme names $p, but $real does not exist"
  fi
done
echo "check-readme: $checked build paths named in $readme exist"

# --- 3. Each program's --help from the place the README names ----------------
for prog in korvex-tool korvex-flash korvex-station korvex-sim; do
  where=$(grep -oE "(build|<build>)/[A-Za-z0-9_./-]*/$prog\\b|build/$prog\\b" "$readme" | head -n1)
  where=${where//<build>/build}
  if [ -z "$where" ]; then
    fail "$readme does not say where $prog is built"
    continue
  fi
  if out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$where" --help 2>&1) && [ -n "$out" ]; then
    echo "check-readme: $where --help: ok"
  else
    fail "$where --help failed: $(printf '%s' "$out" | head -n 3)"
  fi
done

# --- 4. Nothing else names another place for the programs -------------------
others=$(git grep -n -E '(^|[^A-Za-z0-9_-])build/(app/|flash/|stationui/|sim/|bench/)?(korvex-(tool|flash|station|sim)|bench_download|bench_flash)\b' \
  -- . ':!scripts/check-readme.sh' 2>/dev/null)
if [ -n "$others" ]; then
  fail "these name a place for the programs other than build/bin:"
  printf '%s\n' "$others" >&2
fi

# --- 5. From a folder closed to others ---------------------------------------
here=$PWD
scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT
closed=$(mktemp -d "${HOME:-/root}/.korvex-closed.XXXXXX")
scratch+=("$closed")
chmod 700 "$closed"
mkdir "$closed/build"
tar -C build --exclude='./e2e/vm*' --exclude=./Testing --exclude=./packages -cf - . |
  tar -C "$closed/build" -xf -
# CTest's files name the build folder whole: point them at the copy.
find "$closed/build" -name CTestTestfile.cmake -exec sed -i "s#$here/build/#$closed/build/#g" {} +
if QT_QPA_PLATFORM=offscreen ctest --test-dir "$closed/build" -LE e2e -j2 > "$closed/ctest.log" 2>&1; then
  echo "check-readme: the unit tests pass from $closed/build (mode 0700)"
else
  fail "the unit tests fail from a build in a folder closed to others ($closed/build):"
  grep -E 'Failed|FAIL!|\*\*\*' "$closed/ctest.log" | head -n 20 >&2
fi
# smoke_guest WHERE FLASH SIM: the harness's own guest, from that checkout.
smoke_guest() {
  if "$1/e2e/run-vm.sh" "$2/e2e/vm-smoke" 300 "$1/e2e/guest-smoke.sh" \
      "$2/bin/korvex-flash" "$2/bin/korvex-sim" > "$2/smoke.log" 2>&1; then
    echo "check-readme: a VM guest runs from $1 and $2"
  else
    fail "the VM guest fails from $1 and $2:"
    grep -E '^(PASS|FAIL) |run-vm:|e2e-init:|guest:' "$2/smoke.log" | head -n 20 >&2
  fi
}
smoke_guest "$here" "$closed/build"

# --- 6. From a clone under /tmp ----------------------------------------------
under_tmp=$(mktemp -d /tmp/korvex-clone.XXXXXX)
scratch+=("$under_tmp")
if git clone -q "$here" "$under_tmp/main" && mkdir -p "$under_tmp/main/build/bin" \
    && cp build/bin/korvex-flash build/bin/korvex-sim "$under_tmp/main/build/bin/"; then
  smoke_guest "$under_tmp/main" "$under_tmp/main/build"
else
  fail "cannot clone $here into $under_tmp"
fi

if [ $failures -gt 0 ]; then
  echo "check-readme: $failures failure(s)" >&2
  exit 1
fi
echo "check-readme: ok"
