#!/bin/bash
# The shipped deploy folders' velostra-encode carries no testing aid: neither the variables'
# names in the program nor their paragraph in --help; the tests' own copy carries both.
# CTest also sets ENCODE_SHIPPED (build/<preset>/deploy).
source "$(dirname "$0")/lib.sh"

aids='VELOSTRA_ENCODE_(STRIDE_PAD|RESIZE_AT)'
checked=0
for dir in "${ENCODE_SHIPPED:?}"/*/; do
    program=${dir}velostra-encode$ENCODE_EXE
    [ -f "$program" ] || continue
    ! grep -aqE "$aids" "$program" || fail "$program carries the testing aids"
    checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || fail "no shipped velostra-encode under $ENCODE_SHIPPED"
grep -aqE "$aids" "$ENCODE_DEPLOY/lossless/velostra-encode$ENCODE_EXE" ||
    fail "the tests' velostra-encode lacks the testing aids"

encode "$ENCODE_SHIPPED/lossless" --help >help.txt || fail "--help: exit $?"
text help.txt | grep -q '^usage: velostra-encode' || fail "--help printed no usage"
! text help.txt | grep -qE "Testing aid|$aids" || fail "the shipped --help offers the testing aids"
echo "ok: $checked shipped programs without the testing aids"
