#!/bin/bash
# A driver DLL planted beside the program and in its current directory is not what
# LOAD_LIBRARY_SEARCH_SYSTEM32 loads; a plain LoadLibraryA would take it (so the plant is real).
#   planted_test.sh ordinary|driver PROBE_EXE PLANTED_DLL WORK_DIR   (under cmake/wine-run)
set -euo pipefail
prefix=$1 probe=$2 planted=$3 work=${4:?planted_test: no work folder named}
rm -rf "$work"
mkdir -p "$work"
cp "$probe" "$work/probe.exe"
cp "$planted" "$work/nvEncodeAPI.dll"
cp "$planted" "$work/nvcuda.dll"
cd "$work"
out=$("$VELOSTRA_WINE_RUN" ./probe.exe | tr -d '\r')
echo "$out"
fail() { echo "FAIL: $*"; exit 1; }
# The prefix is a 32-bit one: its system directory is system32 itself.
grep -qix 'system directory: C:\\windows\\system32' <<<"$out" || fail "another system directory"
for name in nvEncodeAPI.dll nvcuda.dll; do
  block=$(grep -A2 -x "$name" <<<"$out")
  grep -qi "default_search: planted .*\\\\$name" <<<"$block" || fail "$name: the plant is not where a plain load looks"
  if [ "$prefix" = ordinary ]; then
    # This machine's real state: no NVIDIA driver in the system directory.
    grep -q 'search_system32: not loaded (error 126)' <<<"$block" || fail "$name: the ordinary prefix has a driver"
  else
    grep -qix "  search_system32: double c:\\\\windows\\\\system32\\\\$name" <<<"$block" ||
      fail "$name: not the double from the system directory"
  fi
done
rm -rf "$work"
echo "planted_test: LOAD_LIBRARY_SEARCH_SYSTEM32 takes the system directory only ($prefix prefix)"
