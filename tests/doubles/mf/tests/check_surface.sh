#!/bin/sh
# The double's surface: exactly its COM server's and its test-only exports, imports of
# system DLLs alone, and no C++ runtime or winpthreads linked in (COM loads and unloads it
# many times; the static winpthreads leaks at each unload).
#   check_surface.sh OBJDUMP DLL LINK_MAP
objdump=${1:?usage: check_surface.sh OBJDUMP DLL LINK_MAP}
dll=${2:?no DLL named}
map=${3:?no link map named}
status=0
exports=$("$objdump" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^\t\[/ { print $NF } on && /^$/ { on = 0 }' | sort | tr '\n' ' ')
want="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer MfDoubleConfigure MfDoubleReport "
if [ "$exports" != "$want" ]; then
  echo "exports: '$exports', want '$want'"
  status=1
fi
imports=$("$objdump" -p "$dll" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
for name in $imports; do
  case $name in
    advapi32.dll|kernel32.dll|mfplat.dll|msvcrt.dll|ole32.dll) ;;
    *) echo "imports $name"; status=1 ;;
  esac
done
if grep -E '^[^ ]*lib(stdc\+\+|supc\+\+|pthread|winpthread)[^ ]*\.a\(' "$map"; then
  echo "links the above from the C++ runtime or winpthreads"
  status=1
fi
[ $status -eq 0 ] && echo "exports: $exports; imports: $imports"
exit $status
