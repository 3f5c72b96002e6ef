#!/bin/bash
# Through the lossless kernel, what ffmpeg decodes must be the input, picture for picture:
# sizes that are and are not whole macroblocks, both encoders, padded strides (the module's
# row copy), standard input, each accepted Y4M chroma tag, and one 1080p clip.
source "$(dirname "$0")/lib.sh"
dir=$ENCODE_DEPLOY/lossless

# size pictures encoder stride-padding input header-rewrite
cases=(
    "64x48 3 nvenc264 0 file -"
    "100x58 4 cuda264 0 file -"
    "100x58 4 nvenc264 13 stdin -"
    "176x144 2 cuda264 6 file -"
    "62x34 2 nvenc264 1 file C420"
    "64x48 2 cuda264 0 stdin C420mpeg2"
    "64x48 2 nvenc264 0 file C420paldv_F30000:1001_A0:0"
    "64x48 2 nvenc264 2 file none_F24:1_A16:15"
    "1920x1080 2 nvenc264 0 file -"
)

for row in "${cases[@]}"; do
    read -r size pictures encoder pad input header <<<"$row"
    clip=clip-$size-$pictures.y4m
    [ -f "$clip" ] || make_y4m "$clip" "$size" "$pictures"
    if [ "$header" != - ]; then
        # The same pictures under another header: W and H stay, the rest is the row's.
        read -r magic w h _ <<<"$(head -1 "$clip")"
        tags=${header//_/ }
        tags=${tags/#none/}
        printf '%s %s %s %s\n' "$magic" "$w" "$h" "$tags" >"variant.y4m"
        tail -c +$(($(head -1 "$clip" | wc -c) + 1)) "$clip" >>"variant.y4m"
        clip=variant.y4m
    fi
    out=out.h264
    rm -f "$out"
    if [ "$input" = stdin ]; then
        VELOSTRA_ENCODE_STRIDE_PAD=$pad encode "$dir" -e "$encoder" -o "$out" - <"$clip" 2>err.txt ||
            fail "[$row] exit $?: $(text err.txt)"
    else
        VELOSTRA_ENCODE_STRIDE_PAD=$pad encode "$dir" -e "$encoder" -o "$out" "$clip" 2>err.txt ||
            fail "[$row] exit $?: $(text err.txt)"
    fi
    text err.txt | grep -q "^pictures: $pictures in, $pictures out" || fail "[$row] summary: $(text err.txt)"
    frame_hashes "$clip" >want.txt
    frame_hashes "$out" >got.txt
    [ "$(wc -l <want.txt)" -eq "$pictures" ] || fail "[$row] the input has $(wc -l <want.txt) pictures"
    cmp -s want.txt got.txt || fail "[$row] decoded pictures differ from the input: $(diff want.txt got.txt | head -4)"
    echo "ok: $row"
done
