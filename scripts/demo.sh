#!/bin/bash
# The main job. Until the command-line host lands this builds the native module and
# probes both scripted kernels through it; it does not encode yet.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)"
echo "demo: built; the encoding host is not there yet, so nothing is encoded"
