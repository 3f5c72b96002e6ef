#!/bin/bash
# FFmpeg 0.10.2's ffmpeg.exe with the host patch, in folders laid out as scripts/ffmpeg-cli.sh
# lays out build/win32/deploy/ffmpeg, under Wine; Debian's ffmpeg makes the inputs and judges
# the outputs. CTest sets FFMPEG_CLI_BIN (ffmpeg.exe and its DLLs), FFMPEG_CLI_DOCS,
# FFMPEG_CLI_PATCH, FFMPEG_CLI_TARBALLS and the ENCODE_* variables of tests/cli/lib.sh.
source "$(dirname "$0")/../cli/lib.sh"

# A host folder: ffmpeg.exe and its DLLs, then (unless none) Velostra.dll and a kernel pair.
layout() {
    local name=$1 module=$2 kernels=$3
    mkdir -p "$name"
    cp "$FFMPEG_CLI_BIN/ffmpeg.exe" "$FFMPEG_CLI_BIN"/*.dll "$name/"
    if [ "$module" != none ]; then cp "$module" "$name/Velostra.dll"; fi
    if [ -n "$kernels" ]; then cp "$kernels/Brennic.dll" "$kernels/Stavrel.dll" "$name/"; fi
}
module=$ENCODE_DEPLOY/lossless/Velostra.dll
layout lossless "$module" "$ENCODE_DEPLOY/lossless"
layout x264 "$module" "$ENCODE_DEPLOY/x264"
layout recorder "$module" "$ENCODE_TEST_KERNEL"
layout bare none ""
layout foreign "$ENCODE_DEPLOY/lossless/Brennic.dll" ""
layout nvidia "$module" "$ENCODE_DEPLOY/nvidia"
layout nokernels "$module" ""

# ffmpeg_in FOLDER ARGS...: ffmpeg.exe of FOLDER, its standard error in err.txt, nothing read
# from the terminal; answers its exit status.
ffmpeg_in() {
    local folder=$1 status=0
    shift
    $ENCODE_RUN "$folder/ffmpeg.exe" "$@" </dev/null >out.txt 2>err.txt || status=$?
    tr -d '\r' <err.txt >err.log
    return $status
}
# The standard error of the last run must hold every TEXT, each exactly once if it is one of
# the host's warnings (each is told once).
expect() {
    local name=$1 want
    shift
    for want in "$@"; do
        grep -qF -- "$want" err.log || fail "[$name] no \"$want\" in: $(cat err.log)"
        case $want in *Velostra* | *"cannot encode on this machine"* | *Non-monotonous* | *"Incompatible pixel"*)
            [ "$(grep -cF -- "$want" err.log)" = 1 ] || fail "[$name] \"$want\" more than once: $(cat err.log)" ;;
        esac
    done
}
stream() { ffprobe -v error -select_streams "$1" -show_entries "stream=$2" -of default=nw=1:nk=1 "$3" | tr '\n' ' '; }
audio_md5() { ffmpeg -v error -i "$1" -map 0:a -c copy -f md5 -; }

make_y4m clip.y4m 96x64 10
frame_hashes clip.y4m >clip.hashes
ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -pix_fmt yuv422p -f yuv4mpegpipe in422.y4m
ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v libx264 -pix_fmt yuvj420p fullrange.mp4
# Camera clips: H.264 and AAC in MP4, as Debian's ffmpeg writes them. The last AAC packet of
# the 3 s one has the dts of the one before it in FFmpeg 0.10.2's demuxer, which its muxers
# refuse: the host moves it on by one tick, with a warning, as later releases do.
for seconds in 2 3; do
    ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
        -t $seconds -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 64k camera-${seconds}s.mp4
done

# Both encoders into every container, through the lossless pair: every picture comes back
# bit for bit.
for encoder in nvenc264 cuda264; do
    for output in out.mp4 out.mkv out.avi out.h264; do
        name="$encoder $output"
        rm -f out.*
        ffmpeg_in lossless -v error -y -i clip.y4m -c:v "$encoder" "$output" || fail "[$name] exit $?: $(cat err.log)"
        [ "$(stream v:0 codec_name "$output")" = "h264 " ] || fail "[$name] not H.264: $(stream v:0 codec_name "$output")"
        [ "$(frame_count "$output")" = 10 ] || fail "[$name] $(frame_count "$output") pictures decoded, not 10"
        frame_hashes "$output" | cmp -s - clip.hashes || fail "[$name] the decoded pictures differ from the input"
        echo "ok: $name: 10 pictures, bit-exact"
    done
done

# A camera clip scaled, with a display aspect ratio, its audio copied or made PCM. Matroska
# keeps the display width in whole pixels (docs/behaviour.md): its rows' ratios give whole
# widths.
# name | folder | encoder | clip | size | display aspect | audio | output
transcodes=(
    "x264 nvenc264 mp4|x264|nvenc264|camera-2s.mp4|160x120|16:9|copy|out.mp4"
    "x264 cuda264 mkv|x264|cuda264|camera-2s.mp4|160x90|4:3|copy|out.mkv"
    "lossless nvenc264 avi|lossless|nvenc264|camera-2s.mp4|160x120|16:9|copy|out.avi"
    "x264 nvenc264 mkv, PCM|x264|nvenc264|camera-3s.mp4|160x90|4:3|pcm_s16le|out.mkv"
    "3 s clip, AAC copied into mp4|x264|nvenc264|camera-3s.mp4|160x120|16:9|copy|out.mp4"
    "3 s clip, AAC copied into mkv|lossless|cuda264|camera-3s.mp4|160x90|4:3|copy|out.mkv"
)
for row in "${transcodes[@]}"; do
    IFS='|' read -r name folder encoder clip size aspect audio output <<<"$row"
    rm -f out.*
    ffmpeg_in "$folder" -v warning -y -i "$clip" -c:v "$encoder" -b:v 400k -vf "scale=${size/x/:}" -aspect "$aspect" \
        -c:a "$audio" "$output" || fail "[$name] exit $?: $(cat err.log)"
    if [ "$clip $audio" = "camera-3s.mp4 copy" ]; then expect "$name" "Non-monotonous dts in copied stream 1"; fi
    want="h264 ${size/x/ } $aspect "
    got=$(stream v:0 codec_name,width,height,display_aspect_ratio "$output")
    [ "$got" = "$want" ] || fail "[$name] video: $got, not $want"
    pictures=$(($(stream v:0 nb_frames "$clip")))
    [ "$(frame_count "$output")" = $pictures ] || fail "[$name] $(frame_count "$output") pictures decoded, not $pictures"
    if [ "$audio" = copy ]; then
        [ "$(stream a:0 codec_name "$output")" = "aac " ] || fail "[$name] audio: $(stream a:0 codec_name "$output")"
        [ "$(audio_md5 "$output")" = "$(audio_md5 "$clip")" ] || fail "[$name] the audio packets differ from the clip's"
    else
        [ "$(stream a:0 codec_name "$output")" = "$audio " ] || fail "[$name] audio: $(stream a:0 codec_name "$output")"
        samples=$(ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 "$output" |
            awk '{ n += $1 } END { print n }')
        [ "$samples" -ge 132300 ] || fail "[$name] $samples audio samples, not the clip's 3 s"
    fi
    echo "ok: transcode $name: $size, $aspect, $pictures pictures, audio $audio"
done

# Both streams copied from the 3 s clip, into MP4 and Matroska: every packet kept.
for output in copy.mp4 copy.mkv; do
    ffmpeg_in x264 -v warning -y -i camera-3s.mp4 -c copy "$output" || fail "[-c copy $output] exit $?: $(cat err.log)"
    expect "-c copy $output" "Non-monotonous dts in copied stream 1"
    for kind in v a; do
        [ "$(stream $kind:0 nb_frames camera-3s.mp4)" = "$(ffprobe -v error -count_packets -select_streams $kind:0 \
            -show_entries stream=nb_read_packets -of default=nw=1:nk=1 "$output" | tr '\n' ' ')" ] ||
            fail "[-c copy $output] the $kind packets are not the clip's"
    done
    [ "$(audio_md5 "$output")" = "$(audio_md5 camera-3s.mp4)" ] || fail "[-c copy $output] the audio differs"
    echo "ok: -c copy of the 3 s clip into $output: every packet, one warning"
done

# 4:2:2, or the full-range 4:2:0 that 0.10.2 decodes as yuvj420p, is converted to yuv420p for
# the encoders with FFmpeg's own warning, as for an encoder that lists its formats; the
# lossless pair shows the pictures are those of -pix_fmt yuv420p.
for row in "nvenc264 in422.y4m yuv422p" "cuda264 in422.y4m yuv422p" "nvenc264 fullrange.mp4 yuvj420p"; do
    read -r encoder input format <<<"$row"
    rm -f out.* want.*
    ffmpeg_in lossless -v error -y -i "$input" -c:v "$encoder" -pix_fmt yuv420p want.mp4 ||
        fail "[$row -pix_fmt yuv420p] exit $?: $(cat err.log)"
    ffmpeg_in lossless -v warning -y -i "$input" -c:v "$encoder" out.mp4 || fail "[$row] exit $?: $(cat err.log)"
    expect "$row" "Incompatible pixel format '$format' for codec '$encoder', auto-selecting format 'yuv420p'"
    [ "$(frame_count out.mp4)" = 5 ] || fail "[$row] $(frame_count out.mp4) pictures"
    frame_hashes out.mp4 | cmp -s - <(frame_hashes want.mp4) || fail "[$row] the pictures differ from -pix_fmt yuv420p's"
    echo "ok: $row: converted to yuv420p with a warning, 5 pictures"
done

# FFmpeg's options reach the kernel as the module's parameters (the test kernel echoes its
# SetParameters call). FFmpeg's own default rate is libavcodec's 200000 bit/s.
# name | arguments | what the kernel got
parameters=(
    "nvenc264 -b:v -g -r|-c:v nvenc264 -b:v 300k -g 100 -r 50|96x64, 50 pictures/s, key every 2 s, 300000 bit/s, aspect 1.500"
    "cuda264 -b:v -g -r|-c:v cuda264 -b:v 1M -g 30 -r 30000/1001|96x64, 29 pictures/s, key every 1 s, 1000000 bit/s, aspect 0.000"
    "constant quality|-c:v nvenc264 -b:v 0|96x64, 25 pictures/s, key every 1 s, 0 bit/s"
    "ffmpeg's defaults|-c:v cuda264|96x64, 25 pictures/s, key every 1 s, 200000 bit/s"
)
for row in "${parameters[@]}"; do
    IFS='|' read -r name arguments got <<<"$row"
    read -ra argv <<<"$arguments"
    VELOSTRA_TEST_KERNEL="echo" ffmpeg_in recorder -v error -y -i clip.y4m "${argv[@]}" -f h264 out.h264 ||
        fail "[$name] exit $?: $(cat err.log)"
    expect "$name" "test kernel: $got"
    echo "ok: parameters $name: $got"
done

# Without the module ffmpeg.exe runs and warns once; the encoders are then unknown.
missing="Velostra.dll did not load from the folder of this program (error 126): the encoders cuda264 and nvenc264 are not available"
ffmpeg_in bare -version || fail "[no module -version] exit $?: $(cat err.log)"
expect "no module -version" "$missing"
grep -q '^ffmpeg version 0\.10\.2' out.txt || fail "[no module -version] printed: $(cat out.txt)"
if ffmpeg_in bare -y -i clip.y4m -c:v nvenc264 out.h264; then fail "[no module] exit 0"; fi
expect "no module" "$missing" "Unknown encoder 'nvenc264'"
if ffmpeg_in foreign -y -i clip.y4m -c:v cuda264 out.h264; then fail "[foreign Velostra.dll] exit 0"; fi
expect "foreign Velostra.dll" "Velostra.dll lacks register_cuda_codec or register_nvenc_codec: the encoders" \
    "Unknown encoder 'cuda264'"
# A kernel that cannot encode here: its encoder is not offered, and the host says why once,
# with the kernel's own line from the debugger channel. The NVIDIA pair finds no driver in
# this prefix; a folder with the module alone has no kernels.
nvidia_why="cannot encode on this machine (Stavrel.dll beside this program): NVENC_SupportEncode: 0: nvEncodeAPI.dll is not in the system directory"
if ffmpeg_in nvidia -y -i clip.y4m -c:v nvenc264 out.h264; then fail "[no driver] exit 0"; fi
expect "no driver" "nvenc264 $nvidia_why" "cuda264 cannot encode on this machine (Brennic.dll beside this program): " \
    "Unknown encoder 'nvenc264'"
! grep -q "Error while opening encoder" err.log || fail "[no driver] still: $(cat err.log)"
ffmpeg_in nvidia -codecs || fail "[no driver -codecs] exit $?: $(cat err.log)"
! grep -q ' cuda264 \| nvenc264 ' out.txt || fail "[no driver -codecs] lists: $(grep 264 out.txt)"
if ffmpeg_in nokernels -y -i clip.y4m -c:v cuda264 out.h264; then fail "[no kernels] exit 0"; fi
expect "no kernels" "cuda264 cannot encode on this machine: its kernel Brennic.dll is not in the folder of this program" \
    "nvenc264 cannot encode on this machine: its kernel Stavrel.dll is not in the folder of this program" \
    "Unknown encoder 'cuda264'"
grep -qF "NVENC_SupportEncode: 0: nvEncodeAPI.dll is not in the system directory" "$FFMPEG_CLI_DOCS/deploying.md" ||
    fail "docs/deploying.md does not show the no-driver warning"
# A kernel that answers 0 and writes no line: the module's own verdict line is no reason.
if VELOSTRA_TEST_KERNEL=verdict=0 ffmpeg_in recorder -y -i clip.y4m -c:v cuda264 out.h264; then
    fail "[verdict 0, no reason] exit 0"
fi
expect "verdict 0, no reason" "Unknown encoder 'cuda264'" \
    "cuda264 cannot encode on this machine (Brennic.dll beside this program): it answers 0 and gives no reason" \
    "nvenc264 cannot encode on this machine (Stavrel.dll beside this program): it answers 0 and gives no reason"
echo "ok: a kernel that cannot encode: not offered, its reason told once"

ffmpeg_in lossless -codecs || fail "[-codecs] exit $?: $(cat err.log)"
if ! grep -q ' cuda264 ' out.txt || ! grep -q ' nvenc264 ' out.txt; then fail "[-codecs] lists: $(grep 264 out.txt)"; fi
! grep -q 'Velostra\|cannot encode' err.log || fail "[-codecs] warned: $(cat err.log)"
echo "ok: without the module: warned once, Unknown encoder; with it: both listed, no warning"

# The patch fits both releases' ffmpeg.c as they stand, without fuzz (docs/deploying.md).
for release in 0.9.1 0.10.2; do
    tar xJf "$FFMPEG_CLI_TARBALLS/ffmpeg-$release.tar.xz" "ffmpeg-$release/ffmpeg.c"
    patch --dry-run --fuzz=0 -d "ffmpeg-$release" -p1 <"$FFMPEG_CLI_PATCH" >patch.log 2>&1 ||
        fail "[patch on $release] $(cat patch.log)"
done
echo "ok: the patch applies to the ffmpeg.c of 0.9.1 and 0.10.2"
