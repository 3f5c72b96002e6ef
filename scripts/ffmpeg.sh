#!/bin/bash
# Builds a real FFmpeg release's libavutil 51, libavcodec 53 and libavformat 53 as shared
# libraries and installs them into build/ffmpeg/RELEASE-TARGET (include/, lib/, bin/), the
# prefix that -DVELOSTRA_FFMPEG_ROOT takes. A second run with the same source and options
# does nothing.
#
#   scripts/ffmpeg.sh [--source DIR] [--jobs N] RELEASE TARGET
#     RELEASE  0.9.1 or 0.10.2 (read from ../shared/third_party/ffmpeg-RELEASE.tar.xz),
#              or any name when --source is given
#     TARGET   win32 (i686-w64-mingw32) or native
#     --source DIR  build the user's own unpacked FFmpeg 0.9/0.10 tree instead of a tarball
#     --jobs N      parallel make jobs (default: VELOSTRA_JOBS, else the cores up to 8)
#
# The configuration is minimal and LGPL: no programs, the h264 decoder and parser, the mp4,
# matroska and h264 muxers and the file protocol. The patches in scripts/patches/ffmpeg-*.patch
# are applied to every tree unpacked from a tarball (a --source tree is built as it stands):
#   ffmpeg-random-seed-win32.patch  av_get_random_seed() asks Windows' generator instead of
#                                   timing clock(), which stalled Matroska output for minutes
# 0.10.2 from the tarball on win32 is also FFmpeg's own command line, bin/ffmpeg.exe, with
# examples/ffmpeg-0.10.2/velostra-host.patch and the parts such a host needs (laid out by
# scripts/ffmpeg-cli.sh): its libraries are a superset of the minimal ones, so one build
# serves both.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
root=$PWD

usage() { echo "usage: $0 [--source DIR] [--jobs N] RELEASE win32|native" >&2; exit 2; }
source_dir=
cores=$(nproc)
jobs=${VELOSTRA_JOBS:-$((cores < 8 ? cores : 8))}
while [ $# -gt 0 ]; do
  case "$1" in
    --source) [ $# -ge 2 ] || usage; source_dir=$(cd "$2" && pwd); shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
release=$1
target=$2
case "$target" in win32|native) ;; *) usage ;; esac

tarball=$root/../shared/third_party/ffmpeg-$release.tar.xz
work=$root/build/ffmpeg/work/$release-$target
prefix=$root/build/ffmpeg/$release-$target

cli=
if [ -z "$source_dir" ] && [ "$release" = 0.10.2 ] && [ "$target" = win32 ]; then cli=1; fi

flags=(
  --prefix="$prefix"
  --enable-shared --disable-static
  --disable-ffplay --disable-ffprobe --disable-ffserver
  --disable-doc --disable-avdevice --disable-postproc
  --disable-network --disable-zlib --disable-bzlib
  --disable-everything
)
if [ -n "$cli" ]; then
  # What a user's clips need (camera MP4, AVI, MKV, Y4M; H.264, MPEG-4 Part 2, MPEG-1/2,
  # MJPEG; AAC, MP3, AC-3, PCM), swscale with the filters ffmpeg.c and users reach for, and
  # the containers to write (quoted: the lists hold commas and a pattern). dxva2's headers
  # differ in Debian's mingw-w64.
  flags+=(
    "--enable-decoder=h264,mpeg4,h263,msmpeg4v3,mpeg1video,mpeg2video,mjpeg,rawvideo"
    "--enable-decoder=aac,mp3,mp2,ac3,pcm_*"
    "--enable-parser=h264,mpeg4video,mpegvideo,mjpeg,aac,mpegaudio,ac3"
    "--enable-demuxer=mov,matroska,avi,yuv4mpegpipe,rawvideo,h264,m4v,mjpeg,mpegps,mpegts,wav,mp3,aac,ac3"
    --enable-encoder=pcm_s16le
    "--enable-muxer=mp4,mov,matroska,avi,h264"
    "--enable-bsf=h264_mp4toannexb,aac_adtstoasc"
    "--enable-filter=buffer,buffersink,null,scale,format,noformat,crop,pad,setdar,setsar,hflip,vflip,transpose"
    "--enable-protocol=file,pipe"
    --disable-dxva2 --disable-hwaccels
  )
else
  flags+=(
    --disable-ffmpeg --disable-swscale --disable-avfilter
    --enable-decoder=h264 --enable-parser=h264
    --enable-muxer=mp4 --enable-muxer=matroska --enable-muxer=h264
    --enable-protocol=file
  )
fi
# 0.10 adds libswresample; 0.9 does not know the option.
if [ -n "$source_dir" ]; then
  configure_script=$source_dir/configure
else
  configure_script=
fi
make_overrides=()
if [ "$target" = win32 ]; then
  # mingw-w64's io.h inlines CRT functions that call strncpy, which libavutil/internal.h
  # poisons; libgcc is linked in so that avcodec-53.dll imports only system DLLs; Win32
  # threads rather than winpthreads for the same reason.
  flags+=(
    --enable-cross-compile --cross-prefix=i686-w64-mingw32- --arch=x86 --target-os=mingw32
    --cc=i686-w64-mingw32-gcc-posix
    --disable-pthreads --enable-w32threads
    --extra-cflags=-D__CRT__NO_INLINE --extra-ldflags=-static-libgcc
  )
  # The MSVC import library step (lib.exe) has nothing to run here.
  make_overrides=(SLIB_EXTRA_CMD= SLIB_INSTALL_EXTRA_SHLIB=)
fi

# The cache key: the source (tarball checksum or tree path, and the patches), the flags and
# this script.
patches=()
if [ -n "$source_dir" ]; then
  source_key="tree $source_dir"
else
  [ -f "$tarball" ] || { echo "ffmpeg: no $tarball" >&2; exit 1; }
  source_key="tarball $(sha256sum "$tarball" | cut -d' ' -f1)"
  patches=("$root"/scripts/patches/ffmpeg-*.patch)
  if [ -n "$cli" ]; then patches+=("$root/examples/ffmpeg-$release/velostra-host.patch"); fi
fi
key=$(printf '%s\n' "$source_key" "${flags[@]}" "${make_overrides[@]}" | cat - "$self" "${patches[@]}" |
  sha256sum | cut -d' ' -f1)
stamp=$prefix/.velostra-build
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  echo "ffmpeg: $release-$target is up to date in $prefix"
  exit 0
fi

echo "ffmpeg: building $release-$target into $prefix"
rm -rf "$work" "$prefix"
mkdir -p "$work"
if [ -z "$source_dir" ]; then
  tar xJf "$tarball" -C "$work"
  source_dir=$work/ffmpeg-$release
  configure_script=$source_dir/configure
  for patch_file in "${patches[@]}"; do
    patch -d "$source_dir" -p1 --forward --quiet <"$patch_file" ||
      { echo "ffmpeg: $(basename "$patch_file") does not apply to $release" >&2; exit 1; }
  done
fi
if [ -z "$cli" ] && grep -q -- '--disable-swresample' "$configure_script"; then
  flags+=(--disable-swresample)
fi

mkdir -p "$work/build"
log=$work/build.log
(
  cd "$work/build"
  "$configure_script" "${flags[@]}"
  make -j"$jobs" "${make_overrides[@]}"
  make install "${make_overrides[@]}"
) >"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "ffmpeg: build of $release-$target failed, see $log" >&2; exit 1; }

for lib in avutil avcodec avformat; do
  if [ "$target" = win32 ]; then
    ls "$prefix"/bin/$lib-5[13].dll >/dev/null
  else
    ls "$prefix"/lib/lib$lib.so.5[13] >/dev/null
  fi
done
if [ -n "$cli" ]; then ls "$prefix/bin/ffmpeg.exe" >/dev/null; fi
echo "$key" >"$stamp"
echo "ffmpeg: $release-$target installed in $prefix"
