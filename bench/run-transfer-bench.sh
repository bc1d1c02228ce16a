#!/usr/bin/env bash
# Runs the transfer benchmark of an existing release build inside a private network
# namespace whose only interface is the loopback, so no traffic leaves the machine.
# Needs root (unshare), node and the interop peer's packages (npm ci in sync/tests/interop).
# The build directory is build/release, or the one named by NARVO_BUILD; arguments go to
# the benchmark (--no-js, --rounds N).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${NARVO_BUILD:-build/release}"
bin="$build/bench/transfer_bench"
if [ ! -x "$bin" ]; then
  echo "no $bin; build it first:" >&2
  echo "  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNARVO_BENCH=ON" >&2
  echo "  cmake --build $build --target transfer_bench" >&2
  exit 1
fi
exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$bin" "$@"
