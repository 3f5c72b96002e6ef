#!/bin/bash
# Sets up, builds both targets and runs every test: the 32-bit Windows product under
# Wine, the native build, its sanitizer builds and short fuzzing runs. Fails when any fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/wine-env.sh

jobs=$(nproc)
status=0
run() { echo "=== $*"; "$@" || status=1; }

for preset in win32 native native-asan native-tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

wine_start
trap wine_stop EXIT
run ctest --preset win32 -j "$jobs"
wine_stop
run ctest --preset native -j "$jobs"
run ctest --preset native-asan -j "$jobs"
run ctest --preset native-tsan -j "$jobs" -L tsan
if [ -x scripts/fuzz.sh ]; then run bash scripts/fuzz.sh --short; fi

[ $status -eq 0 ] && echo "all test runs passed" || echo "some test runs FAILED"
exit $status
