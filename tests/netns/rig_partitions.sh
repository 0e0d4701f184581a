#!/usr/bin/env bash
# The two-host rig's partitions do what the tests built on them take them
# for (tests/netns/rig_lib.sh): a full cut stops everything between hosts a
# and b, a cut of the daemons stops only the peer calls (replication
# flows), a one-way cut stops only new connections from one side, the
# operator reaches both daemons throughout, and a heal brings it all back.
#   rig_partitions.sh STANDBY_HOST STANDBYCTL LIBSTANDBY_PGSQL
# Exit 77 (skipped) where namespaces cannot be made; 1 on a failed check.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/rig_lib.sh"

rig_init sbcut "${1:?usage: rig_partitions.sh STANDBY_HOST STANDBYCTL LIBSTANDBY_PGSQL}" "${2:?standbyctl}" \
  "${3:?libstandby_pgsql.so}"
command -v curl >/dev/null || rig_fail "curl is missing (scripts/test installs it)"
rig_net
rig_certs
rig_pg_init a
rig_daemon_start a
rig_daemon_start b

# Between a and b: the peer calls each way, and a database connection from
# b to a (as replication makes).
peer_ab() { rig_peers a 1500; }
peer_ba() { rig_peers b 1500; }
sql_ba() { rig_sql_from b a "SELECT 'reached'" 2>&1 || true; }
operator() {
  local h out=""
  for h in a b; do
    out+="$h:$(rig_ctl_at "$h" list >/dev/null 2>&1 && echo up || echo down) "
  done
  echo "$out"
}
connected() {
  local label=$1
  rig_check "$label: a's daemon reaches b's" "$(peer_ab)" '"outcome":"answered"'
  rig_check "$label: b's daemon reaches a's" "$(peer_ba)" '"outcome":"answered"'
  rig_check "$label: b connects to a's cluster" "$(sql_ba)" reached
}

connected "before any cut"
rig_check_eq "before any cut: the operator reaches both daemons" "$(operator)" "a:up b:up "

rig_cut full
rig_check "full cut: a's daemon does not reach b's" "$(peer_ab)" '"host_id":"host-b","outcome":"'
! grep -qF '"outcome":"answered"' <<<"$(peer_ab)" && echo "ok: full cut: no answer from b" ||
  { echo "FAILED: full cut: b answered"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
! grep -qF reached <<<"$(sql_ba)" && echo "ok: full cut: b does not reach a's cluster" ||
  { echo "FAILED: full cut: b reached a's cluster"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_check_eq "full cut: the operator still reaches both daemons" "$(operator)" "a:up b:up "
rig_heal
connected "healed after the full cut"

rig_cut daemons
! grep -qF '"outcome":"answered"' <<<"$(peer_ab)" && echo "ok: daemons cut: a's daemon does not reach b's" ||
  { echo "FAILED: daemons cut: b's daemon answered"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_check "daemons cut: b still connects to a's cluster" "$(sql_ba)" reached
rig_check_eq "daemons cut: the operator still reaches both daemons" "$(operator)" "a:up b:up "
rig_heal
connected "healed after the daemons' cut"

rig_cut oneway b a
! grep -qF '"outcome":"answered"' <<<"$(peer_ba)" && echo "ok: one way: b's daemon cannot open a connection to a's" ||
  { echo "FAILED: one way: a's daemon answered b"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
! grep -qF reached <<<"$(sql_ba)" && echo "ok: one way: b cannot connect to a's cluster" ||
  { echo "FAILED: one way: b reached a's cluster"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
rig_check "one way: a's daemon still reaches b's" "$(peer_ab)" '"outcome":"answered"'
rig_heal
connected "healed after the one-way cut"

for h in a b; do
  rig_daemon_stop "$h" TERM || { echo "FAILED: daemon of host $h exited $?"; RIG_FAILURES=$((RIG_FAILURES + 1)); }
done
rig_finish
