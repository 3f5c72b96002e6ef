#!/bin/bash
# Installs and registers the MFT double in a Wine prefix, making that prefix first when it
# does not exist yet (scripts/wine-env.sh's wine_start / wine_start_wow64 have usually made
# it and started its persistent server; without them this still works, only slower).
#   install_double.sh PREFIX STEP [-- STEP...]
# A STEP is one run of an installer: `INSTALL_EXE install DLL` or `INSTALL_EXE unregister`.
# Each installer works on its own kind: in a WoW64 prefix (WINEARCH=win64 in the
# environment) the 32-bit one on SysWOW64 and the 32-bit registry view, the x86_64 one on
# System32 and the 64-bit view. WINEARCH is win32 unless the caller sets it.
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
  echo "install_double: creating the prefix $WINEPREFIX (once)"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi
# step INSTALL_EXE ACTION [DLL]
step() {
  local installer=$1 action=$2 status=0
  shift 2
  local files=()
  for file in "$@"; do files+=("Z:${file//\//\\}"); done
  wine "$installer" "$action" "${files[@]}" </dev/null >"$log" 2>&1 || status=$?
  cat "$log"
  [ $status -eq 0 ] || echo "install_double: $installer $action failed ($status)"
  return $status
}
group=()
for argument in "$@"; do
  if [ "$argument" = -- ]; then
    step "${group[@]}"
    group=()
  else
    group+=("$argument")
  fi
done
step "${group[@]}"
