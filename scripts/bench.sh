#!/usr/bin/env bash
# Runs the receiving side and a minimal receiver with the same per-message durability against the
# same load, at 1 and 10 connections, and prints messages/s, ACK latency and the ratios.
# Usage: scripts/bench.sh [messages]   (build and queues go under /tmp, never into the repository)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
msgs=${1:-2000}
build=${KS_BENCH_BUILD:-/tmp/ks-bench-build}
work=$(mktemp -d /tmp/ks-bench.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench -j2 >/dev/null

# Starts a receiver, which prints its port first; its log lines go to a file.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/$name.out" ] && break
    sleep 0.1
  done
  head -1 "$work/$name.out"
}

base_port=$(start baseline "$build/bin/bench_baseline" "$work/baseline")
relay_port=$(start relay "$build/bin/bench_relay" "$work/relay")
for conns in 1 10; do
  b=$("$build/bin/bench_load" "$base_port" "$msgs" "$conns")
  r=$("$build/bin/bench_load" "$relay_port" "$msgs" "$conns")
  echo "connections $conns baseline: $b"
  echo "connections $conns relay:    $r"
  awk -v b="$b" -v r="$r" 'BEGIN { split(b, x, " "); split(r, y, " ");
    printf "connections %s throughput ratio relay/baseline %.2f, p99 difference %+.3f ms\n", '"$conns"', y[1] / x[1], y[7] - x[7] }'
done
echo "relay peak resident memory: $(grep VmHWM /proc/${pids[1]}/status | awk '{print $2, $3}')"

# The server API client: 1000 small messages, then a 50 MiB file, uploaded to the fake central
# server; requests per second and the large upload's peak memory above the idle size.
echo "upload client against the fake server:"
"$build/bin/bench_upload" 1000 50 | sed 's/^/  /'
