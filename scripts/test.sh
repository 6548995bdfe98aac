#!/usr/bin/env bash
# Installs what is needed, builds the native tree (AddressSanitizer + UndefinedBehaviorSanitizer)
# and the Windows tree (mingw-w64, static), and runs every test of both: natively, and under Wine;
# then replays the fuzz targets over their seed corpus (clang, a small tree of its own).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=$(nproc)
status=0

cmake -S . -B build/native -G Ninja -DKS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null || exit 1
cmake --build build/native -j"$jobs" || exit 1
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null || exit 1
cmake --build build/win -j"$jobs" || exit 1

echo "== native tests (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/native --output-on-failure -j"$jobs" || status=1
echo "== Windows tests (under Wine)"
bash scripts/wine-ctest.sh build/win -j"$jobs" || status=1
echo "== fuzz targets over their seed corpus"
bash scripts/fuzz.sh replay || status=1
exit $status
