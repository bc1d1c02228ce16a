#!/usr/bin/env bash
# Prepares a node of one's own for narvo-node in DIR: a config.json for the backup network
# NETWORK_ID (a fresh node id, the name NODE_NAME, by default the host's name) and a
# keyfile for a password. The system's own preparing program ("narvo init") does the same;
# this script stands in for it where only the daemon is built.
#
#   scripts/prepare-node.sh DIR NETWORK_ID [NODE_NAME]
#
# The password is asked twice at the terminal (it is not shown), or read as one line from
# standard input when that is not a terminal. It is kept nowhere: only the key file holds a
# key sealed with it. It must not begin or end with white space nor hold control
# characters, so that it unlocks the node typed at the daemon's prompt and piped alike.
# DIR must not hold a node already. The index starts empty: the daemon makes index.db and
# data on its first start. Needs narvo-make-keyfile of a build (NARVO_BUILD_DIR, by default
# build/release: scripts/build-release.sh narvo-node narvo-make-keyfile).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 DIR NETWORK_ID [NODE_NAME]" >&2
  exit 2
fi
dir=$1
network_id=$2
node_name=${3:-$(hostname)}
tool=${NARVO_BUILD_DIR:-$root/build/release}/narvo-make-keyfile
if [ ! -x "$tool" ]; then
  echo "$tool not found: build it first (scripts/build-release.sh narvo-node narvo-make-keyfile)" >&2
  exit 1
fi
for f in config.json keyfile; do
  if [ -e "$dir/$f" ] || [ -L "$dir/$f" ]; then
    echo "$dir/$f exists already: not overwriting a node" >&2
    exit 1
  fi
done

# A JSON string of an identity text; control characters are refused rather than escaped.
json_string() {
  if [[ $1 == *[[:cntrl:]]* ]]; then
    echo "the $2 holds a control character" >&2
    exit 1
  fi
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}
network_json=$(json_string "$network_id" "network id")
name_json=$(json_string "$node_name" "node name")

# At a terminal the password is asked here and goes to the tool on its standard input
# (printf is a shell builtin, so it never shows in the process list); otherwise the tool
# reads this script's standard input itself. The tool refuses one that could not be typed.
password= again=
if [ -t 0 ]; then
  IFS= read -rsp "Password for the node: " password
  echo >&2
  IFS= read -rsp "The same password again: " again
  echo >&2
  if [ "$password" != "$again" ]; then
    echo "the two passwords differ: nothing was written" >&2
    exit 1
  fi
fi

made_dir=0
if [ ! -d "$dir" ]; then
  mkdir -p "$dir"
  made_dir=1
fi
umask 077
make_key() {
  if [ -t 0 ]; then
    printf '%s\n' "$password" | "$tool" "$dir/keyfile"
  else
    "$tool" "$dir/keyfile"
  fi
}
if ! make_key; then
  [ $made_dir -eq 0 ] || rmdir "$dir"
  exit 1
fi
password= again=

node_id=$(cat /proc/sys/kernel/random/uuid)
cat > "$dir/config.json" <<JSON
{
  "network_id": $network_json,
  "node_id": "$node_id",
  "node_name": $name_json,
  "backup_paths": [],
  "exclude_patterns": ["**/node_modules/**", "**/.git/**", "**/target/**", "**/.cache/**", "**/Downloads/**"]
}
JSON
echo "Prepared a node of the network $network_id in $dir"
