#!/usr/bin/env bash
# Builds narvo-node and its preparing tools (the release build in build/release, the tree
# the test command builds too), prepares a sample node in ./sample-node (once; later runs
# reuse it) and starts the daemon on it in the foreground, inside a private network
# namespace of its own (only a loopback interface, with multicast), with the sample
# password on its standard input. Stop it with Ctrl-C. On a fresh machine run
# scripts/install-deps.sh first.
#
#   scripts/run-sample.sh           run the sample daemon until Ctrl-C
#   scripts/run-sample.sh --check   the same, then from outside: a JavaScript libp2p peer
#                                   entered into the daemon's namespace finds it by mDNS,
#                                   is admitted and gets the sample index; then the daemon
#                                   is stopped as Ctrl-C stops it, and must end cleanly
#
# The daemon's PID is in sample-node/daemon.pid; `nsenter --target PID --net COMMAND`
# runs COMMAND in its namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

build=build/release
scripts/build-release.sh narvo-node narvo-make-keyfile narvo-make-sample-index

sample=$root/sample-node
if [ ! -e "$sample/config.json" ]; then
  NARVO_BUILD_DIR=$root/$build scripts/prepare-sample-node.sh "$sample"
elif [ ! -e "$sample/sample-password" ]; then
  echo "$sample holds a node without sample-password: not a sample node" >&2
  exit 1
fi

# The daemon never sees the host's network: a new namespace with lo up (and multicast on
# it), so discovery and listening stay on this machine.
daemon=(scripts/netns-run.sh sh -c 'NARVO_HOME="$1" exec "$2" start < "$1/sample-password"'
  sh "$sample" "$root/$build/narvo-node")

if [ $check -eq 0 ]; then
  exec "${daemon[@]}"
fi

# --check: the daemon in the background (every step of netns-run.sh execs the next, so $!
# is its PID).
log=$(mktemp "${TMPDIR:-/tmp}/narvo-sample-check.XXXXXX")
NO_COLOR=1 "${daemon[@]}" >"$log" 2>&1 &
pid=$!
fail() {
  echo "sample check FAILED: $*" >&2
  echo "---- daemon log" >&2
  cat "$log" >&2
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$log"
  exit 1
}
wait_log() {  # wait_log TEXT SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qF -- "$1" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_log "Sync engine running" 120 || fail "the daemon did not start"
# The process started is the daemon, under its own name, and its allocator runs with the
# settings compiled into it: jemalloc's background thread, which gives unused memory back,
# is among its threads.
[ "$(cat "/proc/$pid/comm")" = narvo-node ] || fail "the daemon runs as \"$(cat "/proc/$pid/comm")\""
grep -qx jemalloc_bg_thd /proc/"$pid"/task/*/comm ||
  fail "the daemon's allocator has no background thread (threads: $(cat /proc/"$pid"/task/*/comm | sort -u | tr '\n' ' '))"
# jemalloc took every setting: it reports one it does not know on the daemon's output.
! grep -qF "<jemalloc>" "$log" || fail "the allocator refused a setting"
wait_log "Listening on " 60 || fail "the daemon does not listen"
peer_id=$(sed -n 's/.*Local peer ID: //p' "$log" | head -n 1)
[ -n "$peer_id" ] || fail "no peer id in the log"

# A peer of the sample network, in the daemon's namespace, as a user would run one.
hello='{"Handshake":{"network_id":"narvo-sample","node_id":"sample-check","node_name":"sample check"}}'
out=$(nsenter --target "$pid" --net node sync/tests/interop/sync_peer.mjs "$peer_id" "$hello" '"GetIndex"' 2>&1) ||
  fail "the peer failed: $out"
grep -q '^reply {"HandshakeOk":{"node_id":' <<<"$out" || fail "no handshake answer: $out"
entries=$(grep '^reply {"Index":' <<<"$out" | grep -o '"path":' | wc -l)
[ "$entries" -eq 3 ] || fail "the index answer holds $entries entries, not the sample's 3: $out"
wait_log "authenticated as sample check (sample-check)" 30 || fail "the daemon did not log the peer"

kill -INT "$pid"
status=0
wait "$pid" || status=$?
[ $status -eq 0 ] || fail "the daemon exited with status $status"
grep -qF "Daemon stopped" "$log" || fail "no \"Daemon stopped\" in the log"
[ ! -e "$sample/daemon.pid" ] || fail "the PID file is left behind"
rm -f "$log"
echo "sample check: the daemon served the sample index to a peer and stopped cleanly"
