# A PostgreSQL pair across two "hosts": Linux network namespaces made here,
# each with its address, its PostgreSQL 15 cluster and its daemon, and an
# operator's namespace from which standbyctl reaches both. Sourced:
#   . tests/netns/rig_lib.sh
#   rig_init NAME HOST_BIN CTL_BIN PGSQL_LIB   checks, names, traps
#   rig_net; rig_certs; rig_pg_init a; rig_daemon_start a; rig_daemon_start b
# Layout:
#   <p>-sw   the bridge br0, ports port-a, port-b, port-op
#   <p>-a    10.77.0.1, daemon host-a: operator 10.77.0.1:50309 (token),
#            peers 10.77.0.1:50310 (mutual TLS), PostgreSQL 10.77.0.1:5432
#   <p>-b    10.77.0.2, the same for host-b
#   <p>-op   10.77.0.9, standbyctl and the writer (psql) only
# Everything lives in $RIG_WORK; every process is ended by its recorded pid
# (the daemons', the servers' from postmaster.pid, and any process left in
# the rig's namespaces), then the namespaces go. Loops are bounded.
# Exit 77 (skipped) with the reason where namespaces cannot be made.

RIG_PG_BIN=/usr/lib/postgresql/15/bin
declare -A RIG_ADDR=([a]=10.77.0.1 [b]=10.77.0.2 [op]=10.77.0.9)
RIG_PIDS=()
RIG_NAMESPACES=()
declare -A RIG_DAEMON=()

rig_skip() {
  echo "SKIPPED: $*"
  exit 77
}

rig_fail() {
  echo "FAILED: $*"
  [ -z "${RIG_WORK:-}" ] || rig_dump_logs 120
  exit 1
}

# rig_init NAME HOST_BIN CTL_BIN PGSQL_LIB [TEST_LIB]
rig_init() {
  local name=${1:?rig name}
  RIG_HOST_BIN=${2:?standby-host binary}
  RIG_CTL_BIN=${3:?standbyctl binary}
  RIG_PGSQL_LIB=${4:?libstandby_pgsql.so}
  RIG_TEST_LIB=${5:-}
  [ "$(id -u)" -eq 0 ] || rig_skip "network namespaces need root (CI runs this as root)"
  command -v ip >/dev/null || rig_skip "no ip command (Debian package iproute2)"
  local tool
  for tool in nft openssl runuser; do
    command -v "$tool" >/dev/null || rig_fail "$tool is missing (scripts/test installs it)"
  done
  [ -x "$RIG_PG_BIN/initdb" ] || rig_fail "PostgreSQL 15 is missing ($RIG_PG_BIN; package postgresql-15)"
  command -v psql >/dev/null || rig_fail "psql is missing (package postgresql-client-15)"
  id -u postgres >/dev/null 2>&1 || rig_fail "no OS user postgres (package postgresql-15 makes it)"
  # Names of our own, so that rigs run side by side never meet.
  RIG_P=${name}$$
  RIG_WORK=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  # The servers run as postgres and must reach their directories.
  chmod 0755 "$RIG_WORK"
  RIG_PASSWORD=$(openssl rand -hex 16)
  trap rig_teardown EXIT
  trap 'exit 143' TERM INT
}

# Pids of the servers of the rig's data directories (any the plug-ins made).
rig_server_pids() {
  local pidfile
  for pidfile in "$RIG_WORK"/*/pg/*/postmaster.pid; do
    [ -f "$pidfile" ] && head -n 1 "$pidfile"
  done
}

# Ends pids: TERM, then KILL after 10 s each at most.
rig_end_pids() {
  local pid
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

rig_teardown() {
  set +e
  [ -n "${RIG_KEEP:-}" ] && echo "RIG_KEEP: leaving $RIG_WORK"
  rig_end_pids "${RIG_PIDS[@]}"
  # Servers first stopped fast (their own pids), then whatever is left in
  # the rig's namespaces (tools the daemons started).
  mapfile -t servers < <(rig_server_pids)
  rig_end_pids "${servers[@]}"
  local ns
  for ns in "${RIG_NAMESPACES[@]}"; do
    mapfile -t left < <(ip netns pids "$ns" 2>/dev/null)
    rig_end_pids "${left[@]}"
  done
  for ns in "${RIG_NAMESPACES[@]}"; do
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "${RIG_KEEP:-}" ] || rm -rf "$RIG_WORK"
}

# The bridge in a namespace of its own, hosts a and b and the operator's.
rig_net() {
  ip netns add "$RIG_P-sw" 2>/dev/null || rig_skip "cannot make network namespaces here (ip netns add failed)"
  RIG_NAMESPACES+=("$RIG_P-sw")
  ip -n "$RIG_P-sw" link add br0 type bridge
  ip -n "$RIG_P-sw" link set br0 up
  ip -n "$RIG_P-sw" link set lo up
  local h
  for h in a b op; do
    ip netns add "$RIG_P-$h"
    RIG_NAMESPACES+=("$RIG_P-$h")
    ip -n "$RIG_P-sw" link add "port-$h" type veth peer name eth0 netns "$RIG_P-$h"
    ip -n "$RIG_P-sw" link set "port-$h" master br0 up
    ip -n "$RIG_P-$h" addr add "${RIG_ADDR[$h]}/24" dev eth0
    ip -n "$RIG_P-$h" link set eth0 up
    ip -n "$RIG_P-$h" link set lo up
    mkdir -p "$RIG_WORK/$h"
  done
}

# rig_in H COMMAND...: runs it in host H's namespace.
rig_in() {
  local h=$1
  shift
  ip netns exec "$RIG_P-$h" "$@"
}

# The test CA, another CA, and per host its certificate; a host c of the
# right CA that no peers file lists; a certificate of the other CA naming
# host-a.
rig_certs() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  RIG_CERTS=$RIG_WORK/certs
  "$here/peer_certs.sh" ca "$RIG_CERTS" ca
  "$here/peer_certs.sh" ca "$RIG_CERTS" other
  local h
  for h in a b; do
    "$here/peer_certs.sh" host "$RIG_CERTS" ca "host-$h" "${RIG_ADDR[$h]}"
  done
  "$here/peer_certs.sh" host "$RIG_CERTS" ca host-c 10.77.0.1
  "$here/peer_certs.sh" host "$RIG_CERTS" other host-a 10.77.0.1 other-a
}

# A file owned by postgres, mode 600, holding stdin.
rig_postgres_file() {
  local file=$1
  (umask 077; cat >"$file")
  chown postgres:postgres "$file"
  chmod 0600 "$file"
}

# The pair's password file (one path, the same on both hosts, one line per
# peer address: a wildcard address matches nothing but a lone *).
rig_passfile() {
  RIG_PASSFILE=$RIG_WORK/pgpass
  {
    local h
    for h in a b; do
      echo "${RIG_ADDR[$h]}:5432:*:replicator:$RIG_PASSWORD"
      echo "${RIG_ADDR[$h]}:5432:*:postgres:$RIG_PASSWORD"
    done
  } | rig_postgres_file "$RIG_PASSFILE"
}

# rig_pg_dir H: where host H keeps clusters (a creator root), and its
# cluster's data directory.
rig_pg_root() { echo "$RIG_WORK/$1/pg"; }
rig_pg_data() { echo "$RIG_WORK/$1/pg/main"; }

# rig_pg_tool H TOOL ARGS...: a server tool as postgres in H's namespace.
rig_pg_tool() {
  local h=$1 tool=$2
  shift 2
  rig_in "$h" runuser -u postgres -- env -i PATH=/usr/bin:/bin LC_ALL=C PGPASSFILE="$RIG_PASSFILE" \
    "$RIG_PG_BIN/$tool" "$@"
}

# rig_pg_init H: host H's cluster made, configured and started, with the
# replication role. Port 5432 on its own address, no Unix socket (nothing
# of one host's cluster lies in a place the other's could use).
rig_pg_init() {
  local h=$1 root data
  root=$(rig_pg_root "$h")
  data=$(rig_pg_data "$h")
  [ -n "${RIG_PASSFILE:-}" ] || rig_passfile
  mkdir -p "$root"
  chown postgres:postgres "$root"
  chmod 0700 "$root"
  echo "$RIG_PASSWORD" | rig_postgres_file "$root/pw"
  rig_pg_tool "$h" initdb -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    --pwfile="$root/pw" -E UTF8 --no-sync --no-instructions >"$RIG_WORK/$h/initdb.log" 2>&1 ||
    { cat "$RIG_WORK/$h/initdb.log"; rig_fail "initdb on host $h"; }
  rm -f "$root/pw"
  cat >>"$data/postgresql.conf" <<EOF
port = 5432
listen_addresses = '${RIG_ADDR[$h]}'
unix_socket_directories = ''
wal_log_hints = on
wal_keep_size = '64MB'
fsync = off
shared_buffers = '16MB'
max_connections = 30
max_wal_senders = 5
logging_collector = off
wal_retrieve_retry_interval = '200ms'
wal_receiver_status_interval = '1s'
EOF
  cat >>"$data/pg_hba.conf" <<EOF
host replication replicator 10.77.0.0/24 scram-sha-256
host all all 10.77.0.0/24 scram-sha-256
EOF
  rig_pg_start "$h"
  rig_sql "$h" "CREATE ROLE replicator LOGIN REPLICATION SUPERUSER PASSWORD '$RIG_PASSWORD'" >/dev/null ||
    rig_fail "cannot make the replication role on host $h"
}

rig_pg_start() {
  local h=$1 data
  data=$(rig_pg_data "$h")
  rig_pg_tool "$h" pg_ctl start -D "$data" -w -t 60 -l "$data/rig.log" >/dev/null ||
    { tail -n 20 "$data/rig.log"; rig_fail "cannot start host $h's cluster"; }
}

# rig_pg_stop H [MODE]: its cluster stopped (fast by default).
rig_pg_stop() {
  local h=$1 mode=${2:-fast}
  rig_pg_tool "$h" pg_ctl stop -D "$(rig_pg_data "$h")" -m "$mode" -w -t 60 >/dev/null
}

# rig_sql H SQL: one query on host H's cluster from the operator's
# namespace, as postgres over TCP; its values, unaligned. Bounded 10 s.
rig_sql() {
  local h=$1 sql=$2
  rig_in op runuser -u postgres -- env -i PATH=/usr/bin:/bin LC_ALL=C PGPASSFILE="$RIG_PASSFILE" \
    PGCONNECT_TIMEOUT=5 PGOPTIONS="-c statement_timeout=10000" \
    psql -h "${RIG_ADDR[$h]}" -p 5432 -U postgres -d postgres -w -XAtq -v ON_ERROR_STOP=1 -c "$sql"
}

# rig_sql_from FROM H SQL: the same from host FROM's namespace (what
# crosses the bridge between the hosts, as replication does).
rig_sql_from() {
  local from=$1 h=$2 sql=$3
  rig_in "$from" runuser -u postgres -- env -i PATH=/usr/bin:/bin LC_ALL=C PGPASSFILE="$RIG_PASSFILE" \
    PGCONNECT_TIMEOUT=3 psql -h "${RIG_ADDR[$h]}" -p 5432 -U replicator -d postgres -w -XAtq -c "$sql"
}

# rig_peers H DEADLINE_MS: standby.peers on host H's daemon (its hello to
# the other host), from the operator's namespace.
rig_peers() {
  local h=$1 deadline=$2
  rig_in op curl -s --max-time $((deadline / 1000 + 5)) -H "Authorization: Bearer $(cat "$RIG_WORK/$h/token")" \
    -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"standby.peers\", \"params\": {\"deadline_ms\": $deadline}}" \
    "http://${RIG_ADDR[$h]}:50309/jsonrpc" || echo "curl exit $?"
}

# rig_daemon_start H [EXTRA...]: host H's daemon in its namespace with the
# PostgreSQL plug-in, its operator listener (a token) and its peer
# listener; waits until it serves.
rig_daemon_start() {
  local h=$1
  shift
  local dir=$RIG_WORK/$h other
  other=$([ "$h" = a ] && echo b || echo a)
  if [ ! -f "$dir/token" ]; then
    (umask 077; openssl rand -hex 24 >"$dir/token")
    printf '{"peers": [{"host_id": "host-%s", "url": "https://%s:50310"}]}\n' "$other" "${RIG_ADDR[$other]}" \
      >"$dir/peers.json"
    # The host_standby test plug-in too when given (RIG_TEST_LIB): a pair of
    # it on both hosts shows the peer checks whatever the PostgreSQL
    # plug-in does.
    local extra=""
    [ -z "${RIG_TEST_LIB:-}" ] ||
      extra=$(printf ', {"agent": "standby.mssql.host", "dll": "%s", "init": "make_host_standby_creator", "params": ""}' \
        "$RIG_TEST_LIB")
    printf '[{"agent": "standby.pgsql.stream", "dll": "%s", "init": "make_pgsql_standby_creator", "params": "-r %s -t 60 -b %s%s"}%s]\n' \
      "$RIG_PGSQL_LIB" "$(rig_pg_root "$h")" "$RIG_PG_BIN" "${RIG_HOLDBIN:+ -b $RIG_HOLDBIN}" "$extra" \
      >"$dir/creators.json"
  fi
  # Where this host keeps clusters (a creator root), postgres's: a clone
  # makes its data directory there.
  local root
  root=$(rig_pg_root "$h")
  mkdir -p "$root"
  chown postgres:postgres "$root"
  chmod 0700 "$root"
  rm -f "$dir/ports.json"
  # Not through a function: $! must be the daemon itself (ip netns exec
  # execs it), not a subshell a signal would end without it.
  ip netns exec "$RIG_P-$h" "$RIG_HOST_BIN" --root "$dir/root" --create-root --host-id "host-$h" \
    --listen "${RIG_ADDR[$h]}:50309" --token-file "$dir/token" \
    --listen-peer "${RIG_ADDR[$h]}:50310" --peer-ca "$RIG_CERTS/ca.pem" \
    --peer-cert "$RIG_CERTS/host-$h.pem" --peer-key "$RIG_CERTS/host-$h.key" --peers "$dir/peers.json" \
    --creators "$dir/creators.json" --authorize-all-resources \
    --journal "$dir/journal.jsonl" --alerts "$dir/alerts.jsonl" --log "$dir/host.log" \
    --port-file "$dir/ports.json" "$@" 2>>"$dir/daemon.err" &
  RIG_DAEMON[$h]=$!
  RIG_PIDS+=($!)
  for _ in $(seq 300); do
    [ -s "$dir/ports.json" ] && break
    kill -0 "${RIG_DAEMON[$h]}" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$dir/ports.json" ] || { cat "$dir/daemon.err"; tail -n 30 "$dir/host.log"; rig_fail "daemon of host $h did not start"; }
  rig_hosts_file
}

# rig_daemon_stop H [SIGNAL]: its exit status (TERM: 0 expected).
rig_daemon_stop() {
  local h=$1 sig=${2:-TERM} pid=${RIG_DAEMON[$1]:-} status=0
  [ -n "$pid" ] || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  wait "$pid" || status=$?
  unset "RIG_DAEMON[$h]"
  return "$status"
}

# The operator's hosts file: each host with its daemon's URL and token.
rig_hosts_file() {
  RIG_HOSTS=$RIG_WORK/op/hosts.json
  printf '{"hosts": [{"host_id": "host-a", "url": "http://%s:50309", "token_file": "%s"},\n           {"host_id": "host-b", "url": "http://%s:50309", "token_file": "%s"}]}\n' \
    "${RIG_ADDR[a]}" "$RIG_WORK/a/token" "${RIG_ADDR[b]}" "$RIG_WORK/b/token" >"$RIG_HOSTS"
}

# rig_peer_call FROM_CERT TO METHOD PARAMS: a peer call to host TO's peer
# listener from host a's namespace with the certificate named (none:
# without one); the HTTP status on the first line, the body after.
rig_peer_call() {
  local cert=$1 to=$2 method=$3 params=$4
  local args=(--cacert "$RIG_CERTS/ca.pem")
  [ "$cert" = none ] || args+=(--cert "$RIG_CERTS/$cert.pem" --key "$RIG_CERTS/$cert.key")
  rig_in a curl -s -w '\n%{http_code}' --max-time 10 "${args[@]}" -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"$method\", \"params\": $params}" \
    "https://${RIG_ADDR[$to]}:50310/peer" || true
}

# rig_ctl ARGS...: standbyctl in the operator's namespace, both hosts known.
rig_ctl() {
  rig_in op "$RIG_CTL_BIN" --hosts-file "$RIG_HOSTS" "$@"
}

# rig_ctl_at H ARGS...: standbyctl against host H's daemon alone.
rig_ctl_at() {
  local h=$1
  shift
  rig_in op "$RIG_CTL_BIN" --url "http://${RIG_ADDR[$h]}:50309" --token-file "$RIG_WORK/$h/token" "$@"
}

# rig_pair_def ID NAME: the pair's definition, the same text for both
# hosts: source host-a's cluster, target host-b's data directory.
rig_pair_def() {
  local id=$1 name=$2 bin=""
  [ -z "${RIG_HOLDBIN:-}" ] || bin=", \"bin_dir\": \"$RIG_HOLDBIN\""
  cat <<EOF
{
  "id": "$id",
  "agent": "standby.pgsql.stream",
  "name": "$name",
  "source": {"id": "pg-a", "host_id": "host-a", "address": "${RIG_ADDR[a]}:5432", "name": "postgres",
             "data_dir": "$(rig_pg_data a)"},
  "target": {"id": "pg-b", "host_id": "host-b", "address": "${RIG_ADDR[b]}:5432", "name": "postgres",
             "data_dir": "$(rig_pg_data b)"},
  "options": {"password_file": "$RIG_PASSFILE", "replication_role": "replicator", "timeout": 60$bin},
  "schedule": {"type": "on_demand"}
}
EOF
}

# Named points inside the actions (as tests/support/pg_tool_holds.h does for
# one host): a tools directory both hosts' plug-ins may use (the
# definition's bin_dir, when rig_holds_init ran before the daemons started)
# whose pg_ctl and pg_basebackup wrap the real ones. A point is armed for
# the next run whose arguments hold a text (a data directory names the
# host: " promote -D $(rig_pg_data b) "); the wrapper disarms it, marks it
# reached and waits for its release (10 minutes at most) before the real
# tool runs, or exits 1 without running it (kind fail).
rig_holds_init() {
  RIG_HOLDBIN=$RIG_WORK/holdbin
  RIG_HOLDS=$RIG_WORK/holds
  mkdir -p "$RIG_HOLDBIN" "$RIG_HOLDS"
  chown postgres:postgres "$RIG_HOLDS"
  chmod 0700 "$RIG_HOLDS"
  local t
  for t in pg_controldata pg_rewind postgres initdb; do
    ln -s "$RIG_PG_BIN/$t" "$RIG_HOLDBIN/$t"
  done
  for t in pg_ctl pg_basebackup; do
    {
      echo '#!/bin/sh'
      echo "H=$RIG_HOLDS"
      cat <<'WRAPPER'
args=" $* "
hold() {
  for f in "$H"/*."$1"; do
    [ -e "$f" ] || continue
    pat=$(/bin/cat "$f")
    case "$args" in *"$pat"*)
      n=${f%.*}; /bin/rm -f "$f"
      [ "$1" = fail ] && { : > "$n.reached"; exit 1; }
      : > "$n.reached"
      i=0
      while [ ! -e "$n.release" ] && [ $i -lt 30000 ]; do /bin/sleep 0.02; i=$((i + 1)); done ;;
    esac
  done
}
hold fail
hold before
WRAPPER
      echo "exec $RIG_PG_BIN/$t \"\$@\""
    } >"$RIG_HOLDBIN/$t"
    chmod 0755 "$RIG_HOLDBIN/$t"
  done
}

# rig_hold NAME TEXT [before|fail]: arms a point.
rig_hold() {
  local name=$1 text=$2 kind=${3:-before}
  printf '%s' "$text" >"$RIG_HOLDS/$name.$kind"
  chmod 0644 "$RIG_HOLDS/$name.$kind"
}
# rig_reached NAME [COMMAND...]: true once a wrapper reached it (2 minutes
# at most); false at once when COMMAND, given, fails (the action ended
# before it got there).
rig_reached() {
  local name=$1
  shift
  for _ in $(seq 1200); do
    [ -e "$RIG_HOLDS/$name.reached" ] && return 0
    [ $# -eq 0 ] || "$@" || return 1
    sleep 0.1
  done
  return 1
}
rig_release() { : >"$RIG_HOLDS/$1.release"; }

# Partitions: nftables rules, one table per kind, removed by rig_heal.
# rig_cut full: nothing passes between a and b (the operator still reaches
# both). rig_cut daemons: the peer calls cut, replication flows.
# rig_cut oneway FROM TO: FROM may not open connections to TO (kept ones
# carry on: a conntrack rule in TO's namespace).
rig_cut() {
  case $1 in
    full)
      rig_in sw nft -f - <<'NFT'
table bridge rig_full {
  chain cut {
    type filter hook forward priority 0; policy accept;
    iifname "port-a" oifname "port-b" drop
    iifname "port-b" oifname "port-a" drop
  }
}
NFT
      ;;
    daemons)
      rig_in sw nft -f - <<'NFT'
table bridge rig_daemons {
  chain cut {
    type filter hook forward priority 0; policy accept;
    iifname "port-a" oifname "port-b" ether type ip tcp dport 50310 drop
    iifname "port-b" oifname "port-a" ether type ip tcp dport 50310 drop
  }
}
NFT
      ;;
    oneway)
      local from=${2:?from} to=${3:?to}
      rig_in "$to" nft -f - <<NFT
table inet rig_oneway {
  chain in {
    type filter hook input priority 0; policy accept;
    ip saddr ${RIG_ADDR[$from]} ct state new drop
  }
}
NFT
      ;;
    *) rig_fail "rig_cut: full, daemons or oneway, not $1" ;;
  esac
}

rig_heal() {
  local t
  for t in rig_full rig_daemons; do
    rig_in sw nft delete table bridge "$t" 2>/dev/null || true
  done
  local h
  for h in a b; do
    rig_in "$h" nft delete table inet rig_oneway 2>/dev/null || true
  done
}

# Checks: count failures, never stop at the first (each returns 0).
RIG_FAILURES=0
# rig_check WHAT TEXT PATTERN...: each pattern is in text.
rig_check() {
  local what=$1 text=$2
  shift 2
  local pat
  for pat in "$@"; do
    if ! grep -qF -- "$pat" <<<"$text"; then
      echo "FAILED: $what: expected $pat in: $text"
      RIG_FAILURES=$((RIG_FAILURES + 1))
      # Counted, never ended on (set -e): every check runs.
      return 0
    fi
  done
  echo "ok: $what"
}
# rig_check_eq WHAT GOT WANT
rig_check_eq() {
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: got '$2', expected '$3'"
    RIG_FAILURES=$((RIG_FAILURES + 1))
  fi
}

# rig_eventually TRIES COMMAND...: runs it every 0.1 s until it succeeds,
# TRIES times at most.
rig_eventually() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# The logs of both hosts, for a failure.
rig_dump_logs() {
  local h
  for h in a b; do
    echo "== host $h's log"
    tail -n "${1:-80}" "$RIG_WORK/$h/host.log" 2>/dev/null
    cat "$RIG_WORK/$h/daemon.err" 2>/dev/null
  done
}

rig_finish() {
  if [ "$RIG_FAILURES" -gt 0 ]; then
    rig_dump_logs 120
    echo "$RIG_FAILURES check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
