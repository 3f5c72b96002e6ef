#!/bin/bash
# Makes the release archive with cpack, checks that it holds exactly what a host developer
# needs, unpacks it into a fresh folder, deploys from it beside velostra-encode.exe and the
# real avcodec-53.dll as the archive's DEPLOYING.md says, and encodes through each kernel
# pair and each encoder under Wine (a 32-bit Windows here: kernels/nvidia-x64 across WoW64 is
# wow64.sh's). CTest sets the RELEASE_* variables; RELEASE_NVENC_FOLDER is 1 where the build
# makes the bridge's 64-bit side, and the archive then holds kernels/nvidia-x64 and
# kernels/mf-x64.
# shellcheck source=tests/release/lib.sh
source "$(dirname "$0")/lib.sh"
unpack_archive

# Exactly these files and the source's include/velostra/: nothing missing, and no stand-in
# library or import library slipped in.
expected=$({ echo "DEPLOYING.md
LICENCES.md
LICENSE
Velostra.dll
docs/behaviour.md
examples/ffmpeg-0.10.2/README.md
examples/ffmpeg-0.10.2/velostra-host.patch
examples/minimal_host.c
licences/gcc-runtime.txt
licences/mingw-w64-runtime.txt
licences/nvEncodeAPI-MIT.txt
licences/x264-COPYING.txt"
  # Each shipped pair's folder (RELEASE_PAIRS: kernels/pairs.cmake's shipped pairs, a bridge
  # pair marked :bridge).
  for entry in ${RELEASE_PAIRS:?}; do
    pair=${entry%:bridge}
    echo "kernels/$pair/Brennic.dll
kernels/$pair/Stavrel.dll"
    [ "$entry" = "$pair" ] || echo "kernels/$pair/velostra-bridge-helper.exe
kernels/$pair/x64/Brennic.dll
kernels/$pair/x64/Stavrel.dll"
  done
  [ "${RELEASE_CHECK:?}" = 0 ] || echo "check/avcodec-53.dll
check/avutil-51.dll
check/velostra-check.exe
licences/ffmpeg-COPYING.LGPLv2.1.txt
licences/ffmpeg-random-seed-win32.patch"
  [ "$RELEASE_CHECK" = 0 ] || [ "$RELEASE_NVENC_FOLDER" = 0 ] || echo "check/velostra-check-x64.exe"
  cd "$RELEASE_SOURCE" && find include/velostra -type f; } | sort)
[ "$listing" = "$expected" ] || fail "the archive holds:
$listing
expected:
$expected"

grep -q "GNU GENERAL PUBLIC LICENSE" "$kit/licences/x264-COPYING.txt" || fail "x264's COPYING is not the GPL"
[ "$RELEASE_CHECK" = 0 ] || grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$kit/licences/ffmpeg-COPYING.LGPLv2.1.txt" ||
  fail "FFmpeg's licence text is not the LGPL"
cmp -s "$kit/LICENSE" "$RELEASE_SOURCE/LICENSE" || fail "LICENSE is not the project's MIT licence"
# LICENCES.md gives each shipped file its licence.
for file in $listing; do
  case $file in
  include/* | licences/* | docs/* | LICENSE | LICENCES.md | DEPLOYING.md) ;;
  *) grep -qF "\`$file\`" "$kit/LICENCES.md" || fail "LICENCES.md does not say what $file is under" ;;
  esac
done
grep -q "^Permission is hereby granted" "$kit/licences/nvEncodeAPI-MIT.txt" || fail "nvEncodeAPI's notice is not the MIT text"
grep -q "^Copyright (c) 2010-2021 NVIDIA Corporation" "$kit/licences/nvEncodeAPI-MIT.txt" || fail "nvEncodeAPI's notice lacks its copyright line"
cmp -s "$kit/DEPLOYING.md" "$RELEASE_SOURCE/docs/deploying.md" || fail "DEPLOYING.md is not docs/deploying.md"
grep -q 'kernels/x264/Brennic.dll' "$kit/DEPLOYING.md" || fail "DEPLOYING.md does not describe the x264 kernels"
grep -q 'kernels/nvidia/Brennic.dll' "$kit/DEPLOYING.md" || fail "DEPLOYING.md does not describe the NVENC kernels"
# Its reader has the archive, not this source tree or its build.
! grep -nE '(^|[^[:alnum:]_./-])(build|cmake|scripts|\.\.)/' "$kit/DEPLOYING.md" >paths.txt ||
  fail "DEPLOYING.md names paths of the build tree: $(cat paths.txt)"
grep -q 'kernels/mf/Brennic.dll' "$kit/DEPLOYING.md" || fail "DEPLOYING.md does not describe the Media Foundation kernels"
cmp -s "$kit/docs/behaviour.md" "$RELEASE_SOURCE/docs/behaviour.md" || fail "docs/behaviour.md differs from the source's"
diff -r "$kit/include/velostra" "$RELEASE_SOURCE/include/velostra" >/dev/null || fail "include/velostra/ differs from the source's"
for file in minimal_host.c ffmpeg-0.10.2/velostra-host.patch ffmpeg-0.10.2/README.md; do
  cmp -s "$kit/examples/$file" "$RELEASE_SOURCE/examples/$file" || fail "examples/$file differs from the source's"
done
# The example builds from the archive: its header, and the real FFmpeg's headers and libraries.
ffmpeg_prefix=$(dirname "$RELEASE_FFMPEG_BIN")
"$RELEASE_CC" -std=c11 -Wall -Werror -I"$kit/include" -I"$ffmpeg_prefix/include" "$kit/examples/minimal_host.c" \
  -L"$ffmpeg_prefix/lib" -lavcodec -lavutil -static-libgcc -o minimal_host.exe 2>cc.log ||
  { cat cc.log >&2; fail "the archive's examples/minimal_host.c does not build"; }
sh "$RELEASE_SOURCE/tests/boundary/check_surface.sh" pe "$RELEASE_OBJDUMP" "$kit/Velostra.dll" >surface.log ||
  { cat surface.log >&2; fail "the archive's Velostra.dll shows the wrong exports or imports"; }
# Each kernel pair (the bridge's own and, for x86_64, the one it hosts) alone beside a host;
# the Media Foundation pairs import ole32 besides (COM), and nothing of Media Foundation.
mf_imports="KERNEL32.dll msvcrt.dll ole32.dll"
pairs=("$RELEASE_OBJDUMP x264" "$RELEASE_OBJDUMP nvidia" "$RELEASE_OBJDUMP mf $mf_imports")
[ "$RELEASE_NVENC_FOLDER" = 0 ] || pairs+=("$RELEASE_OBJDUMP nvidia-x64" "$RELEASE_OBJDUMP64 nvidia-x64/x64"
  "$RELEASE_OBJDUMP mf-x64" "$RELEASE_OBJDUMP64 mf-x64/x64 $mf_imports")
for row in "${pairs[@]}"; do
  read -r objdump pair allowed <<<"$row"
  for dll in Brennic.dll Stavrel.dll; do
    sh "$RELEASE_SOURCE/tests/x264_kernel/check_imports.sh" "$objdump" "$kit/kernels/$pair/$dll" "$allowed" >imports.log ||
      { cat imports.log >&2; fail "the archive's $pair $dll shows the wrong exports or imports"; }
  done
done
# Every program file is of its kind (the bridge's helper and the pair it hosts x86_64, all
# else i686) and stripped, the x86_64 ones too, which CPACK_STRIP_FILES' strip cannot read.
for file in $listing; do
  case $file in
  kernels/*/velostra-bridge-helper.exe | kernels/*/x64/* | check/velostra-check-x64.exe)
    objdump=$RELEASE_OBJDUMP64 format=pei-x86-64 ;;
  *.dll | *.exe) objdump=$RELEASE_OBJDUMP format=pei-i386 ;;
  *) continue ;;
  esac
  headers=$("$objdump" -h "$kit/$file") || fail "$objdump cannot read $file"
  grep -q "file format $format\$" <<<"$headers" || fail "$file is not $format: $(grep 'file format' <<<"$headers")"
  ! grep -q ' \.debug_' <<<"$headers" || fail "$file was shipped with its debug information"
  # No shipped library or helper carries the POSIX threads library, which a library freed at
  # every close cannot give back (a TLS slot each time): its source paths are its witness.
  # velostra-check's programs run once per process, as any program may.
  case $file in
  check/*.exe) ;;
  *) ! grep -aq 'winpthreads' "$kit/$file" || fail "$file carries winpthreads" ;;
  esac
done

host=host
size=320x240 pictures=30
for kernel in x264 lossless; do
  host_folder "$host" "$kernel"
  for encoder in nvenc264 cuda264; do
    out=$kernel-$encoder.h264
    encode_in "$host" "$out" -e "$encoder" -s "$size" -n "$pictures" -b 1000000 ||
      { cat "$out.log" >&2; fail "[$kernel $encoder] velostra-encode.exe failed"; }
    check_stream "$kernel $encoder" "$out" "$size" "$pictures"
    echo "ok: $kernel kernels, $encoder: $pictures pictures of $size, $(stat -c %s "$out") bytes"
  done
done
# The example built from the archive, in the last host folder (the lossless pair).
cp minimal_host.exe "$host/"
(cd "$host" && "$RELEASE_RUN" ./minimal_host.exe Velostra.dll ../example.h264 10) >example.log 2>&1 ||
  { tr -d '\r' <example.log >&2; fail "the archive's example failed"; }
[ "$(ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 example.h264)" = 10 ] ||
  fail "ffprobe does not find the example's 10 pictures"
echo "ok: examples/minimal_host.c from the archive builds and encodes"

# The NVENC pair on this machine, which has no NVIDIA driver: both verdicts 0, and a refusal.
host_folder "$host" nvidia
status=0
encode_in "$host" nvidia.h264 -s "$size" -n 2 || status=$?
[ "$status" = 1 ] && grep -qx "probes: cuda_encode_support 0, nvenc_encode_support 0" nvidia.h264.log ||
  { cat nvidia.h264.log >&2; fail "[nvidia] without a driver: exit $status"; }
echo "ok: nvidia kernels without a driver: $(tail -n 1 nvidia.h264.log)"
# The Media Foundation pair where no encoder MFT is registered (Wine has none): both verdicts
# 0, each kernel saying why, and a refusal.
host_folder "$host" mf
status=0
encode_in "$host" mf.h264 -s "$size" -n 2 --trace || status=$?
[ "$status" = 1 ] && grep -qx "probes: cuda_encode_support 0, nvenc_encode_support 0" mf.h264.log ||
  { cat mf.h264.log >&2; fail "[mf] without an encoder MFT: exit $status"; }
for entry in Cuda_SupportEncode NVENC_SupportEncode; do
  grep -qx "$entry: 0: no H.264 encoder MFT taking NV12, I420 or IYUV is registered" mf.h264.log ||
    { cat mf.h264.log >&2; fail "[mf] $entry does not say no encoder MFT is registered"; }
done
echo "ok: mf kernels without an encoder MFT: $(grep '^NVENC_SupportEncode: ' mf.h264.log)"
# The bridges on a 32-bit Windows, which cannot start their x86_64 helper
# (ERROR_BAD_EXE_FORMAT): both verdicts 0, each kernel saying why, and a refusal.
if [ "$RELEASE_NVENC_FOLDER" != 0 ]; then
  for folder in nvidia-x64 mf-x64; do
    host_folder "$host" "$folder"
    status=0
    encode_in "$host" "$folder.h264" -s "$size" -n 2 --trace || status=$?
    [ "$status" = 1 ] && grep -qx "probes: cuda_encode_support 0, nvenc_encode_support 0" "$folder.h264.log" ||
      { cat "$folder.h264.log" >&2; fail "[$folder] on a 32-bit Windows: exit $status"; }
    for entry in Cuda_SupportEncode NVENC_SupportEncode; do
      grep -q "^$entry: kernel bridge: the helper did not start (.*[\\]velostra-bridge-helper\.exe: CreateProcess: error 193 (not a program this system runs))$" \
        "$folder.h264.log" || { cat "$folder.h264.log" >&2; fail "[$folder] $entry does not say its helper cannot start"; }
    done
    echo "ok: $folder kernels on a 32-bit Windows: $(grep '^NVENC_SupportEncode: ' "$folder.h264.log")"
  done
fi

# A kernel written in C from the archive's headers alone, both contracts in one library:
# every packet is the line of text that says what the kernel was handed.
"$RELEASE_CC" -std=c11 -Wall -Wextra -Werror -pedantic -I"$kit/include" -shared -static-libgcc \
  "$RELEASE_SOURCE/tests/release/c_kernel.c" -o c_kernel.dll 2>c_kernel.log ||
  { cat c_kernel.log >&2; fail "a C kernel does not build from the archive's headers"; }
rm -rf "${host:?}"
mkdir "$host"
cp "$RELEASE_HOST" "$RELEASE_FFMPEG_BIN"/*.dll "$kit/Velostra.dll" "$host/"
cp c_kernel.dll "$host/Brennic.dll"
cp c_kernel.dll "$host/Stavrel.dll"
for encoder in cuda264 nvenc264; do
  (cd "$host" && "$RELEASE_RUN" ./velostra-encode.exe -e "$encoder" -s 320x240 -n 3 -b 1000000 -g 50 \
    -f h264 -o "../c-$encoder.txt") >"c-$encoder.log" 2>&1 || { tr -d '\r' <"c-$encoder.log" >&2; fail "[C kernel $encoder] velostra-encode.exe failed"; }
done
expected_c="Brennic 320x240 rate 25 key 2 bits 1000000 bytes 115200 ts 0
Brennic 320x240 rate 25 key 2 bits 1000000 bytes 115200 ts 1
Brennic 320x240 rate 25 key 2 bits 1000000 bytes 115200 ts 2
Stavrel 320x240 rate 25 key 2 bits 1000000 aspect 1.3333 bytes 115200 ts 0
Stavrel 320x240 rate 25 key 2 bits 1000000 aspect 1.3333 bytes 115200 ts 1
Stavrel 320x240 rate 25 key 2 bits 1000000 aspect 1.3333 bytes 115200 ts 2"
[ "$(cat c-cuda264.txt c-nvenc264.txt)" = "$expected_c" ] ||
  fail "the C kernel was handed:
$(cat c-cuda264.txt c-nvenc264.txt)
expected:
$expected_c"
echo "ok: a C kernel built from the archive's headers alone encodes through both encoders"

# The x264 pair compresses; the lossless pair carries every sample.
[ "$(stat -c %s x264-nvenc264.h264)" -lt $(( $(stat -c %s lossless-nvenc264.h264) / 4 )) ] ||
  fail "the x264 kernels' stream is not much smaller than the lossless one"
