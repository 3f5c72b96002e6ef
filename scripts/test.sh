#!/bin/bash
# Sets up, builds both targets and runs every test: the 32-bit Windows product under
# Wine, the native build, its sanitizer builds and short fuzzing runs. Fails when any fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/wine-env.sh

jobs=$(nproc)
status=0
passed=0
failed=0
run() { echo "=== $*"; "$@" || status=1; }
# ctest, with its counts added to the totals printed at the end.
run_ctest() {
  echo "=== ctest $*"
  local log
  log=$(mktemp)
  ctest "$@" >"$log" 2>&1 || status=1
  cat "$log"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local bad total
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    status=1
  fi
  rm -f "$log"
}

for preset in win32 native native-asan native-tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

wine_start
trap wine_stop EXIT
run_ctest --preset win32 -j "$jobs"
wine_stop
run_ctest --preset native -j "$jobs"
run_ctest --preset native-asan -j "$jobs"
run_ctest --preset native-tsan -j "$jobs" -L tsan
if [ -x scripts/fuzz.sh ]; then run bash scripts/fuzz.sh --short; fi

[ $status -eq 0 ] && echo "all test runs passed" || echo "some test runs FAILED"
echo "$passed passed, $failed failed"
exit $status
