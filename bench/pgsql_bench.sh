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
#
# Dead primary: the time from a SIGKILL of the primary's postmaster, while a
# sync waits for the standby, until the daemon shows the sync failed.
#
# PGSQL_BENCH_ROUNDS (default 5) rounds of each; the medians are shown.
# PGSQL_BENCH_KEEP=1 keeps the temporary directory (daemon log, journal).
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
  if [ -n "${PGSQL_BENCH_KEEP:-}" ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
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

rounds=${PGSQL_BENCH_ROUNDS:-5}
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

# --- Bare sequences ----------------------------------------------------------
# create: pg_basebackup, the standby's own port, start, streaming.
bare_create_once() {
  local t0
  t0=$(now_ms)
  as_pg "$bin/pg_basebackup" -D "$tmp/b" -h 127.0.0.1 -p "$pa" -U postgres -X stream -R -C -S bare -c fast
  echo "port = $pb" >> "$tmp/b/postgresql.auto.conf"
  sed -i "s/primary_conninfo = '/primary_conninfo = 'application_name=bare /" "$tmp/b/postgresql.auto.conf"
  as_pg "$bin/pg_ctl" start -D "$tmp/b" -w -l "$tmp/b/standby_server.log" >/dev/null
  wait_streaming "$pa" bare
  echo $(( $(now_ms) - t0 ))
}
bc=()
for round in $(seq "$rounds"); do
  bc+=("$(bare_create_once)")
  if [ "$round" -lt "$rounds" ]; then
    as_pg "$bin/pg_ctl" stop -D "$tmp/b" -m immediate -w >/dev/null
    rm -rf "$tmp/b"
    until q "$pa" "SELECT pg_drop_replication_slot('bare')" >/dev/null; do sleep 0.05; done
  fi
done

# switch: stop the primary, promote the standby, rejoin the old primary.
bare_switch_once() {   # old dir, old port, new dir, new port; prints total and gap
  local t0 total
  start_probe "$2" "$4"
  t0=$(now_ms)
  as_pg "$bin/pg_ctl" stop -D "$1" -m fast -w >/dev/null
  as_pg "$bin/pg_ctl" promote -D "$3" -w >/dev/null
  q "$4" "SELECT pg_create_physical_replication_slot('bare', true) WHERE NOT EXISTS
          (SELECT 1 FROM pg_replication_slots WHERE slot_name = 'bare')" >/dev/null
  touch "$1/standby.signal"; chown postgres: "$1/standby.signal"
  sed -i '/^primary_conninfo/d;/^primary_slot_name/d' "$1/postgresql.auto.conf"
  cat >> "$1/postgresql.auto.conf" <<CONF
primary_conninfo = 'host=127.0.0.1 port=$4 user=postgres application_name=bare'
primary_slot_name = 'bare'
CONF
  as_pg "$bin/pg_ctl" start -D "$1" -w -l "$1/standby_server.log" >/dev/null
  wait_streaming "$4" bare
  total=$(( $(now_ms) - t0 ))
  echo "$total $(stop_probe)"
  q "$2" "SELECT pg_drop_replication_slot('bare')" >/dev/null || true
}
bs=(); bg=()
old_dir=$tmp/a; old_port=$pa; new_dir=$tmp/b; new_port=$pb
for round in $(seq "$rounds"); do
  read -r t g < <(bare_switch_once "$old_dir" "$old_port" "$new_dir" "$new_port"); bs+=("$t"); bg+=("$g")
  read -r old_dir old_port new_dir new_port <<< "$new_dir $new_port $old_dir $old_port"
done
bare_create=$(median "${bc[@]}"); bare_switch=$(median "${bs[@]}"); bare_gap=$(median "${bg[@]}")

# Back to one primary (the one serving now, same data) for the module: the
# other goes.
primary_dir=$old_dir; pb=$old_port
as_pg "$bin/pg_ctl" stop -D "$new_dir" -m immediate -w >/dev/null
rm -rf "$new_dir"
until q "$pb" "SELECT pg_drop_replication_slot('bare')" >/dev/null; do sleep 0.05; done
sed -i '/^primary_conninfo/d;/^primary_slot_name/d' "$primary_dir/postgresql.auto.conf"
q "$pb" "CHECKPOINT" >/dev/null

# --- The module, through the daemon ----------------------------------------
cat > "$tmp/host/creators.json" <<JSON
[{"agent": "standby.pgsql.stream", "dll": "$build/lib/libstandby_pgsql.so",
  "init": "make_pgsql_standby_creator", "params": "-r $tmp -t 600"}]
JSON
"$build/bin/standby-host" --root "$tmp/host/root" --create-root --host-id bench-host --listen 127.0.0.1:0 \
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
 "source": {"id": "bench-b", "host_id": "bench-host", "address": "127.0.0.1:$pb", "data_dir": "$primary_dir"},
 "target": {"id": "bench-c", "host_id": "bench-host", "address": "127.0.0.1:$pc", "data_dir": "$tmp/c"},
 "schedule": {"type": "on_demand"}}
JSON

# create: submitting the definition creates the standby c; removing the
# pair deletes it again.
mc=()
for round in $(seq "$rounds"); do
  t0=$(now_ms)
  ctl submit "$tmp/host/def.json" >/dev/null
  wait_done "$id" idle
  mc+=($(( $(now_ms) - t0 )))
  if [ "$round" -lt "$rounds" ]; then
    ctl remove "$id" --wait >/dev/null
    while [ -e "$tmp/c" ]; do sleep 0.05; done
  fi
done

# switch: c serves, then b again (the definition seen from c's end), and so on.
jq '. as $d | .source = $d.target | .target = $d.source' "$tmp/host/def.json" > "$tmp/host/def-reversed.json"
module_switch_once() {   # ports of the two clusters
  local t0 total
  start_probe "$1" "$2"
  t0=$(now_ms)
  ctl switch "$id" >/dev/null
  sleep 0.05
  wait_done "$id" idle
  total=$(( $(now_ms) - t0 ))
  echo "$total $(stop_probe)"
}
ms=(); mg=()
for round in $(seq "$rounds"); do
  read -r t g < <(module_switch_once "$pb" "$pc"); ms+=("$t"); mg+=("$g")
  if [ $((round % 2)) -eq 1 ]; then next=def-reversed.json; else next=def.json; fi
  ctl submit "$tmp/host/$next" >/dev/null
done
module_create=$(median "${mc[@]}"); module_switch=$(median "${ms[@]}"); module_gap=$(median "${mg[@]}")

# dead primary: a sync waits for a standby whose replay is paused; the
# primary's postmaster gets SIGKILL; the figure is the time from the kill
# until the daemon shows the sync failed. Then the primary comes back and a
# sync brings the pair to idle again.
dead_once() {
  local pport sport pdir t0 pid
  if [ "$(q "$pb" "SELECT pg_is_in_recovery()")" = "f" ]; then
    pport=$pb; pdir=$primary_dir; sport=$pc
  else
    pport=$pc; pdir=$tmp/c; sport=$pb
  fi
  q "$sport" "SELECT pg_wal_replay_pause()" >/dev/null
  q "$pport" "INSERT INTO probe VALUES (2)" >/dev/null
  ctl sync "$id" >/dev/null
  until [ "$(ctl --json status "$id" | jq -r '(.state == "syncing") and ((.progress // 0) >= 10)')" = "true" ]; do
    sleep 0.01
  done
  pid=$(head -1 "$pdir/postmaster.pid")
  t0=$(now_ms)
  kill -9 "$pid"
  until [ "$(state "$id")" = "error" ]; do sleep 0.01; done
  echo $(( $(now_ms) - t0 ))
  until as_pg "$bin/pg_ctl" start -D "$pdir" -w -l "$pdir/test.log" >/dev/null 2>&1; do sleep 0.1; done
  until q "$sport" "SELECT pg_wal_replay_resume()" >/dev/null; do sleep 0.05; done
  ctl sync "$id" --wait >/dev/null
}
md=()
for round in $(seq "$rounds"); do
  md+=("$(dead_once)")
done
module_dead=$(median "${md[@]}")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cat <<OUT
data: pgbench -i -s 7, database size $size
machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo), $(uname -sr), PostgreSQL $("$bin/postgres" --version | awk '{print $3}')
median of $rounds rounds (ms)   bare      module    ratio   (rounds bare | module)
create                    $bare_create      $module_create      $(ratio "$module_create" "$bare_create")    ${bc[*]} | ${mc[*]}
switch, total             $bare_switch      $module_switch      $(ratio "$module_switch" "$bare_switch")    ${bs[*]} | ${ms[*]}
switch, no writes         $bare_gap      $module_gap      $(ratio "$module_gap" "$bare_gap")    ${bg[*]} | ${mg[*]}
dead primary reported               $module_dead              ${md[*]}
OUT
