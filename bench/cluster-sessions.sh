#!/usr/bin/env bash
# Complete mediated sessions across two instances against sessions on one instance, on the same
# pinned cores and with the same windows: each round runs mediation_bench once with one mediator
# and once with VELA_BENCH_CLUSTER=on (servers registered on B, clients on A, one redis-server of
# its own), back to back, the order alternating from round to round. Prints, per number of
# sessions outstanding, the medians of RUNS rounds of sessions/s and connect-to-answer latency
# p50/p99 of both, the ratio cross/one of the rates and the latency the other instance adds
# (cross minus one, p50 and p99): those three are the medians of each round's own ratio and
# differences, so that a change of the machine's load between rounds does not enter them), and
# the requests sent again and the sessions failed over every run of both modes.
#
#   bench/cluster-sessions.sh [BUILD_DIR]
#
# BUILD_DIR: a build with mediation_bench (Release). Default: build/bench, built here.
#
# Environment (all optional): MEDIATOR_CORES (0-3; both mediators, and their redis-server unless
# REDIS_CORES is set), LOAD_CORES (4-11; clients and servers), REDIS_CORES, RUNS (3),
# DURATION_MS (3000), WINDOWS ("1 16 64": sessions outstanding per client thread), SERVERS (32),
# CLIENT_THREADS (4), STATISTICS (on; off runs without statistics rows). Loopback only; every
# process started here ends with the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench-common.sh

MEDIATOR_CORES="${MEDIATOR_CORES:-0-3}"
LOAD_CORES="${LOAD_CORES:-4-11}"
REDIS_CORES="${REDIS_CORES:-}"
RUNS="${RUNS:-3}"
DURATION_MS="${DURATION_MS:-3000}"
WINDOWS="${WINDOWS:-1 16 64}"
SERVERS="${SERVERS:-32}"
CLIENT_THREADS="${CLIENT_THREADS:-4}"
STATISTICS="${STATISTICS:-on}"

if [ $# -gt 1 ]; then
  echo "usage: bench/cluster-sessions.sh [BUILD_DIR]" >&2
  exit 2
fi
bench_builds mediation_bench -- "$@"
bench="${builds[0]}/bench/mediation/mediation_bench"
[ -x "$bench" ] || { echo "cluster-sessions: no $bench" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "cluster-sessions: redis-server is not installed (scripts/setup.sh)" >&2; exit 1; }

mediator_threads=$(count_cores "$MEDIATOR_CORES")
load_threads=$(count_cores "$LOAD_CORES")
# Half the load cores acknowledge for the servers, half are clients (4 and 4 by default).
server_threads=$((load_threads / 2 > 0 ? load_threads / 2 : 1))

# Runs one mode ("one" or "cross") of round $2; writes "outstanding rate p50 p99 retransmits
# failures" lines.
run_mode() { # $1: mode, $2: round
  local out="$work/$1-$2" cluster=off rc=0
  [ "$1" = cross ] && cluster=on
  env VELA_BENCH_CLUSTER="$cluster" VELA_BENCH_STATISTICS="$STATISTICS" \
    VELA_BENCH_MEDIATOR_CORES="$MEDIATOR_CORES" VELA_BENCH_LOAD_CORES="$LOAD_CORES" \
    ${REDIS_CORES:+VELA_BENCH_REDIS_CORES="$REDIS_CORES"} VELA_AIO_THREADS="$mediator_threads" \
    VELA_BENCH_SERVERS="$SERVERS" VELA_BENCH_SERVER_THREADS="$server_threads" \
    VELA_BENCH_CLIENT_THREADS="$CLIENT_THREADS" VELA_BENCH_WINDOWS="$WINDOWS" \
    VELA_BENCH_DURATION_MS="$DURATION_MS" "$bench" >"$out.out" 2>"$out.err" || rc=$?
  # 2: the run completed with failed sessions (counted in the table) or sessions that were not
  # forwarded (told here); anything else is fatal.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 2 ]; then
    echo "cluster-sessions: mediation_bench ($1, round $2) ended with $rc:" >&2
    cat "$out.out" "$out.err" >&2
    return 1
  fi
  if [ "$rc" -eq 2 ]; then
    echo "cluster-sessions: mediation_bench ($1, round $2) reported failures:" >&2
    grep -v '^outstanding=' "$out.out" >&2 || true
  fi
  sed -nE 's/^outstanding=([0-9]+) sessions\/s=([0-9]+) connect_p50=([0-9]+)us connect_p99=([0-9]+)us .* retransmits=([0-9]+) failures=([0-9]+)$/\1 \2 \3 \4 \5 \6/p' \
    "$out.out" >"$out"
  if [ "$(wc -l <"$out")" -ne "$(wc -w <<<"$WINDOWS")" ]; then
    echo "cluster-sessions: unexpected output of mediation_bench ($1, round $2):" >&2
    cat "$out.out" >&2
    return 1
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Field $3 (2 rate, 3 p50, 4 p99, 5 retransmits, 6 failures) of the line for $2 outstanding in file $1.
field() { awk -v n="$2" -v f="$3" '$1 == n { print $f }' "$1"; }

echo "mediation_bench, one instance against two (servers on B, clients on A): mediators on $MEDIATOR_CORES" \
  "($mediator_threads I/O threads, shared by both instances), redis-server on ${REDIS_CORES:-$MEDIATOR_CORES}, load on $LOAD_CORES," \
  "$SERVERS servers, $CLIENT_THREADS client threads, statistics $STATISTICS, $RUNS rounds of $DURATION_MS ms a window"
for round in $(seq 1 "$RUNS"); do
  if [ $((round % 2)) -eq 1 ]; then order="one cross"; else order="cross one"; fi
  for mode in $order; do run_mode "$mode" "$round"; done
done

printf '%11s | %10s %8s %8s | %10s %8s %8s | %9s %9s %9s | %13s\n' outstanding "one: s/s" "p50 us" "p99 us" \
  "cross: s/s" "p50 us" "p99 us" cross/one "+p50 us" "+p99 us" "resent/failed"
for window in $WINDOWS; do
  outstanding=$((window * CLIENT_THREADS))
  values=()
  for mode in one cross; do
    for f in 2 3 4; do
      values+=("$(for round in $(seq 1 "$RUNS"); do field "$work/$mode-$round" "$outstanding" "$f"; done | median)")
    done
  done
  ratio=$(for round in $(seq 1 "$RUNS"); do
      awk -v a="$(field "$work/cross-$round" "$outstanding" 2)" -v b="$(field "$work/one-$round" "$outstanding" 2)" \
        'BEGIN { if (b > 0) printf "%.3f\n", a / b }'
    done | median)
  added=()
  for f in 3 4; do
    added+=("$(for round in $(seq 1 "$RUNS"); do
        echo $(($(field "$work/cross-$round" "$outstanding" "$f") - $(field "$work/one-$round" "$outstanding" "$f")))
      done | median)")
  done
  # Requests sent again and sessions failed, over every run of both modes.
  lost=()
  for f in 5 6; do
    lost+=("$(for mode in one cross; do for round in $(seq 1 "$RUNS"); do field "$work/$mode-$round" "$outstanding" "$f"; done; done \
      | awk '{ total += $1 } END { print total + 0 }')")
  done
  printf '%11s | %10.0f %8.0f %8.0f | %10.0f %8.0f %8.0f | %9.2f %9.0f %9.0f | %13s\n' "$outstanding" "${values[@]}" \
    "$ratio" "${added[@]}" "${lost[0]}/${lost[1]}"
done
