#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Talvenor needs.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  libjsoncpp-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev openssl
  libcpp-httplib-dev
  libzmq3-dev cppzmq-dev
  etcd-server etcd-client
  btrfs-progs libbtrfsutil-dev util-linux
  uuid-dev
  curl
  iproute2 procps psmisc
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The packaged etcd may start a system-wide member; hosts run their own.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet etcd 2>/dev/null; then
  systemctl stop etcd || true
fi
