#!/bin/bash
# Through the x264 kernel (native, and win32 under Wine): the right number of pictures of
# the right size, close to the test pattern (its exact pictures come from the lossless
# kernel, proven lossless by encode.lossless), picture types as counted by velostra-encode,
# and a key picture exactly every gop pictures; a bit rate of 0 is x264's constant quality.
source "$(dirname "$0")/lib.sh"

size=320x240 pictures=50
pattern=(-s "$size" -n "$pictures" -r 25/1)
encode "$ENCODE_DEPLOY/lossless" "${pattern[@]}" --quiet -o reference.h264 2>err.txt || fail "$(text err.txt)"
ffmpeg -v error -i reference.h264 -f rawvideo -pix_fmt yuv420p reference.yuv

# encoder bit-rate
for row in "nvenc264 1000000" "cuda264 1000000" "nvenc264 0"; do
    read -r encoder bitrate <<<"$row"
    encode "$ENCODE_DEPLOY/x264" "${pattern[@]}" -e "$encoder" -b "$bitrate" -g 25 -o out.h264 2>err.txt ||
        fail "[$row] $(text err.txt)"
    read -r width height frames <<<"$(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=width,height,nb_read_frames -of csv=p=0 out.h264 | tr ',' ' ')"
    [ "${width}x$height" = "$size" ] || fail "[$row] decoded size ${width}x$height"
    [ "$frames" = "$pictures" ] || fail "[$row] decoded $frames pictures"

    psnr=$(ffmpeg -nostats -i out.h264 -f rawvideo -pix_fmt yuv420p -s "$size" -i reference.yuv \
        -lavfi psnr -f null - 2>&1 | sed -n 's/.*PSNR.* average:\([0-9.]*\).*/\1/p')
    [ -n "$psnr" ] || fail "[$row] ffmpeg gave no PSNR"
    awk -v p="$psnr" 'BEGIN { exit !(p > 35) }' || fail "[$row] PSNR $psnr dB, not above 35"

    types=$(ffprobe -v error -show_entries frame=pict_type -of default=nw=1:nk=1 out.h264 | sort | uniq -c |
        awk '{ n[$2] = $1 } END { printf "I %d, P %d, B %d", n["I"], n["P"], n["B"] }')
    text err.txt | grep -q "^pictures: $pictures in, $pictures out ($types)" ||
        fail "[$row] ffprobe counts $types; velostra-encode said: $(text err.txt)"
    keys=$(ffprobe -v error -show_entries frame=key_frame -of default=nw=1:nk=1 out.h264 | grep -x '[01]' |
        awk '$1 == 1 { printf "%s%d", sep, NR - 1; sep = " " }')
    [ "$keys" = "0 25" ] || fail "[$row] key pictures at [$keys], expected [0 25] for -g 25"
    echo "ok: $row: PSNR $psnr dB, $types"
done
