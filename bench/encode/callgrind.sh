#!/bin/bash
# Instructions per 1920x1080 encode call beyond its two copies (the picture into the
# staging buffer, the 50,000-byte packet into the host's buffer), counted by callgrind over
# a short run of calls after a warm-up, for both encoders; target under 5,000.
#   bench/encode/callgrind.sh [build dir, default build/native] [calls, default 200]
# Exits 1 when a count is over the target, 2 when the run itself failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/native}
calls=${2:-200}
target=5000
driver=$build/bin/encode_driver
for tool in valgrind callgrind_annotate; do
  command -v $tool >/dev/null || { echo "$tool is missing (bash scripts/setup.sh)"; exit 2; }
done
[ -x "$driver" ] || { echo "no $driver: build the native preset first"; exit 2; }

work=$(mktemp -d) || { echo "callgrind: no scratch folder in ${TMPDIR:-/tmp}"; exit 2; }
trap 'rm -rf "$work"' EXIT

codecs=(nvenc264 cuda264)
pids=()
for codec in "${codecs[@]}"; do
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/$codec.out" \
    "$driver" "$codec" "$calls" >"$work/$codec.log" 2>&1 &
  pids+=($!)
done
for i in "${!codecs[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "${codecs[$i]}: the driver failed under callgrind:"; cat "$work/${codecs[$i]}.log"; exit 2
  fi
done

# Cost of the first function whose name matches a pattern, in an annotate listing.
cost() { awk -v pattern="$2" '$0 ~ pattern { gsub(",", "", $1); print $1; found = 1; exit }
                              END { if (!found) print 0 }' "$1"; }

status=0
for codec in "${codecs[@]}"; do
  callgrind_annotate --inclusive=yes --threshold=100 "$work/$codec.out" >"$work/$codec.incl"
  callgrind_annotate --inclusive=no --threshold=100 "$work/$codec.out" >"$work/$codec.self"
  prefix=${codec%264}
  [ "$prefix" = cuda ] && kernel=Cuda_PushFrame || kernel=NVENC_PushFrame
  total=$(cost "$work/$codec.incl" "PROGRAM TOTALS")
  # memcpy is a leaf: its self cost is all of it, whichever variant the CPU picked.
  copies=$(awk '$0 ~ /:(__)?(memcpy|memmove)[_a-z0-9]*( |$)/ { gsub(",", "", $1); sum += $1 } END { print sum + 0 }' "$work/$codec.self")
  video=$(cost "$work/$codec.incl" ":avcodec_encode_video ")
  callback=$(cost "$work/$codec.incl" ":${prefix}_encode_frame\\(")
  per() { echo $(( ($1) / calls )); }
  per_video=$(per "$video - $copies")
  per_callback=$(per "$callback - $copies")
  echo "$codec: $calls calls, $total instructions collected, $copies of them in memcpy"
  echo "  per call beyond the copies: $per_video through avcodec_encode_video," \
       "$per_callback in ${prefix}_encode_frame (target under $target)"
  echo "  per call, where they go:" \
       "trace line $(per "$(cost "$work/$codec.incl" ":TraceLine\\(")")" \
       "(of which formatting $(per "$(cost "$work/$codec.incl" ":vsnprintf ")")," \
       "debug-listener lookup and call $(per "$(cost "$work/$codec.incl" ":platform::debug_output\\(")"))," \
       "kernel $kernel $(per "$(cost "$work/$codec.incl" ":$kernel ")")," \
       "pack_picture beyond its copies $(per "$(cost "$work/$codec.self" ":pack_picture\\(")")," \
       "${prefix}_encode_frame itself $(per "$(cost "$work/$codec.self" ":${prefix}_encode_frame\\(")")," \
       "kernel_binding $(per "$(cost "$work/$codec.self" ":kernel_binding\\(")")," \
       "avcodec_encode_video itself $(per "$(cost "$work/$codec.self" ":avcodec_encode_video ")")"
  if [ "$per_video" -ge "$target" ]; then
    echo "  OVER TARGET; the costliest functions by their own instructions:"
    awk '/file:function/ { listing = 1; next } listing && NF > 2' "$work/$codec.self" | head -15
    status=1
  fi
done
exit $status
