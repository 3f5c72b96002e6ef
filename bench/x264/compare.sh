#!/bin/bash
# Throughput of velostra-encode over the x264 kernel against ffmpeg -c:v libx264 at the
# same x264 settings, on one 1080p Y4M clip, the two run alternately.
#
#   bench/x264/compare.sh [NATIVE_BUILD_DIR]      (default: build/native)
#
# Environment: RUNS (alternations, default 5, at least 5), BITRATE (bits per second, default
# 5000000), GOP (key interval in pictures, default 250), ENCODER (nvenc264 or cuda264) and
# the kernel's own VELOSTRA_X264_PRESET, VELOSTRA_X264_TUNE and VELOSTRA_X264_THREADS,
# which are handed to ffmpeg as -preset, -tune and -threads.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/native}" && pwd)
deploy=$build/deploy/x264
runs=${RUNS:-5}
bitrate=${BITRATE:-5000000}
gop=${GOP:-250}
encoder=${ENCODER:-nvenc264}
preset=${VELOSTRA_X264_PRESET:-veryfast}
tune=${VELOSTRA_X264_TUNE:-zerolatency}
threads=${VELOSTRA_X264_THREADS:-0}
rate=25
seconds=10
pictures=$((rate * seconds))

fail() { echo "compare.sh: $*" >&2; exit 1; }
[ -x "$deploy/velostra-encode" ] || fail "no $deploy/velostra-encode: build the native preset first"
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"
[ "$runs" -ge 5 ] 2>/dev/null || fail "RUNS must be a number of at least 5"

# What the kernel makes of the same settings: zero latency is always part of its tune, and
# its key interval is whole seconds (gop / rate, at least 1) times the rate.
case ",$tune," in *[,./+-]zerolatency[,./+-]*) ;; *) tune="$tune,zerolatency" ;; esac
keyint=$((gop / rate > 0 ? gop / rate * rate : rate))

work=$build/bench/x264
mkdir -p "$work"
clip=$work/testsrc2-1080p25-${seconds}s.y4m
if [ ! -s "$clip" ]; then
  echo "making $clip"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=$rate:duration=$seconds" \
    -pix_fmt yuv420p -f yuv4mpegpipe "$clip.part"
  mv "$clip.part" "$clip"
fi

run_velostra() {
  VELOSTRA_X264_PRESET=$preset VELOSTRA_X264_TUNE=$tune VELOSTRA_X264_THREADS=$threads \
    "$deploy/velostra-encode" --quiet -e "$encoder" -b "$bitrate" -g "$gop" -o "$work/velostra.264" "$clip"
}
# Slice threads as the kernel's zero-latency tune has them; the raw h264 muxer asks for no
# global header, so x264 repeats SPS/PPS in-band as the kernel does.
run_ffmpeg() {
  ffmpeg -nostdin -v error -y -i "$clip" -c:v libx264 -preset "$preset" -tune "$tune" \
    -threads "$threads" -thread_type slice -b:v "$bitrate" -g "$keyint" -f h264 "$work/ffmpeg.264"
}
# Pictures per second of one run, wall clock.
timed() {
  local start end
  start=$(date +%s%N)
  "$@" || return 1
  end=$(date +%s%N)
  awk -v n="$pictures" -v ns=$((end - start)) 'BEGIN { printf "%.2f", n * 1e9 / ns }'
}

echo "x264 preset $preset, tune $tune, threads $threads, $bitrate bit/s, key interval $keyint;" \
  "$pictures pictures of 1920x1080; velostra-encode -e $encoder from $deploy"
load=$(cut -d' ' -f1-3 /proc/loadavg)
ratios=()
for i in $(seq 1 "$runs"); do
  v=$(timed run_velostra) || fail "velostra-encode failed"
  f=$(timed run_ffmpeg) || fail "ffmpeg failed"
  r=$(awk -v v="$v" -v f="$f" 'BEGIN { printf "%.4f", v / f }')
  ratios+=("$r")
  printf 'run %d: velostra %8s pictures/s   ffmpeg %8s pictures/s   ratio %s\n' "$i" "$v" "$f" "$r"
done

# The two streams must come from the same x264 settings and hold every picture.
options() { grep -a -m1 -o 'options: [^[:cntrl:]]*' "$1" || true; }
if [ "$(options "$work/velostra.264")" != "$(options "$work/ffmpeg.264")" ]; then
  echo "warning: x264 settings differ" >&2
  diff <(options "$work/velostra.264" | tr ' ' '\n') <(options "$work/ffmpeg.264" | tr ' ' '\n') >&2 || true
fi
for stream in velostra ffmpeg; do
  count=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$work/$stream.264")
  [ "$count" = "$pictures" ] || fail "$stream.264 holds $count pictures, not $pictures"
done

median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ r[NR] = $1 } END {
  if (NR % 2) print r[(NR + 1) / 2]; else printf "%.4f\n", (r[NR / 2] + r[NR / 2 + 1]) / 2 }')
echo "median ratio velostra/ffmpeg: $median"
# Both encoders use every core: other work on the machine spreads the figures.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) at the end, $load at the start"
