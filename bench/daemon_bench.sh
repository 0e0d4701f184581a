#!/usr/bin/env bash
# Whole-daemon figures: "standby.list" over HTTP under 16 concurrent clients
# on 10,000 registered standbys against the same daemon answering a constant
# body of the same size (figure 4), and the overhead of an action from its
# "standby.sync" request to its hook and from its hook to its standby event
# (figure 5). Every hook lasts HOOK_MS milliseconds (default 20), so that it
# always ends while the action waits for it.
#   bench/daemon_bench.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR (default build) must hold standby-host, http_load and the
# bench_standby plug-in: cmake --build BUILD_DIR --target standby-host http_load bench_standby
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh
build=$(cd "${1:-build}" && pwd)
seconds=${2:-10}
standbys=${STANDBYS:-10000}
hook_ms=${HOOK_MS:-20}
bench_work standby-daemon-bench TERM

bench_defs "$standbys" full
[ "${RECORDS:-}" = premade ] && bench_records "$standbys"

bench_creators "$hook_ms"
python3 - "$build/etc/standby-routes.json" "$build/lib/libbench_standby.so" > "$work/routes.json" <<'PY'
import json, sys
routes = json.load(open(sys.argv[1]))
routes.append({"method": "bench.constant", "dll": sys.argv[2], "factory": "Constant_Reply_Handler", "kind": "thread"})
print(json.dumps(routes))
PY

STANDBY_BENCH_CONSTANT_FILE=$work/constant.json "$build/bin/standby-host" --root "$work/root" \
  --host-id bench-host --creators "$work/creators.json" --authorize-all-resources \
  --routes "$work/routes.json" --journal "$work/journal.jsonl" --log "$work/host.log" \
  --listen 127.0.0.1:0 --port-file "$work/ports.json" &
pid=$!
bench_port
loaded=$(grep -c "is loaded for" "$work/host.log" || true)
echo "daemon on port $port, $loaded standbys loaded"

# The constant body: the list reply of one standby, as the list handler gives it.
curl -s -H 'Content-Type: application/json' \
  -d '{"jsonrpc":"2.0","id":1,"method":"standby.list","params":"sb-1"}' \
  "http://127.0.0.1:$port/jsonrpc" | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["result"]))' \
  > "$work/constant.json"

echo "== figure 4 (${seconds}s each, 16 clients)"
"$build/bin/http_load" calls --port "$port" --method bench.constant --clients 16 --seconds "$seconds" --ids "$standbys" | tee "$work/constant.out"
"$build/bin/http_load" calls --port "$port" --method standby.list --clients 16 --seconds "$seconds" --ids "$standbys" | tee "$work/list.out"
python3 - "$work/list.out" "$work/constant.out" <<'PY'
import json, sys
l, c = (json.load(open(p)) for p in sys.argv[1:3])
print("list/constant throughput ratio: %.2f (list %.0f req/s, constant %.0f req/s; bodies %d and %d bytes)"
      % (l["rps"] / c["rps"], l["rps"], c["rps"], l["body_bytes"], c["body_bytes"]))
PY

echo "== figure 5 (sync of one standby, 20 rounds, hooks of $hook_ms ms)"
"$build/bin/http_load" action --port "$port" --id sb-1 --trace "$work/trace" --journal "$work/journal.jsonl" --rounds 20
