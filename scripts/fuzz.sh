#!/bin/bash
# Builds the libFuzzer targets (native-fuzz preset: clang, ASan + UBSan) and runs each one
# in turn on its own corpus. Fails when any target finds a fault; the input that shows it
# is kept under <build>/artifacts/<target>/.
#   scripts/fuzz.sh --short     about 20 seconds per target (what CI runs)
#   scripts/fuzz.sh [SECONDS]   SECONDS per target, 300 when not given
# VELOSTRA_FUZZ_BUILD names another build folder (default build/native-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
case "${1:-}" in
  --short) seconds=20 ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [--short | SECONDS]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

build=${VELOSTRA_FUZZ_BUILD:-build/native-fuzz}
cmake --preset native-fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

status=0
while read -r target; do
  [ -n "$target" ] || continue
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target
  log=$build/fuzz-$target.log
  mkdir -p "$corpus" "$artifacts"
  echo "=== $target for ${seconds}s"
  if "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    grep -E "DONE|stat::number_of_executed_units" "$log" || true
  else
    status=1
    echo "$target FAILED; input kept in $artifacts, log in $log"
    grep -E "ERROR|runtime error|SUMMARY|Test unit written" "$log" || tail -20 "$log"
  fi
done <"$build/fuzzers.txt"

[ $status -eq 0 ] && echo "fuzzing found nothing" || echo "fuzzing FOUND FAULTS"
exit $status
