// The host's own libvirt daemon: one libvirtd per host, run in a mount
// namespace of its own where /run/libvirt, /var/lib/libvirt,
// /var/log/libvirt, /var/cache/libvirt and /etc/libvirt are bound to
// folders under the host root, so that several hosts' daemons on one
// machine never meet. The namespace's other mounts follow the system's
// (slaves): a volume unmounted on the system leaves the daemon's view too.
// Clients reach it through its socket under the host root (LibvirtURI).
// Other hosts' daemons reach it over TLS only, with a certificate of the
// cluster's CA (qxc/ca/cluster_ca.h), on the host's listen address
// (Utils::HostListenAddr).
//
// Thread safety: plain functions; the files they write are written whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace UlvoQXC {

// <root>/run/libvirt (the daemon's /run/libvirt).
std::string LibvirtRunDir();

// The connection URI of this host's daemon.
std::string LibvirtURI();

// Prepares the host's libvirt folders and configuration (the root file of
// the hook written when missing, the hook and the bounds of the guests' CPU
// partition (qxc/services/cpu_weight.h) written anew; qemu.conf and libvirtd.conf written anew, the latter with
// TLS when this host holds its cluster certificate, issued here when
// needed) and gives the command line that starts the daemon in its own
// mount namespace; empty when libvirtd (setting libvirtd_bin) or unshare
// is missing, the QEMU user is unknown, setting listen_addr is no address
// or the folders cannot be made.
//
// Guests run with the DAC security driver, each as ids of its own named in
// its domain (qxc/guest/guest_ids.h), relabel off: the daemon changes no
// file's owner; what a guest's QEMU opens is granted to those ids
// (qxc/guest/guest_grants.h). The QEMU user is what a domain without a
// label would run as.
std::vector<std::string> LibvirtdLaunchArgv();

// The account guests' QEMU processes run as: host settings qemu_user and
// qemu_group (both "libvirt-qemu" by default). False when either is not
// a known name.
bool QemuUserIds(uid_t* uid, gid_t* gid, std::string* user = nullptr,
                 std::string* group = nullptr);

// Lets the QEMU user search (never read or write) every folder on the way
// to `file`, the folder holding it included: a POSIX ACL entry for that
// user on each folder it cannot search yet; on a file system without ACLs,
// search for others. Folders are walked without following links, both on
// the path as named and on its resolved form. False when a folder could
// not be opened or changed (logged).
bool QemuSearchGrant(const std::string& file);

// QemuSearchGrant for the account `uid` (group `gid`, never root): each
// folder walked is appended to `folders` (optional), so that the caller
// can take the entries back (PosixAclRevoke).
bool SearchGrantFor(uid_t uid, gid_t gid, const std::string& file,
                    std::vector<std::string>* folders);

// <root>/etc/talvenor/migrate: QEMU's x509 folder for the TLS of live
// migration streams (qemu.conf migrate_tls_x509_cert_dir).
std::string MigrateTlsDir();
// Writes MigrateTlsDir() from this host's migration pair
// (<pki>/migratecert.pem, migratekey.pem; qxc/ca/cluster_ca.h), which
// QEMU presents both as the destination (server) and as the source
// (client): ca-cert.pem, server-cert.pem, client-cert.pem (0644),
// server-key.pem, client-key.pem (0640), root with the QEMU group, the
// folder 0750, and the revocation list as ca-crl.pem when the cluster has
// one. That pair is a key pair of its own, which the daemon refuses as a
// client. False when there is none or a file cannot be written.
bool MigrateTlsFilesWrite();

// Makes the running daemon load its TLS files again (certificates and the
// revocation list) through its admin socket. 0 also when no daemon runs
// here (the next start reads them); negative when the daemon refused.
int LibvirtdReloadTls();

}  // namespace UlvoQXC
