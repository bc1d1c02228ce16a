#!/usr/bin/env bash
# Builds narvo-node (a release build in build/sample), prepares a sample node in
# ./sample-node (once; later runs reuse it) and starts the daemon on it in the foreground,
# inside a private network namespace of its own (only a loopback interface), with the
# sample password on its standard input. Stop it with Ctrl-C. On a fresh machine run
# scripts/install-deps.sh first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/sample

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNARVO_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target narvo-node narvo-make-keyfile

sample=$root/sample-node
if [ ! -e "$sample/config.json" ]; then
  NARVO_BUILD_DIR=$root/$build scripts/prepare-sample-node.sh "$sample"
elif [ ! -e "$sample/sample-password" ]; then
  echo "$sample holds a node without sample-password: not a sample node" >&2
  exit 1
fi

# The daemon never sees the host's network: a new namespace with lo up (and multicast on
# it), so discovery and listening stay on this machine.
netns=(unshare --net)
[ "$(id -u)" -eq 0 ] || netns=(unshare --user --map-root-user --net)
exec "${netns[@]}" sh -c '
  ip link set lo up multicast on
  ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
  NARVO_HOME="$1" exec "$2" start < "$1/sample-password"
' sh "$sample" "$root/$build/narvo-node"
