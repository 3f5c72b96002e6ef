#!/bin/bash
# FFmpeg 0.10.2's own command line as a host of the module: builds ffmpeg.exe (win32) from
# ../shared/third_party/ffmpeg-0.10.2.tar.xz with examples/ffmpeg-0.10.2/velostra-host.patch
# (scripts/ffmpeg.sh, cached: the same build as the libraries), builds the win32 module and
# kernels, and lays out build/win32/deploy/ffmpeg/: ffmpeg.exe, its DLLs, Velostra.dll and
# one kernel pair, with all that pair's deploy folder holds (for a bridge pair its 64-bit
# helper and x64/). Run ffmpeg.exe there under Wine (cmake/wine-run) or copy the folder to
# Windows.
#
#   scripts/ffmpeg-cli.sh [--kernels PAIR] [--jobs N]
#     --kernels  the pair beside ffmpeg.exe, one of the win32 build's deploy folders
#                (kernels/pairs.cmake; today lossless, x264, nvidia, mf, nvidia-x64, mf-x64), default
#                x264: software H.264 on any machine; nvidia: NVENC in the 32-bit process;
#                nvidia-x64: NVENC through the 64-bit bridge; mf, mf-x64: any GPU's encoder
#                MFT, in the process or through the bridge
#     --jobs N   parallel build jobs (default: VELOSTRA_JOBS, else every core)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--kernels PAIR] [--jobs N]" >&2; exit 2; }
kernels=x264
jobs=${VELOSTRA_JOBS:-$(nproc)}
while [ $# -gt 0 ]; do
  case "$1" in
    --kernels) [ $# -ge 2 ] || usage; kernels=$2; shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    *) usage ;;
  esac
done
case "$kernels" in '' | *[!a-z0-9_-]*) usage ;; esac
case "$jobs" in '' | *[!0-9]* | 0) usage ;; esac

bash scripts/setup.sh
bash scripts/ffmpeg.sh --jobs "$jobs" 0.10.2 win32
ffmpeg_bin=build/ffmpeg/0.10.2-win32/bin

log=build/win32/ffmpeg-cli-build.log
mkdir -p build/win32
# The configure writes the pairs that have a deploy folder in this build.
if ! cmake --preset win32 >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "ffmpeg-cli: configuring the win32 build failed; the whole log is $log" >&2
  exit 1
fi
pairs=build/win32/deploy/pairs.txt
if ! grep -qx -- "$kernels" "$pairs"; then
  echo "ffmpeg-cli: --kernels takes one of: $(paste -sd ' ' "$pairs")" >&2
  exit 2
fi
echo "ffmpeg-cli: building the win32 module and the $kernels kernels (log: $log)"
if ! cmake --build --preset win32 -j "$jobs" --target "velostra_deploy_$kernels" >>"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "ffmpeg-cli: the build failed; the whole log is $log" >&2
  exit 1
fi

# The deploy folder of velostra-encode with the same pair holds the module and the kernels,
# and for a bridge pair its helper and x64/; ffmpeg.exe brings its own FFmpeg DLLs.
deploy=build/win32/deploy/ffmpeg
rm -rf "${deploy:?}"
mkdir -p "$deploy"
pair=build/win32/deploy/$kernels
cp -r "$pair"/. "$deploy/"
rm -f "$deploy/velostra-encode.exe"
cp "$ffmpeg_bin/ffmpeg.exe" "$ffmpeg_bin"/*.dll "$deploy/"
echo "ffmpeg-cli: $deploy holds ffmpeg.exe, its DLLs, Velostra.dll and the $kernels kernels"
