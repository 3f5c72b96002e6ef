#!/bin/bash
# Installs every Debian package the builds, tests and the main job need. Idempotent, and
# quick when everything is present: apt is only touched for what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  googletest libbenchmark-dev valgrind
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev  # the bridge's 64-bit helper
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32  # the kernels: Win32 threads (kernels/CMakeLists.txt)
  wine wine32:i386 wine64  # wine64: the WoW64 prefix of the bridge's tests
  ffmpeg libx264-dev locales libffmpeg-nvenc-dev
  yasm nasm dpkg-dev xz-utils patch
  shellcheck
)

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
# Another apt run (a second checkout's setup, an unattended upgrade) waits for us and we for it.
apt_get() { sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo_if_needed dpkg --add-architecture i386
  need_update=1
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  echo "setup: installing ${missing[*]:-nothing (new architecture)}"
  apt_get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
# The Win32-threads compilers take over the unsuffixed names (i686-w64-mingw32-gcc) when they
# come; those stay the POSIX ones, which everything but the kernels, and x264-win32.sh's cross
# prefix, has always meant.
for tool in i686-w64-mingw32-gcc i686-w64-mingw32-g++ x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++; do
  if [ "$(readlink -f "/usr/bin/$tool")" != "/usr/bin/$tool-posix" ]; then
    sudo_if_needed update-alternatives --set "$tool" "/usr/bin/$tool-posix" >/dev/null
  fi
done
echo "setup: all packages present"

# Debian's x264 source, built for the win32 kernels and benchmark (cached under build/).
bash "$(dirname "$0")/x264-win32.sh"
