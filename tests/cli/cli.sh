#!/bin/bash
# velostra-encode's answers, one row per cause: what it prints, its exit code, and what it
# leaves written. Failures must end in exactly one sentence; usage errors exit with 2.
source "$(dirname "$0")/lib.sh"
lossless=$ENCODE_DEPLOY/lossless
standin=$ENCODE_STANDIN

# Host folders: the program and its libavcodec, then the module, then a kernel pair.
layout() {
    local name=$1 module=$2 kernels=${3:-}
    mkdir -p "$name"
    for file in "$lossless"/*; do
        case $(basename "$file") in *Velostra* | *Brennic* | *Stavrel*) ;; *) cp "$file" "$name/" ;; esac
    done
    if [ "$module" = module ]; then cp "$lossless"/*Velostra* "$name/"; fi
    if [ -n "$kernels" ]; then cp "$kernels"/*Brennic* "$kernels"/*Stavrel* "$name/"; fi
}
layout hostonly none
layout nokernel module
layout testkernel module "$ENCODE_TEST_KERNEL"

# Inputs: a good clip, and headers that are wrong in one way each.
make_y4m ok.y4m 64x48 3
body() { tail -c +$(($(head -1 ok.y4m | wc -c) + 1)) ok.y4m; }
{ printf 'YUV4MPEG2 W64 H48 F30000:1001 Ip A4:3 C420\n'; body; } >echo.y4m
{ printf 'YUV4MPEG2 W64 H48 F25:1 A0:0\n'; body; } >noaspect.y4m
head -c $(($(wc -c <ok.y4m) - 100)) ok.y4m >short.y4m
{ head -c $(($(wc -c <ok.y4m) - 4614)) ok.y4m; printf 'FRA'; } >cutframe.y4m
head -1 ok.y4m >headeronly.y4m
cp ok.y4m ./-ok.y4m
{ printf 'YUV4MPEG2 W64 H48 F1:2\n'; body; } >slow.y4m
: >empty.y4m
printf 'RIFF\0\0\0\0AVI LIST\n' >riff.y4m
printf 'YUV4MPEG2 W64 H48 F25:1' >cut.y4m
for header in "W64 H48 C422" "W64 H48 C420p10 XYSCSS=420P10" "W64 H48 Cmono" "W0 H48" "W65 H48" "W100000 H100000"; do
    name=$(echo "$header" | cut -d' ' -f1-3 | tr -d ' =')
    { printf 'YUV4MPEG2 %s\n' "$header"; body; } >"$name.y4m"
done

pattern="-s 64x48 -n 3 -o out.h264"
# A reader of standard output that quits: natively the program ends by SIGPIPE, as any
# filter does; Windows has no such signal and the write fails, which the program reports.
if [ -n "$ENCODE_EXE" ]; then
    closed_exit=1 closed_checks="cannot write to standard output: error "
else
    closed_exit=141 closed_checks="!velostra-encode:"
fi
# name | folder | environment | arguments | exit code | checks: text that must appear,
# !text that must not, @frames=N H.264 pictures decoded from the output, @format=NAME as
# ffprobe names the output's format, @clean ffprobe warned of nothing, @size=N bytes,
# @noout no output.
# The output is whichever out* file the row names; with -o - it is standard output, piped
# into ffprobe as it is written (@closed: into a reader that quits after one byte), and
# @asfile says it holds the very bytes the same arguments write to a file.
cases=(
    "help|$lossless||--help|0|usage: velostra-encode [options] [INPUT];VELOSTRA_ENCODE_STRIDE_PAD;frame rate seconds, whole seconds, at least 1"
    "summary|$lossless||$pattern|0|module: ;Velostra;libavcodec: ;avcodec; 53.;, libavutil 51.;probes: cuda_encode_support 1, nvenc_encode_support 1;pictures: 3 in, 3 out (I 3, P 0, B 0);throughput: ;!DEBUG;@frames=3"
    "quiet|$lossless||--quiet $pattern|0|!module:;!libavcodec:;!probes;!pictures;@frames=3"
    "trace nvenc264|$lossless||--trace --quiet $pattern|0|nvenc_encode_support ret:1;evenc_encode_init DEBUG LINE:586;nvenc_encode_frame DEBUG buf_size:;nvenc_encode_frame DEBUG LINE:763"
    "trace cuda264|$lossless||--trace --quiet -e cuda264 $pattern|0|cuda_encode_init DEBUG LINE:188;cuda_encode_frame buf_size:;!evenc"
    "no output|$lossless||-s 64x48|2|an output is required (-o FILE, or -o - for standard output)."
    "unknown option|$lossless||--frobnicate -o out.h264|2|unknown option \"--frobnicate\";@noout"
    "missing value|$lossless||-o|2|-o needs a value"
    "bad encoder|$lossless||-e x265 -o out.h264|2|the encoder must be nvenc264 or cuda264"
    "bad bit rate|$lossless||-b 4M -o out.h264|2|-b takes a whole number"
    "bad size|$lossless||-s 0x48 -o out.h264|2|-s takes WIDTHxHEIGHT"
    "huge size|$lossless||-s 100000x100000 -o out.h264|2|too large for libavcodec"
    "odd size|$lossless||-s 101x58 -n 2 -o out.h264|2|the size 101x58 is not one the encoders take: width and height must be even.;!probes;@noout"
    "odd height|$lossless||-s 64x49 -n 2 -o out.h264|2|the size 64x49 is not one;@noout"
    "bad rate|$lossless||-r 25/0 -o out.h264|2|-r takes NUM/DEN"
    "rate below one|$lossless||-r 1/2 -o out.h264|2|the frame rate 1/2 is below one picture per second, which the encoders cannot take.;!(-2);@noout"
    "rate below one, long form|$lossless||--rate=999/1000 -o out.h264|2|the frame rate 999/1000 is below one picture per second;@noout"
    "rate of one|testkernel|VELOSTRA_TEST_KERNEL=echo|-r 7/7 $pattern|0|test kernel: 64x48, 1 pictures/s, key every 12 s"
    "Y4M rate below one|$lossless||slow.y4m -o out.h264|1|the frame rate of slow.y4m (F1:2) is below one picture per second, which the encoders cannot take.;!probes;@noout"
    "attached values|$lossless||-s64x48 -n3 -oout.h264|0|pictures: 3 in, 3 out;@frames=3"
    "long options with = and abbreviated|$lossless||--size=64x48 --fram=2 --outp out.h264 --qui|0|!pictures;@frames=2"
    "operand after --|$lossless||-o out.h264 -- -ok.y4m|0|pictures: 3 in, 3 out;@frames=3"
    "ambiguous option|$lossless||--g 5 -o out.h264|2|the option \"--g\" is ambiguous: it could be --gop or --global-header.;@noout"
    "value for a flag|$lossless||--quiet=yes -o out.h264|2|--quiet takes no value.;@noout"
    "unknown short option|$lossless||-x -o out.h264|2|unknown option \"-x\".;@noout"
    "missing long value|$lossless||-s 64x48 --output|2|--output needs a value."
    "bit rate 0|testkernel|VELOSTRA_TEST_KERNEL=echo|-b 0 $pattern|0|test kernel: 64x48, 25 pictures/s, key every 1 s, 0 bit/s"
    "two inputs|$lossless||ok.y4m ok.y4m -o out.h264|2|only one INPUT"
    "pattern option with input|$lossless||-r 30/1 ok.y4m -o out.h264|2|apply to the test pattern only"
    "bad stride padding|$lossless|VELOSTRA_ENCODE_STRIDE_PAD=x|$pattern|2|VELOSTRA_ENCODE_STRIDE_PAD must be"
    "module missing|hostonly||$pattern|1|the module ;Velostra; is missing.;@noout"
    "NVENC kernel missing|nokernel||$pattern|1|probes: cuda_encode_support 0, nvenc_encode_support 0;the NVENC kernel ;Stavrel; is missing from ;nokernel;beside velostra-encode;@noout"
    "CUDA kernel missing|nokernel||-e cuda264 $pattern|1|the CUDA kernel ;Brennic; is missing from ;@noout"
    "verdict 0|testkernel|VELOSTRA_TEST_KERNEL=verdict=0|$pattern|1|probes: cuda_encode_support 0, nvenc_encode_support 0;kernel ;Stavrel;says it cannot encode on this machine (verdict 0).;@noout"
    "negative verdict|testkernel|VELOSTRA_TEST_KERNEL=verdict=-4|-e cuda264 $pattern|1|Brennic;(verdict -4).;@noout"
    "open -1|testkernel|VELOSTRA_TEST_KERNEL=create=null|$pattern|1|cannot open the encoder nvenc264: the NVENC kernel did not load or created no encoder, or the encoder could not allocate its picture buffer (-1).;@noout"
    "open -1 cuda264|testkernel|VELOSTRA_TEST_KERNEL=create=null|-e cuda264 $pattern|1|cannot open the encoder cuda264: the CUDA kernel did not load, lacks an entry point or created no encoder, or the encoder could not allocate its picture buffer (-1).;@noout"
    "open -2 refused nvenc264|testkernel|VELOSTRA_TEST_KERNEL=params=refuse|$pattern|1|cannot open the encoder nvenc264: the NVENC kernel lacks an entry point or refused the parameters 64x48, 25/1 pictures per second, gop 12, 0 bit/s (-2).;@noout"
    "open -2 refused|testkernel|VELOSTRA_TEST_KERNEL=params=refuse|-e cuda264 -g 30 -b 7000 $pattern|1|cannot open the encoder cuda264: the CUDA kernel refused the parameters 64x48, 25/1 pictures per second, gop 30, 7000 bit/s (-2).;@noout"
    "open -3|testkernel|VELOSTRA_TEST_KERNEL=headers=fail|$pattern|1|cannot open the encoder nvenc264: the NVENC kernel gave no stream headers, or they could not be copied (-3).;@noout"
    "encode -5|testkernel|VELOSTRA_TEST_KERNEL=refuse-picture=3|-s 64x48 -n 5 -o out.h264|1|encoding picture 3 with nvenc264 failed: the kernel refused the picture (-5).;@size=12"
    "packet too large|testkernel|VELOSTRA_TEST_KERNEL=oversize|-e cuda264 $pattern|1|encoding picture 1 with cuda264 failed: the kernel's packet did not fit the output buffer of ;bytes (it was larger, or of negative size), so nothing was delivered (-6).;@size=0"
    "context resized|$lossless|VELOSTRA_ENCODE_RESIZE_AT=2|$pattern|1|encoding picture 2 with nvenc264 failed: the codec context was resized to 66x48 after the encoder was opened at 64x48, and the encoder takes only pictures of the size it was opened with (-1).;!pixel format;@frames=1"
    "context resized, cuda264|$lossless|VELOSTRA_ENCODE_RESIZE_AT=1|-e cuda264 $pattern|1|encoding picture 1 with cuda264 failed: the codec context was resized to 66x48 after;@size=0"
    "bad resize aid|$lossless|VELOSTRA_ENCODE_RESIZE_AT=0|$pattern|2|VELOSTRA_ENCODE_RESIZE_AT must be;@noout"
    "Y4M parameters|testkernel|VELOSTRA_TEST_KERNEL=echo|-b 500000 -g 60 echo.y4m -o out.h264|0|test kernel: 64x48, 29 pictures/s, key every 2 s, 500000 bit/s, aspect 1.778;pictures: 3 in, 3 out;@size=18"
    "Y4M parameters cuda264|testkernel|VELOSTRA_TEST_KERNEL=echo|-e cuda264 -g 59 echo.y4m -o out.h264|0|test kernel: 64x48, 29 pictures/s, key every 2 s, 0 bit/s, aspect 0.000"
    "pattern parameters|testkernel|VELOSTRA_TEST_KERNEL=echo|-r 30000/1001 -g 12 $pattern|0|test kernel: 64x48, 29 pictures/s, key every 1 s, 0 bit/s, aspect 1.333"
    "unspecified aspect|$lossless||--trace noaspect.y4m -o out.h264|0|aspect:0.000 sample_aspect_ratio:0:1;@frames=3"
    "global header, stand-in kernel|testkernel||--global-header $pattern|0|(16 of them stream headers);@size=34"
    "input missing|$lossless||nosuch.y4m -o out.h264|1|cannot open the input nosuch.y4m: ;@noout"
    "input empty|$lossless||empty.y4m -o out.h264|1|the input empty.y4m is empty: it has no Y4M header.;@noout"
    "not Y4M|$lossless||riff.y4m -o out.h264|1|the input is not a Y4M stream;@noout"
    "truncated header|$lossless||cut.y4m -o out.h264|1|the Y4M header of cut.y4m is truncated;@noout"
    "chroma 4:2:2|$lossless||W64H48C422.y4m -o out.h264|1|unsupported chroma format \"C422\": only 8-bit 4:2:0;@noout"
    "chroma 10 bits|$lossless||W64H48C420p10.y4m -o out.h264|1|unsupported chroma format \"C420p10\";@noout"
    "chroma mono|$lossless||W64H48Cmono.y4m -o out.h264|1|unsupported chroma format \"Cmono\";@noout"
    "zero size|$lossless||W0H48.y4m -o out.h264|1|unsupported size 0x48: width and height must be above zero.;@noout"
    "odd size|$lossless||W65H48.y4m -o out.h264|1|unsupported size 65x48: width and height must be even.;@noout"
    "huge size|$lossless||W100000H100000.y4m -o out.h264|1|unsupported size 100000x100000: it is too large for libavcodec.;@noout"
    "short last picture|$lossless||short.y4m -o out.h264|1|the last picture (picture 3) of short.y4m is truncated: it has 4508 of its 4608 bytes; the 2 pictures before it are in out.h264.;@frames=2"
    "short last picture, stdio|$lossless|VELOSTRA_ENCODE_STRIDE_PAD=2|short.y4m -o out.h264|1|the last picture (picture 3) of short.y4m is truncated: it has 4508 of its 4608 bytes; the 2 pictures before it are in out.h264.;@frames=2"
    "cut FRAME header|$lossless||cutframe.y4m -o out.h264|1|picture 3 of cutframe.y4m is truncated inside its FRAME header (3 bytes); the 2 pictures before it are in out.h264.;@frames=2"
    "header only|$lossless||headeronly.y4m -o out.h264|0|pictures: 0 in, 0 out;@size=0"
    "output not writable|$lossless||$pattern -o nodir/out.h264|1|cannot write the output file nodir/out.h264: No such file or directory."
    "full disk|$lossless||-s 64x48 -n 3 -f h264 -o /dev/full|1|cannot write the output file /dev/full: No space left on device.;!pictures:"
    "standard output, piped into ffprobe|$lossless||-s 64x48 -n 3 -o -|0|pictures: 3 in, 3 out (I 3, P 0, B 0);H.264 bytes: ;to standard output;@format=h264;@frames=3;@asfile"
    "standard output, global header|$lossless||--global-header -s 64x48 -n 3 -o -|0|of them stream headers);@frames=3;@asfile"
    "standard output, short last picture|$lossless||short.y4m -o -|1|the last picture (picture 3) of short.y4m is truncated: it has 4508 of its 4608 bytes; the 2 pictures before it went to standard output.;@frames=2"
    "standard output, reader quits|$lossless||--quiet -s 320x240 -n 20 -o -|$closed_exit|$closed_checks;@closed"
    "MP4 on standard output|$lossless||-s 64x48 -n 3 -f mp4 -o -|2|MP4 cannot go to standard output, since its muxer seeks back into the file: give a file name, or -f matroska or -f h264 for a pipe.;@noout"
    "unknown extension|$lossless||-s 64x48 -n 3 -o out.avi|2|the output name \"out.avi\" tells no format: name it .mp4, .mkv, .h264, .264 or .avc (any case), or give -f h264, mp4 or matroska.;@noout"
    "no extension|$lossless||-s 64x48 -n 3 -o out|2|the output name \"out\" tells no format;@noout"
    "no extension, -f h264|$lossless||-s 64x48 -n 3 -f h264 -o out|0|pictures: 3 in, 3 out;@format=h264;@frames=3"
    "-f over the extension|$lossless||-s 64x48 -n 3 --format=h264 -o out.mkv|0|@format=h264;@frames=3"
    "upper-case extension|$lossless||-s 64x48 -n 3 -o out.AVC|0|@format=h264;@frames=3"
    "-f with an unknown name|$lossless||-s 64x48 -n 3 -f avi -o out.avi|2|the format must be h264, mp4 or matroska, not \"avi\".;@noout"
    "-f without a value|$lossless||-o out.h264 -f|2|-f needs a value."
)
# velostra-encode built on the stand-in, where the build has one.
if [ -n "$standin" ]; then
    cases+=(
        "stand-in build, Annex-B|$standin||$pattern|0|pictures: 3 in, 3 out;@frames=3"
        "stand-in build, MP4|$standin||-s 64x48 -n 3 -o out.mp4|2|writing MP4 (out.mp4) needs velostra-encode built against a real FFmpeg tree;writes Annex-B H.264 only (.h264, .264, .avc or -f h264).;@noout"
        "stand-in build, Matroska|$standin||-s 64x48 -n 3 -o out.MKV|2|writing Matroska (out.MKV) needs velostra-encode built against a real FFmpeg tree;@noout"
        "stand-in build, other name|$standin||-s 64x48 -n 3 -o out.mp4.264|0|@frames=3"
        "stand-in build, standard output|$standin||-s 64x48 -n 3 -o -|0|to standard output;@format=h264;@frames=3;@asfile"
        "stand-in build, Matroska on standard output|$standin||-s 64x48 -n 3 -f matroska -o -|2|writing Matroska (standard output) needs velostra-encode built against a real FFmpeg tree;@noout"
        "stand-in build, -f mp4|$standin||-s 64x48 -n 3 -f mp4 -o out|2|writing MP4 (out) needs velostra-encode built against a real FFmpeg tree;@noout"
    )
fi
# Container output, where velostra-encode has it.
if [ "$ENCODE_CONTAINERS" = 1 ]; then
    cases+=(
        "MP4 not writable|$lossless||-s 64x48 -n 3 -o nodir/out.mp4|1|cannot write the output file nodir/out.mp4: No such file or directory."
        # A muxer whose header write fails keeps what it allocated for the header (FFmpeg
        # 0.9/0.10 free it only in the trailer, which must not follow a failed header): the
        # process ends at once, so the sanitizer builds leave that to FFmpeg.
        "MP4, full disk|$lossless|ASAN_OPTIONS=detect_leaks=0|-s 64x48 -n 3 -f mp4 -o /dev/full|1|while writing /dev/full (No space left on device).;!pictures:"
        "Matroska, full disk|$lossless|ASAN_OPTIONS=detect_leaks=0|-s 64x48 -n 3 -f matroska -o /dev/full|1|while writing /dev/full (No space left on device).;!pictures:"
        "MP4 without stream headers|testkernel|VELOSTRA_TEST_KERNEL=headers=none|-s 64x48 -n 3 -o out.mp4|1|nvenc264 gave no stream headers, which MP4 needs for its stream description; write an Annex-B file (.h264) instead.;@noout"
        "Matroska, failure at picture 3|$lossless|VELOSTRA_ENCODE_RESIZE_AT=3|-s 64x48 -n 5 -o out.mkv|1|encoding picture 3 with nvenc264 failed;@frames=2"
        "MP4, failure at picture 3|$lossless|VELOSTRA_ENCODE_RESIZE_AT=3|-e cuda264 -s 64x48 -n 5 -o out.mp4|1|encoding picture 3 with cuda264 failed;@frames=2"
        "MP4, summary|$lossless||-s 64x48 -n 3 -o out.mp4|0|pictures: 3 in, 3 out (I 3, P 0, B 0);H.264 bytes: ;!stream headers);@frames=3"
        "Matroska on standard output|$lossless||-s 320x240 -n 30 -f matroska -o -|0|pictures: 30 in, 30 out;to standard output;@format=matroska,webm;@frames=30;@clean"
        "Matroska on standard output, failure at picture 3|$lossless|VELOSTRA_ENCODE_RESIZE_AT=3|-s 64x48 -n 5 -f matroska -o -|1|encoding picture 3 with nvenc264 failed;@format=matroska,webm;@frames=2"
        "Matroska on standard output, reader quits|$lossless||--quiet -s 320x240 -n 20 -f matroska -o -|$closed_exit|$closed_checks;@closed"
        "upper-case extension, Matroska|$lossless||-s 64x48 -n 3 -o out.MKV|0|@format=matroska,webm;@frames=3"
        "no extension, -f mp4|$lossless||-s 64x48 -n 3 -f mp4 -o out|0|@format=mov,mp4,m4a,3gp,3g2,mj2;@frames=3"
    )
fi

# The arguments with the file asfile.h264 in place of standard output.
as_file() {
    local previous='' argument
    for argument in "$@"; do
        if [ "$previous" = -o ] && [ "$argument" = - ]; then argument=asfile.h264; fi
        printf "%s\n" "$argument"
        previous=$argument
    done
}
probe() {
    ffprobe -v warning -count_frames -select_streams v:0 -show_entries stream=codec_name,nb_read_frames:format=format_name \
        -of default=nw=1 "$1"
}

failed=0
for row in "${cases[@]}"; do
    IFS='|' read -r name folder environment arguments want checks <<<"$row"
    rm -f out* ./- stdout.bin probe.txt probe-log.txt asfile.h264
    read -ra argv <<<"$arguments"
    run() {
        # Each word of the column is NAME=value.
        # shellcheck disable=SC2163
        for assignment in $environment; do export "$assignment"; done
        encode "$folder" "$@"
    }
    set +e
    case " $arguments ;$checks" in
    *" -o - "*@closed*) (run "${argv[@]}" 2>stderr.txt) | head -c 1 >/dev/null; got=${PIPESTATUS[0]}; : >stdout.txt ;;
    *" -o - "*) (run "${argv[@]}" 2>stderr.txt) | tee stdout.bin | probe - >probe.txt 2>probe-log.txt; got=${PIPESTATUS[0]}; : >stdout.txt ;;
    *) (run "${argv[@]}" >stdout.txt 2>stderr.txt); got=$? ;;
    esac
    set -e
    out=$(compgen -G 'out*' | head -1 || true)
    [ ! -f stdout.bin ] || out=stdout.bin
    report=$( (text stdout.txt; text stderr.txt) )
    problems=()
    [ "$got" = "$want" ] || problems+=("exit code $got, not $want")
    field() { [ -f probe.txt ] || probe "$out" >probe.txt 2>probe-log.txt || true; sed -n "s/^$1=//p" probe.txt | tr -d '\r'; }
    IFS=';' read -ra wanted <<<"$checks"
    for check in "${wanted[@]}"; do
        case $check in
        @frames=*) [ -f "$out" ] && [ "$(field codec_name)" = h264 ] && [ "$(field nb_read_frames)" = "${check#@frames=}" ] ||
            problems+=("the output does not decode to ${check#@frames=} H.264 pictures") ;;
        @format=*) [ -f "$out" ] && [ "$(field format_name)" = "${check#@format=}" ] ||
            problems+=("the output's format is not ${check#@format=}") ;;
        @clean) field codec_name >/dev/null && [ ! -s probe-log.txt ] ||
            problems+=("ffprobe warned: $(head -3 probe-log.txt)") ;;
        @size=*) [ -f "$out" ] && [ "$(wc -c <"$out")" = "${check#@size=}" ] ||
            problems+=("the output is not ${check#@size=} bytes") ;;
        @noout) [ -z "$(compgen -G 'out*')" ] && [ ! -s stdout.bin ] && [ ! -e ./- ] ||
            problems+=("an output was written") ;;
        @asfile)
            readarray -t fileArguments < <(as_file "${argv[@]}")
            (run "${fileArguments[@]}" >/dev/null 2>&1) && cmp -s stdout.bin asfile.h264 ||
                problems+=("standard output does not hold the bytes written to a file") ;;
        @closed) ;;
        !*) if grep -qF -- "${check#!}" <<<"$report"; then problems+=("unwanted \"${check#!}\""); fi ;;
        *) grep -qF -- "$check" <<<"$report" || problems+=("no \"$check\"") ;;
        esac
    done
    sentences=$(text stderr.txt | grep -c '^velostra-encode: ' || true)
    case $want in
    1) [ "$sentences" = 1 ] && text stderr.txt | tail -1 | grep -q '^velostra-encode: .*\.$' ||
        problems+=("not one closing sentence") ;;
    2) [ "$sentences" = 1 ] || problems+=("not one usage sentence") ;;
    0) [ "$sentences" = 0 ] || problems+=("an error sentence on success") ;;
    esac
    if [ ${#problems[@]} -gt 0 ]; then
        failed=1
        printf 'FAIL [%s]: %s\n%s\n' "$name" "$(IFS=';'; echo "${problems[*]}")" "$report" | sed 's/^/  /' >&2
    else
        echo "ok: $name"
    fi
done
exit $failed
