#!/bin/bash
# The main job: set up, build the native preset, encode 10 seconds of the 1080p test
# pattern through "nvenc264" with the x264 kernel beside velostra-encode, and show what
# Debian's ffprobe makes of the result.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELOSTRA_DEMO_BUILD_DIR:-build/native}
pictures=250 rate=25/1 size=1920x1080 bitrate=4000000 gop=50

section() { printf '\n== %s\n' "$*"; }

section "setup"
bash scripts/setup.sh

section "build: native preset into $build (log: $build/demo-build.log)"
mkdir -p "$build"
start=$(date +%s)
if ! { cmake --preset native -B "$build" && cmake --build "$build" -j "$(nproc)"; } >"$build/demo-build.log" 2>&1; then
    tail -n 30 "$build/demo-build.log"
    echo "demo: the build failed; the whole log is $build/demo-build.log" >&2
    exit 1
fi
echo "built in $(($(date +%s) - start)) s"

deploy=$build/deploy/x264
output=$build/demo/pattern-1080p.h264
mkdir -p "$(dirname "$output")"
section "encode: $pictures pictures of the ${size} test pattern at $rate, $bitrate bit/s, gop $gop, through nvenc264"
echo "\$ $deploy/velostra-encode -e nvenc264 -s $size -r $rate -n $pictures -b $bitrate -g $gop -o $output"
"$deploy/velostra-encode" -e nvenc264 -s "$size" -r "$rate" -n "$pictures" -b "$bitrate" -g "$gop" -o "$output" 2>&1

section "ffprobe: $output"
probe() {
    ffprobe -v error -select_streams v:0 "$@" -of default=noprint_wrappers=1:nokey=1 "$output"
}
codec=$(probe -show_entries stream=codec_name)
profile=$(probe -show_entries stream=profile)
width=$(probe -show_entries stream=width)
height=$(probe -show_entries stream=height)
frameRate=$(probe -show_entries stream=r_frame_rate)
frames=$(probe -count_frames -show_entries stream=nb_read_frames)
bytes=$(wc -c <"$output")
# A bare H.264 stream has no container to carry a duration: ffprobe reports N/A, so it
# follows from the pictures it decoded and the frame rate it read from the stream.
duration=$(awk -v n="$frames" -v r="$frameRate" 'BEGIN { split(r, f, "/"); printf "%.2f", n * f[2] / f[1] }')
bitsPerSecond=$(awk -v b="$bytes" -v d="$duration" 'BEGIN { printf "%.2f", b * 8 / d / 1e6 }')
printf '%-12s %s\n' "codec" "$codec ($profile profile)" "size" "${width}x$height" \
    "frames" "$frames (decoded and counted: -count_frames)" "frame rate" "$frameRate" \
    "duration" "$duration s ($frames pictures at $frameRate)" \
    "bit rate" "$bitsPerSecond Mbit/s on average ($bytes bytes)"

if [ "$codec" != h264 ] || [ "${width}x$height" != "$size" ] || [ "$frames" != "$pictures" ]; then
    echo "demo: ffprobe does not see $pictures H.264 pictures of $size" >&2
    exit 1
fi
echo
echo "demo: done"
