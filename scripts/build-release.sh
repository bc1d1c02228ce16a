#!/usr/bin/env bash
# Configures the release build in build/release (optimised, warnings as errors, with the
# benchmarks) and builds the given targets in it (all of them when none are given).
#
#   scripts/build-release.sh [TARGET...]
#
# The sample scripts and the test command share this tree. A compiler cache (ccache) is
# used when the machine has one and NARVO_CCACHE is not 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/build-common.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNARVO_WERROR=ON -DNARVO_BENCH=ON \
  "${narvo_launcher[@]}" >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build build/release -j"$(nproc)" "${targets[@]}"
