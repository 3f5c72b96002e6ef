#!/bin/bash
# In a Wine prefix without the z: drive, as on Windows, /dev/urandom cannot be reached:
# av_get_random_seed() must still return at once, and three Matroska encodes by
# velostra-encode.exe must each finish within 15 s. The prefix (NOZ_PREFIX) is made by
# wineboot, z: removed, and gets a wineserver of its own; the programs run from its C:
# drive. It goes when the test ends: 0.6 GB is too much to keep for one test. CTest sets
# NOZ_PREFIX, NOZ_DEPLOY (deploy/lossless), NOZ_CHECK and NOZ_WORK.
set -euo pipefail
export LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=${NOZ_PREFIX:?} work=${NOZ_WORK:?}
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9  # one test run at a time on this prefix
rm -rf "$prefix"
trap 'wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1; rm -rf "$prefix"' EXIT
echo "making the prefix $prefix without z:"
wineboot -i >/dev/null 2>&1 || true
wineserver -w  # the registry is on disk once the server has left
[ -f "$prefix/system.reg" ] || fail "wineboot made no prefix in $prefix"
rm -f "$prefix/dosdevices/z:"
# A server of the prefix's own, which leaves by itself 5 s after its last program, so that
# a killed test leaves nothing running.
wineserver -p5 </dev/null >/dev/null 2>&1 || true

rm -rf "$work"
mkdir -p "$work"
app=$prefix/drive_c/velostra
rm -rf "$app"
mkdir -p "$app"
cp "$NOZ_DEPLOY"/* "$NOZ_CHECK" "$app/"
cd "$app"
# No route to the host's files: a Unix path must not map to a drive.
[ "$(wine cmd /c 'if exist Z:\ (echo z) else (echo none)' 2>/dev/null | tr -d '\r')" = none ] || fail "Z: is still there"

# The seed itself: each of three calls within 5 s.
timeout 30 wine ./random_seed_check.exe 5000 >seed.txt 2>&1 || fail "av_get_random_seed() (exit $?): $(tr -d '\r' <seed.txt)"
tr -d '\r' <seed.txt
[ "$(tr -d '\r' <seed.txt | awk '{print $3}' | sort -u | wc -l)" -eq 3 ] || fail "the three seeds are not all different"

# Three Matroska files, each within 15 s, each with its own random segment UID.
for run in 1 2 3; do
  start=$(date +%s%N)
  status=0
  timeout 15 wine ./velostra-encode.exe -s 64x48 -n 5 -o out$run.mkv >log$run.txt 2>&1 || status=$?
  took=$((($(date +%s%N) - start) / 1000000))
  [ "$status" -ne 124 ] || fail "Matroska run $run stalled: no end within 15 s"
  [ "$status" -eq 0 ] || fail "Matroska run $run: exit $status: $(tr -d '\r' <log$run.txt)"
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 out$run.mkv)
  [ "$frames" = 5 ] || fail "Matroska run $run: ffprobe counts $frames pictures, not 5"
  echo "ok: Matroska run $run in $took ms, 5 pictures"
done
# The segment UID (EBML ID 0x73A4, 16 bytes) differs between the files.
uids=$(python3 -c '
import sys
for name in sys.argv[1:]:
    data = open(name, "rb").read()
    at = data.find(b"\x73\xa4\x90")
    print(data[at + 3:at + 19].hex() if at >= 0 else "none " + name)
' out1.mkv out2.mkv out3.mkv | grep -v '^none' | sort -u | wc -l)
[ "$uids" -eq 3 ] || fail "the three files do not have three different segment UIDs ($uids)"
echo "ok: three different segment UIDs"
