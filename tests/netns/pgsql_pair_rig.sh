#!/usr/bin/env bash
# A PostgreSQL pair across two hosts, end to end, in network namespaces made
# here (tests/netns/rig_lib.sh): host a's cluster is the primary, host b
# gets the standby by the clone its daemon runs, and standbyctl in an
# operator's namespace drives both daemons.
#   pgsql_pair_rig.sh STANDBY_HOST STANDBYCTL LIBSTANDBY_PGSQL LIBHOST_STANDBY
# First the peer checks, on a pair of the host_standby test plug-in
# registered on both hosts: a certificate of another CA fails the
# handshake, a host of the CA that is not listed gets 403, a listed host
# with another definition and a stale epoch are refused, each logged.
# Then the PostgreSQL pair's life, a writer committing throughout: create,
# sync, switch both ways (no acknowledged commit lost, never two writable
# primaries); with only the daemons cut a switch is refused before anything
# stops; with b unable to open connections to a a sync still works; a
# failover to b while a is cut off, heal: a's cluster is fenced on its own
# host; started again by hand it is read-only.
# Exit 77 (skipped, saying why) where namespaces cannot be made, or when
# the PostgreSQL plug-in of this build refuses definitions naming another
# host (after the peer checks have run); 1 on a failed check.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/rig_lib.sh"

rig_init sbpair "${1:?usage: pgsql_pair_rig.sh STANDBY_HOST STANDBYCTL LIBSTANDBY_PGSQL LIBHOST_STANDBY}" \
  "${2:?standbyctl}" "${3:?libstandby_pgsql.so}" "${4:?libhost_standby.so}"
command -v curl >/dev/null || rig_fail "curl is missing (scripts/test installs it)"
rig_net
rig_certs
rig_pg_init a
rig_daemon_start a
rig_daemon_start b

# --- The peer checks -------------------------------------------------------
rid=0c0c0c0c-0000-4000-8000-0000000000c1
cat >"$RIG_WORK/op/refusals.json" <<EOF
{"id": "$rid", "agent": "standby.mssql.host", "name": "peer checks",
 "source": {"id": "r-a", "host_id": "host-a"}, "target": {"id": "r-b", "host_id": "host-b"},
 "schedule": {"type": "on_demand"}}
EOF
out=$(rig_ctl submit "$RIG_WORK/op/refusals.json" 2>&1) || rig_fail "submit of the test pair: $out"
rig_check "the test pair goes to both hosts" "$out" "saved on host-b (the target's host)" \
  "saved on host-a (the source's host)"
# A role change on b raises b's epoch: 0 is stale there afterwards.
idle_at() { rig_ctl_at "$1" --json status "$2" 2>/dev/null | grep -q '"state": "idle"'; }
rig_eventually 100 idle_at b "$rid" || rig_fail "the test pair is not idle on host b"
out=$(rig_ctl_at b --timeout 30 switch "$rid" --wait --yes 2>&1) || rig_fail "switch of the test pair on b: $out"

rig_check_eq "a certificate of another CA fails the handshake" \
  "$(rig_peer_call other-a b peer.hello '{}' | tail -n 1)" 000
rig_check_eq "a host of the CA that no peers file lists gets 403" \
  "$(rig_peer_call host-c b peer.hello '{}' | tail -n 1)" 403
zeros=0000000000000000000000000000000000000000000000000000000000000000
out=$(rig_peer_call host-a b peer.standby_state "{\"id\": \"$rid\", \"digest\": \"$zeros\", \"epoch\": 1}")
rig_check "a listed host with another definition is refused" "$out" "the definition of standby $rid differs"
digest=$(sed -n 's/.*this host has \([0-9a-f]\{64\}\).*/\1/p' <<<"$out" | head -n 1)
out=$(rig_peer_call host-a b peer.standby_state "{\"id\": \"$rid\", \"digest\": \"$digest\", \"epoch\": 0}")
rig_check "a stale epoch is refused" "$out" "stale epoch 0, this host has"
out=$(rig_peer_call host-a b peer.standby_state "{\"id\": \"$rid\", \"digest\": \"$digest\", \"epoch\": 1}")
rig_check "the same definition at b's epoch is answered" "$out" "\"digest\":\"$digest\"" "\"host_id\":\"host-b\""
sleep 0.3   # the log flushes every 100 ms
rig_check "b logs each refusal" "$(cat "$RIG_WORK/b/host.log")" "Peer TLS handshake from 10.77.0.1 failed" \
  "which is not in the peers file" "Refused peer.standby_state from host host-a for standby $rid"
out=$(rig_ctl remove "$rid" --yes 2>&1) || rig_fail "remove of the test pair: $out"

# --- The PostgreSQL pair ---------------------------------------------------
id=0d0d0d0d-0000-4000-8000-0000000000d1
rig_pair_def "$id" "orders across hosts" >"$RIG_WORK/op/pair.json"
rig_sql a "CREATE TABLE items (i int PRIMARY KEY, host text)" >/dev/null
set +e
out=$(rig_ctl submit "$RIG_WORK/op/pair.json" 2>&1)
status=$?
set -e
if [ $status -ne 0 ]; then
  if grep -qF "acts only on clusters of this host" <<<"$out"; then
    [ "$RIG_FAILURES" -eq 0 ] || rig_finish
    rig_skip "the PostgreSQL plug-in of this build refuses pairs across hosts ($(grep -m1 -F 'acts only' <<<"$out" | sed 's/^ *//')); the peer checks passed"
  fi
  rig_fail "submit of the PostgreSQL pair: $out"
fi
rig_check "the pair goes to both hosts" "$out" "saved on host-b (the target's host)" "saved on host-a (the source's host)"

# The create runs on a's daemon, the clone on b's (up to 60 s).
out=$(rig_ctl_at a --timeout 120 wait "$id" 2>&1) ||
  { echo "$out"; rig_ctl status "$id" || true; rig_dump_logs; rig_fail "the create did not succeed"; }
rig_check_eq "b's cluster is a standby" "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>&1)" t
b_pid=$(head -n 1 "$(rig_pg_data b)/postmaster.pid")
rig_check "b's server runs in host b's namespace (the clone ran there)" "$(ip netns pids "$RIG_P-b")" "$b_pid"
rig_check_eq "b streams from a" "$(rig_sql a "SELECT state FROM pg_stat_replication" 2>&1)" streaming

# The writer: each round one row to whichever host takes it; a row counts
# as acknowledged once its INSERT returned.
acked=$RIG_WORK/op/acked
stop_writer=$RIG_WORK/op/stop-writer
: >"$acked"
writer() {
  local i h
  for i in $(seq 1 20000); do
    [ -e "$stop_writer" ] && return 0
    for h in a b; do
      rig_sql "$h" "INSERT INTO items VALUES ($i, '$h')" >/dev/null 2>&1 && echo "$i $h" >>"$acked"
    done
  done
}
writer &
writer_pid=$!
RIG_PIDS+=("$writer_pid")
stop_the_writer() {
  touch "$stop_writer"
  wait "$writer_pid" 2>/dev/null || true
  rm -f "$stop_writer"
}
rig_eventually 100 test -s "$acked" || rig_fail "the writer committed nothing on a"

ctl_ok() {   # WHAT ARGS...
  local what=$1 out
  shift
  if out=$(rig_ctl --timeout 180 "$@" 2>&1); then
    echo "ok: $what"
  else
    echo "FAILED: $what: $out"
    RIG_FAILURES=$((RIG_FAILURES + 1))
    rig_ctl status "$id" || true
  fi
}

# Every acknowledged row is on the primary host P; no round had two hosts
# take a row.
check_rows() {
  local p=$1 label=$2
  local missing two
  rig_sql "$p" "SELECT i FROM items ORDER BY i" | sort >"$RIG_WORK/op/rows"
  missing=$(awk '{print $1}' "$acked" | sort | comm -23 - "$RIG_WORK/op/rows" | head -n 5)
  rig_check_eq "$label: every acknowledged commit is on host $p" "$missing" ""
  two=$(awk '{print $1}' "$acked" | sort | uniq -d | head -n 5)
  rig_check_eq "$label: never two writable primaries" "$two" ""
}

ctl_ok "sync with the writer committing" sync "$id" --wait
ctl_ok "switch a -> b" switch "$id" --wait --yes
rig_check_eq "after the switch b is the primary" "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>&1)" f
rig_check_eq "after the switch a is b's standby" "$(rig_sql a 'SELECT pg_is_in_recovery()' 2>&1)" t
ctl_ok "switch back b -> a (exchanged on both hosts)" switch "$id" --wait --yes
rig_check_eq "after switching back a is the primary" "$(rig_sql a 'SELECT pg_is_in_recovery()' 2>&1)" f
rig_check_eq "after switching back b is a's standby" "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>&1)" t
stop_the_writer
# After switching back the source (b) is the standby: a sync would want the
# pair exchanged; the rows are checked on the primary itself.
check_rows a "switches both ways"
rig_check "the writer wrote through the switches" "$(awk '{print $2}' "$acked" | sort -u | tr '\n' ' ')" "a b"

# --- Partial partitions ----------------------------------------------------
# Only the daemons cut (replication flows): a switch is refused before
# anything stops, since b's host does not answer. (standbyctl exchanges the
# definition on both hosts first: the operator reaches both.)
rig_cut daemons
set +e
out=$(rig_ctl --timeout 120 switch "$id" --wait --yes 2>&1)
status=$?
set -e
rig_check_eq "daemons cut: the switch is refused" "$status" 1
rig_check "daemons cut: the refusal names host-b" "$out" "host-b"
rig_check_eq "daemons cut: a is still the writable primary" "$(rig_sql a 'SELECT pg_is_in_recovery()' 2>&1)" f
rig_check_eq "daemons cut: b is still its standby" "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>&1)" t
rig_heal
# One way: b may open no connection to a (its streaming, opened before,
# goes on): a sync driven by a asks b, which answers on a's connection.
rig_sql a "INSERT INTO items VALUES (-3, 'one way')" >/dev/null
rig_cut oneway b a
ctl_ok "one way (b cannot call a): a sync driven by a" sync "$id" --wait
rig_check_eq "one way: b has the row" "$(rig_sql b "SELECT count(*) FROM items WHERE i = -3" 2>&1)" 1
rig_heal

# --- Disaster: a cut off, b activated --------------------------------------
rig_cut full
# a is still a writable primary, cut off: what it takes now is the split's.
rig_sql a "INSERT INTO items VALUES (-1, 'split')" >/dev/null || true
# The standby is the target now: failover exchanges the definition on both
# hosts (the operator still reaches a's daemon), then b's host activates it.
ctl_ok "failover to b while a is cut off" failover "$id" --wait --yes
rig_check_eq "b is a writable primary" "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>&1)" f
sleep 0.3
rig_check "b says the old primary is not fenced" "$(cat "$RIG_WORK/b/host.log")" "old primary not fenced"
rig_heal

# Healed: the daemons hear of each other, a's cluster is fenced (stopped,
# or a server in recovery) within 60 s.
# Fenced: a's host says so (its cluster stopped, standby.signal written)
# and it takes no writes; only then is it started by hand.
a_fenced() {
  grep -qF "fenced the old primary ${RIG_ADDR[a]}:5432" "$RIG_WORK/a/host.log" &&
    [ "$(rig_sql a 'SELECT pg_is_in_recovery()' 2>/dev/null)" != f ]
}
fenced=1
for _ in $(seq 600); do
  a_fenced && { fenced=0; break; }
  sleep 0.1
done
if [ $fenced -eq 0 ]; then
  echo "ok: healed, a's old primary was fenced"
else
  echo "FAILED: healed, a's old primary is still a writable primary 60 s later"
  RIG_FAILURES=$((RIG_FAILURES + 1))
fi
# A hand restart gets a read-only server.
if [ -f "$(rig_pg_data a)/postmaster.pid" ]; then
  rig_pg_stop a fast || true
fi
rig_pg_start a
rig_check_eq "a restarted by hand is in recovery" "$(rig_sql a 'SELECT pg_is_in_recovery()' 2>&1)" t
out=$(rig_sql a "INSERT INTO items VALUES (-2, 'by hand')" 2>&1 || true)
rig_check "a restarted by hand refuses writes" "$out" "read-only transaction"
rig_check_eq "exactly one writable primary: b" "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>&1)" f
rig_pg_stop a fast || true

out=$(rig_ctl status "$id" 2>&1 || true)
rig_check "status shows both hosts" "$out" "== host-a" "== host-b" "peer"

for h in a b; do
  rig_daemon_stop "$h" TERM || { echo "FAILED: daemon of host $h exited $?"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
done
rig_finish
