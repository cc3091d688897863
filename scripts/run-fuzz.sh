#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz (the whole tree instrumented for coverage,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each target for a bounded time on a
# copy of its seed corpus (fuzz/stun/corpus/<name>/). Exits non-zero when a target crashes.
#
#   VELA_FUZZ_SECONDS    time per target, default 60
#   VELA_FUZZ_BUILD_DIR  build directory, default build/fuzz
#   VELA_TEST_JOBS       build parallelism, default nproc
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${VELA_FUZZ_SECONDS:-60}"
jobs="${VELA_TEST_JOBS:-$(nproc)}"
build="${VELA_FUZZ_BUILD_DIR:-build/fuzz}"
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# name of the target and its corpus directory
targets=(
  "stun_message_parser_fuzzer message_parser"
  "stun_records_fuzzer records"
)

echo "fuzz: configuring $build"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$instrument" -DCMAKE_CXX_FLAGS="$instrument" \
  -DVELA_BUILD_FUZZ=ON -DVELA_BUILD_TESTS=OFF -DVELA_BUILD_BENCH=OFF -DVELA_SANITIZE= >/dev/null

names=()
for entry in "${targets[@]}"; do names+=("${entry%% *}"); done
if ! cmake --build "$build" --target "${names[@]}" -j"$jobs"; then
  for name in "${names[@]}"; do echo "fuzz: $name FAILED (build)"; done
  exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

mkdir -p "$build/artifacts"
failed=0
for entry in "${targets[@]}"; do
  name="${entry%% *}"
  corpus="${entry#* }"
  work="$(mktemp -d)"
  cp -r "fuzz/stun/corpus/$corpus/." "$work/"
  echo "fuzz: running $name for ${seconds}s"
  if ! "$build/fuzz/stun/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=17000 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$work" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED (log: $build/$name.log, crash input in $build/artifacts/)"
    tail -n 40 "$build/$name.log"
    failed=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/$name.log" | tail -n 2 || true
    echo "fuzz: $name passed"
  fi
  rm -rf "$work"
done

exit "$failed"
