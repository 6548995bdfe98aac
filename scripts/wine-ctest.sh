#!/usr/bin/env bash
# Runs CTest for the Windows build under Wine with a private prefix inside the build tree.
# The prefix is made first, then one persistent wineserver serves the whole run (without it every
# test pays the server's linger time), and that server is shut down on the way out.
set -uo pipefail
build=${1:?usage: wine-ctest.sh <build dir> [ctest args...]}
shift
export WINEPREFIX="$(cd "$build" && pwd)/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
fi
wineserver -w 2>/dev/null || true
wineserver -p </dev/null >/dev/null 2>&1
# Wine's own services start with the first command and keep its output streams: give them none.
wine cmd /c exit </dev/null >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure "$@"
status=$?
# Test programs that passed and that Wine then failed to end (cmake/wine-run.sh) show only here.
log="$build/Testing/Temporary/LastTest.log"
ended_badly=$(grep -c '^wine-run: every test passed' "$log" 2>/dev/null)
echo "wine-run: ${ended_badly:-0} test programs passed, then Wine ended them badly (docs/development.md)"
exit $status
