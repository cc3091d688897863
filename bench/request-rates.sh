#!/usr/bin/env bash
# Answer rates of the mediator's own requests against Binding on the same pinned cores: one
# registered, listening server (server_emulator) and stun_load sending, over UDP, Binding,
# resolvePeer, resolveDomain and copies of one connect (after the first, each copy is a
# retransmission of a running session). Prints the median of RUNS runs and each request's ratio
# to Binding.
#
#   bench/request-rates.sh [BUILD_DIR...]
#
# With several build folders (each built with stun_load, connection_mediator_app and
# server_emulator in Release), every measurement runs for each of them in turn, so that figures of
# two builds come from one run. Default: build/bench, built here.
#
# Environment (all optional): SERVER_CORES (0-3), LOAD_CORES (4-11), RUNS (3), DURATION_MS (3000),
# WINDOW (256). Everything runs on loopback; every process started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench-common.sh

SERVER_CORES="${SERVER_CORES:-0-3}"
LOAD_CORES="${LOAD_CORES:-4-11}"
RUNS="${RUNS:-3}"
DURATION_MS="${DURATION_MS:-3000}"
WINDOW="${WINDOW:-256}"

server_threads=$(count_cores "$SERVER_CORES")
load_threads=$(count_cores "$LOAD_CORES")

bench_builds stun_load connection_mediator_app server_emulator -- "$@"


# A STUN request (class request) of METHOD with (type, value-hex) attributes, as hex; the load
# generator rewrites its transaction id.
stun_request() { # $1: method, then pairs of attribute type and value hex
  python3 - "$@" <<'EOF'
import struct, sys
method = int(sys.argv[1], 0)
body = b""
args = sys.argv[2:]
for i in range(0, len(args), 2):
    value = bytes.fromhex(args[i + 1])
    body += struct.pack("!HH", int(args[i], 0), len(value)) + value + b"\0" * (-len(value) % 4)
kind = (method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2)
print((struct.pack("!HHI", kind, len(body), 0x2112A442) + b"\0" * 12 + body).hex())
EOF
}
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

system=demo-system
server=bench-server
declare -A requests
requests[binding]=""
requests[resolvePeer]=$(stun_request 0x55 0xE006 "$(hex "$server.$system")")
requests[resolveDomain]=$(stun_request 0x54 0xE009 "$(hex "$system")")
requests[connect]=$(stun_request 0x56 0xE007 "$(hex "$server.$system")" 0xE003 "$(hex bench-client)" \
  0xE004 "$(hex bench-session-1)" 0xE005 00000001)
names=(binding resolvePeer resolveDomain connect)

# Below the ephemeral range (32768 and up), where other programs' connections take ports.
port=28780
wait_for_stun() { # $1: stun_load, $2: port
  local i
  for i in $(seq 1 100); do
    if "$1" udp --target "127.0.0.1:$2" --count 10 --sockets 1 --threads 1 --window 1 \
        --duration-ms 200 --timeout-ms 100 >/dev/null 2>&1; then
      return 0
    fi
  done
  echo "request-rates: nothing answers on 127.0.0.1:$2" >&2
  return 1
}

start() { # $1: build folder
  port=$((port + 2))
  mkdir -p "$work/mediator-$port"
  taskset -c "$SERVER_CORES" env VELA_AIO_THREADS="$server_threads" "$1/app/connection_mediator" -e \
    -general/dataDir "$work/mediator-$port" -log/logDir - -log/logLevel warning -stats/enabled false \
    -cloud_db/url "file://$PWD/conf/systems.json" \
    -stun/addrToListenList "127.0.0.1:$port" -http/addrToListenList "127.0.0.1:$((port + 1))" \
    >"$work/mediator-$port.out" 2>&1 &
  pids+=($!)
  wait_for_stun "$1/bench/load_generator/stun_load" "$port"
  # What answers is this mediator, not something else on the port.
  kill -0 "${pids[-1]}" 2>/dev/null \
    || { echo "request-rates: the mediator stopped:" >&2; cat "$work/mediator-$port.out" >&2; return 1; }
  taskset -c "$LOAD_CORES" "$1/tools/server_emulator/server_emulator" --mediator "127.0.0.1:$port" \
    --system "$system" --key "$system-key" --server-id "$server" >"$work/server-$port.out" 2>&1 &
  pids+=($!)
  # Registered once the emulator says it listens (bounded).
  local i
  for i in $(seq 1 200); do
    if grep -q "^Listening on TCP" "$work/server-$port.out" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "request-rates: the server did not register" >&2
  return 1
}

run_load() { # $1: build folder, $2: request name; prints "rate p50 p99 loss"
  local request=()
  if [ -n "${requests[$2]}" ]; then request=(--request-hex "${requests[$2]}"); fi
  local line
  line=$(taskset -c "$LOAD_CORES" "$1/bench/load_generator/stun_load" udp --target "127.0.0.1:$port" \
    --sockets 64 --window "$WINDOW" --threads "$load_threads" --count 100000000 \
    --duration-ms "$DURATION_MS" "${request[@]}")
  echo "$line" | sed -E 's/.*answered\/s=([0-9]+).*p50=([0-9]+)us p99=([0-9]+)us.*/\1 \2 \3/;' | tr '\n' ' '
  echo "$line" | sed -E 's/.*lost=[0-9]+ \(([0-9.]+)%\).*/\1/'
}

declare -A result
for round in $(seq 1 "$RUNS"); do
  for build in "${builds[@]}"; do
    start "$build"
    for name in "${names[@]}"; do
      result["$build $name $round"]=$(run_load "$build" "$name")
    done
    stop_all
  done
done

printf '%-28s %-14s %10s %8s %8s %7s %9s\n' build request "answers/s" "p50 us" "p99 us" "loss %" "/Binding"
for build in "${builds[@]}"; do
  binding_rate=""
  for name in "${names[@]}"; do
    line=$(for round in $(seq 1 "$RUNS"); do echo "${result["$build $name $round"]}"; done \
      | sort -n | sed -n "$(((RUNS + 1) / 2))p")
    read -r rate p50 p99 loss <<<"$line"
    if [ "$name" = binding ]; then binding_rate=$rate; fi
    ratio=$(awk -v a="$rate" -v b="$binding_rate" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    printf '%-28s %-14s %10s %8s %8s %7s %9s\n' "$build" "$name" "$rate" "$p50" "$p99" "$loss" "$ratio"
  done
done
