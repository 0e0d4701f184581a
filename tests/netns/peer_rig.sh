#!/usr/bin/env bash
# Peer calls between two daemons on two "hosts": Linux network namespaces
# made here, torn down on exit by the pids recorded.
#   peer_rig.sh STANDBY_HOST
# A bridge in a namespace of its own (<prefix>-sw), hosts a (10.77.0.1) and
# b (10.77.0.2) each in its namespace with its daemon; a test CA, another
# CA, and a host c of the right CA that no peers file lists. Checks: each
# daemon says hello to the other; another CA's certificate and no
# certificate fail the handshake; c gets 403; with the bridge cut
# (nftables), a call on a kept connection is in doubt and a new one is
# unreachable, each within its deadline; healed, hello again.
# Exit 77 (skipped) where namespaces cannot be made; 1 on a failed check.
set -euo pipefail

host_bin=${1:?usage: peer_rig.sh STANDBY_HOST}
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root (CI runs this as root)"
command -v ip >/dev/null || skip "no ip command (Debian package iproute2)"
for tool in nft openssl curl; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/test installs it)"; exit 1; }
done

# Names of our own, so that several rigs (presets run side by side) never meet.
p=sbpeer$$
work=$(mktemp -d "${TMPDIR:-/tmp}/peer_rig.XXXXXX")
pids=()
namespaces=()

teardown() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    # Bounded: a daemon that does not stop in 10 s is killed.
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  local ns
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap teardown EXIT
trap 'exit 143' TERM INT

ip netns add "$p-sw" 2>/dev/null || skip "cannot make network namespaces here (ip netns add failed)"
namespaces+=("$p-sw")
ip -n "$p-sw" link add br0 type bridge
ip -n "$p-sw" link set br0 up
ip -n "$p-sw" link set lo up
declare -A addr=([a]=10.77.0.1 [b]=10.77.0.2)
for h in a b; do
  ip netns add "$p-$h"
  namespaces+=("$p-$h")
  ip -n "$p-sw" link add "port-$h" type veth peer name eth0 netns "$p-$h"
  ip -n "$p-sw" link set "port-$h" master br0 up
  ip -n "$p-$h" addr add "${addr[$h]}/24" dev eth0
  ip -n "$p-$h" link set eth0 up
  ip -n "$p-$h" link set lo up
done

certs=$work/certs
"$here/peer_certs.sh" ca "$certs" ca
"$here/peer_certs.sh" ca "$certs" other
for h in a b; do
  "$here/peer_certs.sh" host "$certs" ca "host-$h" "${addr[$h]}"
done
"$here/peer_certs.sh" host "$certs" ca host-c 10.77.0.1
"$here/peer_certs.sh" host "$certs" other host-a 10.77.0.1 other-a

for h in a b; do
  other=$([ "$h" = a ] && echo b || echo a)
  mkdir -p "$work/$h"
  printf '{"peers": [{"host_id": "host-%s", "url": "https://%s:50310"}]}\n' "$other" "${addr[$other]}" \
    >"$work/$h/peers.json"
  ip netns exec "$p-$h" "$host_bin" --root "$work/$h/root" --create-root --host-id "host-$h" \
    --listen 127.0.0.1:50309 --listen-peer "${addr[$h]}:50310" --peer-ca "$certs/ca.pem" \
    --peer-cert "$certs/host-$h.pem" --peer-key "$certs/host-$h.key" --peers "$work/$h/peers.json" \
    --port-file "$work/$h/ports.json" --log "$work/$h/host.log" 2>"$work/$h/daemon.err" &
  pids+=($!)
done
for h in a b; do
  for _ in $(seq 200); do
    [ -s "$work/$h/ports.json" ] && break
    sleep 0.05
  done
  [ -s "$work/$h/ports.json" ] || { echo "FAILED: daemon of host $h did not start"; cat "$work/$h/daemon.err" "$work/$h/host.log"; exit 1; }
done

failures=0
check() {   # check WHAT TEXT PATTERN...
  local what=$1 text=$2
  shift 2
  local pat
  for pat in "$@"; do
    if ! grep -qF -- "$pat" <<<"$text"; then
      echo "FAILED: $what: expected $pat in: $text"
      failures=$((failures + 1))
      return
    fi
  done
  echo "ok: $what"
}

# standby.peers on host H's operator listener, with a deadline in ms.
peers_call() {
  local h=$1 deadline=$2
  ip netns exec "$p-$h" curl -s --max-time $((deadline / 1000 + 5)) -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"standby.peers\", \"params\": {\"deadline_ms\": $deadline}}" \
    http://127.0.0.1:50309/jsonrpc || echo "curl exit $?"
}

# A peer call to b from a's namespace with the given certificate (none:
# without one): the HTTP status, 000 when the handshake failed.
raw_call() {
  local cert=$1
  local args=(--cacert "$certs/ca.pem")
  [ "$cert" = none ] || args+=(--cert "$certs/$cert.pem" --key "$certs/$cert.key")
  ip netns exec "$p-a" curl -s -o /dev/null -w '%{http_code}' --max-time 10 "${args[@]}" \
    -H 'Content-Type: application/json' -d '{"jsonrpc": "2.0", "id": 1, "method": "peer.hello"}' \
    https://10.77.0.2:50310/peer || true
}

check "a says hello to b" "$(peers_call a 3000)" '"caller":"host-a","host_id":"host-b"' '"outcome":"answered"'
check "b says hello to a" "$(peers_call b 3000)" '"caller":"host-b","host_id":"host-a"' '"outcome":"answered"'
check "a certificate of another CA fails the handshake" "$(raw_call other-a)" 000
check "no client certificate fails the handshake" "$(raw_call none)" 000
check "a listed host's certificate is served" "$(raw_call host-a)" 200
check "a host of the CA that is not listed gets 403" "$(raw_call host-c)" 403
sleep 0.3   # the log flushes every 100 ms
check "b logs the refusals" "$(cat "$work/b/host.log")" "Peer TLS handshake from 10.77.0.1 failed" \
  "its certificate names host host-c, which is not in the peers file"

# A kept connection first, then the bridge cut both ways.
check "a says hello to b before the cut" "$(peers_call a 3000)" '"outcome":"answered"'
ip netns exec "$p-sw" nft -f - <<'NFT'
table bridge part {
  chain cut {
    type filter hook forward priority 0; policy accept;
    iifname "port-a" oifname "port-b" drop
    iifname "port-b" oifname "port-a" drop
  }
}
NFT
check "cut: a call sent on the kept connection is in doubt" "$(peers_call a 1500)" '"outcome":"in doubt"' \
  "within its deadline of 1500 ms"
check "cut: a call on a new connection is unreachable" "$(peers_call a 1500)" '"outcome":"unreachable"' \
  "cannot connect to host-b"
ip netns exec "$p-sw" nft delete table bridge part
check "healed: a says hello to b" "$(peers_call a 3000)" '"outcome":"answered"'

# Each daemon stops cleanly (a sanitizer's report would make it exit 1).
for i in 0 1; do
  h=$([ "$i" = 0 ] && echo a || echo b)
  kill -TERM "${pids[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAILED: daemon of host $h exited $status"; cat "$work/$h/daemon.err"
    failures=$((failures + 1))
  fi
done
pids=()

if [ "$failures" -gt 0 ]; then
  echo "== a's log"; cat "$work/a/host.log"
  echo "== b's log"; cat "$work/b/host.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all peer rig checks passed"
