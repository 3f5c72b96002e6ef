#!/bin/bash
# Builds the libFuzzer targets (native-fuzz preset: clang, ASan + UBSan) and runs each one
# in turn on its own corpus. Fails when any target finds a fault; the input that shows it
# is kept under <build>/artifacts/<target>/. Each target's line reports its executions,
# executions per second and coverage (libFuzzer's cov: and ft: at the end of the run).
#   scripts/fuzz.sh --short        about 20 seconds per target (what CI runs)
#   scripts/fuzz.sh [SECONDS]      SECONDS per target, 300 when not given
#   ... --junit FILE               also writes the outcomes as JUnit, one case per target
#   ... --only TARGET              runs that target alone (repeatable)
#   ... --parallel                 runs the targets at the same time, one core each
# VELOSTRA_FUZZ_BUILD names another build folder (default build/native-fuzz);
# VELOSTRA_JOBS the build parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--short | SECONDS] [--junit FILE] [--only TARGET]... [--parallel]" >&2; exit 2; }
seconds=300
junit=
only=()
parallel=
while [ $# -gt 0 ]; do
  case "$1" in
    --short) seconds=20 ;;
    --junit) [ $# -ge 2 ] || usage; junit=$2; shift ;;
    --only) [ $# -ge 2 ] || usage; only+=("$2"); shift ;;
    --parallel) parallel=1 ;;
    "" | *[!0-9]*) usage ;;
    *) seconds=$1 ;;
  esac
  shift
done

build=${VELOSTRA_FUZZ_BUILD:-build/native-fuzz}
cmake --preset native-fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzzers -j "${VELOSTRA_JOBS:-$(nproc)}"

targets=()
while read -r target; do
  [ -n "$target" ] || continue
  if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qx "$target"; then continue; fi
  targets+=("$target")
done <"$build/fuzzers.txt"
for name in "${only[@]}"; do
  printf '%s\n' "${targets[@]}" | grep -qx "$name" || { echo "$0: no fuzzer named $name" >&2; exit 2; }
done

# stat NAME LOG: the value of libFuzzer's final "stat::NAME:" line.
stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1; }
# coverage LOG: "cov: N ft: N" from the last status line.
coverage() { grep -E '^#[0-9]+.* cov: ' "$1" | tail -n 1 | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/'; }

# run TARGET: fuzzes it; the exit status is the fuzzer's.
run() {
  local target=$1
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" "$build/corpus/$target" \
    >"$build/fuzz-$target.log" 2>&1
}

# report TARGET STATUS: its line, and its JUnit case in `cases`.
status=0
cases=()
report() {
  local target=$1 rc=$2 log=$build/fuzz-$1.log
  if [ "$rc" -eq 0 ]; then
    echo "$target: $(stat number_of_executed_units "$log") executions," \
      "$(stat average_exec_per_sec "$log")/s, $(coverage "$log")," \
      "corpus $(find "$build/corpus/$target" -type f | wc -l) inputs"
    cases+=("<testcase name=\"$target\" classname=\"fuzz\" time=\"$seconds\" status=\"run\"/>")
  else
    status=1
    echo "$target FAILED; input kept in $build/artifacts/$target, log in $log"
    grep -E "ERROR|runtime error|SUMMARY|Test unit written" "$log" || tail -20 "$log"
    cases+=("<testcase name=\"$target\" classname=\"fuzz\" time=\"$seconds\" status=\"fail\"><failure message=\"found a fault; see $log\"/></testcase>")
  fi
}

if [ -n "$parallel" ]; then
  echo "=== ${targets[*]} for ${seconds}s at once"
  pids=()
  for target in "${targets[@]}"; do
    run "$target" &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    report "${targets[$i]}" $rc
  done
else
  for target in "${targets[@]}"; do
    echo "=== $target for ${seconds}s"
    rc=0
    run "$target" || rc=$?
    report "$target" $rc
  done
fi

if [ -n "$junit" ]; then
  mkdir -p "$(dirname "$junit")"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"fuzz\" tests=\"${#cases[@]}\">"
    printf '\t%s\n' "${cases[@]}"
    echo '</testsuite>'
  } >"$junit"
fi

[ $status -eq 0 ] && echo "fuzzing found nothing" || echo "fuzzing FOUND FAULTS"
exit $status
