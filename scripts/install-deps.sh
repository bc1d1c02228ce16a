#!/usr/bin/env bash
# Installs everything the build, the tests and the daemon need on a Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libasio-dev libcli11-dev nlohmann-json3-dev libfmt-dev
  libsodium-dev libssl-dev libargon2-dev zlib1g-dev libdeflate-dev
  liblmdb-dev librocksdb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjemalloc-dev
  iproute2 util-linux procps libcap2-bin strace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js (with npm) runs the independent JavaScript libp2p peer of the tests; a machine
# that already has both keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The independent JavaScript libp2p peer used by the interoperability tests.
if [ -f sync/tests/interop/package-lock.json ]; then
  (cd sync/tests/interop && npm ci --no-audit --no-fund --loglevel=error)
fi
