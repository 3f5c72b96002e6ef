#!/bin/sh
# What a native NVENC kernel shows the dynamic linker: none of NVIDIA's libraries among its
# needs (it loads them itself), and no run path, so that a libnvidia-encode.so.1 or
# libcuda.so.1 beside it is never found through it.
#   check_links.sh <readelf> libBrennic.so|libStavrel.so
set -u
tool=$1 library=$2
dynamic=$("$tool" -d "$library") || { echo "FAIL: $tool cannot read $library"; exit 1; }
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "needs: $needed"
status=0
case " $needed " in *libcuda*|*libnvidia*) echo "FAIL: $library links the driver"; status=1 ;; esac
if echo "$dynamic" | grep -q '(RUNPATH)\|(RPATH)'; then
    echo "FAIL: $library has a run path: $(echo "$dynamic" | grep 'PATH)')"
    status=1
fi
exit $status
