#!/bin/bash
# Aggregate throughput of N encoders in one host process on N threads (threads_bench.exe:
# "nvenc264" over Velostra.dll, the win32 x264 kernels and the real avcodec-53.dll) against
# N separate x264.exe processes at the same settings, under Wine, for N = 1, 2, 4 and the
# number of cores. Each encoder, in either form, reads the same 720p Y4M clip itself and
# runs x264 on one thread. Both sides are timed from outside, whole processes included,
# alternately; the ratio is x264's wall time over the host's (aggregate pictures per second
# of the host over x264's). A ratio near 1 at every N shows that the module serialises
# nothing; the target is at least 0.95 at every N, and the script exits 1 when one misses it.
#
#   bench/threads/compare.sh [BUILD_DIR]      (default build/win32)
#
# Environment: RUNS (alternations per N, default 5, at least 3), COUNTS (the values of N,
# default "1 2 4 $(nproc)"), SECONDS_ (clip length, default 12), BITRATE (default 3000000),
# GOP (default 250), VELOSTRA_X264_PRESET (default veryfast).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/win32}" && pwd)
host=$build/bench/threads/host
runs=${RUNS:-5}
counts=${COUNTS:-"1 2 4 $(nproc)"}
seconds=${SECONDS_:-12}
bitrate=${BITRATE:-3000000}
gop=${GOP:-250}
preset=${VELOSTRA_X264_PRESET:-veryfast}
rate=25
pictures=$((rate * seconds))

fail() { echo "bench/threads: $*" >&2; exit 1; }
[ -f "$host/threads_bench.exe" ] || fail "no $host/threads_bench.exe: build the win32 preset first"
x264_exe=$(bash "$root/scripts/x264-win32.sh" --print-prefix)/bin/x264.exe
[ -f "$x264_exe" ] || fail "no $x264_exe: run scripts/x264-win32.sh first"
[ "$runs" -ge 3 ] 2>/dev/null || fail "RUNS must be a number of at least 3"
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"

# What the kernel makes of the settings: zero latency, key interval in whole seconds.
keyint=$((gop / rate > 0 ? gop / rate * rate : rate))
work=$build/bench/threads/work
mkdir -p "$work"
clip_name=testsrc2-720p25-${seconds}s.y4m
if [ ! -s "$work/$clip_name" ]; then
  echo "making $work/$clip_name"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=$rate:duration=$seconds" \
    -pix_fmt yuv420p -f yuv4mpegpipe "$work/$clip_name.part"
  mv "$work/$clip_name.part" "$work/$clip_name"
fi
cp -f "$x264_exe" "$work/x264.exe"

source "$root/scripts/wine-env.sh"
wine_start
trap wine_stop EXIT

median() {
  sort -g | awk '{ r[NR] = $1 } END {
    if (NR % 2) print r[(NR + 1) / 2]; else printf "%.4f\n", (r[NR / 2] + r[NR / 2 + 1]) / 2 }'
}
now() { date +%s%N; }

# N encoders on N threads in one process; the first one's stream is kept.
run_host() {
  (cd "$work" && VELOSTRA_X264_PRESET=$preset VELOSTRA_X264_TUNE=zerolatency VELOSTRA_X264_THREADS=1 \
    wine "$host/threads_bench.exe" "$1" "$clip_name" "$bitrate" "$gop" host.264 >host.log 2>&1) ||
    { tr -d '\r' <"$work/host.log" >&2; return 1; }
}
# N x264.exe processes started together, each on one thread.
run_x264() {
  local i pids=() status=0
  for i in $(seq 1 "$1"); do
    (cd "$work" && wine ./x264.exe --quiet --preset "$preset" --tune zerolatency --threads 1 \
      --bitrate $((bitrate / 1000)) --keyint "$keyint" -o "x264-$i.264" "$clip_name" 2>/dev/null) &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || status=1; done
  return $status
}

echo "x264 preset $preset, tune zerolatency, 1 thread per encoder, $bitrate bit/s, key interval $keyint;" \
  "$pictures pictures of 1280x720 per encoder under $(wine --version), $(nproc) cores;" \
  "threads_bench.exe (nvenc264) from $host against $x264_exe"
summary=() missed=()
for n in $counts; do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  ratios=()
  for i in $(seq 1 "$runs"); do
    t0=$(now)
    run_host "$n" || fail "threads_bench.exe $n failed"
    t1=$(now)
    run_x264 "$n" || fail "x264.exe failed"
    t2=$(now)
    h=$(awk -v p=$((n * pictures)) -v ns=$((t1 - t0)) 'BEGIN { printf "%.1f", p * 1e9 / ns }')
    x=$(awk -v p=$((n * pictures)) -v ns=$((t2 - t1)) 'BEGIN { printf "%.1f", p * 1e9 / ns }')
    r=$(awk -v h="$h" -v x="$x" 'BEGIN { printf "%.4f", h / x }')
    ratios+=("$r")
    printf 'N=%-3s run %d: host %8s pictures/s   x264 x%-3s %8s pictures/s   ratio %s\n' "$n" "$i" "$h" "$n" "$x" "$r"
  done
  grep -q "^$n encoders: $((n * pictures)) pictures" <(tr -d '\r' <"$work/host.log") ||
    fail "threads_bench.exe did not encode every picture: $(tr -d '\r' <"$work/host.log")"
  # The same x264 settings give the same stream: the host's first instance against x264.exe.
  if cmp -s "$work/host.264" "$work/x264-1.264"; then same="streams identical"; else same="streams DIFFER"; fi
  m=$(printf '%s\n' "${ratios[@]}" | median)
  awk -v m="$m" 'BEGIN { exit !(m >= 0.95) }' || missed+=("N=$n")
  summary+=("N=$n: median ratio $m ($same; load average $load at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end)")
done
printf '%s\n' "${summary[@]}"
[ ${#missed[@]} -eq 0 ] || fail "the target, >= 0.95 at every N, is missed at ${missed[*]}"
