#!/usr/bin/env bash
# The fuzz targets of fuzz/, built by clang with libFuzzer (plus AddressSanitizer and
# UndefinedBehaviorSanitizer) in a small build tree of their own.
#   scripts/fuzz.sh replay           runs every target once over its committed seed corpus (seconds);
#                                    without clang it says so and succeeds
#   scripts/fuzz.sh run [minutes]    fuzzes every target for the given minutes each (default 1) from
#                                    a scratch copy of its corpus, and reports executions and findings
# The build goes to build/fuzz (KS_FUZZ_BUILD overrides); findings of a run go to a directory under
# /tmp, named in the report, never into the repository.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-replay}
minutes=${2:-1}
build=${KS_FUZZ_BUILD:-$repo/build/fuzz}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed; fuzz targets skipped"
  [ "$mode" = replay ] && exit 0
  exit 1
fi
# No compiler cache here: it would not see changes to the sanitizer ignore list.
cmake -S "$repo/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build "$build" -j2 >/dev/null || { cmake --build "$build" -j1; exit 1; }

status=0
work=$(mktemp -d /tmp/ks-fuzz.XXXXXX)
for exe in "$build"/bin/fuzz_*; do
  name=${exe##*/fuzz_}
  corpus="$repo/fuzz/corpus/$name"
  case $mode in
    replay)
      if "$exe" "$corpus"/* >"$work/$name.log" 2>&1; then
        echo "fuzz replay $name: $(ls "$corpus" | wc -l) inputs, all passed"
      else
        echo "fuzz replay $name: FAILED"
        tail -40 "$work/$name.log"
        status=1
      fi
      ;;
    run)
      mkdir -p "$work/$name/corpus" "$work/$name/findings"
      cp "$corpus"/* "$work/$name/corpus/"
      "$exe" -max_total_time=$((minutes * 60)) -print_final_stats=1 -artifact_prefix="$work/$name/findings/" \
        "$work/$name/corpus" >"$work/$name.log" 2>&1
      execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/$name.log")
      found=$(ls "$work/$name/findings" | wc -l)
      echo "fuzz run $name: ${execs:-0} executions in $minutes min, corpus $(ls "$work/$name/corpus" | wc -l) inputs, $found findings"
      [ "$found" -eq 0 ] || { status=1; echo "  findings in $work/$name/findings; log $work/$name.log"; }
      ;;
    *)
      echo "usage: scripts/fuzz.sh replay | run [minutes]" >&2
      exit 2
      ;;
  esac
done
[ "$mode" = replay ] && [ $status -eq 0 ] && rm -rf "$work"
exit $status
