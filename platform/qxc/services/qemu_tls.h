// QEMU's x509 credential folders (TLS of the disk exports over NBD), copied
// from this host's cluster certificate files (qxc/ca/cluster_ca.h).
//
// Thread safety: any thread; each folder's files are written atomically.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace UlvoQXC {

// Writes the TLS folder of QEMU's x509 credentials from this host's
// cluster certificate files: "server" or "client" pair, with the revocation
// list when the cluster has one. `gid` -1: root only (0700); else shared
// with that group (0750, keys 0640). False when a file cannot be written.
bool QemuTlsDirWrite(const std::string& dir, const std::string& role, gid_t gid);

// The cluster CA's certificate and its revocation list (empty when there
// is none), as this host keeps them. False when there is no CA.
bool QemuTlsClusterCa(std::string* ca, std::string* crl);

// Writes a folder of x509 files shared with group `gid` (root's, the folder
// 0750): `files` in their order (name, text; a name ending in "key.pem" is
// 0640, others 0644, each written root-only first, so no key is ever wider
// than that), then "ca-cert.pem" from `ca` and "ca-crl.pem" from `crl`
// (removed when `crl` is empty). False when a file cannot be written.
bool QemuTlsSharedDirWrite(const std::string& dir, gid_t gid, const std::string& ca,
                           const std::string& crl,
                           const std::vector<std::pair<std::string, std::string>>& files);

// <root>/etc/talvenor/nbd/client: this host's client certificate for
// disk exports, read by the guests' export proxies (their account's group)
// and by no QEMU.
std::string DiskExportClientDir();
// Writes this host's disk-export client identity (ClusterCaExportClientReady
// in qxc/ca/cluster_ca.h: a key pair of its own, never the libvirt pair)
// into the client folder: ca-cert.pem, client-cert.pem, client-key.pem,
// ca-crl.pem when the cluster has a revocation list (root, group `gid`:
// the export proxies' account's; the key 0640, the folder 0750). False
// when there is none, or when `gid` is root's or the QEMU group.
bool DiskExportClientCertsWrite(gid_t gid);

}  // namespace UlvoQXC
