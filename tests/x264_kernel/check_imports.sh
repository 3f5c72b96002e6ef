#!/bin/sh
# What a win32 x264 kernel shows the platform loader: its six entry points and imports from
# Windows system DLLs only (libx264, libgcc and libstdc++ linked in), so that the file alone
# beside a host's executable loads. Any other Windows kernel file, 32- or 64-bit, too.
#   check_imports.sh <objdump> Brennic.dll|Stavrel.dll [allowed]
# allowed, where given, is the whole list of DLLs it may import (any case), in place of the
# system DLLs below.
set -u
tool=$1 library=$2 allowed=${3:-}
status=0
fail() { echo "FAIL: $library: $*"; status=1; }
one_line() { tr '\n' ' ' | sed 's/ *$//'; }

case $(basename "$library") in
  Brennic.dll) expected="Cuda_CloseEncode Cuda_CreateEncoder Cuda_GetExtensionData Cuda_PushFrame Cuda_SetParameter Cuda_SupportEncode" ;;
  Stavrel.dll) expected="NVENC_CloseEncoder NVENC_CreateEncoder NVENC_GetExtensionData NVENC_PushFrame NVENC_SetParams NVENC_SupportEncode" ;;
  *) echo "FAIL: $library is neither kernel"; exit 1 ;;
esac

dump=$("$tool" -p "$library") || { echo "FAIL: $tool cannot read $library"; exit 1; }
names=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort | one_line)
echo "named exports: $names"
[ "$names" = "$expected" ] || fail "exports [$names], expected [$expected]"

imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | one_line)
echo "imported DLLs: $imports"
[ -n "$imports" ] || fail "no imports found"
for dll in $imports; do
  if [ -n "$allowed" ]; then
    echo " $allowed " | tr 'A-Z' 'a-z' | grep -q " $(echo "$dll" | tr 'A-Z' 'a-z') " ||
      fail "imports $dll, which is not among [$allowed]"
    continue
  fi
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|ntdll.dll|shell32.dll|ws2_32.dll) ;;
    *) fail "imports $dll, which is no Windows system DLL" ;;
  esac
done
delay=$(echo "$dump" | sed -n 's/^Entry d \([0-9a-fA-F]*\) .*Delay Import Directory.*/\1/p')
# Eight digits in a 32-bit file, sixteen in a 64-bit one.
case $delay in '' | *[!0]*) fail "delay-load import directory at [$delay], expected none" ;; esac
exit $status
