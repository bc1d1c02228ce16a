#!/usr/bin/env bash
# Prepares a sample node directory for narvo-node: config.json, a keyfile for a password,
# and a small sample file index (index.db) with its chunk files (data).
#
#   scripts/prepare-sample-node.sh DIR [PASSWORD]
#
# Without PASSWORD a random one is made. The password is kept in DIR/sample-password
# (mode 0600) so that scripts/run-sample.sh can feed it to the daemon; it is never passed
# on a command line. DIR must not hold a node already. Needs the narvo-make-keyfile and
# narvo-make-sample-index tools of a build (NARVO_BUILD_DIR, default build/release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 DIR [PASSWORD]" >&2
  exit 2
fi
dir=$1
build=${NARVO_BUILD_DIR:-$root/build/release}
tool=$build/narvo-make-keyfile
index_tool=$build/narvo-make-sample-index
for t in "$tool" "$index_tool"; do
  if [ ! -x "$t" ]; then
    echo "$t not found: build the tree first (cmake --build $build --target $(basename "$t"))" >&2
    exit 1
  fi
done

mkdir -p "$dir"
for f in config.json keyfile index.db; do
  if [ -e "$dir/$f" ]; then
    echo "$dir/$f exists already: not overwriting a node" >&2
    exit 1
  fi
done

umask 077
if [ $# -eq 2 ]; then
  password=$2
else
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
fi
printf '%s\n' "$password" > "$dir/sample-password"

node_id=$(cat /proc/sys/kernel/random/uuid)
cat > "$dir/config.json" <<JSON
{
  "network_id": "narvo-sample",
  "node_id": "$node_id",
  "node_name": "sample-node",
  "backup_paths": [],
  "exclude_patterns": ["**/node_modules/**", "**/.git/**", "**/target/**", "**/.cache/**", "**/Downloads/**"]
}
JSON

# The password goes to the tool on its standard input (printf is a shell builtin, so it
# never shows in the process list).
printf '%s\n' "$password" | "$tool" "$dir/keyfile"
"$index_tool" "$dir"
echo "Prepared a sample node in $dir (password in $dir/sample-password)"
