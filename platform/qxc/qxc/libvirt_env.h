// The host's own libvirt daemon: one libvirtd per host, run in a mount
// namespace of its own where /run/libvirt, /var/lib/libvirt,
// /var/log/libvirt, /var/cache/libvirt and /etc/libvirt are bound to
// folders under the host root, so that several hosts' daemons on one
// machine never meet. Clients reach it through its socket under the host
// root (LibvirtURI). Other hosts' daemons reach it over TLS only, with a
// certificate of the cluster's CA (qxc/cluster_ca.h).
//
// Thread safety: plain functions; the files they write are written whole.
#pragma once

#include <string>
#include <vector>

namespace UlvoQXC {

// <root>/run/libvirt (the daemon's /run/libvirt).
std::string LibvirtRunDir();

// The connection URI of this host's daemon.
std::string LibvirtURI();

// Prepares the host's libvirt folders and configuration (qemu.conf and the
// hook written when missing; libvirtd.conf written anew, with TLS when this
// host holds its cluster certificate, issued here when needed) and gives the command line that starts the daemon in its own
// mount namespace; empty when libvirtd (setting libvirtd_bin) or unshare
// is missing or the folders cannot be made.
std::vector<std::string> LibvirtdLaunchArgv();

// True when /dev/kvm opens for reading and writing (guests then run with
// hardware acceleration, else emulated).
bool KvmUsable();

}  // namespace UlvoQXC
