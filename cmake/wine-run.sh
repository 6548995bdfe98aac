#!/usr/bin/env bash
# Runs a Windows program under Wine with the build tree's private prefix.
#
# A test program (one given --gtest_filter) is watched to its end. Wine 8.0 now and then fails to
# end a process whose threads were still busy with sockets: the process hangs in its last system
# call, is killed by the Wine server, or reports exit code 1, after every test in it has passed
# (docs/development.md, "Wine's process exit"). When the program has printed its summary with no
# failure, such an end is reported on stderr and the run counts as the program said; a test that
# failed, crashed or hung before its summary still fails.
: "${WINEPREFIX:=$(cd "$(dirname "$0")/.." && pwd)/build/win/wineprefix}"
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

case " $* " in
  *" --gtest_filter="*) ;;
  *) exec wine "$@" ;;
esac

# Seconds a program that has printed its summary gets to end.
exit_grace=${WINE_RUN_EXIT_GRACE:-10}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$@" >"$out" 2>&1 &
pid=$!
trap 'kill -9 "$pid" 2>/dev/null; rm -f "$out"' TERM INT

# The summary gtest prints last: "[==========] N tests from M test suites ran." and, with no
# failure, no "[  FAILED  ]" line.
passed() { grep -q '^\[==========\] .* ran\.' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; }

summary_at=
while kill -0 "$pid" 2>/dev/null; do
  if [ -z "$summary_at" ] && passed; then
    summary_at=$SECONDS
  fi
  if [ -n "$summary_at" ] && [ $((SECONDS - summary_at)) -ge "$exit_grace" ]; then
    kill -9 "$pid" 2>/dev/null
    break
  fi
  sleep 0.1
done
wait "$pid" 2>/dev/null
status=$?
cat "$out"
if [ "$status" -ne 0 ] && passed; then
  echo "wine-run: every test passed, then Wine ended the process badly (status $status); counted as passed" >&2
  exit 0
fi
exit "$status"
