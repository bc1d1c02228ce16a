#!/usr/bin/env bash
# Builds and runs every test:
#   1. one clang tree under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan):
#      every test, the concurrent-panic death tests in parallel copies, and each fuzzer
#      for a short run (the fuzzers are built in the same tree);
#   2. a clang tree under ThreadSanitizer (build/tsan) with the tests of base (panics of
#      several threads at once), the engine and the network stack only, and those tests;
#   3. the README's sample: scripts/run-sample.sh --check builds the daemon (release, in
#      build/release), prepares the sample node, starts the daemon in a private network
#      namespace, lets a peer get its index and stops it;
#   4. the release build of the daemon and the benchmarks (build/release).
# Network tests make their own private network namespaces (root is needed for that).
#
# Environment: NARVO_FUZZ_SECONDS (15) per fuzzer; NARVO_TEST_JOBS (twice the processors:
# most tests spend their time waiting) for the test runs; NARVO_CCACHE=0 keeps a compiler
# cache that the machine has out of the builds. The crash loops and stress tests have
# long modes of their own (docs/testing.md).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
source scripts/build-common.sh

jobs=$(nproc)
test_jobs=${NARVO_TEST_JOBS:-$((2 * jobs))}
fuzz_seconds=${NARVO_FUZZ_SECONDS:-15}
status=0
started=$(date +%s)
step_started=

step() {  # ends the step before (with its time) and begins the next
  local now
  now=$(date +%s)
  [ -z "$step_started" ] || printf '(%d s)\n' $((now - step_started))
  step_started=$now
  printf '\n==== %s\n' "$*"
}

step "ASan+UBSan tree (clang, with the fuzzers): build"
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan -DNARVO_WERROR=ON -DNARVO_BENCH=OFF \
  -DNARVO_FUZZ=ON "${narvo_launcher[@]}" >/dev/null
cmake --build build/asan -j"$jobs"

step "ASan+UBSan: all tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$test_jobs" --timeout 600 || status=1

step "threads that panic at once, in parallel copies (longer: scripts/panic-stress.sh 8 1000)"
BUILD=build/asan scripts/panic-stress.sh "$jobs" 25 || status=1

step "fuzzers (libFuzzer, ASan+UBSan), ${fuzz_seconds}s each, $jobs at a time"
fuzz_one() {  # fuzz_one EXECUTABLE: a short run from the seeds; its log is kept
  local f=$1 name corpus seeds=()
  name=$(basename "$f")
  corpus="build/asan/fuzz-corpus/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz-seeds/$name" ] && seeds=("$root/fuzz-seeds/$name")
  if "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
       "$corpus" "${seeds[@]}" >"build/asan/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"
    tail -n 40 "build/asan/fuzz/$name.log"
    return 1
  fi
}
fuzzers=()
for f in build/asan/fuzz/*; do
  [ -f "$f" ] && [ -x "$f" ] && fuzzers+=("$f")
done
fuzz_fail=0
for ((i = 0; i < ${#fuzzers[@]}; i += jobs)); do
  pids=()
  for f in "${fuzzers[@]:i:jobs}"; do
    fuzz_one "$f" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do
    wait "$p" || fuzz_fail=$((fuzz_fail + 1))
  done
done
echo "fuzz: $((${#fuzzers[@]} - fuzz_fail)) passed, $fuzz_fail failed"
[ "$fuzz_fail" -eq 0 ] || status=1

step "TSan tree (clang): build the tests of base, the engine and the network stack"
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DNARVO_WERROR=ON -DNARVO_BENCH=OFF \
  "${narvo_launcher[@]}" >/dev/null
cmake --build build/tsan -j"$jobs" --target base_tests engine_tests sync_tests

step "TSan: the tests of base, the engine and the network stack"
# ThreadSanitizer of this toolchain cannot map its shadow with full address randomisation.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j"$test_jobs" -L 'base|engine|sync' \
  --timeout 600 || status=1

step "the README's sample: scripts/run-sample.sh --check"
scripts/run-sample.sh --check || status=1

step "release build of the daemon and the benchmarks"
scripts/build-release.sh narvo-node narvo-make-keyfile narvo-make-sample-index benchmarks

step "done"
echo "total $(($(date +%s) - started)) s"
exit $status
