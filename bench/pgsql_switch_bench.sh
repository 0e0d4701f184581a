#!/usr/bin/env bash
# A switch of the PostgreSQL plug-in under load, beside repmgr 5.3's
# switchover and the bare command sequence, in the same run; then how soon
# the health watch reports a dead primary.
#
#   sudo bench/pgsql_switch_bench.sh [BUILD_DIR]      (default: build)
#
# Needs root (the servers and tools run as the OS user postgres), repmgr
# (apt-get install postgresql-15-repmgr) and a built tree (standby-host,
# standbyctl, libstandby_pgsql.so, pgsql_writer). Three pairs of clusters in
# a temporary directory, on loopback and a unix socket directory there, with
# the same data (pgbench -i -s PGSQL_BENCH_SCALE, default 10) and the same
# settings: a/b switched by the bare commands, c/d by repmgr, e/f by the
# daemon. Everything is stopped and removed at the end.
#
# Each round switches every pair once (the order reversed every round, and
# each switch goes back the other way in the next round). Before a switch
# the pair's primary gets a CHECKPOINT, then PGSQL_BENCH_LOAD_SECONDS
# (default 5) of pgbench load (-c 4, restarted against whichever server is
# the primary when the switch ends its connections); during it, and during
# the switch, bench/pgsql_writer commits row after row. Per switch:
#   window  the longest gap between two commits acknowledged to the writer
#   wall    how long the switch command took (bare: the sequence until the
#           old primary streams; repmgr: `repmgr standby switchover`; the
#           module: `standbyctl switch ID --wait`)
#   lost    acknowledged rows missing on the primary afterwards (must be 0)
#
# Dead primary: the pair e/f idle, the primary's postmaster gets SIGKILL;
# the figure is the time until the daemon's journal has the "health" event
# that says it is not running. Then it is started again (crash recovery).
#
# PGSQL_BENCH_ROUNDS (default 5) rounds; medians are shown with every round.
# PGSQL_BENCH_KEEP=1 keeps the temporary directory (logs, journal);
# PGSQL_BENCH_LOG_LEVEL=debug makes the daemon log each tool it runs, with
# the time (the steps of its switches).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
bin=/usr/lib/postgresql/15/bin
rounds=${PGSQL_BENCH_ROUNDS:-5}
scale=${PGSQL_BENCH_SCALE:-10}
load_s=${PGSQL_BENCH_LOAD_SECONDS:-5}
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 2; }
for f in "$build/bin/standby-host" "$build/bin/standbyctl" "$build/lib/libstandby_pgsql.so" \
         "$build/bin/pgsql_writer" "$bin/repmgr"; do
  [ -e "$f" ] || { echo "missing $f: build first (and apt-get install postgresql-15-repmgr)" >&2; exit 2; }
done

tmp=$(mktemp -d /tmp/pgsql_switch_bench.XXXXXX)
mkdir -p "$tmp/sock" "$tmp/host" "$tmp/run" "$tmp/fakebin"
chown postgres: "$tmp" "$tmp/sock" "$tmp/run" "$tmp/fakebin"
chmod 0700 "$tmp"
daemon_pid=""
load_pid=""
writer_pid=""

as_pg() { runuser -u postgres -- "$@"; }
# The load's pgbench processes (they run as postgres under runuser): ours
# are the ones whose command line names this run's socket directory.
end_pgbench() {
  local p
  for p in $(pgrep -x pgbench || true); do
    grep -qF "$tmp/sock" "/proc/$p/cmdline" 2>/dev/null && kill -INT "$p" 2>/dev/null || true
  done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }
q() { psql -X -q -tA -h "$tmp/sock" -p "$1" -U postgres -d postgres -c "$2" 2>/dev/null; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

cleanup() {
  touch "$tmp/run/stop" 2>/dev/null || true
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null || true
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null || true
  end_pgbench
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  for d in "$tmp"/?/; do
    [ -f "$d/postmaster.pid" ] && as_pg "$bin/pg_ctl" stop -D "$d" -m immediate -w >/dev/null 2>&1 || true
  done
  if [ -n "${PGSQL_BENCH_KEEP:-}" ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

declare -A port
used=" "
for c in a b c d e f; do
  p=$(free_port)
  while [[ "$used" == *" $p "* ]]; do p=$(free_port); done
  port[$c]=$p; used+="$p "
done

# repmgr reaches the other node through ssh; both nodes are on this host,
# so "ssh" here runs the command locally (options and host name dropped).
cat > "$tmp/fakebin/ssh" <<'SH'
#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in
    -o|-p|-i|-l) shift 2 ;;
    -*) shift ;;
    *) shift; break ;;
  esac
done
exec /bin/sh -c "$*"
SH
chmod 0755 "$tmp/fakebin/ssh"

# --- Three primaries with the same data and settings ------------------------
settings() {   # data dir, port
  sed -i '/^port = /d' "$1/postgresql.conf"
  cat >> "$1/postgresql.conf" <<CONF
port = $2
listen_addresses = '127.0.0.1'
unix_socket_directories = '$tmp/sock'
wal_log_hints = on
wal_keep_size = '1GB'
max_wal_senders = 10
max_replication_slots = 10
shared_preload_libraries = 'repmgr'
CONF
}
as_pg "$bin/initdb" -D "$tmp/a" -U postgres -A trust -E UTF8 --no-instructions >/dev/null
settings "$tmp/a" "${port[a]}"
as_pg "$bin/pg_ctl" start -D "$tmp/a" -w -l "$tmp/a/standby_server.log" >/dev/null
as_pg "$bin/pgbench" -i -s "$scale" -q -h "$tmp/sock" -p "${port[a]}" -U postgres postgres >/dev/null 2>&1
q "${port[a]}" "CREATE TABLE bench_writer (round int, n bigint)" >/dev/null
q "${port[a]}" "CREATE EXTENSION repmgr" >/dev/null
size=$(q "${port[a]}" "SELECT pg_size_pretty(pg_database_size('postgres'))")
as_pg "$bin/pg_ctl" stop -D "$tmp/a" -m fast -w >/dev/null
for c in c e; do
  cp -a "$tmp/a" "$tmp/$c"
  sed -i "s/^port = .*/port = ${port[$c]}/" "$tmp/$c/postgresql.conf"
done
for c in a c e; do
  as_pg "$bin/pg_ctl" start -D "$tmp/$c" -w -l "$tmp/$c/standby_server.log" >/dev/null
done

wait_streaming() {   # primary port, application name
  local i
  for i in $(seq 6000); do
    [ "$(q "$1" "SELECT state FROM pg_stat_replication WHERE application_name = '$2'")" = "streaming" ] && return 0
    sleep 0.01
  done
  echo "no standby $2 streams from port $1" >&2
  return 1
}

clone() {   # primary, standby, slot
  as_pg "$bin/pg_basebackup" -D "$tmp/$2" -h "$tmp/sock" -p "${port[$1]}" -U postgres -X stream -R -C -S "$3" -c fast
  sed -i "s/^port = .*/port = ${port[$2]}/" "$tmp/$2/postgresql.conf"
  sed -i "s/primary_conninfo = '/primary_conninfo = 'application_name=$2 /" "$tmp/$2/postgresql.auto.conf"
  as_pg "$bin/pg_ctl" start -D "$tmp/$2" -w -l "$tmp/$2/standby_server.log" >/dev/null
  wait_streaming "${port[$1]}" "$2"
}

# Bare pair a/b.
clone a b bare

# repmgr pair c/d: node 1 is c, node 2 is d.
for n in 1:c 2:d; do
  id=${n%%:*}; c=${n#*:}
  cat > "$tmp/$c.repmgr.conf" <<CONF
node_id=$id
node_name='$c'
conninfo='host=$tmp/sock port=${port[$c]} user=postgres dbname=postgres connect_timeout=2'
data_directory='$tmp/$c'
pg_bindir='$bin'
repmgr_bindir='$bin'
use_replication_slots=yes
ssh_options='-q'
log_level='INFO'
service_start_command='$bin/pg_ctl -w -D $tmp/$c -l $tmp/$c/standby_server.log start'
service_stop_command='$bin/pg_ctl -w -D $tmp/$c -m fast stop'
CONF
  chown postgres: "$tmp/$c.repmgr.conf"
done
repmgr() { as_pg env PATH="$tmp/fakebin:$PATH" "$bin/repmgr" "$@"; }
repmgr -f "$tmp/c.repmgr.conf" primary register >/dev/null 2>&1
clone c d repmgr_slot_2
repmgr -f "$tmp/d.repmgr.conf" standby register >/dev/null 2>&1

# Module pair e/f: the daemon creates f from e.
cat > "$tmp/host/creators.json" <<JSON
[{"agent": "standby.pgsql.stream", "dll": "$build/lib/libstandby_pgsql.so",
  "init": "make_pgsql_standby_creator", "params": "-r $tmp -t 600"}]
JSON
"$build/bin/standby-host" --root "$tmp/host/root" --create-root --host-id bench-host --listen 127.0.0.1:0 \
  --port-file "$tmp/host/ports.json" --creators "$tmp/host/creators.json" --authorize-all-resources \
  --journal "$tmp/host/journal.jsonl" --log "$tmp/host/host.log" --log-level "${PGSQL_BENCH_LOG_LEVEL:-info}" \
  >"$tmp/host/out" 2>&1 &
daemon_pid=$!
until [ -s "$tmp/host/ports.json" ]; do sleep 0.01; done
url="http://127.0.0.1:$(jq -r .http "$tmp/host/ports.json")"
ctl() { "$build/bin/standbyctl" --url "$url" "$@"; }
id=0d000000-0000-4000-8000-00000000000e
cat > "$tmp/host/def.json" <<JSON
{"id": "$id", "agent": "standby.pgsql.stream", "name": "bench",
 "source": {"id": "bench-e", "host_id": "bench-host", "address": "127.0.0.1:${port[e]}", "data_dir": "$tmp/e"},
 "target": {"id": "bench-f", "host_id": "bench-host", "address": "127.0.0.1:${port[f]}", "data_dir": "$tmp/f"},
 "schedule": {"type": "on_demand"}}
JSON
jq '. as $d | .source = $d.target | .target = $d.source' "$tmp/host/def.json" > "$tmp/host/def-reversed.json"
ctl submit "$tmp/host/def.json" >/dev/null
for i in $(seq 12000); do
  s=$(ctl --json status "$id" | jq -r .state)
  [ "$s" = idle ] && break
  [ "$s" = error ] && { echo "create failed; see $tmp/host/host.log" >&2; exit 1; }
  sleep 0.05
done

# --- Switches under load ----------------------------------------------------
declare -A primary=([ab]=a [cd]=c [ef]=e)
declare -A standby=([ab]=b [cd]=d [ef]=f)
conninfo() {   # pair
  local x=${1:0:1} y=${1:1:1}
  echo "host=$tmp/sock,$tmp/sock port=${port[$x]},${port[$y]} user=postgres dbname=postgres target_session_attrs=read-write connect_timeout=2"
}

start_load() {   # pair, round
  local ci
  ci=$(conninfo "$1")
  rm -f "$tmp/run/stop"
  q "${port[${primary[$1]}]}" "CHECKPOINT" >/dev/null
  # pgbench ends when the switch takes its server away: started again, it
  # finds whichever server is the primary.
  (
    for i in $(seq 2000); do
      [ -e "$tmp/run/stop" ] && break
      as_pg "$bin/pgbench" -n -c 4 -j 2 -T 600 "$ci" >>"$tmp/run/pgbench.log" 2>&1 || true
      sleep 0.05
    done
  ) &
  load_pid=$!
  "$build/bin/pgsql_writer" "$ci" "$2" "$tmp/run/stop" 600 >"$tmp/run/writer.out" 2>>"$tmp/run/writer.err" &
  writer_pid=$!
  sleep "$load_s"
}
stop_load() {   # the writer's line is in $tmp/run/writer.out
  sleep 1
  touch "$tmp/run/stop"
  end_pgbench
  wait "$load_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  load_pid=""; writer_pid=""
}

bare_switch() {   # old, new
  local o=$1 n=$2
  as_pg "$bin/pg_ctl" stop -D "$tmp/$o" -m fast -w >/dev/null
  as_pg "$bin/pg_ctl" promote -D "$tmp/$n" -w >/dev/null
  q "${port[$n]}" "SELECT pg_create_physical_replication_slot('bare', true) WHERE NOT EXISTS
                  (SELECT 1 FROM pg_replication_slots WHERE slot_name = 'bare')" >/dev/null
  as_pg touch "$tmp/$o/standby.signal"
  sed -i '/^primary_conninfo/d;/^primary_slot_name/d' "$tmp/$o/postgresql.auto.conf"
  cat >> "$tmp/$o/postgresql.auto.conf" <<CONF
primary_conninfo = 'host=$tmp/sock port=${port[$n]} user=postgres application_name=$o'
primary_slot_name = 'bare'
CONF
  as_pg "$bin/pg_ctl" start -D "$tmp/$o" -w -l "$tmp/$o/standby_server.log" >/dev/null
  wait_streaming "${port[$n]}" "$o"
}
after_bare() {   # old, new: the old primary's slot is stale, the new one's conninfo too
  q "${port[$1]}" "SELECT pg_drop_replication_slot('bare')" >/dev/null || true
  sed -i '/^primary_conninfo/d;/^primary_slot_name/d' "$tmp/$2/postgresql.auto.conf"
}
repmgr_switch() {   # old, new: run on the standby that becomes the primary
  repmgr -f "$tmp/$2.repmgr.conf" standby switchover >>"$tmp/run/repmgr.log" 2>&1
}
module_switch() {
  ctl switch "$id" --wait >/dev/null
}
after_module() {
  if [ "${primary[ef]}" = f ]; then ctl submit "$tmp/host/def-reversed.json" >/dev/null
  else ctl submit "$tmp/host/def.json" >/dev/null; fi
}

declare -A win wall lost_all
one_switch() {   # tool, pair, round
  local tool=$1 pair=$2 o n t0 t1 line
  o=${primary[$pair]}; n=${standby[$pair]}
  start_load "$pair" "$3"
  t0=$(now_ms)
  case $tool in
    bare) bare_switch "$o" "$n" ;;
    repmgr) repmgr_switch "$o" "$n" || { echo "repmgr switchover failed; see $tmp/run/repmgr.log" >&2; tail -30 "$tmp/run/repmgr.log" >&2; exit 1; } ;;
    module) module_switch || { echo "module switch failed; see $tmp/host/host.log" >&2; exit 1; } ;;
  esac
  t1=$(now_ms)
  [ "$tool" = module ] && echo "$t0 $t1" >> "$tmp/run/module_times"
  stop_load
  line=$(cat "$tmp/run/writer.out")
  primary[$pair]=$n; standby[$pair]=$o
  [ "$tool" = bare ] && after_bare "$o" "$n"
  [ "$tool" = module ] && after_module
  read -r _ acked _ lost _ gap _ _ <<< "$line"
  win[$tool]+=" ${gap%.*}"; wall[$tool]+=" $((t1 - t0))"; lost_all[$tool]+=" $lost"
  echo "round $3 $tool: $o -> $n wall $((t1 - t0)) ms, window $gap ms, $acked acknowledged, $lost lost" >&2
}

for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then order="bare repmgr module"; else order="module repmgr bare"; fi
  for tool in $order; do
    case $tool in bare) pair=ab ;; repmgr) pair=cd ;; module) pair=ef ;; esac
    one_switch "$tool" "$pair" "$r"
  done
done

# --- Dead primary: the health watch ------------------------------------------
health_down() { grep -c '"health".*"running":false' "$tmp/host/journal.jsonl" || true; }
health_up() { grep -c '"health".*"running":true' "$tmp/host/journal.jsonl" || true; }
dead=()
for r in $(seq "$rounds"); do
  p=${primary[ef]}; s=${standby[ef]}
  # The watch looks every 2 s between actions: the kill comes at a random
  # point of its period, after the last action settled.
  sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.3f", 2 + 2 * r / 32768 }')"
  before=$(health_down); up=$(health_up)
  pid=$(head -1 "$tmp/$p/postmaster.pid")
  t0=$(now_ms)
  kill -9 "$pid"
  for i in $(seq 3000); do
    [ "$(health_down)" -gt "$before" ] && break
    sleep 0.005
  done
  [ "$(health_down)" -gt "$before" ] || { echo "no health event for the dead primary in 15 s" >&2; exit 1; }
  dead+=("$(( $(now_ms) - t0 ))")
  echo "round $r dead primary $p: health event after ${dead[-1]} ms" >&2
  until [ ! -e "$tmp/$p/postmaster.pid" ] || ! kill -0 "$(head -1 "$tmp/$p/postmaster.pid")" 2>/dev/null; do sleep 0.05; done
  sleep 0.5   # the children of the killed postmaster end
  as_pg "$bin/pg_ctl" start -D "$tmp/$p" -w -l "$tmp/$p/standby_server.log" >/dev/null
  for i in $(seq 6000); do
    [ "$(q "${port[$p]}" "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'")" = 1 ] && break
    sleep 0.01
  done
  for i in $(seq 1000); do [ "$(health_up)" -gt "$up" ] && break; sleep 0.01; done
done

row() {   # label, tool
  # shellcheck disable=SC2086
  printf '%-8s window %5s ms  wall %5s ms  lost %s   (window:%s | wall:%s)\n' "$1" \
    "$(median ${win[$2]})" "$(median ${wall[$2]})" "$(echo ${lost_all[$2]} | awk '{ for (i = 1; i <= NF; i++) s += $i; print s + 0 }')" "${win[$2]}" "${wall[$2]}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# shellcheck disable=SC2086
{
  mw=$(median ${win[module]}); rw=$(median ${win[repmgr]}); bw=$(median ${win[bare]})
  ml=$(median ${wall[module]}); rl=$(median ${wall[repmgr]}); bl=$(median ${wall[bare]})
}
# The module's steps, from the daemon's log (with PGSQL_BENCH_LOG_LEVEL=debug
# it also names each tool run): ms from the switch command's start.
profile() {
  python3 - "$tmp/host/host.log" "$tmp/run/module_times" <<'PY'
import re, sys, datetime
marks = [("stop", "switching: stopping the old primary"), ("stopped", "switching: old primary stopped"),
         ("promoted", "promoted; the old primary"), ("start old", "running pg_ctl start"),
         ("done", "switch done")]
times = [tuple(int(x) for x in l.split()) for l in open(sys.argv[2])]
lines = []
for l in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})", l)
    if m:
        t = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
        lines.append((int(t.timestamp() * 1000), l))
print("module steps (ms from the command's start): " + ", ".join(k for k, _ in marks) + ", command returned")
for t0, t1 in times:
    got = []
    for key, text in marks:
        hit = next((t for t, l in lines if t0 <= t <= t1 + 50 and text in l), None)
        got.append("-" if hit is None else str(hit - t0))
    print("  " + " ".join(got) + " " + str(t1 - t0))
PY
}

cat <<OUT
data: pgbench -i -s $scale, database size $size; load: pgbench -c 4 -j 2 for $load_s s before each switch and through it
machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(uname -sr), PostgreSQL $("$bin/postgres" --version | awk '{print $3}'), $("$bin/repmgr" --version)
median of $rounds rounds
$(row bare bare)
$(row repmgr repmgr)
$(row module module)
module / repmgr window $(ratio "$mw" "$rw")  (goal 1.2); module / bare wall $(ratio "$ml" "$bl")  (goal 1.2); repmgr wall $rl ms
dead primary told (health event)  median $(median "${dead[@]}") ms  (${dead[*]})  (goal under 5000)
$(profile)
OUT
