#!/bin/bash
# --global-header: the stream headers the kernel hands over go in front of the first
# picture, they are that picture's own SPS and PPS, and the file still decodes.
source "$(dirname "$0")/lib.sh"

kernels=(lossless)
[ -d "$ENCODE_DEPLOY/x264" ] && [ -z "$ENCODE_RUN" ] && kernels+=(x264)

for kernel in "${kernels[@]}"; do
    for encoder in nvenc264 cuda264; do
        row="$kernel $encoder"
        args=(-e "$encoder" -s 96x64 -n 5 -g 2)
        encode "$ENCODE_DEPLOY/$kernel" "${args[@]}" -o plain.h264 2>plain.txt || fail "[$row] $(text plain.txt)"
        encode "$ENCODE_DEPLOY/$kernel" "${args[@]}" --global-header -o global.h264 2>global.txt ||
            fail "[$row] $(text global.txt)"
        run_helper "$ENCODE_HEADER_CHECK" global.h264 plain.h264 >check.txt 2>&1 || fail "[$row] $(text check.txt)"
        extra=$(($(wc -c <global.h264) - $(wc -c <plain.h264)))
        text global.txt | grep -q "($extra of them stream headers)" || fail "[$row] summary: $(text global.txt)"
        frames=$(frame_count global.h264)
        [ "$frames" = 5 ] || fail "[$row] the stream with global headers decodes to $frames pictures"
        echo "ok: $row: $(text check.txt)"
    done
done
