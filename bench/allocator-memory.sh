#!/usr/bin/env bash
# Resident memory of the mediator after a flood, by allocator: for each of glibc, jemalloc and
# mimalloc (Debian's, through LD_PRELOAD) and each run, starts the mediator (4 I/O threads by
# default, statistics off), floods it (`stun_load flood`: CONNECTIONS connections pipelining
# Binding requests that never read, for FLOOD_MS), closes them, and prints its resident memory at
# start, at the flood's peak, QUIET_MS after the connections closed, and for glibc after a
# malloc_trim(0) called in the process (gdb) - or, when the build trims by itself
# (general/memoryTrimInterval), after that interval has passed.
#
#   bench/allocator-memory.sh [BUILD_DIR]
#
# Environment (all optional): SERVER_CORES (0-3), LOAD_CORES (4-11), CONNECTIONS (400),
# FLOOD_MS (6000), QUIET_MS (3000), RUNS (3), ALLOCATORS ("glibc jemalloc mimalloc"),
# MEDIATOR_ARGS (extra settings). Loopback only; every process started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

SERVER_CORES="${SERVER_CORES:-0-3}"
LOAD_CORES="${LOAD_CORES:-4-11}"
CONNECTIONS="${CONNECTIONS:-400}"
FLOOD_MS="${FLOOD_MS:-6000}"
QUIET_MS="${QUIET_MS:-3000}"
RUNS="${RUNS:-3}"
ALLOCATORS="${ALLOCATORS:-glibc jemalloc mimalloc}"
MEDIATOR_ARGS="${MEDIATOR_ARGS:-}"

build="${1:-}"
if [ -z "$build" ]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELA_BUILD_TESTS=OFF >/dev/null
  cmake --build build/bench --target stun_load connection_mediator_app >/dev/null
  build=build/bench
fi
load="$build/bench/load_generator/stun_load"
threads=$(( $(echo "$SERVER_CORES" | tr ',' '\n' | awk -F- '{ n += (NF == 2 ? $2 - $1 + 1 : 1) } END { print n }') ))

work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

port=29980
for run in $(seq 1 "$RUNS"); do
  for allocator in $ALLOCATORS; do
    case "$allocator" in
      glibc) preload="" ;;
      jemalloc) preload=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 ;;
      mimalloc) preload=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2 ;;
      *) echo "allocator-memory: unknown allocator $allocator" >&2; exit 2 ;;
    esac
    [ -z "$preload" ] || [ -e "$preload" ] || { echo "allocator-memory: $preload is missing (scripts/setup.sh bench)" >&2; exit 1; }
    port=$((port + 2))
    mkdir -p "$work/data-$port"
    # shellcheck disable=SC2086
    taskset -c "$SERVER_CORES" env VELA_AIO_THREADS="$threads" ${preload:+LD_PRELOAD=$preload} \
      "$build/app/connection_mediator" -e -general/dataDir "$work/data-$port" -log/logDir - \
      -log/logLevel warning -stats/enabled false -cloud_db/runWithCloud false \
      -stun/addrToListenList "127.0.0.1:$port" -http/addrToListenList "127.0.0.1:$((port + 1))" \
      $MEDIATOR_ARGS >"$work/mediator-$port.out" 2>&1 &
    pid=$!
    ready=0
    for i in $(seq 1 100); do
      if "$load" udp --target "127.0.0.1:$port" --count 10 --sockets 1 --threads 1 --window 1 \
          --duration-ms 200 --timeout-ms 100 >/dev/null 2>&1; then ready=1; break; fi
    done
    if [ "$ready" != 1 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "allocator-memory: the mediator did not start:" >&2; cat "$work/mediator-$port.out" >&2; exit 1
    fi
    start=$(rss "$pid")
    flood=$(taskset -c "$LOAD_CORES" "$load" flood --target "127.0.0.1:$port" --connections "$CONNECTIONS" \
      --duration-ms "$FLOOD_MS" --server-pid "$pid" || true)
    peak=$(echo "$flood" | sed -n 's/.*server_rss_peak=\([0-9]*\)KB.*/\1/p')
    # The mediator is given QUIET_MS to see the connections close and free what they held.
    sleep "$(awk -v ms="$QUIET_MS" 'BEGIN { print ms / 1000 }')"
    closed=$(rss "$pid")
    trimmed=""
    if [ "$allocator" = glibc ] && [[ "$MEDIATOR_ARGS" != *memoryTrimInterval* ]]; then
      gdb -p "$pid" -batch -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1 || true
      trimmed=", after malloc_trim(0) $(rss "$pid") MB"
    fi
    printf '%-8s run %d: start %s MB, peak %.1f MB, %d ms after close %s MB%s\n' "$allocator" "$run" \
      "$start" "$(echo "${peak:-0}" | awk '{ print $1 / 1024 }')" "$QUIET_MS" "$closed" "$trimmed"
    kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  done
done
