#!/bin/sh
# What the win32 double shows the platform loader: exactly the names of its .def file,
# undecorated (no @N of __stdcall), and imports from Windows system DLLs only, as the real
# driver's files have.
#   check_surface.sh <objdump> <library> <def file>
set -u
tool=$1 library=$2 def=$3
status=0
fail() { echo "FAIL: $library: $*"; status=1; }
one_line() { tr '\n' ' ' | sed 's/ *$//'; }

expected=$(sed -n '/^EXPORTS/,$p' "$def" | sed -n 's/^[[:space:]]\{1,\}\([A-Za-z_0-9]*\).*/\1/p' | sort | one_line)
dump=$("$tool" -p "$library") || { echo "FAIL: $tool cannot read $library"; exit 1; }
names=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort | one_line)
echo "named exports: $names"
[ -n "$expected" ] && [ "$names" = "$expected" ] || fail "exports [$names], expected [$expected]"

imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | one_line)
echo "imported DLLs: $imports"
[ -n "$imports" ] || fail "no imports found"
for dll in $imports; do
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|ntdll.dll) ;;
    *) fail "imports $dll, which is no Windows system DLL" ;;
  esac
done
exit $status
