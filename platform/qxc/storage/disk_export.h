// Guest disks served over the network by the host of their repository.
//
// A guest disk has one copy: its file in its repository, on the
// repository's host. A guest running on that host opens the file itself;
// a guest running on any other member opens it over NBD with TLS from the
// repository host's export service (service "diskexport": a
// qemu-storage-daemon with an NBD server bound to the host's cluster
// address, port setting diskexport_port, default 10809). Server and clients
// present certificates of the cluster's CA (qxc/host/cluster_ca.h); the server
// verifies the client's (verify-peer), the client the server's.
//
// The service exports each disk of this host's repositories that a guest
// of another host uses: its guest is running or migrating with another
// host involved, or a host asked for it before starting the guest (vDisk
// part "export_want"). Each export is the disk file's bytes, exported by
// its disk id; the guest's QEMU reads the image format itself (raw or
// qcow2, as recorded). Exports come and go at run time through the
// daemon's QMP socket; a ready export is announced in the vDisk part
// "export_ready" {"host", "addr", "port"}.
//
// Every call answers 0 (or true) on success and a negative value (false)
// on failure; nothing is thrown.
//
// Thread safety: plain functions; each is a few store requests.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "qxc/host/qemu_tls.h"

namespace UlvoQXC {

inline constexpr char kDiskExportService[] = "diskexport";
inline constexpr int kDiskExportDefaultPort = 10809;

// Where a guest disk is reached from one host.
struct DiskPlace {
  bool network = false;  // over NBD from the repository's host
  std::string rel_file;  // the file as a path of its host ("/volume1/@talvenor/<repo>/<id>.qcow2")
  std::string file;      // rel_file under this host's root (only when !network)
  std::string addr;      // export address (an IP, no brackets) when network
  int port = 0;
};

// The place of disk `disk` for a domain on host `host_id`: the file when
// that host is the repository's host, else the export (address and port
// from the export's announcement, else from the repository host's record
// and the default port). -ENOENT without the disk, its repository or the
// repository's host record; -EINVAL for a repository folder outside the
// volumes.
int DiskExportPlace(const std::string& disk, const std::string& host_id, DiskPlace* place);

// The <source> element of a network disk (NBD over TLS, export = disk id).
std::string DiskExportSourceXml(const std::string& disk, const DiskPlace& place);

// Before a guest's QEMU opens its disks on this host: asks the repository
// hosts for an export of each of `disks` that lives in another host's
// repository and waits (host setting diskexport_wait seconds, default 30)
// until each is announced. 0; -ETIMEDOUT when a repository host did not
// answer (its host is down or its service does not run); -ENOENT for an
// unknown disk. The requests stay until DiskExportRelease.
int DiskExportRequest(const std::string& guest_id, const std::vector<std::string>& disks);
// Withdraws this host's requests for `disks` (the guest runs: its record
// keeps the exports; or it did not start); any host's with `any_host`
// (the source of a migration ends its destination's requests).
void DiskExportRelease(const std::vector<std::string>& disks, bool any_host = false);

// The service's command line: setting diskexport_bin, else "tvdiskexport"
// in the folder of the running program.
std::vector<std::string> DiskExportArgv();

// The service itself (tvdiskexport): runs qemu-storage-daemon (setting
// qemu_storage_daemon_bin) as its child and keeps its exports in step
// with the records (every 0.5 s) until `stop` is set; 0 then. A host that
// cannot serve yet (no store, address or certificate) or whose daemon
// ended tries again every 5 s.
int DiskExportServe(const std::atomic<bool>& stop);

}  // namespace UlvoQXC
