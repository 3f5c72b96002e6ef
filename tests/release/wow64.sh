#!/bin/bash
# The archive's two NVENC folders on a 64-bit Windows (the WoW64 prefix) with the driver
# double of both kinds, as NVIDIA's 64-bit driver installs them: kernels/nvidia in the
# 32-bit host process, kernels/nvidia-x64 through its x86_64 helper. On a GPU that serves 32-bit
# clients both encode, to the same stream; on one that serves 64-bit clients only
# (Blackwell; the double's refuse32=) kernels/nvidia refuses, naming kernels\nvidia-x64, which
# encodes. CTest sets the RELEASE_* variables and the prefix.
# shellcheck source=tests/release/lib.sh
source "$(dirname "$0")/lib.sh"
unpack_archive

size=320x240 pictures=30
host_folder nvidia nvidia
host_folder nvenc nvidia-x64
for pair in nvidia nvenc; do
  encode_in "$pair" "$pair.h264" -s "$size" -n "$pictures" ||
    { cat "$pair.h264.log" >&2; fail "[$pair] velostra-encode.exe failed on a GPU that serves 32-bit clients"; }
  check_stream "$pair" "$pair.h264" "$size" "$pictures"
done
cmp -s nvidia.h264 nvenc.h264 || fail "kernels/nvidia-x64's stream differs from kernels/nvidia's"
echo "ok: kernels/nvidia and kernels/nvidia-x64: the same $pictures pictures of $size, $(stat -c %s nvenc.h264) bytes"

# Blackwell's driver turns the 32-bit client away at cuInit or at the session's open.
for refusal in cuda session; do
  export VELOSTRA_NVDOUBLE=refuse32=$refusal
  out=nvidia-$refusal.h264 status=0
  encode_in nvidia "$out" -s "$size" -n 2 --trace || status=$?
  [ "$status" = 1 ] && [ ! -e "$out" ] || { cat "$out.log" >&2; fail "[nvidia refuse32=$refusal] exit $status"; }
  grep -q '^NVENC_SupportEncode: 0: .*needs the 64-bit path: the kernel bridge, in the release.s kernels\\nvidia-x64 folder$' \
    "$out.log" || { cat "$out.log" >&2; fail "[nvidia refuse32=$refusal] no pointer to kernels\\nvidia-x64"; }
  for encoder in nvenc264 cuda264; do
    out=nvenc-$refusal-$encoder.h264
    encode_in nvenc "$out" -e "$encoder" -s "$size" -n "$pictures" ||
      { cat "$out.log" >&2; fail "[nvenc refuse32=$refusal $encoder] velostra-encode.exe failed"; }
    check_stream "nvenc refuse32=$refusal $encoder" "$out" "$size" "$pictures"
  done
  echo "ok: refuse32=$refusal: kernels/nvidia refuses and names kernels\\nvidia-x64, which encodes through both encoders"
done
