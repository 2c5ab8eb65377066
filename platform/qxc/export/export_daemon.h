// The storage daemons of a host's disk exports: one qemu-storage-daemon per
// exported disk, so that each export has a TLS authorisation of its own.
//
// Each daemon runs an NBD server with TLS on the host's cluster address and
// a port of its own (the first free one from the service's base port on,
// up to the last port: no cap below that on a host's exports),
// verifies its clients' certificates against the cluster CA and its
// revocation list (verify-peer), and admits only the subjects it was given
// (an authz-list, tls-authz of the server): the export-client identities of
// the hosts that may reach the disk.
//
// Each admitted host reaches the disk under an export name of its own,
// made when the host is admitted ("<disk>.<16 hex digits>", never made
// twice): a live migration's two ends are two exports of the one node.
// When a host loses its right its export is removed the hard way (QEMU
// drops exactly the connections made to it, whatever address they come
// from) and the removal is confirmed (the daemon lists it no more) before
// the call returns; its subject is taken out of the authorisation first,
// so it cannot connect again, and a name it knew is never served again.
// When the TLS credentials are loaded again (a new revocation list) the
// server starts again and every client is cut; QEMU's NBD client then
// connects again at its next request. A server that does not stop within
// kServerStopMs (QEMU 7.2 hangs when a client is still in its handshake)
// has its daemon killed and started again on the same port, with the same
// authorisation and export names.
//
// A daemon's life (start, monitor, description, adoption, stop) is a
// StorageDaemon's (qxc/export/storage_daemon.h).
//
// The daemons never run as root: each runs as the export account
// (qxc/export/export_account.h) with its group alone, no capabilities and
// no new privileges, and opens its disk by name through an ACL entry that
// lets the account read and write that file while its export lasts
// (taken off when the export ends, and when a manager that starts again
// ends a daemon left behind). Each daemon has a folder of its own in the
// run folder (the account's, 0700) for its monitor socket and pid file.
// The manager stays root and talks to the daemon through that socket.
//
// The daemons outlive their manager: each leaves its monitor socket, pid
// file and, in the run folder itself (root's), a description (disk, file,
// pid, port, each admitted host with its subject and export), and a
// manager that starts again adopts them (Adopt). A manager that is told to
// stop ends them (StopAll).
//
// Thread safety: one ExportDaemons per process, used from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxc/export/qmp_client.h"

namespace UlvoQXC {

// What a disk's export serves.
struct ExportSpec {
  std::string file;    // the disk's file under the host root
  std::string format;  // recorded format: "qcow2" or "raw"
  // Each admitted host (its id) with its export-client subject (QEMU's
  // form).
  std::map<std::string, std::string> clients;
  // The port to take again when a new daemon starts and it is free (0 for
  // none): the one the disk's clients know, whose domains name it.
  int port = 0;
};

// The daemons' malloc settings (glibc tunables): buffers of requests up to
// 4 MiB come from the heap, and up to 64 MiB of it stays in the process
// when freed. Without them each large request's buffer was mapped afresh
// and every page of it faulted in, which cost more than moving the data.
// One arena and no per-thread caches of freed chunks: a daemon's other
// threads (RCU, monitor, I/O workers) allocate little, yet each had an
// arena of its own, and freed small chunks held in the caches kept pages
// dirty that the daemon's periodic trim would have given back. Large
// buffers are served as before. With kExportDaemonSlices they take about
// 70 KiB off an idle daemon's 1.25 MiB (docs/performance.md, "Export
// scale").
inline constexpr char kExportDaemonMalloc[] =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=67108864"
    ":glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0";
// GLib's small objects straight from malloc rather than from its own
// per-thread magazines (about 20 KiB of the 70).
inline constexpr char kExportDaemonSlices[] = "G_SLICE=always-malloc";

class ExportDaemons {
 public:
  // How long a daemon's NBD server is given to stop before the daemon is
  // killed and started again (it answers at once unless it hangs).
  static constexpr int kServerStopMs = 3000;

  // `addr`: the address to listen on; ports from `base_port` on;
  // `run_dir`: sockets, pid files and descriptions; `tls_dir`: the server's
  // x509 folder (ca-cert.pem, server-cert.pem, server-key.pem, ca-crl.pem),
  // readable by the daemons' account `uid`:`gid` (never root).
  ExportDaemons(std::string addr, int base_port, std::string run_dir, std::string tls_dir,
                uid_t uid, gid_t gid);
  ~ExportDaemons();
  ExportDaemons(const ExportDaemons&) = delete;
  ExportDaemons& operator=(const ExportDaemons&) = delete;

  // Takes over the daemons an earlier manager left running for this
  // address (and ends those it cannot reach). `crl_tag` names the
  // revocation list now in `tls_dir`; a daemon that loaded another one
  // loads its credentials again.
  void Adopt(const std::string& crl_tag);
  // Exports `disk` as `spec` says: starts its daemon when there is none
  // (the daemon opens the file with QEMU's file locking on, and fails
  // while another QEMU holds it; it listens on spec.port when that is
  // free, else on the first free port from the base); else grows the
  // exports to the file's size when the file grew (every connection is
  // cut, clients reconnect and see the new size), and admits exactly
  // spec.clients: a host that lost its right loses its subject in the
  // authorisation, then its export (removed the hard way, confirmed gone);
  // a new host gets an export of a new name; the others keep theirs and
  // their connections. True with the port and each admitted host's export
  // name (`names`, host id -> name) when the daemon serves exactly these.
  bool Serve(const std::string& disk, const ExportSpec& spec, int* port,
             std::map<std::string, std::string>* names);
  // Ends the export of `disk`: its connections are cut and its daemon ends.
  void End(const std::string& disk);
  // Every daemon loads its TLS credentials again (the revocation list
  // `crl_tag` is now in the TLS folder); connections are cut and clients
  // reconnect.
  void ReloadTls(const std::string& crl_tag);
  // Disks whose daemon ended on its own since the last call (their
  // exports are gone).
  std::vector<std::string> Reap();
  // Bytes the export of `disk` serves (0 when it is not exported).
  uint64_t Size(const std::string& disk) const;
  // Disks exported now.
  std::vector<std::string> Disks() const;
  // Ends every daemon.
  void StopAll();
  // Takes the account's entries off `file` when no export serves it (a
  // daemon that ended while no manager ran, or a host that restarted).
  void Revoke(const std::string& file);
  // The account the daemons run as.
  uid_t Uid() const { return uid_; }

  // Node and export names of a disk: a letter and 30 hex digits of its id.
  static std::string NodeName(const std::string& disk);
  // The descriptors a manager of exports from `base_port` on may need: a
  // monitor connection per daemon, at most one daemon per port from the
  // base to the last, and 1,024 for everything else.
  static uint64_t DescriptorsNeeded(int base_port);

 private:
  struct Daemon;
  struct Served;
  bool Start(const std::string& disk, const ExportSpec& spec, Daemon* d);
  bool MakeNodeDir(const std::string& disk, const std::string& dir);
  bool Spawn(const std::string& disk, const std::string& dir, Daemon* d);
  bool OpenDisk(const std::string& disk, const std::string& file, Daemon* d);
  bool Listen(const std::string& disk, int want_port, Daemon* d);
  bool SetAuthz(Daemon* d, const ExportSpec& spec);
  bool SetAuthzDns(Daemon* d, const std::vector<std::string>& dns);
  bool StopServer(Daemon* d);
  bool Respawn(Daemon* d);
  bool Admit(const ExportSpec& spec, Daemon* d);
  bool StartServer(Daemon* d, int port, int tries, std::string* err);
  bool RestartServer(Daemon* d);
  bool AddExport(const Served& e, Daemon* d);
  bool AddExports(Daemon* d);
  bool DelExports(Daemon* d);
  std::unique_ptr<Daemon> AdoptOne(const std::string& node, std::string* left_file);
  bool Grow(const std::string& disk, const std::string& file, Daemon* d, bool* grew);
  static std::map<std::string, std::string> Names(const Daemon& d);
  bool LoadCreds(Daemon* d);
  void Describe(const std::string& disk, const Daemon& d);
  void Kill(const std::string& disk, Daemon* d);
  std::vector<std::string> Kept(const std::string& except) const;
  std::string NodeDir(const std::string& node) const;

  std::string addr_;
  int base_port_;
  std::string run_dir_;
  std::string tls_dir_;
  std::string crl_tag_;
  uid_t uid_;
  gid_t gid_;
  std::map<std::string, std::unique_ptr<Daemon>> daemons_;
};

}  // namespace UlvoQXC
