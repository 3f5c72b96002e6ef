#!/bin/bash
# README.md's usage block (the indented block under "## velostra-encode") is what the shipped
# velostra-encode --help prints, line for line. CTest also sets ENCODE_SHIPPED and
# ENCODE_README.
source "$(dirname "$0")/lib.sh"

awk '/^## velostra-encode$/ { found = 1; next }
     found && /^    / { sub(/^    /, ""); print; block = 1; next }
     block { exit }' "${ENCODE_README:?}" >readme.txt
[ -s readme.txt ] || fail "no usage block under \"## velostra-encode\" in $ENCODE_README"
encode "${ENCODE_SHIPPED:?}/lossless" --help >help.raw || fail "--help: exit $?"
text help.raw >help.txt
diff -u readme.txt help.txt >usage.diff || fail "README.md's usage block differs from --help (- README, + --help):
$(cat usage.diff)"
echo "ok: README.md's usage block is --help, $(wc -l <help.txt) lines"
