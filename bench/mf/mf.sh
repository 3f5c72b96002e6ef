#!/bin/bash
# The Media Foundation kernel's own cost per 1080p picture under Wine: installs the MFT
# double (cheap mode is chosen by the benchmark per encoder) in the MF prefix, as the tests'
# fixture does, and runs mf_bench.exe there.
#   bench/mf/mf.sh [BUILD_DIR] [ROUNDS]      (default build/win32, 15)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/win32}" && pwd)
rounds=${2:-15}
fail() { echo "bench/mf: $*" >&2; exit 2; }
bench=$build/bin/mf_bench.exe
installer=$build/tests/doubles/mf/mfdouble_install.exe
double=$build/mfdouble/VelostraMftDouble.dll
for file in "$bench" "$installer" "$double" "$build/kernels/mf/Stavrel.dll"; do
  [ -f "$file" ] || fail "no $file: build the win32 preset first"
done
source "$root/scripts/wine-env.sh"
prefix=${VELOSTRA_MFDOUBLE_WINEPREFIX:-$root/build/wineprefix-mfdouble}
bash "$root/tests/doubles/mf/install_double.sh" "$prefix" "$installer" install "$double" >/dev/null ||
  fail "the MFT double did not install in $prefix"
WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all wine "$bench" "$rounds"
