#!/bin/bash
# Throughput of velostra-encode over the x264 kernel against x264 itself at the same x264
# settings, on one 1080p Y4M clip, the two run alternately.
#
#   bench/x264/compare.sh [--target native|win32] [BUILD_DIR]
#     native (default, build/native): velostra-encode against ffmpeg -c:v libx264
#     win32 (build/win32): velostra-encode.exe, Velostra.dll and the win32 x264 kernels under
#       Wine against x264.exe built from the same Debian source (scripts/x264-win32.sh); it
#       also checks that both give the same stream apart from x264's options SEI, and
#       prints the module's own share of each picture's time
#
# Exits 1 when the median ratio misses the target, 0.97.
#
# Environment: RUNS (alternations, default 5, at least 5), BITRATE (bits per second, default
# 5000000), GOP (key interval in pictures, default 250), ENCODER (nvenc264 or cuda264) and
# the kernel's own VELOSTRA_X264_PRESET, VELOSTRA_X264_TUNE and VELOSTRA_X264_THREADS,
# which are handed to ffmpeg or x264 as their preset, tune and threads.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
target=native
if [ "${1:-}" = --target ]; then
  target=${2:-}
  shift 2 || true
fi
case "$target" in native|win32) ;; *) echo "compare.sh: --target is native or win32" >&2; exit 2 ;; esac
build=$(cd "${1:-$root/build/$target}" && pwd)
deploy=$build/deploy/x264
runs=${RUNS:-5}
bitrate=${BITRATE:-5000000}
gop=${GOP:-250}
encoder=${ENCODER:-nvenc264}
preset=${VELOSTRA_X264_PRESET:-veryfast}
tune=${VELOSTRA_X264_TUNE:-zerolatency}
threads=${VELOSTRA_X264_THREADS:-0}
rate=25
seconds=10
pictures=$((rate * seconds))

fail() { echo "compare.sh: $*" >&2; exit 1; }
# meets_target OTHER MEDIAN: prints the median ratio against the target; false when it misses.
meets_target() {
  echo "median ratio velostra/$1: $2 (target >= 0.97)"
  awk -v m="$2" 'BEGIN { exit !(m >= 0.97) }' || { echo "compare.sh: the target is missed" >&2; return 1; }
}
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"
[ "$runs" -ge 5 ] 2>/dev/null || fail "RUNS must be a number of at least 5"
if [ "$target" = native ]; then
  [ -x "$deploy/velostra-encode" ] || fail "no $deploy/velostra-encode: build the native preset first"
else
  [ -f "$deploy/velostra-encode.exe" ] || fail "no $deploy/velostra-encode.exe: build the win32 preset first"
  x264_exe=$(bash "$root/scripts/x264-win32.sh" --print-prefix)/bin/x264.exe
  [ -f "$x264_exe" ] || fail "no $x264_exe: run scripts/x264-win32.sh first"
  [ -f "$build/bin/module_share.exe" ] || fail "no $build/bin/module_share.exe: build the win32 preset first"
fi

# What the kernel makes of the same settings: zero latency is always part of its tune, and
# its key interval is whole seconds (gop / rate, at least 1) times the rate.
case ",$tune," in *[,./+-]zerolatency[,./+-]*) ;; *) tune="$tune,zerolatency" ;; esac
keyint=$((gop / rate > 0 ? gop / rate * rate : rate))

work=$build/bench/x264
mkdir -p "$work"
clip=$work/testsrc2-1080p25-${seconds}s.y4m
if [ ! -s "$clip" ]; then
  echo "making $clip"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=$rate:duration=$seconds" \
    -pix_fmt yuv420p -f yuv4mpegpipe "$clip.part"
  mv "$clip.part" "$clip"
fi

# The stream without x264's options SEI (user data unregistered, the "x264 - core" text),
# the one part in which the two programs may differ.
without_options_sei() {
  perl -0777 -pe 's/\x00\x00\x00?\x01\x06\x05.{0,40}?x264 - core.*?(?=\x00\x00\x00?\x01)//s' "$1"
}
options() { grep -a -m1 -o 'options: [^[:cntrl:]]*' "$1" || true; }
median() {
  sort -g | awk '{ r[NR] = $1 } END {
    if (NR % 2) print r[(NR + 1) / 2]; else printf "%.4f\n", (r[NR / 2] + r[NR / 2 + 1]) / 2 }'
}

if [ "$target" = win32 ]; then
  source "$root/scripts/wine-env.sh"
  wine_start
  trap wine_stop EXIT
  # Both programs run from the work folder and name their files relative to it. The host
  # folder is deploy/x264 with the real FFmpeg 0.10.2 libraries (scripts/ffmpeg.sh) in place
  # of the stand-in's, when they are built.
  cp -f "$x264_exe" "$work/x264.exe"
  clip_name=$(basename "$clip")
  host=$work/host
  rm -rf "$host"
  mkdir -p "$host"
  cp "$deploy"/*.exe "$deploy"/*.dll "$host/"
  real=${FFMPEG_BIN:-$root/build/ffmpeg/0.10.2-win32/bin}
  if [ -f "$real/avcodec-53.dll" ] && [ -f "$real/avutil-51.dll" ]; then
    cp "$real/avcodec-53.dll" "$real/avutil-51.dll" "$host/"
    lavc="the real avcodec-53.dll from $real"
  else
    lavc="the stand-in avcodec-53.dll (run scripts/ffmpeg.sh 0.10.2 win32 for the real one)"
  fi
  run_velostra() {
    (cd "$work" && VELOSTRA_X264_PRESET=$preset VELOSTRA_X264_TUNE=$tune VELOSTRA_X264_THREADS=$threads \
      wine "$host/velostra-encode.exe" --quiet -e "$encoder" -b "$bitrate" -g "$gop" -o velostra.264 "$clip_name")
  }
  # The kernel's settings: ABR in kbit/s, its key interval, repeated SPS/PPS in Annex-B
  # (x264's raw output), the frame rate and aspect from the Y4M as the module hands them on.
  run_x264() {
    (cd "$work" && wine ./x264.exe --quiet --preset "$preset" --tune "$tune" --threads "$threads" \
      --bitrate $((bitrate / 1000 > 0 ? bitrate / 1000 : 1)) --keyint "$keyint" -o x264.264 "$clip_name" 2>/dev/null)
  }
  # Pictures per second of one run, wall clock, and the processor time (user + system, all
  # threads) per picture in milliseconds: other work on the machine moves the first more.
  timed_cpu() {
    local times
    times=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null; } 2>&1 ) || return 1
    awk -v n="$pictures" -v t="$times" 'BEGIN { split(t, f, " "); printf "%.2f %.1f", n / f[1], (f[2] + f[3]) * 1000 / n }'
  }
  echo "x264 preset $preset, tune $tune, threads $threads, $bitrate bit/s, key interval $keyint;" \
    "$pictures pictures of 1920x1080 under $(wine --version);" \
    "velostra-encode.exe -e $encoder from $deploy over $lavc, against $x264_exe"
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  ratios=() rates=()
  for i in $(seq 1 "$runs"); do
    out=$(timed_cpu run_velostra) || fail "velostra-encode.exe failed"
    read -r v vcpu <<<"$out"
    out=$(timed_cpu run_x264) || fail "x264.exe failed"
    read -r x xcpu <<<"$out"
    r=$(awk -v v="$v" -v x="$x" 'BEGIN { printf "%.4f", v / x }')
    ratios+=("$r") rates+=("$v")
    printf 'run %d: velostra %8s pictures/s (cpu %6s ms/picture)   x264 %8s pictures/s (cpu %6s ms/picture)   ratio %s\n' \
      "$i" "$v" "$vcpu" "$x" "$xcpu" "$r"
  done

  for stream in velostra x264; do
    count=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
      -of csv=p=0 "$work/$stream.264")
    [ "$count" = "$pictures" ] || fail "$stream.264 holds $count pictures, not $pictures"
  done
  if [ "$(options "$work/velostra.264")" = "$(options "$work/x264.264")" ]; then
    echo "x264 settings: the same in both options SEIs"
  else
    echo "x264 settings differ (velostra < > x264):"
    diff <(options "$work/velostra.264" | tr ' ' '\n') <(options "$work/x264.264" | tr ' ' '\n') || true
  fi
  without_options_sei "$work/velostra.264" >"$work/velostra.bare.264"
  without_options_sei "$work/x264.264" >"$work/x264.bare.264"
  if cmp -s "$work/velostra.bare.264" "$work/x264.bare.264"; then
    whole=$(cmp -s "$work/velostra.264" "$work/x264.264" && echo "identical with it too" || echo "the SEIs differ")
    echo "streams: identical apart from x264's options SEI ($(stat -c %s "$work/velostra.bare.264") bytes; $whole)"
  else
    echo "streams: DIFFERENT apart from x264's options SEI (velostra $(stat -c %s "$work/velostra.bare.264")," \
      "x264 $(stat -c %s "$work/x264.bare.264") bytes; first difference: $(cmp "$work/velostra.bare.264" "$work/x264.bare.264" 2>&1 | head -n 1))"
  fi

  # The module's own time per picture (its copy of the picture, its trace line and the
  # packet's delivery) over kernels that answer at once, against one picture's time above.
  per_picture=$(printf '%s\n' "${rates[@]}" | median | awk '{ printf "%.1f", 1e6 / $1 }')
  share=$(cd "$build/bin" && wine ./module_share.exe) || fail "module_share.exe failed"
  echo "$share" | grep "^$encoder " | while read -r _ _ call _ copies; do
    awk -v c="$call" -v k="$copies" -v p="$per_picture" 'BEGIN {
      printf "module per picture under Wine: %.1f us of %.1f us (%.2f%%): copies %.1f us, trace line and the rest %.1f us\n",
        c, p, 100 * c / p, k, c - k }'
  done
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) at the end, $load at the start"
  meets_target x264 "$(printf '%s\n' "${ratios[@]}" | median)"
  exit
fi

run_velostra() {
  VELOSTRA_X264_PRESET=$preset VELOSTRA_X264_TUNE=$tune VELOSTRA_X264_THREADS=$threads \
    "$deploy/velostra-encode" --quiet -e "$encoder" -b "$bitrate" -g "$gop" -o "$work/velostra.264" "$clip"
}
# Slice threads as the kernel's zero-latency tune has them; the raw h264 muxer asks for no
# global header, so x264 repeats SPS/PPS in-band as the kernel does.
run_ffmpeg() {
  ffmpeg -nostdin -v error -y -i "$clip" -c:v libx264 -preset "$preset" -tune "$tune" \
    -threads "$threads" -thread_type slice -b:v "$bitrate" -g "$keyint" -f h264 "$work/ffmpeg.264"
}
# Pictures per second of one run, wall clock.
timed() {
  local start end
  start=$(date +%s%N)
  "$@" || return 1
  end=$(date +%s%N)
  awk -v n="$pictures" -v ns=$((end - start)) 'BEGIN { printf "%.2f", n * 1e9 / ns }'
}

echo "x264 preset $preset, tune $tune, threads $threads, $bitrate bit/s, key interval $keyint;" \
  "$pictures pictures of 1920x1080; velostra-encode -e $encoder from $deploy"
load=$(cut -d' ' -f1-3 /proc/loadavg)
ratios=()
for i in $(seq 1 "$runs"); do
  v=$(timed run_velostra) || fail "velostra-encode failed"
  f=$(timed run_ffmpeg) || fail "ffmpeg failed"
  r=$(awk -v v="$v" -v f="$f" 'BEGIN { printf "%.4f", v / f }')
  ratios+=("$r")
  printf 'run %d: velostra %8s pictures/s   ffmpeg %8s pictures/s   ratio %s\n' "$i" "$v" "$f" "$r"
done

# The two streams must come from the same x264 settings and hold every picture.
if [ "$(options "$work/velostra.264")" != "$(options "$work/ffmpeg.264")" ]; then
  echo "warning: x264 settings differ" >&2
  diff <(options "$work/velostra.264" | tr ' ' '\n') <(options "$work/ffmpeg.264" | tr ' ' '\n') >&2 || true
fi
for stream in velostra ffmpeg; do
  count=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$work/$stream.264")
  [ "$count" = "$pictures" ] || fail "$stream.264 holds $count pictures, not $pictures"
done

# Both encoders use every core: other work on the machine spreads the figures.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) at the end, $load at the start"
meets_target ffmpeg "$(printf '%s\n' "${ratios[@]}" | median)"
