#!/bin/bash
# wine_start on a new prefix leaves a persistent wineserver: still up once every program of
# the prefix has ended, where Wine's own server would leave after a few seconds.
# Usage: wine_start_test.sh <source folder>
set -u
work=$(mktemp -d) || { echo "wine_start_test: no scratch folder in ${TMPDIR:-/tmp}"; exit 1; }
# Every prefix of its own: the other prefixes' names are inherited from the run around it,
# and wine_stop would otherwise end their servers and every test running on them.
export VELOSTRA_WINEPREFIX=$work/prefix VELOSTRA_NVDOUBLE_WINEPREFIX=$work/prefix-nvdouble
export VELOSTRA_WOW64_WINEPREFIX=$work/prefix-wow64
source "$1/scripts/wine-env.sh"
trap 'wine_stop; rm -rf "$work"' EXIT
wine_start >/dev/null
[ -d "$WINEPREFIX/drive_c" ] || { echo "FAIL: no prefix made in $WINEPREFIX"; exit 1; }
timeout 8 wineserver -w
status=$?
[ "$status" = 124 ] || { echo "FAIL: the wineserver left once idle (wineserver -w returned $status)"; exit 1; }
echo "wine_start: the server of a new prefix stays"
