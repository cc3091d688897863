#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs the
# whole suite through ctest; then builds the concurrency-heavy tests with ThreadSanitizer and runs
# them (ctest label "tsan"), and runs every fuzz target for a bounded time.
# Exits non-zero on any failure. Set VELA_TEST_JOBS to limit parallelism.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/setup.sh
[ -x scripts/start-services.sh ] && ./scripts/start-services.sh

jobs="${VELA_TEST_JOBS:-$(nproc)}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

summary_dir="$(mktemp -d)"
trap 'rm -rf "$summary_dir"' EXIT
# Runs ctest, keeping its output for the closing summary.
run_ctest() {
  local name="$1"; shift
  ctest "$@" 2>&1 | tee "$summary_dir/$name.log"
  return "${PIPESTATUS[0]}"
}

echo "== ASan+UBSan build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELA_SANITIZE=asan \
  -DVELA_WARNINGS_AS_ERRORS=ON -DVELA_BUILD_BENCH=ON >/dev/null
cmake --build build/asan -j"$jobs"
run_ctest asan --test-dir build/asan --output-on-failure -j"$jobs" --no-tests=error

echo "== ThreadSanitizer build (label tsan)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELA_SANITIZE=tsan \
  -DVELA_WARNINGS_AS_ERRORS=ON -DVELA_BUILD_BENCH=OFF >/dev/null
if cmake --build build/tsan --target help | grep -q '^tsan_tests:'; then
  cmake --build build/tsan --target tsan_tests -j"$jobs"
  run_ctest tsan --test-dir build/tsan --output-on-failure -j"$jobs" -L tsan
fi

if [ -x scripts/run-fuzz.sh ]; then
  echo "== Fuzz targets"
  ./scripts/run-fuzz.sh
fi

# One closing line over both passes: "N passed, N failed".
passed=0
failed=0
for log in "$summary_dir"/*.log; do
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  [ -n "$line" ] || continue
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.* tests failed out of ([0-9]+).*/\1/')
  failed=$((failed + f))
  passed=$((passed + t - f))
done
echo "test.sh: $passed passed, $failed failed"
