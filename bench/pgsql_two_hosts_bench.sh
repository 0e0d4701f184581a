#!/usr/bin/env bash
# A PostgreSQL pair across two hosts (network namespaces, tests/netns/rig_lib.sh)
# driven by the two daemons through standbyctl, against the bare commands
# across the same namespaces: create (the clone on b), switch a->b and back
# with bench/pgsql_writer committing throughout (the write-unavailable
# window: the longest gap between two acknowledged commits), and the time
# until an action (a sync) reports the other host unreachable after a full
# cut, and the daemon's own hello (standby.peers) beside it; bare: a
# connection to the other host with a 3 s connect timeout.
#
#   sudo bench/pgsql_two_hosts_bench.sh [BUILD_DIR]     (default: build)
#
# Two rigs one after the other (the bare commands' first, then the
# daemons'), TWO_HOSTS_BENCH_ROUNDS (default 3) rounds of each; every
# acknowledged row must be on the new primary. Prints each round and the
# medians; leaves nothing running and nothing behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 2; }
for f in bin/standby-host bin/standbyctl lib/libstandby_pgsql.so bin/pgsql_writer; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build first" >&2; exit 2; }
done
rounds=${TWO_HOSTS_BENCH_ROUNDS:-3}
mode=${TWO_HOSTS_BENCH_MODE:-}

if [ -z "$mode" ]; then
  TWO_HOSTS_BENCH_MODE=bare "$0" "$build" >"${TMPDIR:-/tmp}/two_hosts_bare.$$"
  TWO_HOSTS_BENCH_MODE=daemons "$0" "$build" >"${TMPDIR:-/tmp}/two_hosts_daemons.$$"
  cat "${TMPDIR:-/tmp}/two_hosts_bare.$$" "${TMPDIR:-/tmp}/two_hosts_daemons.$$"
  rm -f "${TMPDIR:-/tmp}/two_hosts_bare.$$" "${TMPDIR:-/tmp}/two_hosts_daemons.$$"
  exit 0
fi

. "$here/../tests/netns/rig_lib.sh"
rig_init "sbbench$mode" "$build/bin/standby-host" "$build/bin/standbyctl" "$build/lib/libstandby_pgsql.so"
rig_net
rig_certs
rig_pg_init a
rig_sql a "CREATE TABLE bench_writer (round int, n bigint)" >/dev/null
rig_sql a "CREATE TABLE bulk AS SELECT g AS i, repeat('x', 100) AS t FROM generate_series(1, 200000) g" >/dev/null

ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else print v[int((NR + 1) / 2)]}'; }
results=$RIG_WORK/results
: >"$results"
record() { echo "$1 $2" >>"$results"; }   # KIND MS

# The writer in the operator's namespace, to whichever host takes writes.
writer_start() {
  rm -f "$RIG_WORK/op/stop"
  rig_in op env PGPASSFILE="$RIG_PASSFILE" PGCONNECT_TIMEOUT=2 "$build/bin/pgsql_writer" \
    "host=${RIG_ADDR[a]},${RIG_ADDR[b]} port=5432 user=postgres dbname=postgres target_session_attrs=read-write" \
    "$1" "$RIG_WORK/op/stop" 120 >"$RIG_WORK/op/writer.out" 2>"$RIG_WORK/op/writer.err" &
  writer_pid=$!
  RIG_PIDS+=("$writer_pid")
  sleep 0.5
}
writer_stop() {   # the window in ms into $window; fails when a row was lost
  sleep 0.5
  : >"$RIG_WORK/op/stop"
  wait "$writer_pid" || { cat "$RIG_WORK/op/writer.out" "$RIG_WORK/op/writer.err" >&2; rig_fail "the writer lost rows"; }
  window=$(sed -n 's/.* gap_ms \([0-9]*\).*/\1/p' "$RIG_WORK/op/writer.out")
}

bdata=$(rig_pg_data b)
adata=$(rig_pg_data a)
if [ "$mode" = bare ]; then
  for h in a b; do mkdir -p "$(rig_pg_root "$h")"; chown postgres:postgres "$(rig_pg_root "$h")"; chmod 0700 "$(rig_pg_root "$h")"; done
  # This host's own settings after a copy (the source's came with it).
  own_settings() {   # H OTHER
    local d
    d=$(rig_pg_data "$1")
    {
      echo "listen_addresses = '${RIG_ADDR[$1]}'"
      echo "primary_conninfo = 'host=${RIG_ADDR[$2]} port=5432 user=replicator passfile=$RIG_PASSFILE'"
      echo "primary_slot_name = 'bench_$1'"
    } >"$d/postgresql.auto.conf"
    chown postgres:postgres "$d/postgresql.auto.conf"
  }
  streaming() { [ "$(rig_sql "$1" "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'" 2>/dev/null)" = 1 ]; }
  for r in $(seq "$rounds"); do
    t0=$(ms)
    rig_pg_tool b pg_basebackup -h "${RIG_ADDR[a]}" -p 5432 -U replicator -D "$bdata" -X stream -R -C -S bench_b \
      -c fast -w >/dev/null 2>&1 || rig_fail "bare pg_basebackup"
    own_settings b a
    rig_pg_start b
    rig_eventually 300 streaming a || rig_fail "bare clone does not stream"
    t1=$(ms)
    record create $((t1 - t0))
    echo "round $r bare create $((t1 - t0)) ms" >&2
    rig_pg_stop b immediate
    rm -rf "$bdata"
    rig_sql a "SELECT pg_drop_replication_slot('bench_b')" >/dev/null
  done
  # A pair for the switches: b cloned once; a slot on each side.
  rig_pg_tool b pg_basebackup -h "${RIG_ADDR[a]}" -p 5432 -U replicator -D "$bdata" -X stream -R -C -S bench_b \
    -c fast -w >/dev/null 2>&1 || rig_fail "bare pg_basebackup"
  own_settings b a
  rig_pg_start b
  rig_eventually 300 streaming a || rig_fail "bare clone does not stream"
  from=a
  for r in $(seq $((2 * rounds))); do
    to=$([ "$from" = a ] && echo b || echo a)
    writer_start "$r"
    t0=$(ms)
    rig_pg_stop "$from" fast
    rig_pg_tool "$to" pg_ctl promote -D "$(rig_pg_data "$to")" -w >/dev/null
    rig_sql "$to" "SELECT pg_create_physical_replication_slot('bench_$from')" >/dev/null 2>&1 || true
    own_settings "$from" "$to"
    : >"$(rig_pg_data "$from")/standby.signal"
    chown postgres:postgres "$(rig_pg_data "$from")/standby.signal"
    rig_pg_start "$from"
    rig_eventually 300 streaming "$to" || rig_fail "bare switch: $from does not stream from $to"
    t1=$(ms)
    writer_stop
    record switch $((t1 - t0))
    record window "$window"
    echo "round $r bare switch $from->$to $((t1 - t0)) ms, window $window ms" >&2
    from=$to
  done
  # A cut: how long a connection to the other host takes to fail.
  rig_cut full
  t0=$(ms)
  rig_sql_from a b "SELECT 1" >/dev/null 2>&1 || true
  t1=$(ms)
  record unreachable $((t1 - t0))
  rig_heal
else
  rig_daemon_start a
  rig_daemon_start b
  id=0d0d0d0d-0000-4000-8000-0000000000b1
  rig_pair_def "$id" "bench across hosts" >"$RIG_WORK/op/pair.json"
  for r in $(seq "$rounds"); do
    t0=$(ms)
    rig_ctl submit "$RIG_WORK/op/pair.json" >/dev/null 2>&1 || rig_fail "submit"
    rig_ctl_at a --timeout 120 wait "$id" >/dev/null || rig_fail "create"
    t1=$(ms)
    record create $((t1 - t0))
    echo "round $r daemons create $((t1 - t0)) ms" >&2
    [ "$r" -eq "$rounds" ] || rig_ctl remove "$id" --yes >/dev/null 2>&1 || rig_fail "remove"
  done
  from=a
  for r in $(seq $((2 * rounds))); do
    to=$([ "$from" = a ] && echo b || echo a)
    writer_start "$r"
    t0=$(ms)
    rig_ctl --timeout 120 switch "$id" --wait --yes >/dev/null 2>&1 || rig_fail "switch $from->$to"
    t1=$(ms)
    writer_stop
    record switch $((t1 - t0))
    record window "$window"
    echo "round $r daemons switch $from->$to $((t1 - t0)) ms, window $window ms" >&2
    from=$to
  done
  # A cut: how long a sync takes to report the other host unreachable.
  # After the switches a is the primary and b the source: exchanged first.
  rig_ctl exchange "$id" >/dev/null 2>&1 || true
  rig_cut full
  t0=$(ms)
  rig_ctl --timeout 60 sync "$id" --wait >/dev/null 2>&1 || true
  t1=$(ms)
  record unreachable $((t1 - t0))
  # And how long the daemon's own hello (standby.peers) takes to say so.
  t0=$(ms)
  rig_peers a 5000 | grep -q '"outcome":"answered"' && rig_fail "b answered through a full cut"
  t1=$(ms)
  record hello $((t1 - t0))
  rig_heal
fi

for k in create switch window unreachable hello; do
  printf '%-8s %-12s median %6s ms  (%s)\n' "$mode" "$k" "$(awk -v k="$k" '$1 == k {print $2}' "$results" | median)" \
    "$(awk -v k="$k" '$1 == k {print $2}' "$results" | paste -sd' ' -)"
done
