#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Talvenor needs
# (clang and its runtimes for the fuzz targets, scripts/fuzz.sh).
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git lld
  libgtest-dev libgmock-dev
  libjsoncpp-dev libjson-c-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev openssl
  libcpp-httplib-dev
  libzmq3-dev cppzmq-dev
  etcd-server etcd-client
  btrfs-progs libbtrfsutil-dev util-linux
  uuid-dev
  curl
  iproute2 procps psmisc
  openvswitch-switch nftables
  clang libclang-rt-dev
  libvirt-daemon libvirt-daemon-driver-qemu libvirt-dev libvirt-clients qemu-system-x86 qemu-utils
  qemu-guest-agent
  ovmf xorriso vncsnapshot
  linux-image-cloud-amd64
  libxml2-dev libxml2-utils tar cpio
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
# Installing a daemon's package starts its system-wide service; hosts run
# their own daemons under their roots, so a service this run's install
# started is stopped again. A service the machine ran before is the
# machine's own and is left alone.
installed_now() {
  local p
  for p in "${missing[@]}"; do [ "$p" = "$1" ] && return 0; done
  return 1
}
stop_installed_service() {
  command -v systemctl >/dev/null 2>&1 || return 0
  systemctl is-active --quiet "$1" 2>/dev/null || return 0
  systemctl stop "$1" || true
}
# The packaged etcd may start a system-wide member; hosts run their own.
if installed_now etcd-server; then
  stop_installed_service etcd
fi
# Hosts run their own Open vSwitch daemons (userspace datapath) under their
# roots; the system-wide ones stay stopped.
if installed_now openvswitch-switch; then
  for svc in openvswitch-switch ovsdb-server ovs-vswitchd; do
    stop_installed_service "$svc"
  done
  if command -v service >/dev/null 2>&1 && [ -x /etc/init.d/openvswitch-switch ]; then
    service openvswitch-switch stop >/dev/null 2>&1 || true
  fi
fi
# Guests: the QEMU user and the kvm group, and /dev/kvm as udev gives it on a
# real host (group kvm, mode 0660). Each host runs its own libvirtd; the
# system-wide daemons stay stopped.
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
getent group kvm >/dev/null || $SUDO groupadd -r kvm
getent group libvirt-qemu >/dev/null || $SUDO groupadd -r libvirt-qemu
id libvirt-qemu >/dev/null 2>&1 || $SUDO useradd -r -g libvirt-qemu -G kvm -d /var/lib/libvirt \
  -s /usr/sbin/nologin libvirt-qemu
# The converter's own account: qemu-img reads users' images as it, and no
# other process runs as it (hosts make it themselves when it is missing).
id tvconvert >/dev/null 2>&1 || $SUDO useradd --system --user-group --no-create-home \
  --home-dir /nonexistent --shell /usr/sbin/nologin tvconvert
# The disk exports' own account: the repository host's storage daemons run
# as it and reach only the disks they serve (hosts make it when missing).
id tvexport >/dev/null 2>&1 || $SUDO useradd --system --user-group --no-create-home \
  --home-dir /nonexistent --shell /usr/sbin/nologin tvexport
# The guests' export proxies' account: the only one besides root that reads
# the host's export-client key (hosts make it when missing).
id tvnbdclient >/dev/null 2>&1 || $SUDO useradd --system --user-group --no-create-home \
  --home-dir /nonexistent --shell /usr/sbin/nologin tvnbdclient
if [ -e /dev/kvm ]; then
  $SUDO chgrp kvm /dev/kvm && $SUDO chmod 0660 /dev/kvm
fi
if installed_now libvirt-daemon; then
  for svc in libvirtd virtlogd virtlockd; do
    stop_installed_service "$svc"
  done
fi
