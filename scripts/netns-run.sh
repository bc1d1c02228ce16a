#!/usr/bin/env bash
# Runs COMMAND in a private network namespace of its own: only a loopback interface, up and
# with multicast, so that a daemon's discovery and listening stay on this machine and
# reach only what runs beside it. The namespace goes when its last process ends. As root
# (otherwise inside a user namespace of its own, where the kernel allows one).
#
#   scripts/netns-run.sh COMMAND [ARG...]
#
# The command keeps this script's PID (each step execs the next), so
# `nsenter --target PID --net OTHER` runs OTHER beside it.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
netns=(unshare --net)
[ "$(id -u)" -eq 0 ] || netns=(unshare --user --map-root-user --net)
exec "${netns[@]}" sh -c '
  ip link set lo up multicast on
  ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
  exec "$@"
' sh "$@"
