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

echo "== ASan+UBSan build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELA_SANITIZE=asan \
  -DVELA_WARNINGS_AS_ERRORS=ON -DVELA_BUILD_BENCH=ON >/dev/null
cmake --build build/asan -j"$jobs"
ctest --test-dir build/asan --output-on-failure -j"$jobs" --no-tests=error

echo "== ThreadSanitizer build (label tsan)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELA_SANITIZE=tsan \
  -DVELA_WARNINGS_AS_ERRORS=ON -DVELA_BUILD_BENCH=OFF >/dev/null
if cmake --build build/tsan --target help | grep -q '^tsan_tests:'; then
  cmake --build build/tsan --target tsan_tests -j"$jobs"
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L tsan
fi

if [ -x scripts/run-fuzz.sh ]; then
  echo "== Fuzz targets"
  ./scripts/run-fuzz.sh
fi
