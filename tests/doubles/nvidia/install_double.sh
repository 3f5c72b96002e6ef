#!/bin/bash
# Installs the driver double into the system directory of the driver prefix, making that
# prefix first when it does not exist yet. scripts/wine-env.sh's wine_start has started its
# persistent server and made the prefix; without it this still works, only slower.
#   install_double.sh PREFIX INSTALL_EXE DLL... [-- INSTALL_EXE DLL...]
# Each installer copies its DLLs into the system directory of its own kind: in a WoW64
# prefix (WINEARCH=win64 in the environment) the 32-bit one into SysWOW64, the x86_64 one
# into System32. WINEARCH is win32 unless the caller sets it.
set -euo pipefail
# Into a file: when this is the prefix's first program, the services it starts keep its
# standard handles, and ctest would wait on them for ever. Made first, so that a full disk
# stops the script before it touches the prefix.
log=$(mktemp) || { echo "install_double: no scratch file in ${TMPDIR:-/tmp}"; exit 1; }
trap 'rm -f "$log"' EXIT
export WINEPREFIX=${1:?install_double: no prefix named}
shift
export WINEARCH=${WINEARCH:-win32} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "install_double: creating the driver prefix $WINEPREFIX (once)"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi
# install_group INSTALL_EXE DLL...: one installer and its files.
install_group() {
  local installer=$1 file files=() status=0
  shift
  for file in "$@"; do files+=("Z:${file//\//\\}"); done
  wine "$installer" "${files[@]}" </dev/null >"$log" 2>&1 || status=$?
  cat "$log"
  return $status
}
group=()
for argument in "$@"; do
  if [ "$argument" = -- ]; then
    install_group "${group[@]}"
    group=()
  else
    group+=("$argument")
  fi
done
install_group "${group[@]}"
