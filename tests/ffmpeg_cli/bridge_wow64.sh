#!/bin/bash
# FFmpeg 0.10.2's ffmpeg.exe with the bridge beside it, laid out as scripts/ffmpeg-cli.sh
# --kernels nvidia-x64 lays out build/win32/deploy/ffmpeg (the module, the 32-bit bridge pair, its
# x86_64 helper and x64/ with the 64-bit NVIDIA pair), in the WoW64 prefix with the x86_64
# driver double in System32: a clip through both encoders, each stream decoded by Debian's
# ffmpeg to exactly the pictures put in (the double writes I_PCM). CTest sets FFMPEG_CLI_BIN,
# BRIDGE_DEPLOY (the deploy folder of velostra-encode with the bridge) and the ENCODE_*
# variables of tests/cli/lib.sh.
source "$(dirname "$0")/../cli/lib.sh"

mkdir -p host
cp "$FFMPEG_CLI_BIN/ffmpeg.exe" "$FFMPEG_CLI_BIN"/*.dll host/
cp "$BRIDGE_DEPLOY/Velostra.dll" "$BRIDGE_DEPLOY/Brennic.dll" "$BRIDGE_DEPLOY/Stavrel.dll" \
    "$BRIDGE_DEPLOY/velostra-bridge-helper.exe" host/
cp -r "$BRIDGE_DEPLOY/x64" host/

make_y4m clip.y4m 96x64 10
frame_hashes clip.y4m >clip.hashes
for encoder in nvenc264 cuda264; do
    rm -f out.mp4
    $ENCODE_RUN host/ffmpeg.exe -v error -y -i clip.y4m -c:v "$encoder" out.mp4 </dev/null >out.txt 2>err.txt ||
        fail "[$encoder] exit $?: $(tr -d '\r' <err.txt)"
    [ "$(frame_count out.mp4)" = 10 ] || fail "[$encoder] $(frame_count out.mp4) pictures decoded, not 10"
    frame_hashes out.mp4 | cmp -s - clip.hashes || fail "[$encoder] the decoded pictures differ from the input"
    echo "ok: $encoder through the bridge: 10 pictures, bit-exact"
done
