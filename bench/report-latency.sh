#!/usr/bin/env bash
# resolvePeer latency while the listening peers report is read in a loop: registers SERVERS servers
# (default 19,500; ten per system) over as many TCP connections, then loads the mediator with
# resolvePeer over UDP (stun_load), once alone and once while a client reads the report over
# HTTP back to back. Prints answers/s and p50/p99/p99.9 of both, and the reports read.
#
#   bench/report-latency.sh [BUILD_DIR...]
#
# With several build folders (each built with stun_load and connection_mediator_app in Release),
# each is measured in turn in one run. Default: build/bench, built here.
#
# Environment (all optional): SERVER_CORES (0-3), LOAD_CORES (4-11), SERVERS (19500),
# DURATION_MS (5000), WINDOW (64). Loopback only; every process started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench-common.sh

SERVER_CORES="${SERVER_CORES:-0-3}"
LOAD_CORES="${LOAD_CORES:-4-11}"
SERVERS="${SERVERS:-19500}"
DURATION_MS="${DURATION_MS:-5000}"
WINDOW="${WINDOW:-64}"

server_threads=$(count_cores "$SERVER_CORES")

bench_builds stun_load connection_mediator_app -- "$@"
# One descriptor per server in the mediator and in the registering client, and some to spare.
ulimit -n "$((SERVERS + 512))" 2>/dev/null || true


# Registers $2 servers at 127.0.0.1:$1 (bind, unsigned), prints "registered N" and holds the
# connections until its standard input closes or $3 seconds have passed.
cat >"$work/servers.py" <<'EOF'
import asyncio, os, struct, sys

port, count, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])

def attribute(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)

def bind(index):
    body = attribute(0xE001, b"sys%d" % (index // 10)) + attribute(0xE002, b"srv%d" % index)
    kind = (0x51 & 0x000F) | ((0x51 & 0x0070) << 1)
    return struct.pack("!HHI", kind, len(body), 0x2112A442) + os.urandom(12) + body

async def register(index, limit, writers):
    async with limit:
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", port, local_addr=("127.0.%d.%d" % (1 + index // 60000, 2 + index % 250), 0))
        writer.write(bind(index))
        header = await reader.readexactly(20)
        await reader.readexactly(struct.unpack("!H", header[2:4])[0])
        if struct.unpack("!H", header[0:2])[0] & 0x0110 == 0x0110:
            raise RuntimeError("bind %d was refused" % index)
        writers.append(writer)

async def main():
    limit = asyncio.Semaphore(256)
    writers = []
    await asyncio.wait_for(
        asyncio.gather(*(register(i, limit, writers) for i in range(count))), timeout=120)
    print("registered %d" % len(writers), flush=True)
    loop = asyncio.get_running_loop()
    closed = loop.run_in_executor(None, sys.stdin.read)
    await asyncio.wait_for(closed, timeout=hold) if hold > 0 else None

try:
    asyncio.run(main())
except asyncio.TimeoutError:
    pass
EOF

resolve_peer=$(python3 - <<'EOF'
import struct
value = b"srv0.sys0"
body = struct.pack("!HH", 0xE006, len(value)) + value + b"\0" * (-len(value) % 4)
kind = (0x55 & 0x000F) | ((0x55 & 0x0070) << 1)
print((struct.pack("!HHI", kind, len(body), 0x2112A442) + b"\0" * 12 + body).hex())
EOF
)

# Below the ephemeral range (32768 and up), where the registering connections take ports.
port=29780
for build in "${builds[@]}"; do
  port=$((port + 2))
  load="$build/bench/load_generator/stun_load"
  mkdir -p "$work/mediator-$port"
  taskset -c "$SERVER_CORES" env VELA_AIO_THREADS="$server_threads" "$build/app/connection_mediator" -e \
    -general/dataDir "$work/mediator-$port" -log/logDir - -log/logLevel warning -stats/enabled false \
    -cloud_db/runWithCloud false \
    -stun/addrToListenList "127.0.0.1:$port" -http/addrToListenList "127.0.0.1:$((port + 1))" \
    >"$work/mediator-$port.out" 2>&1 &
  pids+=($!)
  ready=0
  for i in $(seq 1 100); do
    if "$load" udp --target "127.0.0.1:$port" --count 10 --sockets 1 --threads 1 --window 1 \
        --duration-ms 200 --timeout-ms 100 >/dev/null 2>&1; then ready=1; break; fi
  done
  # What answers is this mediator, not something else on the port.
  if [ "$ready" != 1 ] || ! kill -0 "${pids[-1]}" 2>/dev/null; then
    echo "report-latency: the mediator did not start:" >&2; cat "$work/mediator-$port.out" >&2; exit 1
  fi

  # The registering client holds its connections while its input stays open (bounded).
  mkfifo "$work/hold-$port"
  taskset -c "$LOAD_CORES" python3 "$work/servers.py" "$port" "$SERVERS" 600 \
    <"$work/hold-$port" >"$work/servers-$port.out" 2>&1 &
  pids+=($!)
  exec 9>"$work/hold-$port"
  for i in $(seq 1 2400); do
    if grep -q "^registered" "$work/servers-$port.out"; then break; fi
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then break; fi
    sleep 0.05
  done
  grep -q "^registered" "$work/servers-$port.out" \
    || { echo "report-latency: registering failed:" >&2; cat "$work/servers-$port.out" >&2; exit 1; }
  report_bytes=$(curl -s "http://127.0.0.1:$((port + 1))/mediator/statistics/listening_peers" | wc -c)

  alone=$(taskset -c "$LOAD_CORES" "$load" udp --target "127.0.0.1:$port" --sockets 16 --window "$WINDOW" \
    --threads 2 --count 100000000 --duration-ms "$DURATION_MS" --request-hex "$resolve_peer")

  # Reads the report back to back until the load ends (bounded by the load's duration).
  (
    end=$(( $(date +%s%N) / 1000000 + DURATION_MS ))
    reads=0
    while [ $(( $(date +%s%N) / 1000000 )) -lt "$end" ]; do
      curl -s -o /dev/null "http://127.0.0.1:$((port + 1))/mediator/statistics/listening_peers"
      reads=$((reads + 1))
    done
    echo "$reads" >"$work/reads-$port"
  ) &
  reader=$!
  loaded=$(taskset -c "$LOAD_CORES" "$load" udp --target "127.0.0.1:$port" --sockets 16 --window "$WINDOW" \
    --threads 2 --count 100000000 --duration-ms "$DURATION_MS" --request-hex "$resolve_peer")
  wait "$reader"

  echo "$build: $(sed -n 's/^registered //p' "$work/servers-$port.out") servers, report $report_bytes bytes"
  echo "  resolvePeer alone:            $alone"
  echo "  while the report is read:     $loaded ($(cat "$work/reads-$port") reports read)"
  exec 9>&-
  stop_all
done
