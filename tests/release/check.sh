#!/bin/bash
# velostra-check from the unpacked archive on a 32-bit Windows with no NVIDIA driver and no
# display (the win32 prefix), with an extra kernel folder whose probe crashes: every hardware
# folder says why it cannot encode, x264 and lossless encode through both encoders and their
# streams pass, the crash is reported and the check goes on, and it exits 1. Then without
# the software folders and with one whose probe hangs: that one is ended at its bound, exit 2. CTest sets the RELEASE_* variables; RELEASE_FAULTS holds
# the fault kernel pairs (crash/, hang/).
# shellcheck source=tests/release/lib.sh
source "$(dirname "$0")/lib.sh"
unpack_archive

# add_fault FAULT: kernels/FAULT in the unpacked archive, a pair whose probe does that.
add_fault() {
  mkdir "$kit/kernels/$1"
  cp "$RELEASE_FAULTS/$1/Brennic.dll" "$RELEASE_FAULTS/$1/Stavrel.dll" "$kit/kernels/$1/"
}
add_fault crash
status=0
run_check "$kit" --size 320x240 --pictures 30 || status=$?
cp check.log first-report.txt  # kept: the next run writes check.log again
[ "$status" = 1 ] || { cat check.log >&2; fail "velostra-check exited $status, not 1 (only software encoded)"; }
check_report_basics

expect_line "Process: 32-bit; system: 32-bit x86"
if [ -f "$kit/check/velostra-check-x64.exe" ]; then
  expect_in "Machine, 64-bit process" "none: this Windows is 32-bit and runs no 64-bit process"
else
  expect_in "Machine, 64-bit process" "none: velostra-check-x64\.exe is not beside velostra-check .*"
fi
expect_line "Display adapters: none listed \(.*\)"
expect_line "NVIDIA: nvEncodeAPI\.dll does not load \(error 126\); nvcuda\.dll does not load \(error 126\)"
for folder in x264 lossless; do
  for encoder in cuda264 nvenc264; do
    expect_in "kernels/$folder (software)" "$encoder: encoded 30 packets for 30 pictures in [0-9.]+ s \([0-9.]+ pictures/s\), open .*; packets [0-9]+ to [0-9]+ bytes, .*"
    expect_in "kernels/$folder (software)" "$encoder: stream ok: Annex-B, SPS/PPS first, SPS 320x240, [0-9]+ IDR pictures, one access unit per picture.*"
  done
done
expect_in "kernels/lossless (software)" "nvenc264: stream ok: .*, I_PCM samples equal to the pictures pushed"
# The bridge folders where the build makes the 64-bit side (not the real-FFmpeg builds).
hardware=(nvidia mf)
bridges=()
for folder in nvidia-x64 mf-x64; do [ ! -d "$kit/kernels/$folder" ] || bridges+=("$folder"); done
hardware+=("${bridges[@]}")
for entry in Cuda_SupportEncode NVENC_SupportEncode; do
  expect_in "kernels/nvidia (hardware)" ".* probe: $entry: 0: nvEncodeAPI.dll is not in the system directory .*"
  expect_in "kernels/mf (hardware)" ".* probe: $entry: 0: no H\.264 encoder MFT .*"
  for folder in "${bridges[@]}"; do
    expect_in "kernels/$folder (hardware)" \
      ".* probe: $entry: kernel bridge: the helper did not start \(<scratch>.*velostra-bridge-helper\.exe: CreateProcess: error 193 \(not a program this system runs\)\)"
  done
done
for folder in "${hardware[@]}"; do
  expect_in "kernels/$folder (hardware)" "probes: cuda_encode_support 0, nvenc_encode_support 0"
  expect_in "kernels/$folder (hardware)" "nvenc264: not tried: its probe answered 0"
  expect_line "kernels/$folder: nothing encoded"
done
expect_in "kernels/crash (hardware)" "crash: exception 0xc0000005 at Brennic\.dll\+0x[0-9a-f]+"
expect_in "kernels/crash (hardware)" "check: it crashed \(exception 0xc0000005\)"
expect_line "kernels/x264: cuda264 encoded, nvenc264 encoded"
expect_line "kernels/lossless: cuda264 encoded, nvenc264 encoded"
expect_line "Exit status 1: only software paths encoded"
echo "ok: velostra-check on a 32-bit Windows: x264 and lossless encode, the NVIDIA folders say why not, a crash is reported"

# Nothing to encode with, and a folder that hangs: it is ended at its bound, the check goes
# on, exit 2. Only folders that never encode are left, so none comes near the bound.
# The release folder, renamed to a name outside ASCII, is named on the command line: the
# report gives that name as it is (in UTF-8; Wine maps such file names only in a UTF-8
# locale).
rm -rf "$kit/kernels/x264" "$kit/kernels/lossless"
add_fault hang
top="Velostra-Prüfung-検査"
mv "$kit" "unpacked/$top"
kit="unpacked/$top"
bound=10
status=0
LC_ALL=C.UTF-8 run_check "$kit" "..\\..\\$top" --size 320x240 --pictures 2 --bound "$bound" || status=$?
[ "$status" = 2 ] && grep -qx "Exit status 2: nothing encoded" check.log ||
  { cat check.log >&2; fail "with no software folder velostra-check exited $status, not 2"; }
check_report_basics
expect_in "kernels/hang (hardware)" "module: loaded"
expect_in "kernels/hang (hardware)" "check: it did not finish within its bound of $bound s and was ended"
expect_in "kernels/nvidia (hardware)" "probes: cuda_encode_support 0, nvenc_encode_support 0"
expect_line "kernels/hang: nothing encoded"
echo "ok: a hanging folder is ended at its bound and the check goes on; nothing encoded: exit 2"
for bad in "--size 321x240" "--pictures 0" "--bound 1s" "--frobnicate" "$kit/nowhere"; do
  status=0
  # shellcheck disable=SC2086
  (cd "$kit/check" && LC_ALL=C.UTF-8 "$RELEASE_RUN" ./velostra-check.exe $bad) >bad.raw 2>&1 || status=$?
  [ "$status" = 2 ] && tr -d '\r' <bad.raw | grep -q "^velostra-check: .*\.$" ||
    { cat bad.raw >&2; fail "velostra-check $bad: exit $status"; }
done
echo "ok: velostra-check exits 2 on bad usage, with one sentence"
