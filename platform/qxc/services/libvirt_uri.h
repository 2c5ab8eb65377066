// The URI of another member's libvirt daemon over TLS, with this host's
// cluster certificate files (qxc/ca/cluster_ca.h ClusterCaPkiDir).
//
// Thread safety: plain functions; any thread.
#pragma once

#include <string>

namespace UlvoQXC {

// `ip` as a libvirt URI's host part: an IPv4 address as it is, an IPv6
// address in brackets; "" for anything that is no IP address.
std::string LibvirtUriHost(const std::string& ip);

// "qemu+tls://<host>/system?pkipath=<ClusterCaPkiDir(), percent-encoded
// as a query value>" for the URI host part `host` (LibvirtUriHost).
std::string LibvirtTlsUri(const std::string& host);

}  // namespace UlvoQXC
