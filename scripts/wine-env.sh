# shellcheck shell=bash
# Sourced by the scripts that run Windows programs: one private Wine prefix per checkout,
# created once, and a persistent wineserver so that each program starts in milliseconds.
export VELOSTRA_WINEPREFIX="${VELOSTRA_WINEPREFIX:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wineprefix}"
export WINEPREFIX="$VELOSTRA_WINEPREFIX"
# The second prefix, whose system directory holds the NVIDIA driver double (the tests that
# use it install it there, tests/doubles/nvidia); the ordinary one never has an NVIDIA DLL.
export VELOSTRA_NVDOUBLE_WINEPREFIX="${VELOSTRA_NVDOUBLE_WINEPREFIX:-${VELOSTRA_WINEPREFIX}-nvdouble}"
# The WoW64 prefix of the kernel bridge's tests, where the 32-bit side meets the 64-bit one.
export VELOSTRA_WOW64_WINEPREFIX="${VELOSTRA_WOW64_WINEPREFIX:-${VELOSTRA_WINEPREFIX}-wow64}"
# The prefixes where the MFT double is registered (tests/doubles/mf): a win32 one, and a
# WoW64 one with the x86_64 double alone; the WoW64 prefix above holds both kinds.
export VELOSTRA_MFDOUBLE_WINEPREFIX="${VELOSTRA_MFDOUBLE_WINEPREFIX:-${VELOSTRA_WINEPREFIX}-mfdouble}"
export VELOSTRA_MF64_WINEPREFIX="${VELOSTRA_MF64_WINEPREFIX:-${VELOSTRA_WINEPREFIX}-wow64-mf64}"
# Every other prefix is 32-bit, whatever Wine is installed: the product and its tests are.
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# wine_start_prefix PREFIX WHAT: its persistent server, the prefix made once, and a first
# program. The server comes first, so that a new prefix is made on it: wineboot would
# otherwise start a server of its own, `wineserver -p` would then find that one running
# and give up, and the tests would run on a server that leaves whenever it is idle.
# WINEARCH in the caller's environment says which kind it is.
wine_start_prefix() (
  export WINEPREFIX="${1:?wine_start_prefix: no prefix named}"
  mkdir -p "$WINEPREFIX"
  setsid -w wineserver -p </dev/null >/dev/null 2>&1 || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating the $2 $WINEPREFIX (once)"
    wineboot -i >/dev/null 2>&1 || true
  fi
  # A first program makes sure the server is up before the timed runs begin. In the
  # driver prefix it also starts the services, which stay with the server: started under
  # ctest they would hold the test's output open.
  wine cmd /c exit >/dev/null 2>&1 || true
)

wine_start() {
  wine_start_prefix "$VELOSTRA_WINEPREFIX" prefix
  wine_start_prefix "$VELOSTRA_NVDOUBLE_WINEPREFIX" "driver prefix"
  wine_start_prefix "$VELOSTRA_MFDOUBLE_WINEPREFIX" "MFT double prefix"
}

wine_start_wow64() {
  WINEARCH=win64 wine_start_prefix "$VELOSTRA_WOW64_WINEPREFIX" "WoW64 prefix"
  WINEARCH=win64 wine_start_prefix "$VELOSTRA_MF64_WINEPREFIX" "WoW64 prefix of the x86_64 MFT double"
}

wine_stop() {
  local prefix
  for prefix in "$VELOSTRA_WINEPREFIX" "$VELOSTRA_NVDOUBLE_WINEPREFIX" "$VELOSTRA_WOW64_WINEPREFIX" \
    "$VELOSTRA_MFDOUBLE_WINEPREFIX" "$VELOSTRA_MF64_WINEPREFIX"; do
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  done
}
