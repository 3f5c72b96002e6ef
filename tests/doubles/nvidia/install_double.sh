#!/bin/bash
# Installs the driver double into the system directory of the driver prefix, making that
# prefix first when it does not exist yet. scripts/wine-env.sh's wine_start has started its
# persistent server and made the prefix; without it this still works, only slower.
#   install_double.sh PREFIX INSTALL_EXE DLL...
set -euo pipefail
# Into a file: when this is the prefix's first program, the services it starts keep its
# standard handles, and ctest would wait on them for ever. Made first, so that a full disk
# stops the script before it touches the prefix.
log=$(mktemp) || { echo "install_double: no scratch file in ${TMPDIR:-/tmp}"; exit 1; }
trap 'rm -f "$log"' EXIT
export WINEPREFIX=${1:?install_double: no prefix named}
installer=$2
shift 2
export WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "install_double: creating the driver prefix $WINEPREFIX (once)"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi
files=()
for file in "$@"; do files+=("Z:${file//\//\\}"); done
status=0
wine "$installer" "${files[@]}" </dev/null >"$log" 2>&1 || status=$?
cat "$log"
exit $status
