#!/bin/sh
# cmake/wine-run over a stand-in for wine: it passes the program, its arguments and its
# status on unchanged, a death by signal included; with VELOSTRA_WINE_CORES a death that
# leaves a core keeps it in that folder and says so.
# Usage: wine_run_test.sh <path of cmake/wine-run>
set -u
wine_run=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d) || { echo "wine_run_test: no scratch folder in ${TMPDIR:-/tmp}"; exit 1; }
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/cwd"
failures=0
fail() {
  echo "FAIL [$label]: $*"
  failures=$((failures + 1))
}
# Runs wine-run in cwd/ with the stand-in first on PATH; the status as its parent sees it
# goes to $work/status: -N for a death by signal N, unlike an exit with 128+N.
run() {
  (cd "$work/cwd" && PATH="$work/bin:$PATH" perl -e '
my $file = shift;
my $r = system { $ARGV[0] } @ARGV;
my $status = $r == -1 ? 127 : ($r & 127) ? -($r & 127) : $r >> 8;
open(my $out, ">", $file) or die "$file: $!";
print $out $status;' "$work/status" "$wine_run" "$@")
}

# Cores are kept only where the kernel writes them into the current folder. Debian's sh
# (dash) has ulimit -H -c, as bash does.
# shellcheck disable=SC3045
hard_core_limit=$(ulimit -H -c)
cores_here=no
if [ "$(cat /proc/sys/kernel/core_pattern 2>/dev/null)" = core ] && [ "$hard_core_limit" = unlimited ]; then
  cores_here=yes
fi

# label | VELOSTRA_WINE_CORES | what the stand-in does after printing its arguments |
#   status | stderr holds ("" for nothing) | a core kept
while IFS='|' read -r label keep action status message kept; do
  if [ "$kept" = yes ] && [ "$cores_here" = no ]; then
    echo "skipped [$label]: core_pattern \"$(cat /proc/sys/kernel/core_pattern)\", hard core limit $hard_core_limit"
    continue
  fi
  rm -rf "$work/cores" "$work/cwd"/*
  printf '#!/bin/sh\necho "args: $*"\n%s\n' "$action" >"$work/bin/wine"
  chmod +x "$work/bin/wine"
  if [ "$keep" = yes ]; then
    VELOSTRA_WINE_CORES="$work/cores" run prog.exe --flag "two words" >"$work/out" 2>"$work/err"
  else
    run prog.exe --flag "two words" >"$work/out" 2>"$work/err"
  fi
  got=$(cat "$work/status")
  [ "$got" = "$status" ] || fail "status $got, expected $status"
  grep -qx 'args: prog.exe --flag two words' "$work/out" || fail "arguments not passed on: $(cat "$work/out")"
  if [ -z "$message" ]; then
    grep -q . "$work/err" && fail "unexpected stderr: $(cat "$work/err")"
  else
    grep -qF "$message" "$work/err" || fail "stderr lacks \"$message\": $(cat "$work/err")"
  fi
  if [ "$kept" = yes ]; then
    ls "$work/cores"/prog.exe.*.core >/dev/null 2>&1 || fail "no core in $work/cores"
    [ -z "$(ls "$work/cwd")" ] || fail "left in the current folder: $(ls "$work/cwd")"
  else
    [ -z "$(ls "$work/cores" 2>/dev/null)" ] || fail "a core kept: $(ls "$work/cores")"
  fi
done <<'CASES'
success|no|exit 0|0||no
failure status|no|exit 3|3||no
an exit with 139|no|exit 139|139||no
segmentation fault|no|kill -SEGV $$|-11||no
success, cores asked for|yes|exit 0|0||no
an exit with 139, cores asked for|yes|exit 139|139||no
segmentation fault, core kept|yes|kill -SEGV $$|-11|wine-run: prog.exe died of SIGSEGV inside Wine; its core is|yes
abort, core kept|yes|kill -ABRT $$|-6|wine-run: prog.exe died of SIGABRT inside Wine; its core is|yes
CASES

# A core already in the current folder is not the program's.
label="an exit with 139 beside an old core"
rm -rf "$work/cores" "$work/cwd"/*
echo old >"$work/cwd/core"
printf '#!/bin/sh\nexit 139\n' >"$work/bin/wine"
VELOSTRA_WINE_CORES="$work/cores" run prog.exe >/dev/null 2>"$work/err"
[ "$(cat "$work/status")" = 139 ] || fail "status $(cat "$work/status"), expected 139"
grep -q . "$work/err" && fail "unexpected stderr: $(cat "$work/err")"
[ "$(cat "$work/cwd/core" 2>/dev/null)" = old ] || fail "the old core was moved or changed"

[ "$failures" = 0 ] && echo "wine-run: all cases passed"
exit "$failures"
