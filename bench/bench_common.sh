# Sourced by the daemon benchmarks (bash, set -euo pipefail): their working
# directory and the definitions and creator configuration of their
# bench_standby standbys, made the same way in every benchmark so that
# their figures compare.

# bench_work NAME SIGNAL: a fresh directory in $work, removed at exit after
# the daemon whose process id the benchmark keeps in $pid (if any) got
# SIGNAL and ended.
bench_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pid=""
  bench_signal=$2
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -z "$pid" ] || kill "-$bench_signal" "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}

# bench_port: once the daemon started with --port-file "$work/ports.json"
# has written that file (at most 60 s), its plain HTTP port in $port.
bench_port() {
  for _ in $(seq 1 600); do
    [ -s "$work/ports.json" ] && break
    sleep 0.1
  done
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["http"])' "$work/ports.json")
}

# bench_defs COUNT STYLE: COUNT definition files of the bench agent in the
# module's definitions directory under $work/root. STYLE is "full" (two
# entries and options, on demand), "mixed" (full, every other one hourly)
# or "lean" (one entry, no options, on demand).
bench_defs() {
  local defs=$work/root/var/opt/marvane/orvest/standby/standby
  mkdir -p "$defs"
  python3 - "$defs" "$1" "$2" <<'PY'
import json, sys
d, n, style = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(n):
    sid = "sb-%d" % i
    schedule = ({"type": "hourly", "interval": 4, "start": "08:00:00", "end": "18:00:00"}
                if style == "mixed" and i % 2 == 0 else {"type": "on_demand"})
    doc = {"id": sid, "agent": "standby.mssql.bench", "uid": "1001", "username": "operator",
           "name": "standby %s" % sid, "creation_time": "2024-03-01 08:15:00", "enabled": True,
           "revision": 3, "entries": ["sales"] if style == "lean" else ["sales", "crm"],
           "source": {"id": "src-" + sid, "address": "10.0.0.1", "host_id": "bench-host", "name": "db1",
                      "instance_uuid": "9a0c7d1e-0000-4000-8000-00000000000a", "data_dir": "/var/lib/db1"},
           "target": {"id": "tgt-" + sid, "address": "10.0.0.2", "host_id": "host-2", "name": "db2",
                      "instance_uuid": "9a0c7d1e-0000-4000-8000-00000000000b", "data_dir": "/var/lib/db2"},
           "schedule": schedule}
    if style != "lean":
        doc["options"] = {"compress": True, "port": 1433}
    with open("%s/%s" % (d, sid), "w") as f:
        json.dump(doc, f, indent="\t")
PY
}

# bench_records N: the activity records of sb-0 .. sb-<N-1> as a restart
# finds them (version 1, roles Primary and Standby), written without a
# flush, so that a large N is not spent in the first start's one flush per
# new record.
bench_records() {
  python3 - "$work/root/var/opt/marvane/orvest/standby/act" "$1" <<'PY'
import os, struct, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
for i in range(n):
    # version, id, def_id and uid (the ids are no UUIDs: zero), start and run
    # times, type, state, state to restore, roles, progress.
    rec = struct.pack("<I16s16s16s4xqqiiiiii", 1, os.urandom(16), bytes(16), bytes(16), 0, 0, 0, 0, 0, 1, 2, 0)
    with open("%s/sb-%d" % (d, i), "wb") as f:
        f.write(rec + bytes(4096 - len(rec)))
PY
}

# bench_creators [HOOK_MS]: $work/creators.json registering the
# bench_standby plug-in of $build for the bench agent, tracing its hooks to
# $work/trace; each hook lasts HOOK_MS milliseconds (default 0: none).
bench_creators() {
  cat > "$work/creators.json" <<JSON
[{"agent": "standby.mssql.bench", "dll": "$build/lib/libbench_standby.so",
  "init": "make_bench_standby_creator", "params": "--trace $work/trace --hook-ms ${1:-0}"}]
JSON
}
