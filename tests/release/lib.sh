#!/bin/bash
# What the release tests share: the archive as cpack makes it, unpacked into a fresh work
# folder, and host folders laid out from it as its DEPLOYING.md says. CTest sets the
# RELEASE_* variables.
set -euo pipefail
export LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }

# unpack_archive: makes the archive in a fresh $RELEASE_WORK and unpacks it there, then works
# in that folder. Sets archive, top (the archive's one folder), listing (its files below
# that folder, sorted) and kit (that folder unpacked), for the scripts that source this.
# shellcheck disable=SC2034
unpack_archive() {
  rm -rf "${RELEASE_WORK:?}"
  mkdir -p "$RELEASE_WORK"
  cd "$RELEASE_WORK"
  local dll
  for dll in avcodec-53.dll avutil-51.dll; do
    [ -f "$RELEASE_FFMPEG_BIN/$dll" ] ||
      fail "no real $RELEASE_FFMPEG_BIN/$dll: run scripts/ffmpeg.sh 0.10.2 win32 (scripts/test.sh does)"
  done
  (cd "$RELEASE_BUILD" && cpack -B "$RELEASE_WORK/package" >"$RELEASE_WORK/cpack.log" 2>&1) ||
    { cat cpack.log >&2; fail "cpack failed"; }
  local archives=(package/*.zip)
  [ ${#archives[@]} -eq 1 ] && [ -f "${archives[0]}" ] || fail "cpack made [${archives[*]}], not one ZIP"
  archive=${archives[0]}
  top=$(basename "$archive" .zip)
  listing=$(unzip -Z1 "$archive" | grep -v '/$' | sed "s|^$top/||" | sort)
  mkdir unpacked
  (cd unpacked && unzip -q "../$archive")
  kit=unpacked/$top
}

# host_folder DIR PAIR: a fresh host folder DIR: the host executable and the real FFmpeg's
# DLLs, and from the archive Velostra.dll and everything in kernels/PAIR/.
host_folder() {
  rm -rf "${1:?}"
  mkdir "$1"
  cp "$RELEASE_HOST" "$RELEASE_FFMPEG_BIN"/*.dll "$kit/Velostra.dll" "$1/"
  cp -r "$kit/kernels/$2/." "$1/"
}

# encode_in DIR OUT ARGS...: velostra-encode.exe in host folder DIR under Wine, writing OUT
# in the work folder, its standard error (Wine's line ends dropped) in OUT.log; the
# program's exit status.
encode_in() {
  local dir=$1 out=$2 status=0
  shift 2
  (cd "$dir" && "$RELEASE_RUN" ./velostra-encode.exe "$@" -o "../$out") >"$out.raw" 2>&1 || status=$?
  tr -d '\r' <"$out.raw" >"$out.log"
  return $status
}

# check_stream LABEL FILE SIZE PICTURES: ffprobe reads FILE as H.264 of that size and count.
check_stream() {
  local codec width height frames
  read -r codec width height frames <<<"$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$2" | tr ',' ' ')"
  [ "$codec ${width}x$height $frames" = "h264 $3 $4" ] ||
    fail "[$1] ffprobe reads [$codec ${width}x$height $frames], expected [h264 $3 $4]"
}
