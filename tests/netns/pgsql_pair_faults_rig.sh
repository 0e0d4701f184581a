#!/usr/bin/env bash
# A PostgreSQL pair across two hosts, each fault held at a named point inside
# the action (a wrapped tool on either host that waits for the test), in
# the rig of tests/netns/rig_lib.sh:
#   - the clone on host b cancelled while its pg_basebackup runs: no tool is
#     left on b, and the next create clones again;
#   - b's daemon killed mid-clone: the create fails, b's daemon restarted,
#     the next create clones again;
#   - a's daemon (the driver) killed mid-clone: b's step ends on its own,
#     a's restart knows its create cut short, the next create makes the pair;
#   - the link cut while b's promotion runs during a switch: the answer is
#     lost, the switch is in doubt, the old primary on a stays stopped (one
#     writable primary: b); healed and a's daemon restarted, it asks b
#     first and follows the promoted b, with every acknowledged commit;
#   - the link cut while the activation's fence runs on b's host: the
#     activation goes on ("old primary not fenced"), b stopped on its side;
#   - a removal with the daemons cut fails, both hosts keep the pair; healed,
#     it succeeds on both.
#   pgsql_pair_faults_rig.sh STANDBY_HOST STANDBYCTL LIBSTANDBY_PGSQL
# Exit 77 (skipped, saying why) where namespaces cannot be made, or when
# the PostgreSQL plug-in of this build refuses definitions naming another
# host; 1 on a failed check.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/rig_lib.sh"

rig_init sbfault "${1:?usage: pgsql_pair_faults_rig.sh STANDBY_HOST STANDBYCTL LIBSTANDBY_PGSQL}" "${2:?standbyctl}" \
  "${3:?libstandby_pgsql.so}"
rig_net
rig_certs
rig_holds_init
rig_pg_init a
rig_sql a "CREATE TABLE items (i int PRIMARY KEY, host text)" >/dev/null
rig_sql a "INSERT INTO items SELECT g, 'a' FROM generate_series(1000001, 1001000) g" >/dev/null
rig_daemon_start a
rig_daemon_start b

id=0d0d0d0d-0000-4000-8000-0000000000d2
bdata=$(rig_pg_data b)
adata=$(rig_pg_data a)
rig_pair_def "$id" "faults across hosts" >"$RIG_WORK/op/pair.json"

# How many times host H's log says ACTION failed; whether it says so no
# more than N times (an action that ended before the point held).
failures_of() { grep -cF "Standby $id: $2 failed" "$RIG_WORK/$1/host.log" || true; }
no_more_failures() { [ "$(failures_of "$1" "$2")" -le "$3" ]; }

# No pg_basebackup of b's directory left on host b.
no_clone_on_b() {
  local pid
  for pid in $(ip netns pids "$RIG_P-b"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -e "pg_basebackup -D $bdata" && return 1
  done
  return 0
}

# --- The clone cancelled on b ----------------------------------------------
rig_hold clone1 " -D $bdata "
before=$(failures_of a create)
set +e
out=$(rig_ctl submit "$RIG_WORK/op/pair.json" 2>&1)
status=$?
set -e
if [ $status -ne 0 ]; then
  grep -qF "acts only on clusters of this host" <<<"$out" &&
    rig_skip "the PostgreSQL plug-in of this build refuses pairs across hosts ($(grep -m1 -F 'acts only' <<<"$out" | sed 's/^ *//'))"
  rig_fail "submit of the pair: $out"
fi
rig_reached clone1 no_more_failures a create "$before" || { rig_dump_logs; rig_fail "the clone never reached pg_basebackup on host b"; }
out=$(rig_ctl --timeout 120 cancel "$id" --wait 2>&1) || true
rig_check "cancel goes to the host running the create" "$out" "on host-a (the host running its action)"
rig_check "the create ended cancelled" "$out" "cancelled"
rig_eventually 100 no_clone_on_b && echo "ok: the cancel stopped b's pg_basebackup" ||
  { echo "FAILED: a pg_basebackup is still running on host b"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_release clone1
out=$(rig_ctl --timeout 180 create "$id" --wait 2>&1) && echo "ok: the next create clones again" ||
  { echo "FAILED: the create after the cancel: $out"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_check_eq "b is a standby after the second create" "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>&1)" t
rig_check_eq "b has a's rows" "$(rig_sql b 'SELECT count(*) FROM items' 2>&1)" 1000

# --- Removed, then b's daemon killed mid-clone -----------------------------
out=$(rig_ctl remove "$id" --yes 2>&1) || { echo "FAILED: remove: $out"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_eventually 100 test ! -e "$bdata/PG_VERSION" && echo "ok: the removal deleted b's copy on host b" ||
  { echo "FAILED: b's copy is still there after the removal"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_hold clone2 " -D $bdata "
before=$(failures_of a create)
out=$(rig_ctl submit "$RIG_WORK/op/pair.json" 2>&1) || rig_fail "second submit: $out"
rig_reached clone2 no_more_failures a create "$before" || { rig_dump_logs; rig_fail "the second clone never reached pg_basebackup on host b"; }
rig_daemon_stop b KILL || true
set +e
out=$(rig_ctl_at a --timeout 120 wait "$id" 2>&1)
status=$?
set -e
rig_check_eq "a's create fails when b's daemon dies mid-clone" "$status" 1
rig_release clone2
rig_daemon_start b
rig_eventually 100 no_clone_on_b && echo "ok: no clone tool left on b after its daemon's death" ||
  { echo "FAILED: a pg_basebackup outlived b's daemon"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
out=$(rig_ctl --timeout 180 create "$id" --wait 2>&1) && echo "ok: the next create clones again" ||
  { echo "FAILED: the create after b's restart: $out"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_check_eq "b streams from a" "$(rig_sql a "SELECT state FROM pg_stat_replication" 2>&1)" streaming

# --- Removed, then a's daemon (the driver) killed mid-clone ---------------
# b's step goes on without its caller; a's restart knows its create
# unfinished, and the next create finds b's copy made (or makes it again).
out=$(rig_ctl remove "$id" --yes 2>&1) || { echo "FAILED: remove: $out"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_eventually 100 test ! -e "$bdata/PG_VERSION" ||
  { echo "FAILED: b's copy is still there after the removal"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_hold clone3 " -D $bdata "
before=$(failures_of a create)
out=$(rig_ctl submit "$RIG_WORK/op/pair.json" 2>&1) || rig_fail "third submit: $out"
rig_reached clone3 no_more_failures a create "$before" || { rig_dump_logs; rig_fail "the third clone never reached pg_basebackup on host b"; }
rig_daemon_stop a KILL || true
rig_release clone3
rig_eventually 300 no_clone_on_b && echo "ok: b's clone ended without its caller" ||
  { echo "FAILED: b's pg_basebackup did not end"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_daemon_start a
rig_check "a's restart knows its create was cut short" "$(rig_ctl_at a status "$id" 2>&1 || true)" "interrupted"
out=$(rig_ctl --timeout 180 create "$id" --wait 2>&1) && echo "ok: after the driver's restart the next create makes the pair" ||
  { echo "FAILED: the create after a's restart: $out"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_check_eq "b streams from a after the driver's restart" "$(rig_sql a "SELECT state FROM pg_stat_replication" 2>&1)" streaming
rig_check_eq "a is the writable primary" "$(rig_sql a 'SELECT pg_is_in_recovery()' 2>&1)" f
rig_check_eq "b is its standby" "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>&1)" t

# --- A switch in doubt -----------------------------------------------------
acked=$RIG_WORK/op/acked
: >"$acked"
for i in $(seq 1 200); do
  rig_sql a "INSERT INTO items VALUES ($i, 'a')" >/dev/null 2>&1 && echo "$i" >>"$acked"
done
rig_hold promote " promote -D $bdata "
before=$(failures_of a switch)
rig_in op "$RIG_CTL_BIN" --hosts-file "$RIG_HOSTS" --timeout 180 switch "$id" --wait --yes \
  >"$RIG_WORK/op/switch.out" 2>&1 &
switch_pid=$!
RIG_PIDS+=("$switch_pid")
rig_reached promote no_more_failures a switch "$before" || { rig_dump_logs; rig_fail "the switch never reached b's promotion"; }
rig_cut full
rig_release promote
status=0
wait "$switch_pid" || status=$?
rig_check_eq "the switch whose answer was lost fails" "$status" 1
rig_check "it says the switch is in doubt" "$(cat "$RIG_WORK/op/switch.out")" "switch in doubt"
b_primary() { [ "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>/dev/null)" = f ]; }
rig_eventually 100 b_primary && echo "ok: b was promoted" || { echo "FAILED: b is not a primary"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_check_eq "the old primary a stays stopped (one writable primary)" \
  "$(rig_sql a 'SELECT pg_is_in_recovery()' >/dev/null 2>&1 && echo running || echo stopped)" stopped
rig_check "a's view is in error, in doubt" "$(rig_ctl_at a status "$id" 2>&1 || true)" "switch in doubt"
rig_heal
# The doubt outlives a's daemon; its next action asks b first: promoted, so
# a follows it (and the action asked for does not run: the roles moved).
rig_daemon_stop a TERM || true
rig_daemon_start a
out=$(rig_ctl --timeout 180 sync "$id" --wait 2>&1) || true
rig_check "the next action goes to the host in doubt" "$out" "on host-a (its switch is in doubt there"
follows() { [ "$(rig_sql a 'SELECT pg_is_in_recovery()' 2>/dev/null)" = t ]; }
rig_eventually 600 follows && echo "ok: after the heal a follows the promoted b" ||
  { echo "FAILED: a does not follow b after the heal"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_sql b "SELECT i FROM items WHERE i <= 200 ORDER BY i" | sort >"$RIG_WORK/op/rows"
rig_check_eq "every acknowledged commit is on b" "$(sort "$acked" | comm -23 - "$RIG_WORK/op/rows" | head -n 5)" ""
rig_check_eq "exactly one writable primary: b" "$(rig_sql b 'SELECT pg_is_in_recovery()' 2>&1)" f

# --- An activation whose fence's answer is lost -----------------------------
# a (the source) is b's standby now: its host activates it, and asks b's
# host to fence b; the link goes while b's pg_ctl stop is held.
rig_hold fence " stop -D $bdata "
before=$(failures_of a activate)
rig_in op "$RIG_CTL_BIN" --hosts-file "$RIG_HOSTS" --timeout 180 activate "$id" --wait --yes \
  >"$RIG_WORK/op/activate.out" 2>&1 &
activate_pid=$!
RIG_PIDS+=("$activate_pid")
rig_reached fence no_more_failures a activate "$before" || rig_fail "the activation never reached b's fence"
rig_cut full
rig_release fence
status=0
wait "$activate_pid" || status=$?
rig_check_eq "the activation goes on without the fence's answer" "$status" 0
rig_check "it goes to a, the standby's host" "$(cat "$RIG_WORK/op/activate.out")" "on host-a (the host of its Standby)"
rig_check_eq "a is the primary" "$(rig_sql a 'SELECT pg_is_in_recovery()' 2>&1)" f
rig_check_eq "b, stopped by its own host's fence, takes no writes" \
  "$(rig_sql b 'SELECT pg_is_in_recovery()' >/dev/null 2>&1 && echo running || echo stopped)" stopped
rig_check "a says the old primary is not fenced" "$(cat "$RIG_WORK/a/host.log")" "old primary not fenced"
rig_heal

# --- A removal whose far side cannot be reached ----------------------------
rig_cut daemons
set +e
out=$(rig_ctl remove "$id" --yes 2>&1)
status=$?
set -e
rig_check_eq "with the daemons cut the removal fails" "$status" 1
# (The refusal itself says only "the plug-in's clean-up failed (see its log
# lines)"; a's log names the host.)
rig_check "a's log says why: b's copy could not be removed" "$(cat "$RIG_WORK/a/host.log")" \
  "the copy on host host-b was not removed"
rig_check "both hosts still hold the pair" "$(rig_ctl list 2>&1)" "host-a  $id" "host-b  $id"
rig_heal
out=$(rig_ctl remove "$id" --yes 2>&1) && echo "ok: healed, the removal succeeds" ||
  { echo "FAILED: the removal after the heal: $out"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_check_eq "neither host holds the pair" "$(rig_ctl list 2>&1 | grep -c "$id" || true)" 0

for h in a b; do
  rig_daemon_stop "$h" TERM || { echo "FAILED: daemon of host $h exited $?"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
done
rig_finish
