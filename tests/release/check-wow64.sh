#!/bin/bash
# velostra-check from the unpacked archive on a 64-bit Windows (the WoW64 prefix) with the
# driver double of both kinds installed as NVIDIA's 64-bit driver installs itself, and the
# MFT double of both kinds registered as a vendor registers it: both NVIDIA and both Media
# Foundation folders encode through both encoders and pass the stream check, the report names
# the double's API and CUDA versions and lists both MFTs, and it exits 0. CTest sets the RELEASE_* variables and
# the prefix.
# shellcheck source=tests/release/lib.sh
source "$(dirname "$0")/lib.sh"
unpack_archive

# An API version above the double's default shows that the report reads the driver.
export VELOSTRA_NVDOUBLE=api=12.1
status=0
# The defaults, as a user runs it: 60 pictures of 1080p per encoder.
run_check "$kit" || status=$?
[ "$status" = 0 ] || { cat check.log check.err >&2; fail "velostra-check exited $status, not 0 (a hardware path encoded)"; }
check_report_basics
expect_in "Machine, 32-bit process" "Process: 32-bit \(WoW64\); system: 64-bit x86_64"
versions="NVENC API 12\.1 \(NvEncodeAPIGetMaxSupportedVersion\); nvcuda\.dll: CUDA driver API 11\.4 \(cuDriverGetVersion\)"
expect_in "Machine, 32-bit process" "NVIDIA: nvEncodeAPI\.dll: $versions"
expect_in "Machine, 64-bit process" "Process: 64-bit; system: 64-bit x86_64"
expect_in "Machine, 64-bit process" "NVIDIA: nvEncodeAPI64\.dll: $versions"
# The MFT double of both kinds is registered in this prefix, each in its own registry view:
# each process lists both classes, the hardware one as an asynchronous MFT.
for section in "Machine, 32-bit process" "Machine, 64-bit process"; do
  expect_in "$section" "Display adapters: none listed \(.*\)"
  expect_in "$section" "H\.264 encoder MFTs: 2"
  expect_in "$section" "  hardware async \{5e1a7a10-6c2b-4f4e-9d35-7e2a0b51c0a1\}, .*"
  expect_in "$section" "  software \{5e1a7a10-6c2b-4f4e-9d35-7e2a0b51c0a2\}, .*"
done
for folder in nvidia nvidia-x64 mf mf-x64; do
  expect_in "kernels/$folder (hardware)" "probes: cuda_encode_support 1, nvenc_encode_support 1"
  for encoder in cuda264 nvenc264; do
    expect_in "kernels/$folder (hardware)" "$encoder: encoded 60 packets for 60 pictures in .*"
    expect_in "kernels/$folder (hardware)" "$encoder: stream ok: Annex-B, SPS/PPS first, SPS 1920x1080, 3 IDR pictures, one access unit per picture"
  done
  expect_line "kernels/$folder: cuda264 encoded, nvenc264 encoded"
done
expect_line "Test: 60 pictures of the 1920x1080 test pattern at 25/1, .*"
expect_line "kernels/x264: cuda264 encoded, nvenc264 encoded"
expect_line "kernels/lossless: cuda264 encoded, nvenc264 encoded"
expect_line "Exit status 0: [0-9]+ hardware paths encoded"
echo "ok: velostra-check on a 64-bit Windows with the driver and MFT doubles: both NVIDIA and both Media Foundation folders encode"
