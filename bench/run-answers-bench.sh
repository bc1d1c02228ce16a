#!/usr/bin/env bash
# Builds the daemon and the answers benchmark in a release build and runs the benchmark
# inside a private network namespace whose only interface is the loopback (multicast on,
# for the clients' discovery), so no traffic leaves the machine. Needs root (unshare).
# Arguments go to the benchmark after the daemon under test: [BASE_EXE|-] [rounds].
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNARVO_BENCH=ON >/dev/null
cmake --build build/release --target narvo-node answers_bench -j"${NARVO_JOBS:-4}"
exec unshare --net sh -c 'ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo &&
  exec build/release/bench/answers_bench build/release/narvo-node "$@"' sh "$@"
