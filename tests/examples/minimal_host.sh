#!/bin/bash
# minimal_host encodes 25 pictures into Annex-B, and ffprobe finds 25 H.264 pictures of
# 320x240 in it. CTest sets EXAMPLE_RUN (the emulator or empty), EXAMPLE_PROGRAM,
# EXAMPLE_MODULE and EXAMPLE_WORK.
set -euo pipefail
export LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "${EXAMPLE_WORK:?}"
mkdir -p "$EXAMPLE_WORK"
cd "$EXAMPLE_WORK"

module=$EXAMPLE_MODULE
# Windows takes the module's path in its own form.
[ -z "$EXAMPLE_RUN" ] || module=$(winepath -w "$module" 2>/dev/null)
$EXAMPLE_RUN "$EXAMPLE_PROGRAM" "$module" out.h264 25 >stdout.txt 2>stderr.txt ||
  fail "exit $?: $(tr -d '\r' <stderr.txt)"
tr -d '\r' <stdout.txt
grep -q '^probes: cuda_encode_support 1, nvenc_encode_support 1' <(tr -d '\r' <stdout.txt) || fail "probes"
grep -q '^25 pictures in, 25 packets written' <(tr -d '\r' <stdout.txt) || fail "summary"

probe=$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 out.h264)
echo "ffprobe: $probe"
[ "$probe" = "h264,320,240,25" ] || fail "ffprobe reads $probe, not h264,320,240,25"

# Every failure is named: a module path that does not load.
if $EXAMPLE_RUN "$EXAMPLE_PROGRAM" "$module.missing" out2.h264 >/dev/null 2>stderr.txt; then
  fail "a missing module gave success"
fi
grep -q 'minimal_host: cannot load the module' <(tr -d '\r' <stderr.txt) || fail "missing module: $(tr -d '\r' <stderr.txt)"
echo "ok"
