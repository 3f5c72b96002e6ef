#!/bin/bash
# Sets up, builds and runs the test tiers; fails when any of them fails.
#   scripts/test.sh            every tier, in the order of `tiers` below (what CI runs)
#   scripts/test.sh TIER...    only those tiers, each building only what it needs
#   scripts/test.sh --list     the tier names
#   scripts/test.sh --repeat N [TIER...]
#                              the flake hunt: builds once, then runs the tiers' tests N
#                              rounds over that build (the Wine tiers unless named) and
#                              prints each tier's failures by test name with their counts;
#                              ctest's parallelism defaults to twice the cores here
# Results are read from the JUnit file each tier writes (ctest --output-junit) into
# build/test-results/TIER.xml. The line before the last is the run's peak disk use; the
# last line is the totals of the tiers run, alone: "N passed, N failed, N skipped".
# VELOSTRA_JOBS sets the build and ctest parallelism (default: the number of cores).
# VELOSTRA_REPEAT_JOBS sets ctest's under --repeat (default: twice the cores).
#
# Adding a tier: a function tier_NAME (with - and . in NAME written as _) and NAME in
# `tiers`. A tier that builds a preset and runs its whole ctest is one line:
#     tier_foo() { preset_tier foo; }
# Work done once before the build (a third-party tree, say) goes in front of it:
#     tier_foo() { bash scripts/build-foo.sh && preset_tier foo; }
# Which tests a tier runs is its test preset's label filter (CMakePresets.json), never
# ctest arguments here.
set -euo pipefail
cd "$(dirname "$0")/.."

tiers=(win32 wow64 native native-asan native-tsan fuzz
  real-0.9.1-win32 real-0.10.2-win32 real-0.9.1-native real-0.10.2-native)
# What --repeat runs unless told: the tiers under Wine, where timing is least like CI's.
wine_tiers=(win32 wow64 real-0.9.1-win32 real-0.10.2-win32)

# wine_tier PRESET [TEST PRESET [START]]: preset_tier with the tests under Wine, on the
# prefixes START starts (wine_start: the ordinary and the driver prefix).
wine_tier() {
  local preset=$1 tests=${2:-$1} start=${3:-wine_start}
  build_preset "$preset" || return 1
  "$start"
  wine_up=1
  local rc=0
  run_ctest "$tests" --preset "$tests" || rc=1
  wine_stop
  wine_up=
  return $rc
}
# Configuring a preset builds the real FFmpeg trees it uses (scripts/ffmpeg.sh, cached).
tier_win32() { wine_tier win32; }
# The win32 build's kernel bridge across WoW64, to its 64-bit helper and kernels.
tier_wow64() { wine_tier win32 wow64 wine_start_wow64; }
tier_native() { preset_tier native; }
# real_tier RELEASE TARGET: the module, velostra-encode and the tests over a real FFmpeg
# tree.
real_tier() {
  if [ "$2" = win32 ]; then wine_tier "real-$1-$2"; else preset_tier "real-$1-$2"; fi
}
tier_real_0_9_1_win32() { real_tier 0.9.1 win32; }
tier_real_0_10_2_win32() { real_tier 0.10.2 win32; }
tier_real_0_9_1_native() { real_tier 0.9.1 native; }
tier_real_0_10_2_native() { real_tier 0.10.2 native; }
tier_native_asan() { preset_tier native-asan; }
tier_native_tsan() { preset_tier native-tsan; }
tier_fuzz() {
  local junit=$results/fuzz.xml rc=0
  rm -f "$junit"
  bash scripts/fuzz.sh --short --junit "$junit" || rc=$?
  collect fuzz "$junit" $rc
}

# tier_plan TIER: the preset it builds, the test preset it runs and the function that starts
# its Wine prefixes (empty natively), as "BUILD TESTS START"; fails for the fuzz tier, which
# is no ctest run.
tier_plan() {
  case "$1" in
    win32) echo "win32 win32 wine_start" ;;
    wow64) echo "win32 wow64 wine_start_wow64" ;;
    real-*-win32) echo "$1 $1 wine_start" ;;
    fuzz) return 1 ;;
    *) echo "$1 $1 -" ;;
  esac
}

# repeat_tiers N TIER...: the flake hunt. Each tier's preset is built once; then N rounds,
# each running every tier's tests once (its JUnit file in build/test-results/repeat/);
# last, each tier's failures by name, with how many rounds each failed in.
repeat_tiers() {
  local rounds=$1 tier round plan build tests start built=" " rc=0
  shift
  local dir=$results/repeat
  rm -rf "$dir"
  mkdir -p "$dir"
  for tier in "$@"; do
    plan=$(tier_plan "$tier") || { echo "$0: --repeat cannot run the $tier tier" >&2; return 2; }
    read -r build tests start <<<"$plan"
    case "$built" in *" $build "*) continue ;; esac
    build_preset "$build" || return 1
    built+="$build "
  done
  for round in $(seq 1 "$rounds"); do
    for tier in "$@"; do
      read -r build tests start <<<"$(tier_plan "$tier")"
      echo "=== round $round/$rounds: $tier (ctest -j $repeat_jobs)"
      local began=$SECONDS junit=$dir/$tier.$round.xml status=0
      if [ "$start" != - ]; then "$start"; wine_up=1; fi
      ctest --preset "$tests" -j "$repeat_jobs" --no-tests=error --output-junit "$junit" \
        >"$dir/$tier.$round.log" 2>&1 || status=$?
      if [ "$start" != - ]; then wine_stop; wine_up=; fi
      if [ -s "$junit" ] && python3 scripts/junit-counts.py "$junit" >"$dir/$tier.$round.counts"; then
        local p f s
        read -r p f s <"$dir/$tier.$round.counts"
        echo "=== round $round/$rounds: $tier: $p passed, $f failed, $s skipped in $((SECONDS - began)) s"
        tail -n +2 "$dir/$tier.$round.counts" | sed 's/^/    failed: /'
      else
        echo "(no results: ctest exit status $status)" >"$dir/$tier.$round.counts"
        echo "=== round $round/$rounds: $tier: no results (ctest exit status $status; $dir/$tier.$round.log)"
      fi
    done
  done
  echo "=== flake hunt: $rounds rounds at ctest -j $repeat_jobs on $(nproc) cores"
  for tier in "$@"; do
    local names
    names=$(for round in $(seq 1 "$rounds"); do tail -n +2 "$dir/$tier.$round.counts"; done)
    if [ -z "$names" ] && ! grep -q '^(no results' "$dir/$tier".*.counts; then
      echo "$tier: 0 failures in $rounds rounds"
      continue
    fi
    rc=1
    echo "$tier: failures in $rounds rounds (rounds failed, test):"
    for round in $(seq 1 "$rounds"); do
      # A round without results is one line; a failed test once a round at most.
      if grep -q '^(no results' "$dir/$tier.$round.counts"; then
        echo "round $round $(cat "$dir/$tier.$round.counts")"
      else
        tail -n +2 "$dir/$tier.$round.counts" | sort -u
      fi
    done | sed 's/^round [0-9]* //' | sort | uniq -c | sort -rn | sed -E "s|^ *([0-9]+) |  \1/$rounds |"
  done
  return $rc
}

jobs=${VELOSTRA_JOBS:-$(nproc)}
repeat_jobs=${VELOSTRA_REPEAT_JOBS:-$((2 * $(nproc)))}
results=$PWD/build/test-results
passed=0
failed=0
skipped=0

build_preset() {
  echo "=== build $1"
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs" && return 0
  echo "=== build $1 FAILED"
  return 1
}

# preset_tier PRESET [CTEST ARGS...]: builds the preset and runs its tests.
preset_tier() {
  local preset=$1
  shift
  build_preset "$preset" && run_ctest "$preset" --preset "$preset" "$@"
}

# run_ctest NAME CTEST ARGS...: runs ctest with its JUnit output in NAME.xml.
run_ctest() {
  local name=$1
  shift
  local junit=$results/$name.xml rc=0
  rm -f "$junit"
  echo "=== ctest $*"
  ctest "$@" -j "$jobs" --no-tests=error --output-junit "$junit" || rc=$?
  collect "$name" "$junit" $rc
}

# collect NAME JUNIT STATUS: adds the results in JUNIT to the totals; fails when any case
# failed, when the file is missing, or when the run that wrote it failed (STATUS).
collect() {
  local name=$1 junit=$2 rc=$3 counts
  if [ ! -s "$junit" ]; then
    echo "=== $name: no results in $junit (exit status $rc)"
    return 1
  fi
  counts=$(python3 scripts/junit-counts.py "$junit") || {
    echo "=== $name: unreadable results in $junit"
    return 1
  }
  local p f s
  read -r p f s <<<"$(head -n 1 <<<"$counts")"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
  echo "=== $name: $p passed, $f failed, $s skipped"
  tail -n +2 <<<"$counts" | sed 's/^/    failed: /'
  if [ "$f" -ne 0 ]; then return 1; fi
  if [ "$rc" -ne 0 ]; then
    echo "=== $name: exit status $rc"
    return 1
  fi
}

usage() { echo "usage: $0 [--list | --repeat N | TIER...]; tiers: ${tiers[*]}" >&2; exit 2; }

selected=()
repeat=
while [ $# -gt 0 ]; do
  arg=$1
  shift
  case "$arg" in
    --list) printf '%s\n' "${tiers[@]}"; exit 0 ;;
    --repeat)
      repeat=${1:-}
      [[ "$repeat" =~ ^[1-9][0-9]*$ ]] || usage
      shift
      continue ;;
    -*) usage ;;
  esac
  known=
  for tier in "${tiers[@]}"; do [ "$arg" = "$tier" ] && known=1; done
  [ -n "$known" ] || { echo "$0: unknown tier $arg" >&2; usage; }
  selected+=("$arg")
done
if [ -n "$repeat" ]; then
  [ ${#selected[@]} -gt 0 ] || selected=("${wine_tiers[@]}")
fi
[ ${#selected[@]} -gt 0 ] || selected=("${tiers[@]}")

bash scripts/setup.sh
source scripts/wine-env.sh
mkdir -p "$results"

# Disk use during the run, sampled in the background: build/ itself (the trees, the Wine
# prefixes, the tests' work folders), and the used space of the disks that hold build/ and
# TMPDIR, where the tests' scratch goes. TMPDIR stays the caller's: Debian's Wine looks for
# a prefix's server under TMPDIR, and another one would start a second server on a prefix.
# du fails on a file that goes while it counts; its total still stands.
build_mib() { { du -sxm build 2>/dev/null || true; } | cut -f1; }
used_mib() { df -Pm build "${TMPDIR:-/tmp}" | awk 'NR > 1 && !seen[$NF]++ { used += $3 } END { print used + 0 }'; }
disk_peaks=$results/disk-peaks
note_disk() {
  local build used peak_build peak_used
  build=$(build_mib) used=$(used_mib)
  read -r peak_build peak_used <"$disk_peaks"
  [ "${build:-0}" -le "$peak_build" ] || peak_build=$build
  [ "${used:-0}" -le "$peak_used" ] || peak_used=$used
  echo "$peak_build $peak_used" >"$disk_peaks.new" && mv "$disk_peaks.new" "$disk_peaks"
}
build_start=$(build_mib) used_start=$(used_mib)
echo "$build_start $used_start" >"$disk_peaks"
(
  trap 'kill $! 2>/dev/null; exit 0' TERM
  while :; do
    sleep 3 &
    wait $!
    note_disk
  done
) &
sampler=$!
stop_sampler() {
  [ -n "$sampler" ] || return 0
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=
}
wine_up=
finish() {
  [ -z "$wine_up" ] || wine_stop
  stop_sampler
}
trap finish EXIT

if [ -n "$repeat" ]; then
  status=0
  repeat_tiers "$repeat" "${selected[@]}" || status=$?
  stop_sampler
  exit $status
fi

bad_tiers=()
for tier in "${selected[@]}"; do
  function=tier_${tier//[-.]/_}
  echo "=== tier $tier"
  "$function" || bad_tiers+=("$tier")
done

if [ ${#bad_tiers[@]} -eq 0 ]; then
  echo "all test runs passed: ${selected[*]}"
else
  echo "some test runs FAILED: ${bad_tiers[*]}"
fi
stop_sampler
note_disk || true  # a full disk must not cost the summary
read -r peak_build peak_used <"$disk_peaks"
echo "disk: build/ peaked at $peak_build MB ($build_start MB at the start);" \
  "the disks of build/ and TMPDIR rose by at most $((peak_used - used_start)) MB"
echo "$passed passed, $failed failed, $skipped skipped"
[ ${#bad_tiers[@]} -eq 0 ]
