#!/usr/bin/env bash
# The daemon under hostile traffic: p99 latency of "standby.list" for a
# normal client alone and while 1,000 idle and 100 slow connections are
# open, and the daemon's resident size during and after the batch and
# header attacks.
#   bench/http_attack_bench.sh [BUILD_DIR] [REQUESTS]
# BUILD_DIR (default build) must hold standby-host, http_attack and the
# bench_standby plug-in: cmake --build BUILD_DIR --target standby-host http_attack bench_standby
# HTTP_ATTACK=DIR/http_attack takes the client from elsewhere (to measure
# another daemon build with the same client); MAX_SECONDS (default 120)
# bounds each latency phase.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh
build=$(cd "${1:-build}" && pwd)
requests=${2:-40000}
max_seconds=${MAX_SECONDS:-120}
attack=${HTTP_ATTACK:-$build/bin/http_attack}
bench_work standby-attack-bench KILL
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bench_defs 100 lean
bench_creators

start_daemon() {
  rm -f "$work/ports.json"
  "$build/bin/standby-host" --root "$work/root" --host-id bench-host --creators "$work/creators.json" \
    --authorize-all-resources --log "$work/host.log" --listen 127.0.0.1:0 --port-file "$work/ports.json" &
  pid=$!
  bench_port
}
stop_daemon() {
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

start_daemon
echo "== standby.list p99, alone and with 1,000 idle + 100 slow connections ($requests calls each)"
"$attack" latency --port "$port" --id sb-1 --requests "$requests" --idle 1000 --slow 100 --max-seconds "$max_seconds"
stop_daemon

# Hooks of ten minutes: the busy standby's create runs all through the flood.
bench_creators 600000
start_daemon
echo "== standby.list p99, alone and with 80 callers on a busy standby and 1,000 standby.events waits ($requests calls each)"
"$attack" flood --port "$port" --id sb-1 --busy sb-2 --requests "$requests" --callers 80 --waiters 1000 --max-seconds "$max_seconds"
stop_daemon
bench_creators

start_daemon
echo "== resident size during and after the batch and header attacks"
"$attack" rss --port "$port" --pid "$pid"
stop_daemon
