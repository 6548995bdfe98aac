#!/usr/bin/env bash
# Runs the receiving side (group flush chosen from the file system, and forced to flush each file)
# and a minimal receiver with the same per-message durability against the same load, at 1, 10, 50
# and 200 connections, and prints messages/s, ACK latency and the ratios; the same inside TLS against
# the plain port, and TLS handshakes/s; then sends the relay a long run and prints its resident
# memory along the way. Then the reader's framing of many small messages, and the whole program
# under a connection flood and one 64 MiB message; then the upload client and the uploader's drain
# against the fake central server, the drain at 0, 20 and 50 ms per reply.
# Usage: scripts/bench.sh [messages] [messages of the memory run, 0 for none] [receive [connections...]]
# "receive" prints the receiving side's rows alone, at the connection counts given after it (all
# four by default); "status" prints the status endpoint's row alone; "journal" the journal's rows
# alone (the receiving side with and without it, and find over a month of journal).
# The build and the queues go under /tmp, never into the repository.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
msgs=${1:-2000}
memory_msgs=${2:-100000}
only=${3:-all}
counts=(1 10 50 200)
if [ "$only" = receive ] && [ $# -gt 3 ]; then
  counts=("${@:4}")
fi
build=${KS_BENCH_BUILD:-/tmp/ks-bench-build}
work=$(mktemp -d /tmp/ks-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench ks_hl7socket -j2 >/dev/null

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

# The whole program with its status endpoint: ACK latency at 10 connections, quiet and then while
# four clients ask for the page's data and the metrics as fast as they are answered.
status_row() {
  local dir="$work/status" port status_port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  status_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$dir/mllp/port$port"
  echo "{\"statusAddress\": \"127.0.0.1:$status_port\"}" >"$dir/mllp/conninfo.json"
  cp "$build/bin/ks_hl7socket" "$dir/"
  (cd "$dir" && exec ./ks_hl7socket debug >console.txt 2>&1) &
  local relay=$!
  pids+=($relay)
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$status_port/metrics" && break
    sleep 0.1
  done
  local quiet busy flood
  quiet=$("$build/bin/bench_load" "$port" "$msgs" 10)
  python3 "$repo/bench/status_flood.py" "$status_port" 4 120 >"$work/flood.txt" &
  flood=$!
  pids+=($flood)
  sleep 1
  busy=$("$build/bin/bench_load" "$port" "$msgs" 10)
  kill -TERM "$flood"
  wait "$flood" || true
  echo "status endpoint quiet:   $quiet"
  echo "status endpoint flooded: $busy"
  echo "  $(cat "$work/flood.txt")"
  awk -v q="$quiet" -v b="$busy" 'BEGIN { split(q, x, " "); split(b, y, " ");
    printf "status flood: throughput ratio %.2f, p50 difference %+.3f ms, p99 difference %+.3f ms\n",
      y[1] / x[1], y[4] - x[4], y[7] - x[7] }'
  kill -INT "$relay" 2>/dev/null || true
}
if [ "$only" = status ]; then
  status_row
  exit 0
fi

# The journal's cost on the receiving side: the same relay with and without it, at 1 and 10
# connections; then find over a month of journal at 100,000 messages a day (about 1.3 GB, written
# under the work directory first).
journal_rows() {
  local off_port on_port off on n
  start journal_off "$build/bin/bench_relay" "$work/journal_off"
  start journal_on "$build/bin/bench_relay" "$work/journal_on" journal
  off_port=$(port_of journal_off)
  on_port=$(port_of journal_on)
  for conns in 1 10; do
    n=$((msgs > 100 * conns ? msgs : 100 * conns))
    off=$("$build/bin/bench_load" "$off_port" "$n" "$conns")
    on=$("$build/bin/bench_load" "$on_port" "$n" "$conns")
    echo "connections $conns ($n messages) journal off: $off"
    echo "connections $conns ($n messages) journal on:  $on"
    awk -v a="$off" -v b="$on" -v c="$conns" 'BEGIN { split(a, x, " "); split(b, y, " ");
      printf "connections %s journal on/off: throughput ratio %.2f (target >= 0.97), p99 %+.1f %% (target within 10 %%)\n",
        c, y[1] / x[1], (y[7] / x[7] - 1) * 100 }'
  done
  "$build/bin/bench_find" "$work/find" 30 100000
}
if [ "$only" = journal ]; then
  journal_rows
  exit 0
fi

start baseline "$build/bin/bench_baseline" "$work/baseline"
start relay "$build/bin/bench_relay" "$work/relay"
start each "$build/bin/bench_relay" "$work/each" each-file
base_port=$(port_of baseline)
relay_port=$(port_of relay)
each_port=$(port_of each)
relay_pid=${pids[1]}
for conns in "${counts[@]}"; do
  # At least 100 messages per connection: with fewer, a row measures the senders' start-up more than
  # the flow (even a receiver on tmpfs, which flushes nothing, then stays near 11,000 msg/s at 200).
  n=$((msgs > 100 * conns ? msgs : 100 * conns))
  b=$("$build/bin/bench_load" "$base_port" "$n" "$conns")
  r=$("$build/bin/bench_load" "$relay_port" "$n" "$conns")
  e=$("$build/bin/bench_load" "$each_port" "$n" "$conns")
  echo "connections $conns ($n messages) baseline:  $b"
  echo "connections $conns ($n messages) relay:     $r"
  echo "connections $conns ($n messages) each file: $e"
  awk -v b="$b" -v r="$r" -v e="$e" -v c="$conns" 'BEGIN { split(b, x, " "); split(r, y, " "); split(e, z, " ");
    printf "connections %s throughput ratio relay/baseline %.2f (each file %.2f), p50 difference %+.3f ms, p99 difference %+.3f ms\n",
      c, y[1] / x[1], z[1] / x[1], y[4] - x[4], y[7] - x[7] }'
done
# The flush each relay chose, logged at its first group.
grep -h " flushes " "$work/relay.err" "$work/each.err" | sed 's/^/  /' || true
if [ "$only" = receive ]; then
  exit 0
fi
journal_rows

# TLS: a port with a certificate made here; messages over connections opened once (the cost of TLS
# per message against the plain port just before), then connections that end after their handshake.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=bench 2>/dev/null
mkdir -p "$work/tls-files"
openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/key.pem" -out "$work/tls-files/server.p12" -passout pass:
start relay_tls "$build/bin/bench_relay" "$work/relay_tls" "$work/tls-files"
tls_port=$(port_of relay_tls)
for conns in 1 10; do
  p=$("$build/bin/bench_load" "$relay_port" "$msgs" "$conns")
  t=$("$build/bin/bench_load" "$tls_port" "$msgs" "$conns" tls)
  h=$("$build/bin/bench_load" "$tls_port" $((msgs / 4)) "$conns" handshakes)
  echo "connections $conns plain: $p"
  echo "connections $conns TLS:   $t"
  echo "connections $conns TLS handshakes, no session reuse: $h"
  awk -v p="$p" -v t="$t" -v c="$conns" 'BEGIN { split(p, x, " "); split(t, y, " ");
    printf "connections %s throughput ratio TLS/plain %.2f (target >= 0.90)\n", c, y[1] / x[1] }'
done

if [ "$memory_msgs" -gt 0 ]; then
  rounds=5
  echo "relay resident memory before the memory run: $(rss_kb "$relay_pid") kB"
  for round in $(seq $rounds); do
    r=$("$build/bin/bench_load" "$relay_port" $((memory_msgs / rounds)) 10)
    echo "after $((round * memory_msgs / rounds)) more messages (10 connections): $(rss_kb "$relay_pid") kB; $r"
  done
fi
echo "relay peak resident memory: $(awk '/^VmHWM/ {print $2, $3}' "/proc/$relay_pid/status")"

"$build/bin/bench_framing"

# The program itself at the default open-file limit (1024, soft and hard), so raising the soft
# limit gains nothing: one 64 MiB message, then a burst of 10,000 connect-and-close connections.
flood_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/flood/mllp/port$flood_port"
cp "$build/bin/ks_hl7socket" "$work/flood/"
(cd "$work/flood" && ulimit -n 1024 && exec ./ks_hl7socket debug >console.txt 2>&1) &
pids+=($!)
python3 "$repo/bench/flood.py" "$work/flood" "$flood_port" "$!"
kill -INT "$!" 2>/dev/null || true

status_row

# The server API client: 1000 small messages, then a 50 MiB file, uploaded to the fake central
# server; requests per second and the large upload's peak memory above the idle size.
echo "upload client against the fake server:"
"$build/bin/bench_upload" 1000 50 | sed 's/^/  /'

# The uploader end to end: queued messages drained to the fake central server by one check, against
# the HTTP client's raw request rate on the same server (four requests per message); 10,000
# messages with immediate replies and 200 with replies after 20 and after 50 ms, each one at a time
# and with the uploads running ahead (uploadWindow 1 and 8).
echo "uploader drain against the fake server:"
"$build/bin/bench_drain" 10000 200 | grep -v -e '^checking files$' -e '^has files$' -e ' djgfjg ' | sed 's/^/  /'
