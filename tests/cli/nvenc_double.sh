#!/bin/bash
# The NVENC kernel pair beside velostra-encode, over the driver double where the kernels look
# for the driver: MP4 through both encoders decodes to exactly the input pictures, keys every
# gop pictures, sync samples on the keys, an avcC equal to the key picture's SPS and PPS; and
# a nvEncodeAPI and nvcuda planted beside the executable are never what the kernels load.
source "$(dirname "$0")/lib.sh"

pictures=60
make_y4m clip.y4m 176x144 "$pictures"
frame_hashes clip.y4m >want.txt
[ "$(wc -l <want.txt)" -eq "$pictures" ] || fail "the input has $(wc -l <want.txt) pictures"

if [ -n "$ENCODE_EXE" ]; then
    planted=(nvEncodeAPI.dll nvcuda.dll)
else
    planted=(libnvidia-encode.so.1 libcuda.so.1)
fi
rm -rf planted
cp -r "$ENCODE_DEPLOY/nvidia" planted
for name in "${planted[@]}"; do echo "not a library: a kernel that loads this is wrong" >"planted/$name"; done

# name | folder | arguments
cases=(
    "nvenc264, mp4|$ENCODE_DEPLOY/nvidia|-e nvenc264 -g 25 -b 800000 clip.y4m -o out.mp4"
    "cuda264, mp4|$ENCODE_DEPLOY/nvidia|-e cuda264 -g 25 -b 0 clip.y4m -o out.mp4"
    "nvenc264, planted driver files beside velostra-encode|planted|-e nvenc264 -g 25 clip.y4m -o out.mp4"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name dir arguments <<<"$row"
    rm -f out.mp4
    read -ra argv <<<"$arguments"
    encode "$dir" "${argv[@]}" 2>err.txt || fail "[$name] exit $?: $(text err.txt)"
    text err.txt | grep -qx "probes: cuda_encode_support 1, nvenc_encode_support 1" ||
        fail "[$name] probe verdicts: $(text err.txt)"
    text err.txt | grep -q "^pictures: $pictures in, $pictures out (I 3, P 57, B 0)" ||
        fail "[$name] summary: $(text err.txt)"
    frame_hashes out.mp4 >got.txt
    cmp -s want.txt got.txt || fail "[$name] decoded pictures differ from the input: $(diff want.txt got.txt | head -4)"
    probe() { ffprobe -v error -select_streams v:0 "$@" out.mp4; }
    keys=$(probe -show_entries frame=key_frame -of default=nw=1:nk=1 | grep -x '[01]' |
        awk '$1 == 1 { printf "%s%d", sep, NR - 1; sep = " " }')
    [ "$keys" = "0 25 50" ] || fail "[$name] key pictures at [$keys], expected [0 25 50] for -g 25"
    sync=$(run_helper "$ENCODE_SYNC_SAMPLES" out.mp4 2>&1 | tr -d '\r')
    [ "$(echo $sync)" = "1 26 51" ] || fail "[$name] sync samples [$(echo $sync)], expected [1 26 51]"
    probe -show_streams -show_data >stream.txt
    probe -show_packets -show_data -read_intervals '%+#1' >packet.txt
    run_helper "$ENCODE_AVCC_CHECK" stream.txt packet.txt >check.txt 2>&1 || fail "[$name] $(text check.txt)"
    echo "ok: $name: $(text check.txt)"
done
