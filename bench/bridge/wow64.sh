#!/bin/bash
# The kernel bridge's own cost per 1080p picture under Wine across WoW64: bridge_bench.exe
# (32-bit, from the win32 build) pushes pictures through the 32-bit bridge to the 64-bit
# helper and a 64-bit kernel pair, in the WoW64 prefix. First the NVIDIA pair on the x86_64
# driver double (its cheap mode: a small fixed packet), judged against the targets: the
# bridge's own cost at most BOUND (2.0) memcpy of the picture back to back, and at most
# PACED_BOUND (2.5) paced at 25 pictures a second, as a live capture runs. Then the lossless pair,
# quoted: its I_PCM packet is as large as the picture, so the helper's copy of it into the
# section is a second picture-sized copy that a compressing kernel does not make. Last the
# Media Foundation pair (kernels/mf-x64) on the x86_64 MFT double's cheap mode, against the
# same bound.
#
#   bench/bridge/wow64.sh [BUILD_DIR]      (default build/win32)
#
# Exits 1 when the NVIDIA or the Media Foundation pair's figure is above the bound. Environment: ROUNDS (rounds of
# 20 pictures back to back, default 21), PACED (pictures at 25 a second, default 100),
# BOUND (default 2.0), PACED_BOUND (default 2.5), and the bridge's own VELOSTRA_BRIDGE_SPIN_US.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/win32}" && pwd)
rounds=${ROUNDS:-21}
paced=${PACED:-100}
bound=${BOUND:-2.0}
paced_bound=${PACED_BOUND:-2.5}

fail() { echo "bench/bridge: $*" >&2; exit 2; }
bench=$build/bin/bridge_bench.exe
win64=$build/win64
for file in "$bench" "$build/kernels/nvidia-x64/x64/Stavrel.dll" "$build/kernels/bridge-wow64/x64/Stavrel.dll" \
  "$win64/drivers/nvEncodeAPI64.dll" "$win64/tests/doubles/nvidia/nvdouble_install.exe"; do
  [ -f "$file" ] || fail "no $file: build the win32 preset first"
done

source "$root/scripts/wine-env.sh"
wine_start_wow64
trap 'WINEPREFIX=$VELOSTRA_WOW64_WINEPREFIX wineserver -k >/dev/null 2>&1 || true' EXIT
# Both kinds of the driver double, as the WoW64 tests install them: the helper's kernel
# loads the x86_64 one from System32.
WINEARCH=win64 bash "$root/tests/doubles/nvidia/install_double.sh" "$VELOSTRA_WOW64_WINEPREFIX" \
  "$build/tests/doubles/nvidia/nvdouble_install.exe" "$build/drivers/nvcuda.dll" "$build/drivers/nvEncodeAPI.dll" \
  -- "$win64/tests/doubles/nvidia/nvdouble_install.exe" "$win64/drivers/nvcuda.dll" \
  "$win64/drivers/nvEncodeAPI64.dll" >/dev/null || fail "the driver double did not install"
export WINEARCH=win64 WINEPREFIX=$VELOSTRA_WOW64_WINEPREFIX VELOSTRA_NVDOUBLE=cheap

echo "$(wine --version) across WoW64, $(nproc) cores, spin ${VELOSTRA_BRIDGE_SPIN_US:-500} us;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
cd "$build/bin"
rc=0
wine ./bridge_bench.exe --rounds "$rounds" --paced "$paced" --bound "$bound" --paced-bound "$paced_bound" \
  "nvidia=$build/kernels/nvidia-x64/" || rc=$?
status=0
wine ./bridge_bench.exe --rounds "$rounds" --paced "$paced" "lossless=$build/kernels/bridge-wow64/" || status=$?
[ "$rc" -ne 0 ] || rc=$status
# The Media Foundation pair on the x86_64 MFT double (cheap: a small packet per picture, the
# async class), registered as the WoW64 tests register it; judged against the same bound.
status=0
bash "$root/tests/doubles/mf/install_double.sh" "$VELOSTRA_WOW64_WINEPREFIX" \
  "$build/tests/doubles/mf/mfdouble_install.exe" install "$build/mfdouble/VelostraMftDouble.dll" \
  -- "$win64/tests/doubles/mf/mfdouble_install.exe" install "$win64/mfdouble/VelostraMftDouble.dll" >/dev/null ||
  fail "the MFT double did not install"
VELOSTRA_MFDOUBLE=cheap=1 VELOSTRA_MF_ENCODER=hardware wine ./bridge_bench.exe --rounds "$rounds" --paced "$paced" \
  --bound "$bound" "mf=$build/kernels/mf-x64/" || status=$?
[ "$rc" -ne 0 ] || rc=$status
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
exit $rc
