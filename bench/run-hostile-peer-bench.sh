#!/usr/bin/env bash
# Builds the hostile-peer memory benchmark in a release build and runs it inside a private
# network namespace whose only interface is the loopback, so no traffic leaves the machine.
# Needs root (unshare). Arguments go to the benchmark: [rounds] [request timeout seconds].
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNARVO_BENCH=ON >/dev/null
cmake --build build/release --target hostile_peer_bench -j"${NARVO_JOBS:-4}"
exec unshare --net sh -c 'ip link set lo up && exec build/release/bench/hostile_peer_bench "$@"' sh "$@"
