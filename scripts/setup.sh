#!/bin/sh
# Installs the Debian 12 packages the project needs (only those missing) and
# builds the whole tree into build/ with all cores.
set -eu
cd "$(dirname "$0")/.."

# systemd gives the tests systemd-analyze, which checks the unit files.
# firebird3.0-server is the product's too: the server runs its program
# (/usr/sbin/firebird) as each hosted account's own database engine, and the
# tests that run against a Firebird server start their own from a private
# root. Neither uses the system's service, which the package may start on
# its default port.
PACKAGES="g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev
  firebird3.0-server-core libfbclient2 firebird-dev firebird3.0-utils firebird3.0-server
  acl libacl1-dev libzip-dev zlib1g-dev libssl-dev libasio-dev libmsgpack-cxx-dev
  qt6-base-dev libsystemd-dev systemd
  clang libclang-rt-14-dev llvm"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
