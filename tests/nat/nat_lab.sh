#!/usr/bin/env bash
# A NAT lab in network namespaces: a "public" network with the mediator, and private networks,
# each behind a router namespace that NATs (or only filters) with nftables.
#
#   nat_lab.sh up LAB KIND...     builds lab LAB with one private network per KIND (1 to 8)
#   nat_lab.sh down LAB           stops every process inside LAB's namespaces and removes them
#   nat_lab.sh cleanup-stale      removes the labs whose owner process is gone
#   nat_lab.sh guard LAB          waits until its standard input ends, then removes LAB: started
#                                 by the owner with a pipe that only the owner writes to, it
#                                 removes the lab when the owner ends, even by SIGKILL
#   nat_lab.sh try [KIND KIND]    builds a lab, runs a mediator, a server behind the first KIND,
#                                 a client and the doctor behind the second, prints, removes it
#
# LAB is "natlab-OWNERPID-TAG" (TAG: lower-case letters and digits): the namespaces are
# LAB-pub, LAB-rN (router N) and LAB-hN (host N); a lab whose owner process has died is stale.
#
#   LAB-pub  bridge br0: 172.30.0.1/24 (mediator), 172.30.0.2/24 (its second address)
#     |  wanN (in LAB-pub) <-> wan (in LAB-rN): 172.30.0.(10+N)/24
#   LAB-rN   router: lan 10.N.0.1/24; nftables by KIND
#     |  lan (in LAB-rN) <-> eth0 (in LAB-hN)
#   LAB-hN   host: 10.N.0.2/24, default route via 10.N.0.1
#
# KIND:
#   cone       masquerade that keeps the source port: one mapping for every destination
#              (endpoint-independent mapping); new inbound packets on wan are dropped
#   symmetric  masquerade with a random port per destination (address-and-port-dependent
#              mapping); new inbound packets on wan are dropped
#   firewall   no NAT: the host's address is routed from the public network; every unsolicited
#              inbound packet (UDP included) is dropped
#
# Only `ip -n`/`ip netns exec` is used: nothing is created in, or read from, the host's own
# network namespace (no host interface, route or nftables table is touched). Needs root.
set -euo pipefail

readonly PUBLIC_PREFIX=172.30.0
readonly MEDIATOR_ADDRESS=$PUBLIC_PREFIX.1
readonly MEDIATOR_ALTERNATE_ADDRESS=$PUBLIC_PREFIX.2
readonly MAX_NETWORKS=8
readonly LAB_PATTERN='^natlab-[0-9]+-[a-z0-9]+$'
readonly STOP_WAIT_STEPS=50 # of 0.1 s, for processes to end after SIGTERM

die() { echo "nat_lab: $*" >&2; exit 1; }

check_lab_name() {
  [[ "$1" =~ $LAB_PATTERN ]] || die "bad lab name '$1' (natlab-OWNERPID-TAG)"
}

# The namespaces of a lab that exist now.
lab_namespaces() {
  ip netns list | awk '{print $1}' | grep -E "^$1-(pub|r[0-9]+|h[0-9]+)$" || true
}

# Ends every process inside the namespace: SIGTERM, a bounded wait, then SIGKILL.
stop_processes() {
  local ns="$1" pids step
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -z "$pids" ] && return 0
  kill -TERM $pids 2>/dev/null || true
  for ((step = 0; step < STOP_WAIT_STEPS; step++)); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  kill -KILL $pids 2>/dev/null || true
}

lab_down() {
  local lab="$1" ns
  check_lab_name "$lab"
  for ns in $(lab_namespaces "$lab"); do
    stop_processes "$ns"
    ip netns del "$ns" 2>/dev/null || true
  done
}

cleanup_stale() {
  local ns lab owner
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^natlab-[0-9]+-[a-z0-9]+-pub$' || true); do
    lab="${ns%-pub}"
    owner=$(echo "$lab" | cut -d- -f2)
    if ! kill -0 "$owner" 2>/dev/null; then
      echo "nat_lab: removing stale lab $lab (owner $owner is gone)" >&2
      lab_down "$lab"
    fi
  done
  # Routers and hosts left without their public namespace by an interrupted run.
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^natlab-[0-9]+-[a-z0-9]+-(r|h)[0-9]+$' || true); do
    lab="${ns%-*}"
    owner=$(echo "$lab" | cut -d- -f2)
    if ! kill -0 "$owner" 2>/dev/null; then
      stop_processes "$ns"
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

lab_guard() {
  local lab="$1"
  check_lab_name "$lab"
  # The owner's terminal signals are not for the guard; its own output may go to a reader that
  # is gone by then.
  trap '' INT TERM HUP PIPE
  cat >/dev/null || true
  lab_down "$lab" >/dev/null 2>&1
}

router_rules() {
  local kind="$1"
  # New packets arriving on the public side are dropped before conntrack confirms them: no
  # entry is made for them, so an early punch packet does not take the port that a later
  # outgoing packet would keep.
  cat <<EOF
table inet lab_filter {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
}
EOF
  case "$kind" in
    cone)
      printf 'table ip lab_nat {\n  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n    oifname "wan" masquerade\n  }\n}\n' ;;
    symmetric)
      printf 'table ip lab_nat {\n  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n    oifname "wan" masquerade random\n  }\n}\n' ;;
    firewall) ;;
  esac
}

lab_up() {
  local lab="$1"; shift
  check_lab_name "$lab"
  [ $# -ge 1 ] && [ $# -le $MAX_NETWORKS ] || die "give 1 to $MAX_NETWORKS network kinds"
  local kind
  for kind in "$@"; do
    case "$kind" in cone|symmetric|firewall) ;; *) die "unknown kind '$kind'" ;; esac
  done
  [ -z "$(lab_namespaces "$lab")" ] || die "lab $lab exists already"

  # Whatever fails from here on, nothing of the lab stays behind.
  local previous_trap
  previous_trap="$(trap -p EXIT)"
  trap "lab_down '$lab'" EXIT

  local pub="$lab-pub"
  ip netns add "$pub"
  ip -n "$pub" link set lo up
  ip -n "$pub" link add br0 type bridge
  ip -n "$pub" addr add "$MEDIATOR_ADDRESS/24" dev br0
  ip -n "$pub" addr add "$MEDIATOR_ALTERNATE_ADDRESS/24" dev br0
  ip -n "$pub" link set br0 up
  ip netns exec "$pub" sysctl -q -w net.ipv4.ip_forward=1

  local n=0 router host wan
  for kind in "$@"; do
    n=$((n + 1))
    router="$lab-r$n"
    host="$lab-h$n"
    wan="$PUBLIC_PREFIX.$((10 + n))"
    ip netns add "$router"
    ip netns add "$host"
    ip -n "$router" link set lo up
    ip -n "$host" link set lo up

    ip -n "$pub" link add "wan$n" type veth peer name wan netns "$router"
    ip -n "$pub" link set "wan$n" master br0 up
    ip -n "$router" addr add "$wan/24" dev wan
    ip -n "$router" link set wan up

    ip -n "$router" link add lan type veth peer name eth0 netns "$host"
    ip -n "$router" addr add "10.$n.0.1/24" dev lan
    ip -n "$router" link set lan up
    ip -n "$host" addr add "10.$n.0.2/24" dev eth0
    ip -n "$host" link set eth0 up
    ip -n "$host" route add default via "10.$n.0.1"

    ip -n "$router" route add default via "$MEDIATOR_ADDRESS"
    ip netns exec "$router" sysctl -q -w net.ipv4.ip_forward=1
    router_rules "$kind" | ip netns exec "$router" nft -f -
    if [ "$kind" = firewall ]; then
      # Not translated: the private network is reached through its router.
      ip -n "$pub" route add "10.$n.0.0/24" via "$wan"
    fi
    echo "network $n: $kind, host $host 10.$n.0.2, router $router $wan"
  done
  echo "mediator: $pub $MEDIATOR_ADDRESS, second address $MEDIATOR_ALTERNATE_ADDRESS"
  if [ -n "$previous_trap" ]; then eval "$previous_trap"; else trap - EXIT; fi
}

lab_try() {
  local server_kind="${1:-cone}" client_kind="${2:-cone}"
  local root build lab work
  root="$(cd "$(dirname "$0")/../.." && pwd)"
  build="${VELA_BUILD_DIR:-$root/build/asan}"
  for tool in app/connection_mediator tools/server_emulator/server_emulator tools/mediator_client/mediator_client; do
    [ -x "$build/$tool" ] || die "$build/$tool is missing: build it first"
  done
  lab="natlab-$$-try"
  work="$(mktemp -d)"
  trap "lab_down '$lab'; rm -rf '$work'" EXIT
  # Removes the lab should this shell be killed; the programs started below do not get the pipe.
  exec 9> >("$0" guard "$lab")
  lab_up "$lab" "$server_kind" "$client_kind"

  ip netns exec "$lab-pub" "$build/app/connection_mediator" -e \
    -stun/addrToListenList "$MEDIATOR_ADDRESS:3345" \
    -stun/alternateAddress "$MEDIATOR_ALTERNATE_ADDRESS:3346" \
    -http/addrToListenList "$MEDIATOR_ADDRESS:3355" \
    -general/dataDir "$work" -cloud_db/runWithCloud false >"$work/mediator.log" 2>&1 9>&- &
  local step
  for ((step = 0; step < 100; step++)); do
    grep -q "STUN Server is listening" "$work/mediator.log" && break
    sleep 0.1
  done
  grep -q "STUN Server is listening" "$work/mediator.log" || die "the mediator did not start: $(cat "$work/mediator.log")"

  ip netns exec "$lab-h1" "$build/tools/server_emulator/server_emulator" --mediator "$MEDIATOR_ADDRESS:3345" \
    --system lab-system --key lab-key --server-id lab-server >"$work/server.log" 2>&1 9>&- &
  for ((step = 0; step < 100; step++)); do
    grep -q "Listening on TCP" "$work/server.log" && break
    sleep 0.1
  done
  echo "== server behind $server_kind"; cat "$work/server.log"
  echo "== client behind $client_kind"
  ip netns exec "$lab-h2" "$build/tools/mediator_client/mediator_client" --mediator "$MEDIATOR_ADDRESS:3345" \
    --domain lab-system --timeout 5s || true
  for n in 1 2; do
    echo "== doctor in host $n"
    ip netns exec "$lab-h$n" "$build/tools/mediator_client/mediator_client" doctor \
      --mediator "$MEDIATOR_ADDRESS:3345" --timeout 1s || true
  done
  echo "== statistics"
  sqlite3 "$work/mediator_statistics.sqlite" \
    'SELECT session_id, result_code, originating_host_endpoint, destination_host_endpoint FROM connect_session_statistics;' || true
}

[ "$(id -u)" -eq 0 ] || die "network namespaces need root"
command -v nft >/dev/null || die "nft is missing (scripts/setup.sh installs nftables)"

case "${1:-}" in
  up) shift; [ $# -ge 2 ] || die "usage: up LAB KIND..."; cleanup_stale; lab_up "$@" ;;
  down) [ $# -eq 2 ] || die "usage: down LAB"; lab_down "$2" ;;
  cleanup-stale) cleanup_stale ;;
  guard) [ $# -eq 2 ] || die "usage: guard LAB"; lab_guard "$2" ;;
  try) shift; cleanup_stale; lab_try "$@" ;;
  *) sed -n '2,32p' "$0"; exit 2 ;;
esac
