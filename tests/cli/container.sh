#!/bin/bash
# MP4 and Matroska output through the real libavformat 53, judged by Debian's ffprobe: an
# H.264 stream of the input's size, the picture count by decoding, the frame rate and sample
# aspect ratio of the input, a duration within one picture, an avcC equal to the first key
# picture's SPS and PPS, and in MP4 sync samples on the key pictures only.
source "$(dirname "$0")/lib.sh"

# A Y4M clip under another header: retag SOURCE TARGET TAGS
retag() {
    read -r magic w h _ <<<"$(head -1 "$1")"
    printf '%s %s %s %s\n' "$magic" "$w" "$h" "$3" >"$2"
    tail -c +$(($(head -1 "$1" | wc -c) + 1)) "$1" >>"$2"
}
make_y4m clip.y4m 96x48 7
retag clip.y4m ntsc.y4m "F30000:1001 A4:3"
retag clip.y4m pal.y4m "F25:1 A16:15 C420mpeg2"
# Matroska keeps a display width in whole pixels, which libavformat 53 truncates from a
# floating-point product: the ratios for it must give a whole width exactly, in binary (see
# docs/behaviour.md).
retag clip.y4m ntsc-mkv.y4m "F30000:1001 A5:4"
retag clip.y4m pal-mkv.y4m "F25:1 A3:2 C420mpeg2"

# name | kernel | arguments | size | pictures | frame rate | sample aspect ratio (- unchecked)
cases=(
    "mp4, pattern|lossless|-s 96x64 -n 12 -r 25/1 -o out.mp4|96x64|12|25/1|-"
    "mkv, pattern, cuda264|lossless|-e cuda264 -s 96x64 -n 12 -r 50/1 -o out.mkv|96x64|12|50/1|-"
    "mp4, Y4M 29.97 4:3|lossless|ntsc.y4m -o out.mp4|96x48|7|30000/1001|4:3"
    "mkv, Y4M 29.97 5:4|lossless|ntsc-mkv.y4m -o out.mkv|96x48|7|30000/1001|5:4"
    "mp4, Y4M 25 16:15, cuda264|lossless|-e cuda264 pal.y4m -o OUT.MP4|96x48|7|25/1|16:15"
    "mkv, Y4M 25 3:2, --global-header|lossless|--global-header pal-mkv.y4m -o out.mkv|96x48|7|25/1|3:2"
)
if [ -d "$ENCODE_DEPLOY/x264" ]; then
    cases+=(
        "mp4, x264|x264|-s 320x240 -n 40 -g 10 -b 400000 -o out.mp4|320x240|40|25/1|-"
        "mkv, x264, cuda264, Y4M|x264|-e cuda264 -g 3 ntsc-mkv.y4m -o out.mkv|96x48|7|30000/1001|5:4"
    )
fi

for row in "${cases[@]}"; do
    IFS='|' read -r name kernel arguments size pictures rate aspect <<<"$row"
    rm -f out.* OUT.*
    read -ra argv <<<"$arguments"
    encode "$ENCODE_DEPLOY/$kernel" --quiet "${argv[@]}" 2>err.txt || fail "[$name] exit $?: $(text err.txt)"
    out=${argv[-1]}
    probe() { ffprobe -v error -select_streams v:0 "$@" "$out"; }
    probe -count_frames -show_entries stream=codec_name,width,height,nb_read_frames,r_frame_rate,sample_aspect_ratio:format=duration \
        -of default=nw=1 >fields.txt
    field() { sed -n "s/^$1=//p" fields.txt; }
    codec=$(field codec_name) width=$(field width) height=$(field height) frames=$(field nb_read_frames)
    got_rate=$(field r_frame_rate) got_aspect=$(field sample_aspect_ratio) duration=$(field duration)
    problems=()
    [ "$codec" = h264 ] || problems+=("codec $codec")
    [ "${width}x$height" = "$size" ] || problems+=("size ${width}x$height")
    [ "$frames" = "$pictures" ] || problems+=("$frames pictures decoded")
    [ "$got_rate" = "$rate" ] || problems+=("frame rate $got_rate")
    [ "$aspect" = - ] || [ "$got_aspect" = "$aspect" ] || problems+=("sample aspect ratio $got_aspect")
    awk -v d="$duration" -v n="$pictures" -v r="$rate" 'BEGIN {
        split(r, q, "/"); picture = q[2] / q[1]; want = n * picture
        exit !(d != "" && d - want <= picture && want - d <= picture) }' ||
        problems+=("duration $duration, not within one picture of $pictures at $rate")
    probe -show_streams -show_data >stream.txt
    probe -show_packets -show_data -read_intervals '%+#1' >packet.txt
    run_helper "$ENCODE_AVCC_CHECK" stream.txt packet.txt >check.txt 2>&1 || problems+=("$(text check.txt)")
    # MP4 sync samples are exactly the pictures the decoder finds to be key pictures.
    case ${out,,} in *.mp4)
        want=$(probe -show_entries frame=key_frame -of default=nw=1 | sed -n 's/^key_frame=//p' | awk '$1 == 1 { print NR }')
        sync=$(run_helper "$ENCODE_SYNC_SAMPLES" "$out" 2>&1 | tr -d '\r')
        [ "$sync" != all ] || sync=$(seq "$pictures")
        [ "$sync" = "$want" ] || problems+=("sync samples $(echo $sync), key pictures $(echo $want)")
        ;;
    esac
    if [ ${#problems[@]} -gt 0 ]; then
        fail "[$name] $(IFS=';'; echo "${problems[*]}")"
    fi
    echo "ok: $name: $frames pictures, $got_rate, SAR $got_aspect, ${duration}s; $(text check.txt)"
done
