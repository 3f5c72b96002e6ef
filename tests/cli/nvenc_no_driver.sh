#!/bin/bash
# The NVENC kernel pair beside velostra-encode on a machine without NVIDIA's driver (this
# machine's own state): both probes answer 0, velostra-encode refuses with the kernel's own
# reason, and under --trace each kernel says in one line why it cannot encode; also with
# the driver double's own files planted beside velostra-encode, which are never loaded.
source "$(dirname "$0")/lib.sh"

rm -rf planted
cp -r "$ENCODE_DEPLOY/nvidia" planted
IFS=: read -ra driver_files <<<"$ENCODE_DRIVER_FILES"
for file in "${driver_files[@]}"; do cp "$file" planted/; done

if [ -n "$ENCODE_EXE" ]; then
    reason="nvEncodeAPI.dll is not in the system directory "
else
    reason="libnvidia-encode.so.1 did not load "
fi
for row in "nvenc264 $ENCODE_DEPLOY/nvidia" "cuda264 $ENCODE_DEPLOY/nvidia" "nvenc264 planted"; do
    read -r encoder dir <<<"$row"
    rm -f out.h264
    status=0
    encode "$dir" -e "$encoder" -s 64x48 -n 2 --trace -o out.h264 2>err.txt || status=$?
    [ "$status" = 1 ] || fail "[$encoder] exit $status without a driver: $(text err.txt)"
    [ ! -e out.h264 ] || fail "[$encoder] wrote out.h264 without a driver"
    text err.txt | grep -qx "probes: cuda_encode_support 0, nvenc_encode_support 0" ||
        fail "[$encoder] no probe verdicts of 0: $(text err.txt)"
    said=NVENC_SupportEncode
    [ "$encoder" = nvenc264 ] || said=Cuda_SupportEncode
    text err.txt | grep -q "kernel .* says it cannot encode on this machine (verdict 0): $said: 0: $reason" ||
        fail "[$encoder] no refusal for verdict 0 with the kernel's reason: $(text err.txt)"
    for entry in Cuda_SupportEncode NVENC_SupportEncode; do
        lines=$(text err.txt | grep -c "^$entry: ") || true
        [ "$lines" = 1 ] || fail "[$encoder] $lines lines of $entry: $(text err.txt)"
        text err.txt | grep -q "^$entry: 0: $reason" || fail "[$encoder] $entry gives no reason: $(text err.txt)"
    done
    text err.txt | grep -qx "nvenc_encode_support ret:0" || fail "[$encoder] no module probe line: $(text err.txt)"
    echo "ok: $encoder in $(basename "$dir"): $(text err.txt | grep "^NVENC_SupportEncode: ")"
done
# Without --trace the refusal still gives the kernel's reason, and no trace line is printed.
status=0
encode "$ENCODE_DEPLOY/nvidia" -s 64x48 -n 2 -o out.h264 2>err.txt || status=$?
[ "$status" = 1 ] || fail "[no --trace] exit $status: $(text err.txt)"
text err.txt | grep -q "Stavrel.* says it cannot encode on this machine (verdict 0): NVENC_SupportEncode: 0: $reason" ||
    fail "[no --trace] no reason in the refusal: $(text err.txt)"
! text err.txt | grep -q "^NVENC_SupportEncode\|^Cuda_SupportEncode\|^nvenc_encode_support" ||
    fail "[no --trace] trace lines printed: $(text err.txt)"
echo "ok: without --trace: $(text err.txt | tail -n 1)"
