#!/usr/bin/env bash
# Resident memory of the mediator per registered quiet server against per idle connection:
# starts the mediator (4 I/O threads by default, statistics off, systems from a generated local
# systems file), opens SERVERS idle connections (`stun_load hold --idle 1`) and reads the growth of
# its resident memory; then, on a new mediator, registers SERVERS distinct servers (signed bind +
# listen, ten per system, one connection each: `stun_load register`) and reads it again.
#
#   bench/register-memory.sh [BUILD_DIR...]
#
# With several build folders (each with stun_load and connection_mediator_app built in Release),
# each is measured in turn in one run. Default: build/bench, built here.
#
# Environment (all optional): SERVER_CORES (0-3), LOAD_CORES (4-11), SERVERS (19500),
# PER_SYSTEM (10), RUNS (1), SETTLE_MS (0; e.g. 42000: that long after registering, one more
# server registers, after the mediator's 40 s replay memory time, and the memory is read again). Loopback only; every process started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench-common.sh

SERVER_CORES="${SERVER_CORES:-0-3}"
LOAD_CORES="${LOAD_CORES:-4-11}"
SERVERS="${SERVERS:-19500}"
PER_SYSTEM="${PER_SYSTEM:-10}"
RUNS="${RUNS:-1}"
SETTLE_MS="${SETTLE_MS:-0}"

server_threads=$(count_cores "$SERVER_CORES")

bench_builds stun_load connection_mediator_app -- "$@"
ulimit -n "$((SERVERS + 512))" 2>/dev/null || true


systems=$(( (SERVERS + PER_SYSTEM - 1) / PER_SYSTEM ))
python3 - "$systems" >"$work/systems.json" <<'EOF2'
import json, sys
count = int(sys.argv[1])
print(json.dumps({"systems": [
    {"id": "bench-system-%05d" % i, "authKey": "bench-key-%05d" % i, "mediatorEnabled": True}
    for i in range(count)]}))
EOF2

# Starts a mediator on 127.0.0.1:$1 (HTTP on $1 + 1); its pid is the last of pids.
start_mediator() {
  local build=$1 port=$2
  mkdir -p "$work/mediator-$port"
  taskset -c "$SERVER_CORES" env VELA_AIO_THREADS="$server_threads" "$build/app/connection_mediator" -e \
    -general/dataDir "$work/mediator-$port" -log/logDir - -log/logLevel warning -stats/enabled false \
    -cloud_db/url "file://$work/systems.json" \
    -stun/addrToListenList "127.0.0.1:$port" -http/addrToListenList "127.0.0.1:$((port + 1))" \
    >"$work/mediator-$port.out" 2>&1 &
  pids+=($!)
  local ready=0 i
  for i in $(seq 1 100); do
    if "$build/bench/load_generator/stun_load" udp --target "127.0.0.1:$port" --count 10 --sockets 1 \
        --threads 1 --window 1 --duration-ms 200 --timeout-ms 100 >/dev/null 2>&1; then ready=1; break; fi
  done
  if [ "$ready" != 1 ] || ! kill -0 "${pids[-1]}" 2>/dev/null; then
    echo "register-memory: the mediator did not start:" >&2; cat "$work/mediator-$port.out" >&2; exit 1
  fi
}

# Below the ephemeral range (32768 and up), where the load's connections take ports.
port=29880
for run in $(seq 1 "$RUNS"); do
  for build in "${builds[@]}"; do
    load="$build/bench/load_generator/stun_load"
    port=$((port + 2))
    start_mediator "$build" "$port"
    idle=$(taskset -c "$LOAD_CORES" "$load" hold --idle 1 --target "127.0.0.1:$port" \
      --connections "$SERVERS" --duration-ms 1 --server-pid "${pids[-1]}")
    stop_all
    port=$((port + 2))
    start_mediator "$build" "$port"
    registered=$(taskset -c "$LOAD_CORES" "$load" register --systems "$work/systems.json" \
      --target "127.0.0.1:$port" --connections "$SERVERS" --duration-ms 1 --settle-ms "$SETTLE_MS" --server-pid "${pids[-1]}")
    stop_all
    echo "$build (run $run):"
    echo "  $idle"
    echo "$registered" | sed 's/^/  /'
  done
done
