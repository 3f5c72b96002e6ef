#!/bin/bash
# The scripts that make scratch, each run where a stray write cannot reach the machine: a
# mount and pid namespace of its own, chrooted into an overlay of / whose upper layer is a
# tmpfs. TMPDIR names a folder that does not exist, and the cases that take their work
# folder from CTest get it empty. Each must stop with its own line and a non-zero status,
# and nothing may appear in the upper layer outside /tmp and the build tree.
#   sandbox_test.sh SOURCE BUILD [DECODE_TEST]   (as root; exit 77, a skip, otherwise)
# DECODE_TEST is the native lossless_kernel_tests, whose decode cases make scratch too.
set -euo pipefail
usage="usage: sandbox_test.sh SOURCE BUILD [DECODE_TEST]"
source_dir=$(cd "${1:?$usage}" && pwd)
build_dir=$(cd "${2:?$usage}" && pwd)
decode_test=${3:+$(realpath "$3")}
# The tmpfs is mounted here, in the namespace only; outside it this stays an empty folder.
mnt=$build_dir/sandbox

if [ -z "${VELOSTRA_SANDBOX_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "skipped: a mount namespace of its own needs root"; exit 77; }
  mkdir -p "$mnt"
  # --kill-child: when ctest ends unshare, the namespace's first process and with it every
  # process of the namespace ends too.
  VELOSTRA_SANDBOX_INSIDE=1 exec unshare --mount --pid --fork --kill-child --propagation private \
    bash "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }
# Each step that makes the sandbox is checked before anything runs in it: a mount that
# did not happen would leave the chroot on the real /.
is_mount() { [ "$(findmnt -n -o FSTYPE --mountpoint "$1")" = "$2" ] || fail "$1 is not a $2 mount"; }
# The first process of a pid namespace of its own is 1: outside it, stop before mounting.
[ $$ = 1 ] || fail "not in a namespace of its own (VELOSTRA_SANDBOX_INSIDE is set outside)"
[ "$(findmnt -n -o PROPAGATION /)" = private ] || fail "the namespace's mounts are not private"
mount -t tmpfs -o size=256m,mode=700 velostra-sandbox "$mnt"
is_mount "$mnt" tmpfs
root=$mnt/root
mkdir "$root"

# One overlay per file system that / and the two trees live on, the upper layers side by
# side on the tmpfs: uppers[i] holds what was written under mounts[i].
uppers=() mounts=()
overlay() {
  local at=$1 n=${#uppers[@]}
  mkdir "$mnt/upper$n" "$mnt/work$n"
  mount -t overlay overlay -o "lowerdir=$at,upperdir=$mnt/upper$n,workdir=$mnt/work$n" "$root${at%/}"
  is_mount "$root${at%/}" overlay
  uppers+=("$mnt/upper$n") mounts+=("${at%/}")
}
overlay /
for tree in "$source_dir" "$build_dir"; do
  at=$(findmnt -n -o TARGET --target "$tree")
  [ "$at" = / ] || findmnt -n --mountpoint "$root$at" >/dev/null || overlay "$at"
done
# A /dev of the harmless devices only, and the namespace's own /proc.
mount -t tmpfs -o size=1m,mode=755 velostra-sandbox-dev "$root/dev"
is_mount "$root/dev" tmpfs
for device in null zero full random urandom tty; do
  touch "$root/dev/$device"
  mount --bind "/dev/$device" "$root/dev/$device"
done
ln -s /proc/self/fd "$root/dev/fd"
ln -s fd/0 "$root/dev/stdin"
ln -s fd/1 "$root/dev/stdout"
ln -s fd/2 "$root/dev/stderr"
mount -t proc proc "$root/proc"
is_mount "$root/proc" proc

missing=/nonexistent/velostra-tmp
[ ! -e "$root$missing" ] || fail "$missing exists"
cases=$build_dir/sandbox-cases

# Paths in the upper layers that lie outside /tmp and the build tree. Folders on the way
# to either are copied up with what is written below them, and stay allowed.
strays() {
  local i upper at path
  for i in "${!uppers[@]}"; do
    upper=${uppers[$i]} at=${mounts[$i]}
    (cd "$upper" && find . -mindepth 1) | while IFS= read -r path; do
      path=$at${path#.}
      case "$path" in /tmp | /tmp/* | "$build_dir" | "$build_dir"/*) continue ;; esac
      case "/tmp/ $build_dir/" in "$path/"* | *" $path/"*) [ -d "$upper${path#"$at"}" ] && continue ;; esac
      echo "$path"
    done
  done | sort
}

failures=0 seen=
# check LABEL TEXT [NAME=VALUE...] -- COMMAND...: run in the sandbox, the command must fail
# and say TEXT, and leave nothing outside the allowed places.
check() {
  local label=$1 text=$2 assignments=() status=0 log=$mnt/log now new
  shift 2
  while [ "$1" != -- ]; do assignments+=("$1"); shift; done
  shift
  chroot "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LC_ALL=C \
    TMPDIR="$missing" "${assignments[@]}" timeout -k 5 60 "$@" </dev/null >"$log" 2>&1 || status=$?
  if [ "$status" != 0 ] && grep -qF -- "$text" "$log"; then
    echo "ok [$label]: exit status $status, $(grep -F -m 1 -- "$text" "$log")"
  else
    echo "FAIL [$label]: exit status $status, expected a failure that says \"$text\":"
    sed 's/^/    /' "$log" | head -n 20
    failures=$((failures + 1))
  fi
  now=$(strays)
  new=$(comm -13 <(echo "$seen") <(echo "$now") | sed '/^$/d')
  if [ -n "$new" ]; then
    echo "FAIL [$label]: written outside /tmp and the build tree:"; echo "$new" | head -n 20 | sed 's/^/    /'
    failures=$((failures + 1))
  fi
  seen=$now
}

# The sandbox itself first: a harmless write at the root lands in the upper layer only.
chroot "$root" /bin/sh -c 'echo probe >/velostra-sandbox-probe'
[ "$(strays)" = /velostra-sandbox-probe ] || fail "the probe write is not where it belongs: $(strays)"
[ ! -e /velostra-sandbox-probe ] || fail "the probe write reached the real /"
seen=$(strays)
echo "ok: the sandbox keeps a write at its root to itself"

tests=$source_dir/tests
# A missing TMPDIR.
check "runner: wine_run_test.sh" "no scratch folder" -- sh "$tests/runner/wine_run_test.sh" "$source_dir/cmake/wine-run"
check "runner: wine_start_test.sh" "no scratch folder" -- bash "$tests/runner/wine_start_test.sh" "$source_dir"
check "drivers: install_double.sh" "no scratch file" -- \
  bash "$tests/doubles/nvidia/install_double.sh" "$cases/prefix" /bin/true /bin/true
[ ! -e "$root$cases/prefix" ] || { echo "FAIL [drivers: install_double.sh]: made the prefix"; failures=$((failures + 1)); }
check "mfdouble: install_double.sh" "no scratch file" -- \
  bash "$tests/doubles/mf/install_double.sh" "$cases/mfprefix" /bin/true unregister
[ ! -e "$root$cases/mfprefix" ] || { echo "FAIL [mfdouble: install_double.sh]: made the prefix"; failures=$((failures + 1)); }
mkdir -p "$root$cases/build/bin"
printf '#!/bin/sh\nexit 0\n' >"$root$cases/build/bin/encode_driver"
chmod +x "$root$cases/build/bin/encode_driver"
check "bench: callgrind.sh" "no scratch folder" -- bash "$source_dir/bench/encode/callgrind.sh" "$cases/build" 1
if [ -n "$decode_test" ]; then
  check "lossless decode test" "no scratch folder" -- "$decode_test" --gtest_filter='*LosslessDecode*'
fi
# A locale folder where no scratch folder can be made, on a system that lacks the locale.
if ! LC_ALL=ja_JP.SJIS locale charmap 2>/dev/null | grep -qx SHIFT_JIS; then
  check "loader: sjis-run, a locale folder it cannot write" "no scratch folder in /proc" -- sh "$tests/loader/sjis-run" /proc true
fi
# A work folder named empty.
check "loader: sjis-run, no locale folder" "no locale folder named" -- sh "$tests/loader/sjis-run" "" true
for script in "$tests"/cli/*.sh "$tests/ffmpeg_cli/ffmpeg_cli.sh"; do
  [ "${script##*/}" = lib.sh ] && continue
  check "${script#"$tests/"}, ENCODE_WORK empty" ENCODE_WORK ENCODE_WORK= -- bash "$script"
done
for script in archive.sh check.sh check-wow64.sh; do
  check "release: $script, RELEASE_WORK empty" RELEASE_WORK RELEASE_WORK= -- bash "$tests/release/$script"
done
check "examples: minimal_host.sh, EXAMPLE_WORK empty" EXAMPLE_WORK EXAMPLE_WORK= -- bash "$tests/examples/minimal_host.sh"
check "no_z_drive.sh, NOZ_PREFIX empty" NOZ_PREFIX NOZ_PREFIX= NOZ_WORK="$cases/noz" -- bash "$tests/no_z_drive/no_z_drive.sh"
check "no_z_drive.sh, NOZ_WORK empty" NOZ_WORK NOZ_PREFIX="$cases/noz-prefix" NOZ_WORK= -- bash "$tests/no_z_drive/no_z_drive.sh"
check "drivers: planted_test.sh, no work folder" "no work folder named" -- \
  bash "$tests/doubles/nvidia/tests/planted_test.sh" ordinary /bin/true /bin/true ""
check "test_run: junit_counts.sh, no work folder" "no work folder named" -- \
  bash "$tests/test_run/junit_counts.sh" "$source_dir/scripts/junit-counts.py" cmake ctest ""

[ "$failures" = 0 ] && echo "sandbox: every script stopped, and wrote nothing outside its places"
exit "$((failures > 0))"
