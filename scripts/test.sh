#!/usr/bin/env bash
# Builds and runs every test: the whole tree under AddressSanitizer and
# UndefinedBehaviorSanitizer, the engine's and the network stack's tests under
# ThreadSanitizer, each parser's fuzzer for a short run, and a release build of the
# daemon and the benchmarks. Network tests make their own private network namespaces
# (root is needed for that).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${NARVO_FUZZ_SECONDS:-15}
status=0

step() { printf '\n==== %s\n' "$*"; }

step "ASan+UBSan build and all tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Asan -DNARVO_WERROR=ON -DNARVO_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600 || status=1

step "threads that panic at once, in parallel copies (longer: scripts/panic-stress.sh 8 1000)"
BUILD=build/asan scripts/panic-stress.sh "$jobs" 25 || status=1

step "TSan build, engine and network stack tests"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DNARVO_WERROR=ON -DNARVO_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs"
# ThreadSanitizer of this toolchain cannot map its shadow with full address randomisation.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L 'engine|sync' --timeout 600 || status=1

step "fuzzers (libFuzzer, ASan+UBSan), ${fuzz_seconds}s each"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNARVO_FUZZ=ON -DNARVO_BENCH=OFF \
  -DCMAKE_C_FLAGS="-O1 -g -fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzzers
fuzz_pass=0 fuzz_fail=0
for f in build/fuzz/fuzz/*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz-seeds/$name" ] && seeds=("$root/fuzz-seeds/$name")
  if "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
       "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: ok"; fuzz_pass=$((fuzz_pass + 1))
  else
    echo "fuzz $name: FAILED"; tail -n 40 "build/fuzz/$name.log"; fuzz_fail=$((fuzz_fail + 1)); status=1
  fi
done
echo "fuzz: $fuzz_pass passed, $fuzz_fail failed"

step "release build of the daemon and the benchmarks"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNARVO_WERROR=ON -DNARVO_BENCH=ON >/dev/null
release_targets=(benchmarks)
cmake --build build/release --target help | grep -qE '^(\.\.\. )?narvo-node(:|$)' && release_targets+=(narvo-node)
cmake --build build/release -j"$jobs" --target "${release_targets[@]}"

exit $status
