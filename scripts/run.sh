#!/usr/bin/env bash
# Installs what is needed, builds the native program and runs the relay in the console.
# Its relay root is build/run/bin/mllp (beside the program); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --native
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/run --target ks_hl7socket
exec build/run/bin/ks_hl7socket debug
