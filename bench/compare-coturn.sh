#!/usr/bin/env bash
# Runs coturn (`turnserver --stun-only`) and the mediator side by side on the same pinned cores,
# loads each with the same load generator (stun_load, on other pinned cores) and prints the
# answer rates and their ratios, with the machine's own UDP and TCP echo ceilings for reference.
#
#   bench/compare-coturn.sh
#
# Environment (all optional):
#   SERVER_CORES   cores the servers run on (taskset list, default 0-3)
#   LOAD_CORES     cores of the load generator (default 4-11)
#   RUNS           runs of each measurement; the median is printed (default 3)
#   DURATION_MS    length of one run (default 5000)
#   WINDOWS        outstanding requests to measure at (default "256 1408")
#   COTURN_THREADS coturn relay-thread settings to try; the best is kept (default "0 N", where 0 is
#                  coturn's own default and N the number of server cores)
#   SPREAD         how the load spreads its requests (stun_load --spread): round-robin (default)
#                  or fixed (every socket or connection keeps the same number in flight)
#   UDP_SOCKETS    source sockets of the UDP load (default 64)
#   TCP_CONNECTIONS connections of the TCP load (default 128)
# Everything runs on loopback; every server started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench-common.sh

SERVER_CORES="${SERVER_CORES:-0-3}"
LOAD_CORES="${LOAD_CORES:-4-11}"
RUNS="${RUNS:-3}"
DURATION_MS="${DURATION_MS:-5000}"
WINDOWS="${WINDOWS:-256 1408}"
SPREAD="${SPREAD:-round-robin}"
UDP_SOCKETS="${UDP_SOCKETS:-64}"
TCP_CONNECTIONS="${TCP_CONNECTIONS:-128}"

server_threads=$(count_cores "$SERVER_CORES")
load_threads=$(count_cores "$LOAD_CORES")
COTURN_THREADS="${COTURN_THREADS:-0 $server_threads}"

./scripts/setup.sh bench >/dev/null
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELA_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target stun_load connection_mediator_app >/dev/null
load=build/bench/bench/load_generator/stun_load
mediator=build/bench/app/connection_mediator

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; stop_all; rm -rf "$work"' EXIT

# Below the ephemeral range (32768 and up), where other programs' connections take ports.
port=26780
# Waits (bounded) until something answers UDP Binding requests on the port.
wait_for_stun() {
  local i
  for i in $(seq 1 100); do
    if "$load" udp --target "127.0.0.1:$1" --count 10 --sockets 1 --threads 1 --window 1 \
        --duration-ms 200 --timeout-ms 100 >/dev/null 2>&1; then
      return 0
    fi
  done
  echo "compare-coturn: nothing answers on 127.0.0.1:$1" >&2
  return 1
}
# Waits (bounded) until the port accepts TCP connections.
wait_for_tcp() {
  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "compare-coturn: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

start_mediator() {
  port=$((port + 2))
  mkdir -p "$work/mediator"
  taskset -c "$SERVER_CORES" env VELA_AIO_THREADS="$server_threads" "$mediator" -e \
    -general/dataDir "$work/mediator" -log/logDir - -log/logLevel warning -stats/enabled false \
    -cloud_db/url "file://$PWD/conf/systems.json" \
    -stun/addrToListenList "127.0.0.1:$port" -http/addrToListenList "127.0.0.1:$((port + 1))" \
    >"$work/mediator.out" 2>&1 &
  server_pid=$!
  wait_for_stun "$port"
}

start_coturn() { # $1: relay threads (0: coturn's default)
  port=$((port + 2))
  local threads=()
  if [ "$1" != 0 ]; then threads=(--relay-threads "$1"); fi
  taskset -c "$SERVER_CORES" turnserver --stun-only -n --no-cli --no-tls --no-dtls \
    --listening-ip 127.0.0.1 --listening-port "$port" --log-file stdout --simple-log \
    "${threads[@]}" >"$work/coturn.out" 2>&1 &
  server_pid=$!
  wait_for_stun "$port"
}

start_echo() { # $1: udp or tcp
  port=$((port + 2))
  local mode=echo
  if [ "$1" = tcp ]; then mode=tcp-echo; fi
  taskset -c "$SERVER_CORES" "$load" "$mode" --listen "127.0.0.1:$port" --threads "$server_threads" \
    --duration-ms 3600000 >"$work/echo.out" 2>&1 &
  server_pid=$!
  if [ "$1" = tcp ]; then wait_for_tcp "$port"; else wait_for_stun "$port"; fi
}

# One run of the load; prints "rate p50 p99 loss".
run_load() { # $1: udp|tcp, $2: window
  local line
  local shape=(--sockets "$UDP_SOCKETS")
  if [ "$1" = tcp ]; then shape=(--connections "$TCP_CONNECTIONS"); fi
  line=$(taskset -c "$LOAD_CORES" "$load" "$1" --target "127.0.0.1:$port" "${shape[@]}" \
    --window "$2" --spread "$SPREAD" --threads "$load_threads" --count 100000000 \
    --duration-ms "$DURATION_MS")
  echo "$line" | sed -E 's/.*answered\/s=([0-9]+).*p50=([0-9]+)us p99=([0-9]+)us.*/\1 \2 \3/;' \
    | tr '\n' ' '
  echo "$line" | sed -E 's/.*lost=[0-9]+ \(([0-9.]+)%\).*/\1/'
}

# The median run (by rate) of RUNS runs; prints "rate p50 p99 loss".
median_load() {
  local i
  for i in $(seq 1 "$RUNS"); do run_load "$1" "$2"; done | sort -n | sed -n "$(((RUNS + 1) / 2))p"
}

declare -A result
measure() { # $1: name, $2: transport, $3: window
  result["$1 $2 $3"]=$(median_load "$2" "$3")
}

for window in $WINDOWS; do
  for transport in udp tcp; do
    start_echo "$transport"; measure echo "$transport" "$window"; stop_server
    start_mediator; measure mediator "$transport" "$window"; stop_server
    best_rate=-1
    for threads in $COTURN_THREADS; do
      start_coturn "$threads"; measure "coturn-$threads" "$transport" "$window"; stop_server
      rate=$(echo "${result["coturn-$threads $transport $window"]}" | cut -d' ' -f1)
      if [ "$rate" -gt "$best_rate" ]; then
        result["coturn $transport $window"]="${result["coturn-$threads $transport $window"]} ($threads)"
        best_rate=$rate
      fi
    done
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "STUN Binding on cores $SERVER_CORES ($server_threads I/O threads), load on $LOAD_CORES" \
  "($SPREAD spread, $UDP_SOCKETS UDP sockets, $TCP_CONNECTIONS TCP connections), median of $RUNS runs of $DURATION_MS ms"
printf '%-9s %6s | %-30s | %-30s | %-30s | %14s %14s\n' transport window \
  "mediator answers/s p50 p99 loss%" "coturn (best threads)" "echo ceiling" mediator/coturn mediator/echo
for window in $WINDOWS; do
  for transport in udp tcp; do
    m=${result["mediator $transport $window"]}
    c=${result["coturn $transport $window"]}
    e=${result["echo $transport $window"]}
    printf '%-9s %6s | %-30s | %-30s | %-30s | %14s %14s\n' "$transport" "$window" "$m" "$c" "$e" \
      "$(ratio "${m%% *}" "${c%% *}")" "$(ratio "${m%% *}" "${e%% *}")"
  done
done
