#!/usr/bin/env bash
# Prepares a sample node directory for narvo-node: a node of the network "narvo-sample"
# (scripts/prepare-node.sh: config.json and a keyfile for a password) with a small sample
# file index (index.db) of three made-up files and their chunk files (data).
#
#   scripts/prepare-sample-node.sh DIR [PASSWORD]
#
# Without PASSWORD a random one is made. The password is kept in DIR/sample-password
# (mode 0600) so that scripts/run-sample.sh can feed it to the daemon; it is never passed
# on a command line. It must not begin or end with white space nor hold control
# characters (prepare-node.sh says why). DIR must not hold a node already. Needs the
# narvo-make-keyfile and narvo-make-sample-index tools of a build (NARVO_BUILD_DIR, by
# default build/release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 DIR [PASSWORD]" >&2
  exit 2
fi
dir=$1
build=${NARVO_BUILD_DIR:-$root/build/release}
index_tool=$build/narvo-make-sample-index
if [ ! -x "$index_tool" ]; then
  echo "$index_tool not found: build the tree first (cmake --build $build --target $(basename "$index_tool"))" >&2
  exit 1
fi
if [ -e "$dir/index.db" ]; then
  echo "$dir/index.db exists already: not overwriting a node" >&2
  exit 1
fi

if [ $# -eq 2 ]; then
  password=$2
else
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
fi
printf '%s\n' "$password" |
  NARVO_BUILD_DIR=$build "$root/scripts/prepare-node.sh" "$dir" narvo-sample sample-node >/dev/null
umask 077
printf '%s\n' "$password" > "$dir/sample-password"
"$index_tool" "$dir"
echo "Prepared a sample node in $dir (password in $dir/sample-password)"
