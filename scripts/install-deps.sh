#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages.
# Idempotent and non-interactive; run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake git pkg-config
  libboost1.81-dev libboost-program-options1.81-dev
  nlohmann-json3-dev libcurlpp-dev libcurl4-openssl-dev libssl-dev
  googletest libgtest-dev libgmock-dev
  python3 python3-pytest python3-pytest-xdist python3-pexpect python3-websockets
  ccache ninja-build
  util-linux iproute2 openssl ca-certificates
  pebble certbot systemd e2fsprogs
  debootstrap systemd-container
  man-db groff-base bash
  clang-15 libfuzzer-15-dev llvm-15 clang-format
  libsystemd-dev debhelper lintian ansible-core
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
