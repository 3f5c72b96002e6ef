#!/bin/bash
# The archive's two Media Foundation folders on a 64-bit Windows (a WoW64 prefix) with the
# MFT double registered as a vendor registers its MFT: kernels/mf in the 32-bit host process,
# kernels/mf-x64 through its x86_64 helper. With the double of both kinds (RELEASE_MF_ONLY64
# 0) both encode, to the same stream, through both encoders; with the x86_64 one alone (1: a
# vendor that ships no 32-bit MFT) kernels/mf refuses, naming kernels\mf-x64, which encodes.
# CTest sets the RELEASE_* variables and the prefix.
# shellcheck source=tests/release/lib.sh
source "$(dirname "$0")/lib.sh"
unpack_archive

size=320x240 pictures=20
host_folder mf mf
host_folder mf-x64 mf-x64
if [ "${RELEASE_MF_ONLY64:?}" = 0 ]; then
  for encoder in nvenc264 cuda264; do
    for pair in mf mf-x64; do
      encode_in "$pair" "$pair-$encoder.h264" -e "$encoder" -s "$size" -n "$pictures" ||
        { cat "$pair-$encoder.h264.log" >&2; fail "[$pair $encoder] velostra-encode.exe failed"; }
      check_stream "$pair $encoder" "$pair-$encoder.h264" "$size" "$pictures"
    done
    cmp -s "mf-$encoder.h264" "mf-x64-$encoder.h264" || fail "[$encoder] kernels/mf-x64's stream differs from kernels/mf's"
  done
  echo "ok: kernels/mf and kernels/mf-x64: the same $pictures pictures of $size through both encoders"
  exit 0
fi
status=0
encode_in mf mf.h264 -s "$size" -n 2 --trace || status=$?
[ "$status" = 1 ] && [ ! -e mf.h264 ] || { cat mf.h264.log >&2; fail "[mf, 64-bit MFT only] exit $status"; }
grep -qx 'NVENC_SupportEncode: 0: no H.264 encoder MFT taking NV12, I420 or IYUV is registered; one registered for 64-bit processes only is reached through the release.s kernels\\mf-x64 folder' \
  mf.h264.log || { cat mf.h264.log >&2; fail "[mf, 64-bit MFT only] no pointer to kernels\\mf-x64"; }
for encoder in nvenc264 cuda264; do
  encode_in mf-x64 "mf-x64-$encoder.h264" -e "$encoder" -s "$size" -n "$pictures" ||
    { cat "mf-x64-$encoder.h264.log" >&2; fail "[mf-x64 $encoder] velostra-encode.exe failed"; }
  check_stream "mf-x64 $encoder" "mf-x64-$encoder.h264" "$size" "$pictures"
done
echo "ok: 64-bit MFT only: kernels/mf refuses and names kernels\\mf-x64, which encodes through both encoders"
