#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs the
# whole suite through ctest; then builds the concurrency-heavy tests with ThreadSanitizer and runs
# them (ctest label "tsan"), and runs every fuzz target for a bounded time.
#
# Every pass always runs, also after an earlier one failed; a pass that cannot be built or that
# reports no result counts as failed. The last line counts the tests of every pass:
#   test.sh: N passed, N failed
# (", N skipped" follows when ctest skipped tests: the NAT lab's without root), and the exit code
# is non-zero when anything failed. Set VELA_TEST_JOBS to limit parallelism.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/setup.sh
./scripts/start-services.sh

jobs="${VELA_TEST_JOBS:-$(nproc)}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

summary_dir="$(mktemp -d)"
trap 'rm -rf "$summary_dir"' EXIT

passes=()      # names, in order
declare -A pass_passed pass_failed pass_skipped pass_note

# Records the outcome of one pass: name, passed, failed, note, skipped.
record() {
  passes+=("$1")
  pass_passed[$1]=$2
  pass_failed[$1]=$3
  pass_note[$1]=${4:-}
  pass_skipped[$1]=${5:-0}
}

# Runs ctest for pass `name` and records the counts of its summary line. A run without that line
# (ctest could not start, found no tests, was killed) is recorded as one failure.
run_ctest_pass() {
  local name="$1"; shift
  local log="$summary_dir/$name.log"
  local rc=0
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    record "$name" 0 1 "ctest reported no result (exit $rc)"
    return
  fi
  local failed total skipped
  failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* tests failed out of ([0-9]+).*/\1/')
  # ctest counts a skipped test as not failed; it lists each one as "N - NAME (Skipped)".
  skipped=$(grep -c -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1 # ctest failed for another reason than a test
    record "$name" $((total - skipped)) "$failed" "ctest exit $rc" "$skipped"
    return
  fi
  record "$name" $((total - failed - skipped)) "$failed" "" "$skipped"
}

echo "== ASan+UBSan build"
if cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELA_SANITIZE=asan \
    -DVELA_WARNINGS_AS_ERRORS=ON -DVELA_BUILD_BENCH=ON >/dev/null \
  && cmake --build build/asan -j"$jobs"; then
  run_ctest_pass asan --test-dir build/asan --output-on-failure -j"$jobs" --no-tests=error
else
  record asan 0 1 "build failed"
fi

echo "== ThreadSanitizer build (label tsan)"
if cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELA_SANITIZE=tsan \
    -DVELA_WARNINGS_AS_ERRORS=ON -DVELA_BUILD_BENCH=OFF >/dev/null \
  && cmake --build build/tsan --target tsan_tests -j"$jobs"; then
  run_ctest_pass tsan --test-dir build/tsan --output-on-failure -j"$jobs" -L tsan --no-tests=error
else
  record tsan 0 1 "build failed"
fi

echo "== Fuzz targets"
# run-fuzz.sh prints one "fuzz: NAME passed" or "fuzz: NAME FAILED" line per target.
fuzz_rc=0
./scripts/run-fuzz.sh 2>&1 | tee "$summary_dir/fuzz.log" || fuzz_rc=$?
fuzz_passed=$(grep -c -E '^fuzz: [a-z_]+ passed' "$summary_dir/fuzz.log" || true)
fuzz_failed=$(grep -c -E '^fuzz: [a-z_]+ FAILED' "$summary_dir/fuzz.log" || true)
if [ "$fuzz_rc" -ne 0 ] && [ "$fuzz_failed" -eq 0 ]; then
  record fuzz "$fuzz_passed" 1 "run-fuzz.sh exit $fuzz_rc"
elif [ $((fuzz_passed + fuzz_failed)) -eq 0 ]; then
  record fuzz 0 1 "no fuzz target ran"
else
  record fuzz "$fuzz_passed" "$fuzz_failed"
fi

passed=0
failed=0
skipped=0
for name in "${passes[@]}"; do
  note="${pass_note[$name]}"
  skip_text=""
  [ "${pass_skipped[$name]}" -gt 0 ] && skip_text=", ${pass_skipped[$name]} skipped"
  echo "test.sh: pass $name: ${pass_passed[$name]} passed, ${pass_failed[$name]} failed$skip_text${note:+ ($note)}"
  passed=$((passed + pass_passed[$name]))
  failed=$((failed + pass_failed[$name]))
  skipped=$((skipped + pass_skipped[$name]))
done
if [ "$skipped" -gt 0 ]; then
  echo "test.sh: $passed passed, $failed failed, $skipped skipped"
else
  echo "test.sh: $passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
