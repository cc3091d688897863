# Shared by the benchmark scripts of this folder; sourced, never run. The sourcing script has
# changed to the repository root and set `set -euo pipefail`.

# Number of cores in a taskset list such as "0-3,8".
count_cores() {
  local total=0 part
  IFS=',' read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then total=$((total + ${part#*-} - ${part%-*} + 1)); else total=$((total + 1)); fi
  done
  echo "$total"
}

# Fills the array `builds` with the build trees given as arguments, or with build/bench after a
# release build of the given targets there when none is given. Usage: bench_builds TARGETS -- "$@"
bench_builds() {
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  builds=("$@")
  if [ ${#builds[@]} -eq 0 ]; then
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELA_BUILD_TESTS=OFF >/dev/null
    cmake --build build/bench --target "${targets[@]}" >/dev/null
    builds=(build/bench)
  fi
}

# A work folder ($work) and the processes started in the background ($pids, appended by the
# script), both removed and stopped on exit; stop_all stops them earlier.
work="$(mktemp -d)"
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
