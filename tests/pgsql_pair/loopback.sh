#!/usr/bin/env bash
# A PostgreSQL pair across two hosts on loopback: two daemons (host-a, host-b)
# with peer certificates of one test CA, each with its own cluster, root,
# creators and peers file. The life of the pair: create, sync, switch, an
# activation while host-b's daemon is down (its cluster still running), its
# fence when that daemon is back and hears of the activation, the rejoin
# with pg_rewind that says what it discarded, the removal from both hosts.
#   loopback.sh BUILD_DIR
# Exit 77 (skipped) without root or PostgreSQL 15; everything it started is
# stopped by its recorded pid.
set -u
B=${1:?build directory}
PGBIN=/usr/lib/postgresql/15/bin
HERE=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (the clusters run as postgres)"; exit 77; }
[ -x $PGBIN/pg_ctl ] && id postgres >/dev/null 2>&1 || { echo "skipped: needs PostgreSQL 15 and the user postgres"; exit 77; }

W=$(mktemp -d /tmp/pgsql_pair_loop.XXXXXX); chmod 755 "$W"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PA=$(free_port); PB=$(free_port); HA=$(free_port); HB=$(free_port); QA=$(free_port); QB=$(free_port)
cleanup() {
  for h in a b; do [ -f "$W/$h/pid" ] && kill "$(cat "$W/$h/pid")" 2>/dev/null; done
  sleep 0.5
  for d in "$W/a/pg/main" "$W/b/pg/main"; do
    [ -f "$d/postmaster.pid" ] && runuser -u postgres -- $PGBIN/pg_ctl stop -D "$d" -m immediate >/dev/null 2>&1
  done
  rm -rf "$W"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for h in a b; do echo "--- host $h log"; tail -40 "$W/$h/host.log" 2>/dev/null; done; exit 1; }
# Retries a check for up to 30 s (an action's end and its log lines come a
# moment apart from what the servers show).
eventually() { for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done; return 1; }
in_recovery_is() { [ "$(psqlp "$1" "select pg_is_in_recovery()")" = "$2" ]; }
count_ge() { [ "$(grep -c "$1" "$2")" -ge "$3" ]; }
psqlp() { runuser -u postgres -- psql -h 127.0.0.1 -p "$1" -d postgres -Atc "$2" 2>&1; }
ctl() { local h=$1; shift; local port=$HA; [ "$h" = b ] && port=$HB
        timeout 120 "$B/bin/standbyctl" --url "http://127.0.0.1:$port" --token-file "$W/token" "$@"; }
# Each host's own epoch of the standby, from its file.
epoch() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["epoch"])' \
            "$W/$1/root/var/opt/marvane/orvest/standby/epoch/pg1" 2>/dev/null || echo "none-$1"; }

bash "$HERE/../netns/peer_certs.sh" ca "$W/certs" ca
for h in a b; do bash "$HERE/../netns/peer_certs.sh" host "$W/certs" ca host-$h 127.0.0.1; done
for h in a b; do mkdir -p "$W/$h/pg" "$W/$h/root"; chown postgres "$W/$h/pg"; chmod 700 "$W/$h/pg"; done
runuser -u postgres -- $PGBIN/initdb -D "$W/a/pg/main" -A trust >/dev/null || fail initdb
cat >> "$W/a/pg/main/postgresql.conf" <<C
port = $PA
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
wal_log_hints = on
wal_keep_size = '64MB'
fsync = off
max_wal_senders = 5
wal_retrieve_retry_interval = '200ms'
wal_receiver_status_interval = '1s'
C
echo "host replication all 127.0.0.1/32 trust" >> "$W/a/pg/main/pg_hba.conf"
runuser -u postgres -- $PGBIN/pg_ctl start -D "$W/a/pg/main" -w -l "$W/a/pg/server.log" >/dev/null || fail "start a"
# The tools, with a pg_ctl that holds a promotion while $W/holds/hold exists
# (and says so in $W/holds/held: the tools run as postgres).
mkdir -p "$W/bin" "$W/holds"; chown postgres "$W/holds"
for tool in pg_basebackup pg_rewind pg_controldata postgres initdb; do ln -s "$PGBIN/$tool" "$W/bin/$tool"; done
# holds/after: the promotion is made first, then held.
cat > "$W/bin/pg_ctl" <<P
#!/bin/sh
if [ "\$1" = promote ] && [ -e "$W/holds/after" ]; then
  $PGBIN/pg_ctl "\$@"; st=\$?
  touch "$W/holds/held"
  while [ -e "$W/holds/after" ]; do sleep 0.1; done
  exit \$st
fi
if [ "\$1" = promote ] && [ -e "$W/holds/hold" ]; then
  touch "$W/holds/held"
  while [ -e "$W/holds/hold" ]; do sleep 0.1; done
fi
exec $PGBIN/pg_ctl "\$@"
P
chmod 755 "$W/bin/pg_ctl"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$W/token"; chmod 600 "$W/token"

daemon() { # host other http peer other_peer
  echo "{\"peers\": [{\"host_id\": \"host-$2\", \"url\": \"https://127.0.0.1:$5\"}]}" > "$W/$1/peers.json"
  echo "[{\"agent\": \"standby.pgsql.stream\", \"dll\": \"$B/lib/libstandby_pgsql.so\", \"init\": \"make_pgsql_standby_creator\", \"params\": \"-r $W/$1/pg -t 60 -b $PGBIN -b $W/bin\"}]" > "$W/$1/creators.json"
  "$B/bin/standby-host" --root "$W/$1/root" --create-root --host-id "host-$1" --listen "127.0.0.1:$3" \
    --token-file "$W/token" --listen-peer "127.0.0.1:$4" --peer-ca "$W/certs/ca.pem" \
    --peer-cert "$W/certs/host-$1.pem" --peer-key "$W/certs/host-$1.key" --peers "$W/$1/peers.json" \
    --creators "$W/$1/creators.json" --authorize-all-resources --log "$W/$1/host.log" \
    --port-file "$W/$1/ports.json" &
  echo $! > "$W/$1/pid"
  for _ in $(seq 100); do [ -s "$W/$1/ports.json" ] && return 0; sleep 0.1; done
  fail "daemon host-$1 did not start"
}
daemon a b "$HA" "$QA" "$QB"
daemon b a "$HB" "$QB" "$QA"
cat > "$W/def.json" <<D
{"id": "pg1", "agent": "standby.pgsql.stream", "name": "loopback pair",
 "source": {"id": "pg-a", "host_id": "host-a", "address": "127.0.0.1:$PA", "name": "postgres", "data_dir": "$W/a/pg/main"},
 "target": {"id": "pg-b", "host_id": "host-b", "address": "127.0.0.1:$PB", "name": "postgres", "data_dir": "$W/b/pg/main"},
 "options": {"timeout": 60, "bin_dir": "$W/bin"}, "schedule": {"type": "on_demand"}}
D

echo "== create: the target's host first (nothing to do), then the source's (the clone on host-b)"
ctl b submit "$W/def.json" >/dev/null || fail "submit to b"
ctl a submit "$W/def.json" >/dev/null || fail "submit to a"
eventually grep -q "Standby pg1: create done" "$W/a/host.log" || fail "no end of the create on host-a"
eventually grep -q "cloned 127.0.0.1:$PA into $W/b/pg/main for host host-a" "$W/b/host.log" || fail "no clone on host-b"
[ "$(psqlp "$PB" "select pg_is_in_recovery()")" = t ] || fail "b is no standby after the create"

echo "== sync"
psqlp "$PA" "create table t(i int); insert into t select generate_series(1,1000)" >/dev/null
ctl a sync pg1 --wait | grep -q succeeded || fail sync
[ "$(psqlp "$PB" "select count(*) from t")" = 1000 ] || fail "rows not on b after the sync"

echo "== health between actions: each host watches its own cluster only"
runuser -u postgres -- $PGBIN/pg_ctl stop -D "$W/b/pg/main" -m immediate >/dev/null || fail "stop b by hand"
eventually grep -q "the standby 127.0.0.1:$PB is lost" "$W/b/host.log" || fail "host-b did not see its standby lost"
runuser -u postgres -- $PGBIN/pg_ctl start -D "$W/b/pg/main" -w -l "$W/b/pg/server.log" >/dev/null || fail "start b by hand"
eventually grep -q "the standby 127.0.0.1:$PB runs again" "$W/b/host.log" || fail "host-b did not see its standby back"
! grep -q "127.0.0.1:$PB is lost" "$W/a/host.log" || fail "host-a looked at host-b's files"
eventually in_recovery_is "$PB" t || fail "b does not answer as a standby after its restart"

echo "== a switch whose promote is not answered (host-b's daemon killed while it holds the promotion)"
touch "$W/holds/hold"
ctl a switch pg1 >/dev/null || fail "switch not started"
eventually test -e "$W/holds/held" || fail "the promotion was not reached"
kill -9 "$(cat "$W/b/pid")"; rm -f "$W/b/pid" "$W/b/ports.json"; rm -f "$W/holds/hold"
eventually grep -q "switch in doubt: operation switch-" "$W/a/host.log" || fail "no 'switch in doubt' on host-a"
ctl a wait pg1 >/dev/null 2>&1
[ -e "$W/a/pg/main/standby.signal" ] || fail "the old primary is not fenced on disk while the switch is in doubt"
[ ! -e "$W/a/pg/main/postmaster.pid" ] || fail "the old primary runs while the switch is in doubt"
[ "$(psqlp "$PB" "select pg_is_in_recovery()")" = t ] || fail "b promoted although its promotion was held"
ctl a status pg1 | grep -q "switch in doubt" || fail "the status does not say the switch is in doubt"
echo "== host-b back: the next action asks it first, learns nothing was promoted, and undoes the switch"
daemon b a "$HB" "$QB" "$QA"
out=$(ctl a sync pg1 --wait 2>&1)
echo "$out" | grep -q succeeded || fail "sync after the doubt: $out"
eventually grep -q "did not promote on host host-b" "$W/a/host.log" || fail "the doubt was not settled as not promoted"
[ "$(psqlp "$PA" "select pg_is_in_recovery()")" = f ] || fail "a does not serve again after the undo"

echo "== switch: driven by host-a, promoted on host-b"
ctl a switch pg1 --wait | grep -q succeeded || fail switch
[ "$(psqlp "$PB" "select pg_is_in_recovery()")" = f ] || fail "b not primary after the switch"
[ "$(psqlp "$PA" "select pg_is_in_recovery()")" = t ] || fail "a not standby after the switch"
[ "$(psqlp "$PA" "select count(*) from t")" = 1000 ] || fail "rows lost through the switch"
[ "$(epoch a)" = "$(epoch b)" ] || fail "epochs differ after the switch: a $(epoch a), b $(epoch b)"

echo "== activate on host-a while host-b's daemon is down (its cluster still serves)"
kill "$(cat "$W/b/pid")"; rm -f "$W/b/pid" "$W/b/ports.json"; sleep 0.5
ctl a activate pg1 --wait | grep -q succeeded || fail activate
[ "$(psqlp "$PA" "select pg_is_in_recovery()")" = f ] || fail "a not activated"
eventually grep -q "old primary not fenced: host host-b" "$W/a/host.log" || fail "no 'old primary not fenced'"
psqlp "$PB" "insert into t select generate_series(5000,5999)" >/dev/null   # written after the fork: to be discarded

echo "== host-b's daemon back: the activated host's sync fences and rejoins its old primary"
daemon b a "$HB" "$QB" "$QA"
ctl a sync pg1 --wait >/dev/null
eventually grep -q "fenced the local primary 127.0.0.1:$PB" "$W/b/host.log" || fail "b did not fence itself on the newer epoch"
out=$(ctl a sync pg1 --wait)
echo "$out" | grep -q succeeded || fail "sync after the fence: $out"
[ "$(psqlp "$PB" "select pg_is_in_recovery(), count(*) from t")" = "t|1000" ] || fail "b not rejoined as a's standby without the fork's rows"
eventually grep -q "rejoined 127.0.0.1:$PB as a standby of 127.0.0.1:$PA; discarded [1-9][0-9]* bytes" "$W/b/host.log" || fail "no discarded amount"
[ "$(epoch a)" = "$(epoch b)" ] || fail "epochs differ after the rejoin: a $(epoch a), b $(epoch b)"

echo "== remove: host-a asks host-b for its copy first"
ctl a remove pg1 --wait >/dev/null 2>&1
[ ! -e "$W/b/pg/main" ] || fail "b's copy left after the removal"
[ "$(psqlp "$PA" "select count(*) from pg_replication_slots")" = 0 ] || fail "slot left on a"
ctl b remove pg1 --wait >/dev/null 2>&1

echo "== created again; a switch whose promote is made and its answer lost"
ctl b submit "$W/def.json" >/dev/null || fail "submit to b again"
ctl a submit "$W/def.json" >/dev/null || fail "submit to a again"
eventually count_ge "Standby pg1: create done" "$W/a/host.log" 2 || fail "no second create on host-a"
[ "$(psqlp "$PB" "select pg_is_in_recovery()")" = t ] || fail "b is no standby after the second create"
rm -f "$W/holds/held"; touch "$W/holds/after"
ctl a switch pg1 >/dev/null || fail "switch not started"
eventually test -e "$W/holds/held" || fail "the promotion was not reached"
kill -9 "$(cat "$W/b/pid")"; rm -f "$W/b/pid" "$W/b/ports.json"; rm -f "$W/holds/after"
eventually count_ge "switch in doubt: operation switch-" "$W/a/host.log" 2 || fail "no second 'switch in doubt'"
ctl a wait pg1 >/dev/null 2>&1
daemon b a "$HB" "$QB" "$QA"
eventually grep -q "serves as a primary although this host's record says it is the standby" "$W/b/host.log" ||
  fail "host-b's record did not follow its promoted server"
ctl a sync pg1 --wait >/dev/null 2>&1
# The next action asks host-b first: its cluster serves, so the switch is
# finished (the old primary follows it) and the sync asked for does not run.
eventually grep -q "promoted 127.0.0.1:$PB on host host-b; the old primary 127.0.0.1:$PA follows it now" "$W/a/host.log" ||
  fail "the doubt was not settled as promoted"
[ "$(psqlp "$PB" "select pg_is_in_recovery()")" = f ] || fail "b not primary after the settled switch"
eventually in_recovery_is "$PA" t || fail "a does not follow b after the settled switch"
[ "$(psqlp "$PA" "select count(*) from t")" = 1000 ] || fail "rows lost through the settled switch"
[ "$(epoch a)" = "$(epoch b)" ] || fail "epochs differ after the settled switch: a $(epoch a), b $(epoch b)"
[ -n "${SHOW_LOGS:-}" ] && grep -h "Standby pg1" "$W/a/host.log" "$W/b/host.log" | tail -"$SHOW_LOGS"
echo "PASSED"
