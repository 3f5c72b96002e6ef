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

# run_check KIT ARGS...: the archive's check/velostra-check.exe under Wine from KIT/check;
# its standard output (line ends dropped) in check.log, standard error in check.err, its
# report file in report.txt; the program's exit status.
run_check() {
  local kit_dir=$1 status=0
  shift
  rm -f "$kit_dir/check/velostra-check.txt"
  (cd "$kit_dir/check" && "$RELEASE_RUN" ./velostra-check.exe "$@") >check.raw 2>check.err || status=$?
  tr -d '\r' <check.raw >check.log
  if [ -f "$kit_dir/check/velostra-check.txt" ]; then tr -d '\r' <"$kit_dir/check/velostra-check.txt" >report.txt; fi
  return $status
}

# expect_line REGEX: a whole line of the report matches (extended regex).
expect_line() {
  grep -Eqx -- "$1" check.log || { cat check.log >&2; fail "no report line matches [$1]"; }
}

# expect_in HEADING REGEX: a line of the report's section [HEADING] matches.
expect_in() {
  awk -v h="[$1]" '$0 == h { on = 1; next } /^\[/ { on = 0 } on' check.log | grep -Eqx -- "$2" ||
    { cat check.log >&2; fail "no line of section [$1] matches [$2]"; }
}

# check_report_basics: the report's head, its copy beside the program, no private path,
# and no scratch folder left behind in the prefix's temp folder.
check_report_basics() {
  [ -s report.txt ] || fail "no velostra-check.txt beside velostra-check.exe"
  cmp -s check.log report.txt || { diff check.log report.txt >&2; fail "velostra-check.txt differs from the report printed"; }
  local version
  version=$(head -n 1 check.log)
  [[ $version =~ ^Velostra\ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:\ velostra-check\ report$ ]] ||
    fail "the report does not begin with Velostra's version: [$version]"
  expect_line "Release folder: $top"
  expect_line "Windows: [0-9]+\.[0-9]+ build [0-9]+.*\(Wine .*\)"
  # No path of this machine's: not the work folder, not a drive letter outside the system's.
  ! grep -F -e "$RELEASE_WORK" -e "$(basename "$RELEASE_WORK")/" check.log || fail "the report shows the work folder's path"
  ! grep -Ei '[a-z]:\\(users|work|tmp)' check.log || fail "the report shows a private path"
  # The prefix as cmake/wine-run picks it.
  local temp prefix=${WINEPREFIX:-${VELOSTRA_WINEPREFIX:-$(dirname "$RELEASE_RUN")/../build/wineprefix}}
  for temp in "$prefix"/drive_c/users/*/Temp "$prefix"/drive_c/users/*/AppData/Local/Temp; do
    [ -d "$temp" ] || continue
    ! ls -d "$temp"/velostra-check-* 2>/dev/null || fail "velostra-check left its scratch folder in $temp"
  done
}
