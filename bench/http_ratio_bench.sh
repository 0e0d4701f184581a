#!/usr/bin/env bash
# The daemon's HTTP figures against their limits in the same run: a minimal
# Beast server (bench/constant_server.cpp, 2 I/O threads) sending the very
# bytes the daemon sends. On STANDBYS (default 10,000) registered standbys:
#   - "standby.list" of one random standby, http_load with 16 keep-alive
#     clients (as the issue's wrk 4 threads x 16 connections), against the
#     constant server sending the list reply of one standby;
#   - "standby.status" of all, 4 clients, against the constant server
#     sending that reply (about 4 MB).
# Rounds alternate daemon and constant server; the medians are compared.
#   bench/http_ratio_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
# BUILD_DIR (default build) must hold standby-host, http_load,
# constant_server and the bench_standby plug-in.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh
build=$(cd "${1:-build}" && pwd)
seconds=${2:-5}
rounds=${3:-5}
standbys=${STANDBYS:-10000}
bench_work standby-ratio-bench TERM

bench_defs "$standbys" full
bench_records "$standbys"
bench_creators
"$build/bin/standby-host" --root "$work/root" --host-id bench-host --creators "$work/creators.json" \
  --authorize-all-resources --journal "$work/journal.jsonl" --log "$work/host.log" \
  --listen 127.0.0.1:0 --port-file "$work/ports.json" &
pid=$!
bench_port
daemon=$port
rpc() {
  curl -s -H 'Content-Type: application/json' -d "$1" "http://127.0.0.1:$daemon/jsonrpc"
}
rpc '{"jsonrpc": "2.0", "id": 1, "method": "standby.list", "params": "sb-1"}' > "$work/list.json"
rpc '{"jsonrpc": "2.0", "id": 1, "method": "standby.status"}' > "$work/status.json"
echo "daemon on port $daemon; list reply $(stat -c %s "$work/list.json") B, status reply $(stat -c %s "$work/status.json") B"

constant() {   # constant <body file> <port file>: starts the server, sets cpid and cport
  rm -f "$2"
  "$build/bin/constant_server" --body "$1" --port-file "$2" --threads 2 &
  cpid=$!
  for _ in $(seq 1 500); do [ -s "$2" ] && break; sleep 0.01; done
  cport=$(cat "$2")
}
constant "$work/list.json" "$work/list.port"; list_pid=$cpid; list_port=$cport
constant "$work/status.json" "$work/status.port"; status_pid=$cpid; status_port=$cport
trap 'kill $list_pid $status_pid 2>/dev/null || true; bench_cleanup' EXIT

load() {   # load <port> <method> <clients> <ids>: requests per second
  "$build/bin/http_load" calls --port "$1" --method "$2" --clients "$3" --seconds "$seconds" --ids "$4" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["rps"])'
}
: > "$work/rates"
for r in $(seq 1 "$rounds"); do
  echo "list-daemon $(load "$daemon" standby.list 16 "$standbys")" >> "$work/rates"
  echo "list-constant $(load "$list_port" standby.list 16 "$standbys")" >> "$work/rates"
  echo "status-daemon $(load "$daemon" standby.status 4 0)" >> "$work/rates"
  echo "status-constant $(load "$status_port" standby.status 4 0)" >> "$work/rates"
done
python3 - "$work/rates" <<'PY'
import statistics, sys
rates = {}
for line in open(sys.argv[1]):
    k, v = line.split()
    rates.setdefault(k, []).append(float(v))
for what in ("list", "status"):
    d, c = statistics.median(rates[what + "-daemon"]), statistics.median(rates[what + "-constant"])
    print("%-6s daemon %10.1f/s  constant server %10.1f/s  ratio %.3f  (rounds: %s)"
          % (what, d, c, d / c, ", ".join("%.0f/%.0f" % p for p in zip(rates[what + "-daemon"], rates[what + "-constant"]))))
PY
