#!/bin/bash
# FFmpeg 0.10.2's ffmpeg.exe beside the module and the Media Foundation pair (deploy/mf, as
# scripts/ffmpeg-cli.sh --kernels mf lays it out), on the MFT double registered in the
# prefix as a vendor registers its MFT: a camera clip through both encoders and both of the
# double's classes, every picture back bit for bit (the double writes I_PCM). CTest sets the
# variables of ffmpeg_cli.sh and the prefix.
source "$(dirname "$0")/../cli/lib.sh"

mkdir -p mf
cp "$FFMPEG_CLI_BIN/ffmpeg.exe" "$FFMPEG_CLI_BIN"/*.dll "$ENCODE_DEPLOY/mf/Velostra.dll" "$ENCODE_DEPLOY/mf/Brennic.dll" \
    "$ENCODE_DEPLOY/mf/Stavrel.dll" mf/
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p camera.mp4
ffmpeg -v error -i camera.mp4 -f yuv4mpegpipe camera.y4m
frame_hashes camera.y4m >camera.hashes
for kind in hardware software; do
    for encoder in nvenc264 cuda264; do
        name="$kind $encoder"
        rm -f out.mp4
        VELOSTRA_MF_ENCODER=$kind $ENCODE_RUN mf/ffmpeg.exe -v error -y -i camera.mp4 -c:v "$encoder" out.mp4 \
            </dev/null >out.txt 2>err.txt || fail "[$name] exit $?: $(tr -d '\r' <err.txt)"
        [ "$(frame_count out.mp4)" = 25 ] || fail "[$name] $(frame_count out.mp4) pictures decoded, not 25"
        frame_hashes out.mp4 | cmp -s - camera.hashes || fail "[$name] the decoded pictures differ from the clip's"
        echo "ok: $name: a camera clip into MP4, 25 pictures, bit-exact"
    done
done
