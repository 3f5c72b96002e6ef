#!/bin/sh
# No driver library, real or double, lies in the folder of the test programs and kernels:
# there a host would load it in place of the system's.
#   check_not_in_bin.sh BIN_DIR
bin=${1:?usage: check_not_in_bin.sh BIN_DIR}
found=$(find "$bin" -maxdepth 1 \( -iname 'nvcuda.dll' -o -iname 'nvencodeapi.dll' -o -name 'libcuda.so*' \
  -o -name 'libnvidia-encode.so*' \) -print)
if [ -n "$found" ]; then
  echo "FAIL: driver libraries in $bin:"
  echo "$found"
  exit 1
fi
echo "no driver library in $bin"
