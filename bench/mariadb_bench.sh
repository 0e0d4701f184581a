#!/usr/bin/env bash
# The MariaDB plug-in's create, sync, switch and activate, measured through
# the running standby-host daemon (driven with standbyctl), against the bare
# command sequences they wrap, in the same run on the same data: two pairs
# of servers made alike, a/b driven by the bare commands, c/d by the daemon,
# rounds alternating between them. Then the time until a sync reports a
# dead primary.
#
#   sudo bench/mariadb_bench.sh [BUILD_DIR]      (default: build)
#
# Needs root (the servers and tools run as the OS user mysql), mariadb-server
# and mariadb-backup, and the targets standby-host, standbyctl,
# standby_mariadb and mariadb_writer. Prints every round and the medians;
# writes nothing outside its temporary directory, and leaves nothing running.
#
# Switch window: bench/mariadb_writer commits one row after another through
# the switch, to whichever server takes writes (an account without READ_ONLY
# ADMIN); the window is the longest gap between two acknowledged commits,
# and every acknowledged row must be on the new primary afterwards.
#
# MARIADB_BENCH_ROUNDS (default 5) rounds of each; MARIADB_BENCH_ROWS (default
# 1,000,000, about 200 MB of data directory) rows in each primary;
# MARIADB_BENCH_SYNC_ROWS (default 200,000) rows committed while the replica
# is stopped, which a sync then has it fetch and apply; MARIADB_BENCH_KEEP=1
# keeps the temporary directory (daemon log, server logs);
# MARIADB_BENCH_LOG_LEVEL=debug (or trace) makes the daemon log more of its steps.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 2; }
for f in bin/standby-host bin/standbyctl lib/libstandby_mariadb.so bin/mariadb_writer; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build first" >&2; exit 2; }
done
rounds=${MARIADB_BENCH_ROUNDS:-5}
rows=${MARIADB_BENCH_ROWS:-1000000}
sync_rows=${MARIADB_BENCH_SYNC_ROWS:-200000}

tmp=$(mktemp -d /tmp/mariadb_bench.XXXXXX)
chmod 0711 "$tmp"
data=$tmp/data
mkdir "$data" "$tmp/host"
chown mysql:mysql "$data"
chmod 0700 "$data"
daemon_pid=""
writer_pid=""
cleanup() {
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null || true
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  for p in "$data"/*/mariadb.pid; do
    [ -f "$p" ] && kill -9 "$(cat "$p")" 2>/dev/null || true
  done
  if [ -n "${MARIADB_BENCH_KEEP:-}" ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sql() { local s=$1; shift; mariadb --no-defaults -S "$data/$s/mariadb.sock" -u root -N -B -e "$*"; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
declare -A port sid
for s in a b c d; do port[$s]=$(free_port); done
sid=([a]=1 [b]=2 [c]=3 [d]=4)
secret=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

# The same settings for every server; a replica's file adds read-only.
cnf() {   # name [extra line]
  cat > "$data/$1.cnf" <<CNF
[mariadbd]
datadir=$data/$1
port=${port[$1]}
bind-address=127.0.0.1
socket=$data/$1/mariadb.sock
pid-file=$data/$1/mariadb.pid
log-error=$data/$1.err
server-id=${sid[$1]}
log-bin=binlog
binlog_format=ROW
log_slave_updates=ON
gtid_strict_mode=ON
innodb_buffer_pool_size=256M
innodb_log_file_size=64M
skip-name-resolve
performance_schema=OFF
${2:-}
CNF
  chown mysql:mysql "$data/$1.cnf"
}
server_pid() { cat "$data/$1/mariadb.pid" 2>/dev/null || true; }
start_server() {   # name [options]
  local s=$1; shift
  (setsid runuser -u mysql -- /usr/sbin/mariadbd --defaults-file="$data/$s.cnf" "$@" </dev/null >/dev/null 2>&1 &)
  local i
  for i in $(seq 1 6000); do
    sql "$s" "SELECT 1" >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  echo "the server $s did not come up:" >&2; tail -20 "$data/$s.err" >&2; exit 1
}
stop_server() {   # name: SHUTDOWN, until its process is gone
  local pid
  pid=$(server_pid "$1")
  sql "$1" "SHUTDOWN" >/dev/null 2>&1 || true
  while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.005; done
}
kill_server() {
  local pid
  pid=$(server_pid "$1")
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.005; done
}
gtid_wait() {   # replica, position: until it applied it
  [ "$(sql "$1" "SELECT MASTER_GTID_WAIT('$2', 600)")" = 0 ] || { echo "$1 did not reach $2" >&2; exit 1; }
}
change_master() {   # replica, primary
  echo "CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=${port[$2]}, MASTER_USER='replicator',
        MASTER_PASSWORD='$secret', MASTER_USE_GTID=slave_pos, MASTER_CONNECT_RETRY=1"
}

# --- Two primaries with the same data -------------------------------------
for s in a c; do
  cnf "$s"
  USER=mysql runuser -u mysql -- mariadb-install-db --defaults-file="$data/$s.cnf" \
    --auth-root-authentication-method=socket --skip-test-db >/dev/null
  start_server "$s"
  sql "$s" "CREATE USER replicator@'127.0.0.1' IDENTIFIED BY '$secret';
    GRANT REPLICATION SLAVE, BINLOG MONITOR, SLAVE MONITOR ON *.* TO replicator@'127.0.0.1';
    CREATE DATABASE standby_check;
    CREATE USER standby_check@'127.0.0.1' IDENTIFIED BY '$secret';
    GRANT SELECT, CREATE, DROP ON standby_check.* TO standby_check@'127.0.0.1';
    CREATE DATABASE app;
    CREATE USER app@'127.0.0.1' IDENTIFIED BY '$secret';
    GRANT SELECT, INSERT ON app.* TO app@'127.0.0.1';
    CREATE TABLE app.t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(255)) ENGINE=InnoDB;
    CREATE TABLE app.bench_writer (round INT, n BIGINT, PRIMARY KEY (round, n)) ENGINE=InnoDB;
    INSERT INTO app.t (v) SELECT REPEAT(MD5(seq), 4) FROM app.seq_1_to_$rows;"
done
printf 'replicator:%s\nstandby_check:%s\n' "$secret" "$secret" > "$data/passwords"
chown mysql:mysql "$data/passwords"
chmod 0600 "$data/passwords"
size=$(du -sm "$data/a" | cut -f1)

# --- The daemon ------------------------------------------------------------
cat > "$tmp/host/creators.json" <<JSON
[{"agent": "standby.mysql.mariadb", "dll": "$build/lib/libstandby_mariadb.so",
  "init": "make_mariadb_standby_creator", "params": "-r $data -u mysql -t 600"}]
JSON
"$build/bin/standby-host" --root "$tmp/host/root" --create-root --host-id bench-host --listen 127.0.0.1:0 \
  --port-file "$tmp/host/ports.json" --creators "$tmp/host/creators.json" --authorize-all-resources \
  --journal "$tmp/host/journal.jsonl" --log "$tmp/host/host.log" --log-level "${MARIADB_BENCH_LOG_LEVEL:-info}" \
  >"$tmp/host/out" 2>&1 &
daemon_pid=$!
until [ -s "$tmp/host/ports.json" ]; do sleep 0.01; done
url="http://127.0.0.1:$(jq -r .http "$tmp/host/ports.json")"
ctl() { "$build/bin/standbyctl" --url "$url" "$@"; }
state() { ctl --json status "$1" | jq -r .state; }
id=bench-pair
def() {   # source, target: the definition file naming them so
  local f=$tmp/host/def-$1$2.json
  cat > "$f" <<JSON
{"id": "$id", "agent": "standby.mysql.mariadb", "name": "bench",
 "source": {"id": "bench-$1", "host_id": "bench-host", "address": "127.0.0.1:${port[$1]}", "data_dir": "$data/$1"},
 "target": {"id": "bench-$2", "host_id": "bench-host", "address": "127.0.0.1:${port[$2]}", "data_dir": "$data/$2"},
 "options": {"source_option_file": "$data/$1.cnf", "target_option_file": "$data/$2.cnf",
             "password_file": "$data/passwords", "timeout": 600},
 "schedule": {"type": "on_demand"}}
JSON
  echo "$f"
}
# An update right after an action may meet its thread winding down.
submit() {
  local i
  for i in $(seq 1 100); do
    ctl submit "$1" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  ctl submit "$1"
}
must_be() {   # state
  local s
  s=$(state "$id")
  [ "$s" = "$1" ] || { echo "the standby is $s, not $1; see $tmp/host/host.log" >&2; tail -30 "$tmp/host/host.log" >&2; exit 1; }
}

# --- create ----------------------------------------------------------------
# Bare: the stream of mariadb-backup into mbstream, prepare, the replica's
# option file, start, gtid_slave_pos from the copy, CHANGE MASTER, START
# SLAVE, until it applied the primary's position.
bare_create() {
  local t0 gtid
  t0=$(now_ms)
  install -d -o mysql -g mysql -m 0700 "$data/b" "$data/.scratch"
  runuser -u mysql -- bash -c "set -o pipefail; mariadb-backup --defaults-file=$data/a.cnf --backup \
    --stream=mbstream --target-dir=$data/.scratch --socket=$data/a/mariadb.sock --user=mysql 2>$data/backup.err |
    mbstream -x -C $data/b"
  runuser -u mysql -- mariadb-backup --no-defaults --prepare --target-dir="$data/b" 2>"$data/prepare.err"
  cnf b "read-only=ON"
  start_server b --skip-slave-start
  gtid=$(awk '{ print $3 }' "$data/b/xtrabackup_binlog_info")
  sql b "SET GLOBAL gtid_slave_pos='$gtid'; $(change_master b a); START SLAVE"
  gtid_wait b "$(sql a "SELECT @@gtid_binlog_pos")"
  echo $(( $(now_ms) - t0 ))
  rm -rf "$data/.scratch"
}
module_create() {
  local t0
  t0=$(now_ms)
  ctl submit "$(def c d)" >/dev/null
  ctl wait "$id" >/dev/null
  echo "create $t0 $(now_ms)" >> "$tmp/module.times"
  echo $(( $(now_ms) - t0 ))
  must_be idle
}
bc=(); mc=()
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then bc+=("$(bare_create)"); mc+=("$(module_create)")
  else mc+=("$(module_create)"); bc+=("$(bare_create)"); fi
  if [ "$round" -lt "$rounds" ]; then
    kill_server b; rm -rf "$data/b" "$data/b.cnf"
    ctl remove "$id" --wait >/dev/null
    while [ -e "$data/d" ]; do sleep 0.05; done
    rm -f "$data/d.cnf"
  fi
done

# --- sync ------------------------------------------------------------------
# The replica stopped, the primary commits sync_rows rows; then bare: the
# primary's position, START SLAVE, until it is applied; the module: sync.
backlog() {   # primary, replica
  sql "$2" "STOP SLAVE"
  sql "$1" "INSERT INTO app.t (v) SELECT REPEAT(MD5(seq), 4) FROM app.seq_1_to_$sync_rows"
}
bare_sync() {
  local t0 pos
  backlog a b
  t0=$(now_ms)
  pos=$(sql a "SELECT @@gtid_binlog_pos")
  sql b "START SLAVE"
  gtid_wait b "$pos"
  echo $(( $(now_ms) - t0 ))
}
module_sync() {
  local t0
  backlog c d
  t0=$(now_ms)
  ctl sync "$id" --wait >/dev/null
  echo "sync $t0 $(now_ms)" >> "$tmp/module.times"
  echo $(( $(now_ms) - t0 ))
  must_be idle
}
bs=(); ms=()
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then bs+=("$(bare_sync)"); ms+=("$(module_sync)")
  else ms+=("$(module_sync)"); bs+=("$(bare_sync)"); fi
done

# --- switch, with the writer ----------------------------------------------
# Bare: the old primary read-only and its position; the replica waits for
# it, is promoted; the old primary follows it from its own position, until
# it applied the new primary's.
writer_start() {   # round, server, server
  rm -f "$tmp/stop"
  MARIADB_WRITER_PASSWORD=$secret "$build/bin/mariadb_writer" "127.0.0.1:${port[$2]}" "127.0.0.1:${port[$3]}" \
    app "$1" "$tmp/stop" 120 > "$tmp/writer.out" &
  writer_pid=$!
  sleep 0.5
}
writer_stop() {   # the window (ms) in $window; what was acknowledged and lost goes to writer.all
  local w acked lost
  sleep 0.5
  touch "$tmp/stop"
  wait "$writer_pid" || true
  writer_pid=""
  read -r _ acked _ lost _ w < "$tmp/writer.out"
  echo "$acked $lost" >> "$tmp/writer.all"
  window=${w%.*}
}
bare_p=a; bare_r=b; mod_p=c; mod_r=d
bare_switch() {   # prints wall and window
  local t0 t pos npos
  writer_start "$1" "$bare_p" "$bare_r"
  t0=$(now_ms)
  pos=$(sql "$bare_p" "SET GLOBAL read_only=ON; SELECT @@gtid_binlog_pos")
  gtid_wait "$bare_r" "$pos"
  npos=$(sql "$bare_r" "STOP SLAVE; RESET SLAVE ALL; SET GLOBAL read_only=OFF; SELECT @@gtid_binlog_pos")
  sql "$bare_p" "STOP SLAVE; SET GLOBAL gtid_slave_pos=@@gtid_binlog_pos; $(change_master "$bare_p" "$bare_r"); START SLAVE"
  gtid_wait "$bare_p" "$npos"
  t=$(( $(now_ms) - t0 ))
  writer_stop
  echo "$t $window"
}
module_switch() {
  local t0 t
  writer_start "$1" "$mod_p" "$mod_r"
  t0=$(now_ms)
  ctl switch "$id" --wait >/dev/null
  t=$(( $(now_ms) - t0 ))
  echo "switch $t0 $(now_ms)" >> "$tmp/module.times"
  writer_stop
  echo "$t $window"
}
bw=(); bg=(); mw=(); mg=()
for round in $(seq "$rounds"); do
  for side in $( [ $((round % 2)) -eq 1 ] && echo "bare module" || echo "module bare"); do
    if [ "$side" = bare ]; then
      read -r t g < <(bare_switch "$round"); bw+=("$t"); bg+=("$g")
      read -r bare_p bare_r <<< "$bare_r $bare_p"
    else
      read -r t g < <(module_switch "$((round + 100))"); mw+=("$t"); mg+=("$g")
      must_be idle
      read -r mod_p mod_r <<< "$mod_r $mod_p"
      submit "$(def "$mod_p" "$mod_r")"
    fi
  done
done

# --- activate ----------------------------------------------------------------
# Bare: the old primary read-only and its position, stopped; the replica
# applies that position and is promoted. Afterwards (not timed) the old
# primary follows the new one again; the module's by a sync (its rejoin).
bare_activate() {
  local t0 pos
  t0=$(now_ms)
  pos=$(sql "$bare_p" "SET GLOBAL read_only=ON; SELECT @@gtid_binlog_pos")
  stop_server "$bare_p"
  [ "$(sql "$bare_r" "SELECT MASTER_GTID_WAIT('$pos', 10)")" = 0 ] || echo "the replica lacks $pos" >&2
  sql "$bare_r" "STOP SLAVE; RESET SLAVE ALL; SET GLOBAL read_only=OFF"
  echo $(( $(now_ms) - t0 ))
  start_server "$bare_p" --read-only=ON --skip-slave-start
  sql "$bare_p" "SET GLOBAL gtid_slave_pos=@@gtid_binlog_pos; $(change_master "$bare_p" "$bare_r"); START SLAVE"
  gtid_wait "$bare_p" "$(sql "$bare_r" "SELECT @@gtid_binlog_pos")"
}
module_activate() {
  local t0
  submit "$(def "$mod_r" "$mod_p")"   # an activation acts on the source
  t0=$(now_ms)
  ctl activate "$id" --wait >/dev/null
  echo "activate $t0 $(now_ms)" >> "$tmp/module.times"
  echo $(( $(now_ms) - t0 ))
  ctl sync "$id" --wait >/dev/null
  must_be idle
}
ba=(); ma=()
for round in $(seq "$rounds"); do
  for side in $( [ $((round % 2)) -eq 1 ] && echo "bare module" || echo "module bare"); do
    if [ "$side" = bare ]; then
      ba+=("$(bare_activate)"); read -r bare_p bare_r <<< "$bare_r $bare_p"
    else
      ma+=("$(module_activate)"); read -r mod_p mod_r <<< "$mod_r $mod_p"
    fi
  done
done

# --- dead primary -------------------------------------------------------------
# A sync waits for a replica whose IO thread is stopped; the primary gets
# SIGKILL; the figure is the time until the daemon shows the sync failed.
# Then the primary starts again (crash recovery) and a sync brings the pair
# back to idle.
submit "$(def "$mod_p" "$mod_r")"
dead_once() {
  local t0 pid
  sql "$mod_r" "STOP SLAVE IO_THREAD"
  sql "$mod_p" "INSERT INTO app.t (v) VALUES ('dead')"
  ctl sync "$id" >/dev/null
  until [ "$(ctl --json status "$id" | jq -r '(.state == "syncing") and ((.progress // 0) >= 20)')" = "true" ]; do
    sleep 0.01
  done
  pid=$(server_pid "$mod_p")
  t0=$(now_ms)
  kill -9 "$pid"
  until [ "$(state "$id")" = "error" ]; do sleep 0.01; done
  echo $(( $(now_ms) - t0 ))
  while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  start_server "$mod_p" --read-only=OFF
  sql "$mod_r" "START SLAVE IO_THREAD"
  ctl sync "$id" --wait >/dev/null
}
md=()
for round in $(seq "$rounds"); do
  md+=("$(dead_once)")
  must_be idle
done

m() { median "$@"; }
cat <<OUT
data: $rows rows, data directory $size MB; sync backlog $sync_rows rows
machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo), $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg), $(mariadbd --version | awk '{print $3}')
median of $rounds (ms)       bare    module  ratio   rounds bare | module
create                   $(m "${bc[@]}")    $(m "${mc[@]}")    $(ratio "$(m "${mc[@]}")" "$(m "${bc[@]}")")    ${bc[*]} | ${mc[*]}
sync                     $(m "${bs[@]}")    $(m "${ms[@]}")    $(ratio "$(m "${ms[@]}")" "$(m "${bs[@]}")")    ${bs[*]} | ${ms[*]}
switch, wall             $(m "${bw[@]}")    $(m "${mw[@]}")    $(ratio "$(m "${mw[@]}")" "$(m "${bw[@]}")")    ${bw[*]} | ${mw[*]}
switch, window           $(m "${bg[@]}")    $(m "${mg[@]}")    $(ratio "$(m "${mg[@]}")" "$(m "${bg[@]}")")    ${bg[*]} | ${mg[*]}
activate                 $(m "${ba[@]}")    $(m "${ma[@]}")    $(ratio "$(m "${ma[@]}")" "$(m "${ba[@]}")")    ${ba[*]} | ${ma[*]}
dead primary reported             $(m "${md[@]}")            ${md[*]}
writer: $(awk '{ a += $1; l += $2 } END { printf "%d acknowledged commits, %d lost", a, l }' "$tmp/writer.all")
OUT

# Where the module's time goes, from the daemon's log (its state changes are
# logged at the trace level): ms from the command's start until the action
# began, until the plug-in's last line of it, until the command returned.
if [ "${MARIADB_BENCH_LOG_LEVEL:-}" = trace ]; then
  python3 - "$tmp/host/host.log" "$tmp/module.times" <<'PY'
import datetime, sys
lines = []
for l in open(sys.argv[1], errors="replace"):
    try:
        t = datetime.datetime.strptime(l[:23], "%Y-%m-%d %H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        continue
    lines.append((t.timestamp() * 1000, l[24:].strip()))
print("module steps (ms from the command's start): began, plug-in done, command returned")
for row in open(sys.argv[2]):
    kind, t0, t1 = row.split()
    t0, t1 = float(t0), float(t1)
    began = next((t for t, l in lines if t >= t0 and "Standby_State_" in l and not l.endswith("Idle")), None)
    done = next((t for t, l in lines if t >= t0 and ": %s done" % kind in l), None)
    f = lambda t: "%d" % (t - t0) if t is not None else "-"
    print("%-9s %6s %6s %6d" % (kind, f(began), f(done), t1 - t0))
PY
fi
