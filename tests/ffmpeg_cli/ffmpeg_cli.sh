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

# ffmpeg_in FOLDER ARGS...: ffmpeg.exe of FOLDER, its standard error in err.txt, nothing read
# from the terminal; answers its exit status.
ffmpeg_in() {
    local folder=$1 status=0
    shift
    $ENCODE_RUN "$folder/ffmpeg.exe" "$@" </dev/null >out.txt 2>err.txt || status=$?
    tr -d '\r' <err.txt >err.log
    return $status
}
# The standard error of the last run must hold every TEXT, each exactly once if it names the
# module (the host warns once).
expect() {
    local name=$1 want
    shift
    for want in "$@"; do
        grep -qF -- "$want" err.log || fail "[$name] no \"$want\" in: $(cat err.log)"
        case $want in *Velostra*)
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
# Camera clips: H.264 and AAC in MP4. FFmpeg 0.10.2 itself cannot copy the last AAC packet of
# the 3 s one ("non monotonically increasing dts", with -c copy alone too): the README's way
# round it is PCM.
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
)
for row in "${transcodes[@]}"; do
    IFS='|' read -r name folder encoder clip size aspect audio output <<<"$row"
    rm -f out.*
    ffmpeg_in "$folder" -v error -y -i "$clip" -c:v "$encoder" -b:v 400k -vf "scale=${size/x/:}" -aspect "$aspect" \
        -c:a "$audio" "$output" || fail "[$name] exit $?: $(cat err.log)"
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

# 4:2:2, or the full-range 4:2:0 that 0.10.2 decodes as yuvj420p, reaches the encoders
# unconverted, which refuse it; -pix_fmt yuv420p converts it.
failure=$(sed -n 's/.*ffmpeg stops with "\([^"]*\)".*/\1/p' "$FFMPEG_CLI_DOCS/deploying.md")
[ -n "$failure" ] || fail "docs/deploying.md does not quote the message ffmpeg stops with"
for row in "nvenc264 in422.y4m" "cuda264 in422.y4m" "nvenc264 fullrange.mp4"; do
    read -r encoder input <<<"$row"
    rm -f out.*
    ffmpeg_in lossless -v error -y -i "$input" -c:v "$encoder" -pix_fmt yuv420p out.mp4 ||
        fail "[$row -pix_fmt yuv420p] exit $?: $(cat err.log)"
    [ "$(frame_count out.mp4)" = 5 ] || fail "[$row -pix_fmt yuv420p] $(frame_count out.mp4) pictures"
    status=0
    ffmpeg_in lossless -y -i "$input" -c:v "$encoder" out.mp4 || status=$?
    [ $status = 1 ] || fail "[$row] exit $status, not 1"
    expect "$row" "$failure"
    echo "ok: $row: \"$failure\" without -pix_fmt yuv420p, 5 pictures with it"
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
ffmpeg_in lossless -codecs || fail "[-codecs] exit $?: $(cat err.log)"
if ! grep -q ' cuda264 ' out.txt || ! grep -q ' nvenc264 ' out.txt; then fail "[-codecs] lists: $(grep 264 out.txt)"; fi
! grep -q Velostra err.log || fail "[-codecs] warned: $(cat err.log)"
echo "ok: without the module: warned once, Unknown encoder; with it: both listed, no warning"

# The patch fits both releases' ffmpeg.c as they stand, without fuzz (docs/deploying.md).
for release in 0.9.1 0.10.2; do
    tar xJf "$FFMPEG_CLI_TARBALLS/ffmpeg-$release.tar.xz" "ffmpeg-$release/ffmpeg.c"
    patch --dry-run --fuzz=0 -d "ffmpeg-$release" -p1 <"$FFMPEG_CLI_PATCH" >patch.log 2>&1 ||
        fail "[patch on $release] $(cat patch.log)"
done
echo "ok: the patch applies to the ffmpeg.c of 0.9.1 and 0.10.2"
