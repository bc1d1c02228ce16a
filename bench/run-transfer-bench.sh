#!/usr/bin/env bash
# Builds the transfer benchmark in a release build and runs it inside a private network
# namespace whose only interface is the loopback, so no traffic leaves the machine.
# Needs root (unshare), node and the interop peer's packages (npm ci in sync/tests/interop).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNARVO_BENCH=ON >/dev/null
cmake --build build/release --target transfer_bench -j"${NARVO_JOBS:-4}"
exec unshare --net sh -c 'ip link set lo up && exec build/release/bench/transfer_bench "$@"' sh "$@"
