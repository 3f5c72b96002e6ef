# shellcheck shell=bash
# Shared by the encode tests. CTest sets: ENCODE_DEPLOY (the deploy folders), ENCODE_RUN
# (the emulator for the win32 build, else empty), ENCODE_EXE (.exe or empty), ENCODE_WORK
# (a scratch folder of the test's own), ENCODE_TEST_KERNEL, ENCODE_HEADER_CHECK.
set -euo pipefail
export LC_ALL=C

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "${ENCODE_WORK:?}"
mkdir -p "$ENCODE_WORK"
cd "$ENCODE_WORK"

# velostra-encode of a folder: encode DIR ARGS...
encode() {
    local dir=$1
    shift
    $ENCODE_RUN "$dir/velostra-encode$ENCODE_EXE" "$@"
}

# A text file as written on either build (Windows ends its lines in CR LF).
text() { tr -d '\r' <"$1"; }

run_helper() { $ENCODE_RUN "$@"; }

# A Y4M clip from ffmpeg's test source: make_y4m FILE WxH PICTURES
make_y4m() {
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=$2:rate=25" -frames:v "$3" -pix_fmt yuv420p \
        -f yuv4mpegpipe "$1"
}

# One MD5 per decoded picture, in decoding order, nothing else.
frame_hashes() {
    ffmpeg -v error -i "$1" -fps_mode passthrough -pix_fmt yuv420p -f framemd5 - | grep -v '^#' |
        awk -F', *' '{print $NF}'
}

frame_count() {
    ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"
}
