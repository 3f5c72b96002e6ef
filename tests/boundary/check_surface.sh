#!/bin/sh
# What the built module shows the platform loader: exactly its four exports (by name and,
# on Windows, at ordinals 1 to 4) and, on Windows, imports from libavcodec, libavutil and
# system DLLs only, so that it loads beside a host with nothing else shipped.
#   check_surface.sh pe <objdump> Velostra.dll | check_surface.sh elf <nm> libVelostra.so
set -u
format=$1 tool=$2 library=$3
expected="cuda_encode_support nvenc_encode_support register_cuda_codec register_nvenc_codec"
status=0
fail() { echo "FAIL: $*"; status=1; }
one_line() { tr '\n' ' ' | sed 's/ *$//'; }

if [ "$format" = elf ]; then
  symbols=$("$tool" -D --defined-only "$library") || { echo "FAIL: $tool cannot read $library"; exit 1; }
  echo "$symbols"
  names=$(echo "$symbols" | awk 'NF >= 2 { print $NF }' | sort | one_line)
  [ "$names" = "$expected" ] || fail "dynamic symbols are [$names], expected [$expected]"
  kinds=$(echo "$symbols" | awk 'NF >= 2 { print $(NF-1) }' | sort -u | one_line)
  [ "$kinds" = T ] || fail "symbol kinds are [$kinds], expected functions (T) only"
  exit $status
fi

dump=$("$tool" -p "$library") || { echo "FAIL: $tool cannot read $library"; exit 1; }

# The export address table lists every exported ordinal, named or not.
base=$(echo "$dump" | sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p')
ordinals=$(echo "$dump" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] +base\[ *\([0-9]*\)\].*/\1/p' | one_line)
echo "ordinal base: $base; exported ordinals: $ordinals"
[ "$base" = 1 ] || fail "ordinal base is [$base], expected 1"
[ "$ordinals" = "1 2 3 4" ] || fail "exported ordinals are [$ordinals], expected [1 2 3 4]"

# Names with the index of their ordinal (ordinal = base + index), in ordinal order.
names=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' | sort -n)
echo "named exports (index name):"; echo "$names"
by_ordinal=$(echo "$names" | awk 'NF { print $2 }' | one_line)
indices=$(echo "$names" | awk 'NF { print $1 }' | one_line)
[ "$by_ordinal" = "$expected" ] || fail "exports by ordinal are [$by_ordinal], expected [$expected]"
[ "$indices" = "0 1 2 3" ] || fail "name indices are [$indices], expected [0 1 2 3]"
case "$by_ordinal" in *@*|*\?*) fail "decorated export names" ;; esac

imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | one_line)
echo "imported DLLs: $imports"
for dll in $imports; do
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    avcodec-53.dll|avutil-51.dll|kernel32.dll|msvcrt.dll) ;;
    *) fail "imports $dll (only avcodec-53.dll, avutil-51.dll, KERNEL32.dll and msvcrt.dll are allowed)" ;;
  esac
done
for dll in avcodec-53.dll avutil-51.dll KERNEL32.dll; do
  case " $imports " in *" $dll "*) ;; *) fail "does not import $dll" ;; esac
done
# Data directory entry 13: a zero address means no delay-load imports.
delay=$(echo "$dump" | sed -n 's/^Entry d \([0-9a-fA-F]*\) .*Delay Import Directory.*/\1/p')
[ "$delay" = 00000000 ] || fail "delay-load import directory at [$delay], expected none"
exit $status
