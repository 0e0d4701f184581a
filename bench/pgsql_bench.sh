#!/usr/bin/env bash
# The PostgreSQL plug-in's create and switch, measured through the running
# standby-host daemon, against the bare tool sequences they wrap, on the
# same data (pgbench -i -s 7, about 100 MB).
#
#   sudo bench/pgsql_bench.sh [BUILD_DIR]      (default: build)
#
# Needs root (the tools run as the OS user postgres) and a built tree
# (standby-host, standbyctl, libstandby_pgsql.so). Prints the figures and
# the ratios; writes nothing outside its temporary directory.
#
# Write-unavailability of a switch: a probe tries an INSERT on both
# clusters every few milliseconds; the figure is the longest time between
# two successful writes while the switch runs.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
bin=/usr/lib/postgresql/15/bin
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 2; }
for f in "$build/bin/standby-host" "$build/bin/standbyctl" "$build/lib/libstandby_pgsql.so"; do
  [ -e "$f" ] || { echo "missing $f: build first" >&2; exit 2; }
done

tmp=$(mktemp -d /tmp/pgsql_bench.XXXXXX)
chown postgres: "$tmp"
chmod 0700 "$tmp"
mkdir "$tmp/sock" "$tmp/host"
chown postgres: "$tmp/sock"
daemon_pid=""
probe_pid=""

as_pg() { runuser -u postgres -- "$@"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }
q() { psql -X -q -tA -h 127.0.0.1 -p "$1" -U postgres -d postgres -c "$2" 2>/dev/null; }

cleanup() {
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null || true
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  for d in "$tmp"/*/; do
    [ -f "$d/postmaster.pid" ] && as_pg "$bin/pg_ctl" stop -D "$d" -m immediate -w >/dev/null 2>&1 || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

pa=$(free_port); pb=$(free_port); pc=$(free_port)
while [ "$pb" = "$pa" ]; do pb=$(free_port); done
while [ "$pc" = "$pa" ] || [ "$pc" = "$pb" ]; do pc=$(free_port); done

# Primary a with the data.
as_pg "$bin/initdb" -D "$tmp/a" -U postgres -A trust -E UTF8 --no-instructions >/dev/null
cat >> "$tmp/a/postgresql.conf" <<CONF
port = $pa
listen_addresses = '127.0.0.1'
unix_socket_directories = '$tmp/sock'
wal_log_hints = on
wal_keep_size = '512MB'
max_wal_senders = 5
CONF
as_pg "$bin/pg_ctl" start -D "$tmp/a" -w -l "$tmp/a/test.log" >/dev/null
as_pg "$bin/pgbench" -i -s 7 -q -h 127.0.0.1 -p "$pa" -U postgres postgres >/dev/null 2>&1
q "$pa" "CREATE TABLE probe (t bigint)" >/dev/null
q "$pa" "CHECKPOINT" >/dev/null
size=$(q "$pa" "SELECT pg_size_pretty(pg_database_size('postgres'))")

wait_streaming() {   # primary port, application name
  until [ "$(q "$1" "SELECT state FROM pg_stat_replication WHERE application_name = '$2'")" = "streaming" ]; do
    sleep 0.01
  done
}

# The probe: one line "ms ok" per successful write on either cluster.
start_probe() {
  : > "$tmp/probe.log"
  (
    while :; do
      for p in "$@"; do
        if psql -X -q -h 127.0.0.1 -p "$p" -U postgres -d postgres -c "INSERT INTO probe VALUES (1)" \
             >/dev/null 2>&1; then
          echo "$(now_ms) ok" >> "$tmp/probe.log"
        fi
      done
      sleep 0.005
    done
  ) &
  probe_pid=$!
  sleep 0.3
}
stop_probe() {   # prints the longest gap between successful writes (ms)
  sleep 0.3
  kill "$probe_pid" 2>/dev/null || true
  wait "$probe_pid" 2>/dev/null || true
  probe_pid=""
  awk 'NR > 1 { g = $1 - last; if (g > max) max = g } { last = $1 } END { print max + 0 }' "$tmp/probe.log"
}

# --- Bare sequences -------------------------------------------------------
# create: pg_basebackup, the standby's own port, start, streaming.
t0=$(now_ms)
as_pg "$bin/pg_basebackup" -D "$tmp/b" -h 127.0.0.1 -p "$pa" -U postgres -X stream -R -C -S bare -c fast
echo "port = $pb" >> "$tmp/b/postgresql.auto.conf"
sed -i "s/primary_conninfo = '/primary_conninfo = 'application_name=bare /" "$tmp/b/postgresql.auto.conf"
as_pg "$bin/pg_ctl" start -D "$tmp/b" -w -l "$tmp/b/standby_server.log" >/dev/null
wait_streaming "$pa" bare
bare_create=$(( $(now_ms) - t0 ))

# switch: stop the primary, promote the standby, rejoin the old primary.
start_probe "$pa" "$pb"
t0=$(now_ms)
as_pg "$bin/pg_ctl" stop -D "$tmp/a" -m fast -w >/dev/null
as_pg "$bin/pg_ctl" promote -D "$tmp/b" -w >/dev/null
q "$pb" "SELECT pg_create_physical_replication_slot('bare', true)" >/dev/null
touch "$tmp/a/standby.signal"; chown postgres: "$tmp/a/standby.signal"
cat >> "$tmp/a/postgresql.auto.conf" <<CONF
primary_conninfo = 'host=127.0.0.1 port=$pb user=postgres application_name=bare'
primary_slot_name = 'bare'
CONF
as_pg "$bin/pg_ctl" start -D "$tmp/a" -w -l "$tmp/a/standby_server.log" >/dev/null
wait_streaming "$pb" bare
bare_switch=$(( $(now_ms) - t0 ))
bare_gap=$(stop_probe)

# Back to one primary (b, same data) for the module: a goes.
as_pg "$bin/pg_ctl" stop -D "$tmp/a" -m immediate -w >/dev/null
rm -rf "$tmp/a"
q "$pb" "SELECT pg_drop_replication_slot('bare')" >/dev/null
sed -i '/^primary_conninfo/d;/^primary_slot_name/d' "$tmp/b/postgresql.auto.conf"
q "$pb" "CHECKPOINT" >/dev/null

# --- The module, through the daemon ----------------------------------------
cat > "$tmp/host/creators.json" <<JSON
[{"agent": "standby.pgsql.stream", "dll": "$build/lib/libstandby_pgsql.so",
  "init": "make_pgsql_standby_creator", "params": "-r $tmp -t 600"}]
JSON
"$build/bin/standby-host" --root "$tmp/host/root" --host-id bench-host --listen 127.0.0.1:0 \
  --port-file "$tmp/host/ports.json" --creators "$tmp/host/creators.json" --authorize-all-resources \
  --journal "$tmp/host/journal.jsonl" --log "$tmp/host/host.log" >"$tmp/host/out" 2>&1 &
daemon_pid=$!
until [ -s "$tmp/host/ports.json" ]; do sleep 0.01; done
url="http://127.0.0.1:$(jq -r .http "$tmp/host/ports.json")"
ctl() { "$build/bin/standbyctl" --url "$url" "$@"; }
state() { ctl --json status "$1" | jq -r .state; }
wait_done() {   # id, the state a finished action leaves
  local s
  while :; do
    s=$(state "$1")
    [ "$s" = "$2" ] && return 0
    [ "$s" = "error" ] && { echo "action ended in error; see $tmp/host/host.log" >&2; cat "$tmp/host/host.log" >&2; exit 1; }
    sleep 0.01
  done
}
id=0d000000-0000-4000-8000-00000000000d
cat > "$tmp/host/def.json" <<JSON
{"id": "$id", "agent": "standby.pgsql.stream", "name": "bench",
 "source": {"id": "bench-b", "host_id": "bench-host", "address": "127.0.0.1:$pb", "data_dir": "$tmp/b"},
 "target": {"id": "bench-c", "host_id": "bench-host", "address": "127.0.0.1:$pc", "data_dir": "$tmp/c"},
 "schedule": {"type": "on_demand"}}
JSON

# create: submitting the definition creates the standby c.
t0=$(now_ms)
ctl submit "$tmp/host/def.json" >/dev/null
wait_done "$id" idle
module_create=$(( $(now_ms) - t0 ))

start_probe "$pb" "$pc"
t0=$(now_ms)
ctl switch "$id" >/dev/null
sleep 0.05
wait_done "$id" idle
module_switch=$(( $(now_ms) - t0 ))
module_gap=$(stop_probe)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cat <<OUT
data: pgbench -i -s 7, database size $size
machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo), $(uname -sr), PostgreSQL $("$bin/postgres" --version | awk '{print $3}')
                          bare      module    ratio
create (ms)               $bare_create      $module_create      $(ratio "$module_create" "$bare_create")
switch, total (ms)        $bare_switch      $module_switch      $(ratio "$module_switch" "$bare_switch")
switch, no writes (ms)    $bare_gap      $module_gap      $(ratio "$module_gap" "$bare_gap")
OUT
