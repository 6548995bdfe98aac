#!/usr/bin/env bash
# Runs the receiving side (group flush chosen from the file system, and forced to flush each file)
# and a minimal receiver with the same per-message durability against the same load, at 1, 10, 50
# and 200 connections, and prints messages/s, ACK latency and the ratios; then sends the relay a
# long run and prints its resident memory along the way.
# Usage: scripts/bench.sh [messages] [messages of the memory run, 0 for none]
# The build and the queues go under /tmp, never into the repository.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
msgs=${1:-2000}
memory_msgs=${2:-100000}
build=${KS_BENCH_BUILD:-/tmp/ks-bench-build}
work=$(mktemp -d /tmp/ks-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench -j2 >/dev/null

# Starts a receiver in the background; it prints its port first, and its log lines go to a file.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
}
port_of() {
  for _ in $(seq 100); do
    [ -s "$work/$1.out" ] && break
    sleep 0.1
  done
  head -1 "$work/$1.out"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

start baseline "$build/bin/bench_baseline" "$work/baseline"
start relay "$build/bin/bench_relay" "$work/relay"
start each "$build/bin/bench_relay" "$work/each" each-file
base_port=$(port_of baseline)
relay_port=$(port_of relay)
each_port=$(port_of each)
relay_pid=${pids[1]}
for conns in 1 10 50 200; do
  b=$("$build/bin/bench_load" "$base_port" "$msgs" "$conns")
  r=$("$build/bin/bench_load" "$relay_port" "$msgs" "$conns")
  e=$("$build/bin/bench_load" "$each_port" "$msgs" "$conns")
  echo "connections $conns baseline:  $b"
  echo "connections $conns relay:     $r"
  echo "connections $conns each file: $e"
  awk -v b="$b" -v r="$r" -v e="$e" -v c="$conns" 'BEGIN { split(b, x, " "); split(r, y, " "); split(e, z, " ");
    printf "connections %s throughput ratio relay/baseline %.2f (each file %.2f), p50 difference %+.3f ms, p99 difference %+.3f ms\n",
      c, y[1] / x[1], z[1] / x[1], y[4] - x[4], y[7] - x[7] }'
done
# The flush each relay chose, logged at its first group.
grep -h " flushes " "$work/relay.err" "$work/each.err" | sed 's/^/  /' || true

if [ "$memory_msgs" -gt 0 ]; then
  rounds=5
  echo "relay resident memory before the memory run: $(rss_kb "$relay_pid") kB"
  for round in $(seq $rounds); do
    r=$("$build/bin/bench_load" "$relay_port" $((memory_msgs / rounds)) 10)
    echo "after $((round * memory_msgs / rounds)) more messages (10 connections): $(rss_kb "$relay_pid") kB; $r"
  done
fi
echo "relay peak resident memory: $(awk '/^VmHWM/ {print $2, $3}' "/proc/$relay_pid/status")"

# The server API client: 1000 small messages, then a 50 MiB file, uploaded to the fake central
# server; requests per second and the large upload's peak memory above the idle size.
echo "upload client against the fake server:"
"$build/bin/bench_upload" 1000 50 | sed 's/^/  /'

# The uploader end to end: 10,000 queued messages drained to the fake central server by one check,
# against the HTTP client's raw request rate on the same server (four requests per message).
echo "uploader drain against the fake server:"
"$build/bin/bench_drain" 10000 | sed 's/^/  /'
