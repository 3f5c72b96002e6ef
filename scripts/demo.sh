#!/bin/bash
# The main job: set up, build the 32-bit product, and encode 10 seconds of the 1080p test
# pattern through "nvenc264" into an MP4 with velostra-encode.exe under Wine, beside
# Velostra.dll, FFmpeg 0.10.2's real avcodec-53.dll and the win32 x264 kernels; then show
# what Debian's ffprobe makes of the file.
#
#   scripts/demo.sh            the win32 product under Wine (the main job)
#   scripts/demo.sh --native   the same encode by the native Linux build
# VELOSTRA_JOBS sets the build parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

target=win32
case "${1:-}" in
    "") ;;
    --native) target=native ;;
    *) echo "usage: $0 [--native]" >&2; exit 2 ;;
esac
preset=$target
build=build/$preset
pictures=250 rate=25/1 size=1920x1080 bitrate=4000000 gop=50

section() { printf '\n== %s\n' "$*"; }

section "setup"
bash scripts/setup.sh

section "build: $preset preset into $build (log: $build/demo-build.log)"
mkdir -p "$build"
start=$(date +%s)
if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "${VELOSTRA_JOBS:-$(nproc)}" --target velostra_deploy_x264; } \
    >"$build/demo-build.log" 2>&1; then
    tail -n 30 "$build/demo-build.log"
    echo "demo: the build failed; the whole log is $build/demo-build.log" >&2
    exit 1
fi
echo "built in $(($(date +%s) - start)) s"

deploy=$build/deploy/x264
output=$build/demo/pattern-1080p.mp4
mkdir -p "$(dirname "$output")"
rm -f "$output"
arguments=(-e nvenc264 -s "$size" -r "$rate" -n "$pictures" -b "$bitrate" -g "$gop" -o "$output")
if [ "$target" = win32 ]; then
    source scripts/wine-env.sh
    wine_start
    trap wine_stop EXIT
    run=(cmake/wine-run "$deploy/velostra-encode.exe")
else
    run=("$deploy/velostra-encode")
fi
section "encode: $pictures pictures of the $size test pattern at $rate, $bitrate bit/s, gop $gop, through nvenc264"
echo "\$ ${run[*]} ${arguments[*]}"
"${run[@]}" "${arguments[@]}" 2>&1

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
duration=$(probe -show_entries format=duration)
bitRate=$(probe -show_entries format=bit_rate)
printf '%-12s %s\n' "codec" "$codec ($profile profile)" "size" "${width}x$height" \
    "frames" "$frames (decoded and counted: -count_frames)" "frame rate" "$frameRate" \
    "duration" "$duration s" \
    "bit rate" "$(awk -v b="$bitRate" 'BEGIN { printf "%.2f", b / 1e6 }') Mbit/s" \
    "file size" "$(wc -c <"$output") bytes (the H.264 bytes above and the MP4's own)"

# The duration must be within one picture of the pictures encoded at the frame rate.
if [ "$codec" != h264 ] || [ "${width}x$height" != "$size" ] || [ "$frames" != "$pictures" ] ||
    [ "$frameRate" != "$rate" ] ||
    ! awk -v d="$duration" -v n="$pictures" -v r="$rate" 'BEGIN {
        split(r, q, "/"); picture = q[2] / q[1]; want = n * picture
        exit !(d - want <= picture && want - d <= picture) }'; then
    echo "demo: ffprobe does not see $pictures H.264 pictures of $size at $rate lasting $pictures pictures" >&2
    exit 1
fi
echo
echo "demo: done"
