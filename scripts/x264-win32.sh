#!/bin/bash
# Debian's own x264 source (the version libx264-dev is built from), cross-built for
# i686-w64-mingw32: a static libx264.a for the win32 kernels and x264.exe for the benchmark.
# Everything is cached under build/third_party/x264; a second run costs nothing.
#
#   scripts/x264-win32.sh [--print-prefix]     (VELOSTRA_JOBS: make jobs, default the cores)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
top=$root/build/third_party/x264
prefix=$top/win32        # include/x264.h, lib/libx264.a, bin/x264.exe
[ "${1:-}" = --print-prefix ] && { echo "$prefix"; exit 0; }

fail() { echo "x264-win32: $*" >&2; exit 1; }
host=i686-w64-mingw32
jobs=${VELOSTRA_JOBS:-$(nproc)}

# The source version that the installed libx264-dev came from.
version=$(dpkg-query -W -f='${source:Version}' libx264-dev 2>/dev/null) ||
  fail "libx264-dev is not installed: run scripts/setup.sh"
upstream=${version#*:}
upstream=${upstream%-*}
stamp=$prefix/.built-$version
if [ -f "$stamp" ] && [ -f "$prefix/lib/libx264.a" ] && [ -f "$prefix/bin/x264.exe" ]; then
  echo "x264-win32: $version already built in $prefix"
  exit 0
fi

# The source: apt-get source through a private sources folder and lists folder, with a
# deb-src entry made from the machine's own Debian entry (same archive, suite, keyring).
src=$top/src/x264-$upstream
if [ ! -f "$src/configure" ]; then
  apt_dir=$top/apt
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  entry=$apt_dir/sources.list.d/debian-src.sources
  # The first deb822 stanza that serves Debian's main archive (not -security, -updates).
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; suite = ""; key = ""; comp = ""; deb = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/ && $i ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1
          if ($i ~ /^URIs:/) { uri = $i; sub(/^URIs:[[:space:]]*/, "", uri); sub(/[[:space:]].*/, "", uri) }
          if ($i ~ /^Suites:/) { suite = $i; sub(/^Suites:[[:space:]]*/, "", suite); sub(/[[:space:]].*/, "", suite) }
          if ($i ~ /^Components:/) comp = $i
          if ($i ~ /^Signed-By:/) key = $i
        }
        if (deb && uri ~ /\/debian\/?$/ && suite !~ /-/ && comp ~ /[[:space:]]main/) {
          print "Types: deb-src"; print "URIs: " uri; print "Suites: " suite
          print "Components: main"; if (key != "") print key
          exit
        }
      }' "$file" >"$entry.new"
    [ -s "$entry.new" ] && break
  done
  if [ ! -s "$entry.new" ] && [ -f /etc/apt/sources.list ]; then
    # One-line form: deb [signed-by=KEY] URI SUITE main ...
    awk '$1 == "deb" {
        opts = ""; i = 2
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        if ($i ~ /\/debian\/?$/ && $(i + 1) !~ /-/) { print "deb-src" opts " " $i " " $(i + 1) " main"; exit }
      }' /etc/apt/sources.list >"$apt_dir/sources.list.d/debian-src.list"
    rm -f "$entry.new"
    [ -s "$apt_dir/sources.list.d/debian-src.list" ] || fail "no Debian entry in /etc/apt to take the archive from"
  else
    [ -s "$entry.new" ] || fail "no Debian entry in /etc/apt to take the archive from"
    mv "$entry.new" "$entry"
  fi
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
    -o APT::Sandbox::User="$(id -un)" -o DPkg::Lock::Timeout=600)
  echo "x264-win32: fetching Debian's x264 source $version"
  apt-get "${apt_opts[@]}" update -qq
  mkdir -p "$top/src"
  (cd "$top/src" && apt-get "${apt_opts[@]}" source -qq "x264=$version") >/dev/null
  [ -f "$src/configure" ] || fail "apt-get source x264=$version left no $src"
fi

# Two out-of-tree builds of the same source: the library alone, and the program.
build_one() {
  local dir=$1; shift
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && "$src/configure" --host=$host --cross-prefix=$host- --enable-static --disable-opencl \
      --prefix="$prefix" --extra-ldflags="-static -static-libgcc" "$@" >configure.log 2>&1) ||
    { tail -n 20 "$dir/configure.log" "$dir/config.log" >&2 2>/dev/null; fail "configure failed in $dir"; }
  make -C "$dir" -j"$jobs" >"$dir/make.log" 2>&1 || { tail -n 30 "$dir/make.log" >&2; fail "make failed in $dir"; }
}
echo "x264-win32: building $version for $host"
rm -rf "$prefix"
build_one "$top/build-lib" --disable-cli
make -C "$top/build-lib" install-lib-static >>"$top/build-lib/make.log" 2>&1
build_one "$top/build-cli"
mkdir -p "$prefix/bin"
cp "$top/build-cli/x264.exe" "$prefix/bin/"
cp "$src/COPYING" "$prefix/COPYING"
touch "$stamp"
echo "x264-win32: built $prefix"
