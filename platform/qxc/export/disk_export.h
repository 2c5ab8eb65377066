// Guest disks served over the network by the host of their repository.
//
// A guest disk has one copy: its file in its repository, on the
// repository's host. A guest's QEMU on that host (while its export service
// runs there) opens it through a loop device of its own
// (qxc/export/local_disk.h); on any other host it opens it over NBD
// through a proxy of its own (qxc/export/export_proxy.h), which reaches it
// with TLS from the
// repository host's export service (service "diskexport"; one
// qemu-storage-daemon per client host, qxc/export/export_daemon.h, each
// with an NBD server bound to the host's cluster address on a port of its
// own from setting diskexport_port on, default 10809, serving that host's
// disks alone).
//
// Who may connect: the server verifies the client's certificate against
// the cluster CA and its revocation list, and each export admits only the
// disk-export client identity (ClusterCaExportClientDn) of the hosts its
// guest's record names: the host it runs on, the destination of its
// migration, or a host that asked for it (vDisk part "export_want") while
// the guest runs nowhere else. When a host loses that right (a hand-over:
// HA, move, end of a migration) its connection is cut before the export is
// announced again without it; a host that leaves loses its daemon, and no
// other host's clients are cut (a new revocation list reaches the daemons
// started after it; a new CA restarts every server). Each admitted host reaches
// the disk under an export name of its own (qxc/export/export_daemon.h),
// announced with it; a host that lost its right loses that export, and its
// connections with it, whatever address they come from.
//
// The service exports each disk of this host's repositories that another
// host's guest uses: the export's daemon opens the file with QEMU's file
// locking on, so no other QEMU opens it for writing meanwhile, and both
// ends of a live migration are clients of the same file. This host's own
// guests are admitted as holders like any other host, but without an NBD
// export: their QEMU opens the file through a loop device with direct I/O
// (qxc/export/local_disk.h), one local hop. Before another host is
// admitted while this host is not (a hand-over), every loop device of the
// file is detached, the QEMU holding it killed if it must be; a migration
// admits both ends, and QEMU's migration hand-over lets one write at a
// time. Each
// export is the disk file's bytes, exported by its disk id; the guest's
// QEMU reads the image format itself (raw or qcow2, as recorded). A qcow2
// file is extended with sparse room for the clusters of its recorded
// size (the vDisk record's "size", never the image header's, which the
// guest can rewrite through the export); a live grow extends
// it (DiskExportMakeRoom) and the export follows, cutting its clients once
// (they reconnect and see the new size). A ready export is announced in
// the vDisk part "export_ready" {"host", "addr", "port", "ports": {host id:
// port}, "size", "clients": [host ids], "exports": {host id: export name}}.
//
// Every call answers 0 (or true) on success and a negative value (false)
// on failure; nothing is thrown.
//
// Thread safety: plain functions; each is a few store requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "qxc/services/qemu_tls.h"

namespace UlvoQXC {

inline constexpr char kDiskExportService[] = "diskexport";
inline constexpr int kDiskExportDefaultPort = 10809;

// Where a guest disk is reached from one host.
struct DiskPlace {
  bool network = false;  // over NBD from the repository's host
  // On the repository's host while its export service runs: a loop device
  // over the file (qxc/export/local_disk.h), named by the disk's link.
  bool local = false;
  std::string rel_dev;   // the link as a path of its host ("/run/talvenor/localdisk/<id>")
  std::string dev;       // rel_dev under this host's root
  std::string rel_file;  // the file as a path of its host ("/volume1/@talvenor/<repo>/<id>.qcow2")
  std::string file;      // rel_file under this host's root (only when !network)
  std::string addr;      // export address (an IP, no brackets) when network
  int port = 0;
  std::string name;      // the export's name for that host ("" while it is not admitted)
};

// The place of disk `disk` for a domain on host `host_id`: on the
// repository's host, a loop device over the file (`local`) while that host
// serves exports (for this host: its export service runs; for another: the
// disk's export is announced), the file itself otherwise; on any other
// host the export (address and port
// from the export's announcement, else from the repository host's record
// and the default port). -ENOENT without the disk, its repository or the
// repository's host record; -EINVAL for a repository folder outside the
// volumes.
int DiskExportPlace(const std::string& disk, const std::string& host_id, DiskPlace* place);

// On the repository's host: extends disk `disk`'s file (a qcow2 image)
// with sparse room for a virtual size of `size` bytes. False when the
// disk or its file is unknown here or cannot be extended.
bool DiskExportMakeRoom(const std::string& disk, uint64_t size);

// The size of disk `disk`'s file on the repository's host (0 when
// unknown), and whether its announced export serves at least `bytes`.
uint64_t DiskExportFileSize(const std::string& disk);
bool DiskExportServes(const std::string& disk, uint64_t bytes);

// The <source> element of a network disk as its guest's QEMU reaches it:
// NBD on the unix socket `socket` of the guest's export proxy
// (qxc/export/export_proxy.h), no TLS, export = disk id.
std::string DiskExportSourceXml(const std::string& disk, const std::string& socket);

// The <driver> element of a guest disk of image format `format`. A
// network disk stops its guest on a read or write error (error_policy and
// rerror_policy 'stop'): a short loss of the export pauses the guest, which
// the guest event service resumes once the export answers again
// (qxc/failover/guest_resume.h), and the guest never sees an I/O
// error. (This libvirt sets no reconnect delay on an NBD source; QEMU
// reconnects when the paused request is retried.) A file disk keeps the
// default policies.
std::string DiskDriverXml(const std::string& format, bool network);

// The <driver> element of a disk on a local loop device: no host cache
// (cache='none', native I/O), which is what makes the block disk's live
// migration safe in the daemon's eyes; default error policies.
std::string DiskDriverLocalXml(const std::string& format);

// Makes the <driver> of the <disk> element `disk_el` carry the policies
// (and cache mode) DiskDriverXml or DiskDriverLocalXml give a disk of that
// kind (a disk that moves between file, loop device and export on a
// migration). False when the element has no <driver>.
bool DiskDriverPolicyFit(std::string* disk_el, bool network, bool local = false);

// The <source> element of a disk on its local loop device: the disk's link
// `link` (qxc/export/local_disk.h).
std::string DiskLocalSourceXml(const std::string& link);

// True when this host (`host_id`) may use the export of `disk` now: the
// export is announced with the host among its clients (on `port`, when
// that is above 0: the port a domain names; under export name `name`,
// when not empty: the one a proxy reaches) and its port takes a
// connection within a second.
bool DiskExportAnswers(const std::string& disk, const std::string& host_id, int port = 0,
                       const std::string& name = "");

// The export name host `host_id` reaches disk `disk` by, as its export is
// announced now; "" when it is not announced with that host among its
// clients. A host that lost its right and got it back reaches the disk by
// a new name.
std::string DiskExportNameFor(const std::string& disk, const std::string& host_id);

// Before a guest's QEMU opens its disks on this host: asks the repository
// hosts for an export of each of `disks` that lives in another host's
// repository and waits (host setting diskexport_wait seconds, default 30)
// until each is announced with this host among its clients. Each request
// is written in one transaction, only while the disk's record is as read
// and no other request holds it: none, or one of this host or of this
// guest (with `own_host_only`, of this host only). 0; -EBUSY when
// another's request holds a disk; -ETIMEDOUT when a repository host did not
// answer (its host is down or its service does not run); -ENOENT for an
// unknown disk. The requests stay until DiskExportRelease.
int DiskExportRequest(const std::string& guest_id, const std::vector<std::string>& disks,
                      bool own_host_only = false);
// Withdraws this host's requests for `disks` (the guest runs: its record
// keeps the exports; or it did not start); any host's with `any_host`
// (the source of a migration ends its destination's requests).
void DiskExportRelease(const std::vector<std::string>& disks, bool any_host = false);

// Withdraws every request for an export that host `host_id` made (the
// host left the cluster); the exports then stop admitting it. 0, -EIO
// when a request could not be removed.
int DiskExportForgetHost(const std::string& host_id);

// The service itself (tvdiskexport): runs the exports' storage daemons
// (setting qemu_storage_daemon_bin) and keeps them in step with the
// records (every 0.5 s, from a watched copy of them; a want that waits more
// than a few seconds makes it read the store itself and the copy afresh)
// and with the revocation list (every 5 s) until
// `stop` is set; then every export ends and 0 is answered. Daemons left by
// an earlier run of the service (one that was killed) are taken over, so
// their clients keep their connections. A host that cannot serve yet (no
// store, address or certificate) tries again every 5 s.
int DiskExportServe(const std::atomic<bool>& stop);

// On this host (`self`, the client): each guest proxy's disks follow their
// exports' announcements while these admit this host under the same
// export name at the same address. A repository host whose daemon for
// this host was taken over on new credentials announces its successor's
// port, and the disk moves there under its guest (ExportProxyRepoint: no
// request fails, the guest does not pause); a disk on credentials older
// than its proxy's newest opens its export again with them the same way.
// An announced port that does not serve the disk to this host's identity
// leaves the disk on the export it reaches, and the reason is logged: a
// daemon there that refuses for certain (its authorisation refuses this
// host's identity, or it has no export of that name) is given up at once;
// what may pass (nothing listens there yet, a connection cut) is tried
// for up to 5 s. Either is asked again at the next call. A disk announced under
// another name or address (a right lost, then given again) is left to the
// resumer's checks. The export service calls it for a while after each
// change of the CA.
void ProxiesFollowExports(const std::string& self);

}  // namespace UlvoQXC
