// The storage daemons of a host's disk exports: one qemu-storage-daemon per
// client host, so that each daemon has the TLS authorisation of that host
// alone and serves exactly the disks recorded for that host's guests.
//
// Each daemon runs an NBD server with TLS on the host's cluster address and
// a port of its own (the first free one from the service's base port on,
// up to the last port), verifies its clients' certificates against the
// cluster CA and its revocation list (verify-peer), and admits only the
// export-client subject of its host (an authz-list, tls-authz of the
// server). A client lists (NBD_OPT_LIST) and opens only what its own daemon
// serves: the disks of its host's guests. No other host's identity opens
// anything there, whatever export name it knows.
//
// Each disk a daemon serves is a node of its own (the file with QEMU's
// file locking on, and the raw bytes over it) and one export, named when
// it is added ("<disk>.<16 hex digits>", never made twice). Exports are
// added and removed one disk at a time through the daemon's monitor
// (block-export-add; block-export-del with mode hard, which drops exactly
// the connections made to that export, whatever address they come from,
// confirmed gone before the call returns; the disk's nodes go after). A
// hand-over (move, HA, end of a live migration) touches only the old and
// the new host's daemons; a host that leaves loses its daemon, and no
// other daemon is touched. During a live migration two daemons (the two
// ends') hold the same file: both take only the permissions of a shared
// writer, so QEMU's locks keep out a guest's QEMU opening the file
// directly but do not decide between the two daemons: the export service
// decides who is admitted (qxc/export/disk_export.h).
//
// The exports run on the daemon's main thread: QEMU 7.2 ends a daemon
// whose export runs in an I/O thread as soon as a client of it leaves
// (qxc_storage_daemon_test shows it). A daemon per client host spreads the
// TLS work of different hosts over as many threads.
//
// A revocation list that changes reaches the daemons started after it; a
// running daemon admits one member's identity, and a certificate of that
// identity that was revoked was one of the member's own (a host that left
// takes its daemon with it). A new CA (Renew): what the old CA signed may
// name anyone, and QEMU 7.2 loads TLS credentials only into a new server
// (nbd-server-stop ends every export with its connections, and a running
// server keeps the credentials object it started with), so each host's
// daemon is taken over by a successor: a daemon of its own on the new
// credentials, with the same authorisation and the same disks under the
// same export names, on a port of its own. The former daemon serves the
// clients it has until they have moved to the new port (the guests'
// proxies move each disk under their guest, qxc/export/proxy_node.h) and
// ends then, or after kRetireMs, cutting whoever is still on it. It loses
// a disk its host loses meanwhile, as its successor does. A successor that
// cannot start leaves the daemon to load the credentials in place
// (ReloadTls): its clients are cut once. A server that does not stop
// within kServerStopMs (QEMU 7.2 hangs when a client is still in its
// handshake) has its daemon killed and started again on the same port,
// with the same authorisation and export names.
//
// A daemon's life (start, monitor, description, adoption, stop) is a
// StorageDaemon's (qxc/export/storage_daemon.h).
//
// The daemons never run as root: each runs as the export account
// (qxc/export/export_account.h) with its group alone, no capabilities and
// no new privileges, and opens its disks by name through an ACL entry on
// each file that lets the account read and write it while an export of it
// lasts in any daemon (taken off when the last one ends, and when a
// manager that starts again ends a daemon left behind). Each daemon has a
// folder of its own in the run folder (the account's, 0700) for its monitor
// socket and pid file. The manager stays root and talks to the daemon
// through that socket.
//
// The daemons outlive their manager: each leaves its monitor socket, pid
// file and, in the run folder itself (root's), a description (host, subject,
// pid, port, each disk with its file, export name and size), and a manager
// that starts again adopts them (Adopt). A manager that is told to stop
// ends them (StopAll).
//
// Thread safety: calls for different hosts may run at once from different
// threads (each daemon is worked on under a lock of its own; a daemon that
// hangs holds up only its own host); calls for one host are serialised.
// Adopt, ReloadTls, Renew and StopAll from one thread while no other call
// runs.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qxc/export/qmp_client.h"

namespace UlvoQXC {

// What one client host's daemon is to serve.
struct HostWant {
  std::string dn;  // the host's export-client subject (QEMU's form)
  // The port to take again when a new daemon starts and it is free (0 for
  // none): the one the host's proxies know.
  int port = 0;
  std::map<std::string, std::string> disks;  // disk id -> its file under the host root
};

// What one client host's daemon serves now.
struct HostServed {
  int port = 0;
  std::map<std::string, std::string> names;  // disk id -> export name
  std::map<std::string, uint64_t> sizes;     // disk id -> bytes served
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
  // How long a daemon taken over by a successor keeps the clients that
  // have not moved yet.
  static constexpr int kRetireMs = 60000;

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
  // address (and ends those it cannot reach, daemons of one disk from
  // older versions among them). `tls_tag` names the TLS folder's
  // credentials now: the revocation list's tag followed by the CA's (16
  // hex digits); a daemon that loaded another CA loads them again (its
  // clients reconnect).
  void Adopt(const std::string& tls_tag);
  // Makes host `host`'s daemon serve exactly `want`: starts it when there
  // is none (on want.port when free, else the first free port from the
  // base); admits want.dn alone (a changed subject first loses every
  // export, with its connections); removes the hard way, confirmed gone,
  // each disk no longer wanted; grows the export of a disk whose file grew
  // (that export's connections are cut once; the host's clients reconnect
  // and see the new size); adds each new disk (opened with QEMU's file
  // locking on: a file another QEMU holds is not served, and the call
  // says so). `served` tells what the daemon serves afterwards, whatever
  // the answer. True when it serves exactly `want`. A daemon that cannot
  // be told to let a disk go is ended: no host keeps a right it lost.
  bool Serve(const std::string& host, const HostWant& want, HostServed* served);
  // Ends host `host`'s daemon: its connections are cut and it ends.
  void End(const std::string& host);
  // The TLS folder's credentials are `tls_tag` now (a new revocation list):
  // daemons started from now on load them; running ones keep serving.
  void TlsChanged(const std::string& tls_tag);
  // A new CA (`tls_tag`): every daemon loads the credentials again and its
  // server starts again; its clients are cut and reconnect.
  void ReloadTls(const std::string& tls_tag);
  // A new CA (`tls_tag`): each host's daemon is taken over by a successor
  // on the new credentials (same disks and export names, another port),
  // and hands its clients over (above); Served tells the new port.
  void Renew(const std::string& tls_tag);
  // Hosts whose daemon ended on its own since the last call (its exports
  // are gone). Ends the former daemons whose clients all moved to their
  // successor, or whose time is up.
  std::vector<std::string> Reap();
  // Hosts with a daemon now.
  std::vector<std::string> Hosts() const;
  // Disk id -> the hosts whose daemon serves it now.
  std::map<std::string, std::set<std::string>> Placement() const;
  // What host `host`'s daemon serves now (false without one).
  bool Served(const std::string& host, HostServed* served) const;
  // Ends every daemon.
  void StopAll();
  // Takes the account's entries off `file` when no export serves it (a
  // daemon that ended while no manager ran, or a host that restarted).
  void Revoke(const std::string& file);
  // The account the daemons run as.
  uid_t Uid() const { return uid_; }

  // Node and export names of a disk: a letter and 30 hex digits of its id.
  static std::string NodeName(const std::string& disk);
  // The node of a client host's daemon (its folder and description in the
  // run folder): "h" and 30 hex digits of the host's id.
  static std::string HostNodeName(const std::string& host) { return "h" + NodeName(host).substr(1); }
  // The descriptors a manager of exports from `base_port` on may need: a
  // monitor connection per daemon, at most one daemon per port from the
  // base to the last, and 1,024 for everything else.
  static uint64_t DescriptorsNeeded(int base_port);

 private:
  struct Daemon;
  struct Export;
  std::shared_ptr<Daemon> Find(const std::string& host) const;
  bool Start(const HostWant& want, Daemon* d);
  bool Prepare(Daemon* d);
  bool MakeNodeDir(const std::string& dir, const std::string& host);
  bool Spawn(Daemon* d);
  bool Listen(int want_port, Daemon* d);
  bool SetAuthz(Daemon* d, const std::string& dn);
  bool StopServer(Daemon* d);
  bool Respawn(Daemon* d);
  bool StartServer(Daemon* d, int port, int tries, std::string* err);
  bool AddDisk(Daemon* d, const std::string& disk, const std::string& file);
  bool OpenDisk(Daemon* d, const std::string& disk, const std::string& file);
  bool AddExport(Daemon* d, const std::string& disk, const Export& x);
  bool DropDisk(Daemon* d, const std::string& disk);
  bool Grow(Daemon* d, const std::string& disk, Export* x);
  bool LoadCreds(Daemon* d);
  bool ReloadOne(Daemon* d);
  bool Succeed(Daemon* d, Daemon* n);
  std::vector<std::shared_ptr<Daemon>> Retiring(const std::string& host) const;
  static int ClientsOn(int port);
  void Describe(const Daemon& d);
  void Kill(Daemon* d);
  void Place(const std::string& host, const std::string& disk, const std::string& file);
  void Unplace(const std::string& host, const std::string& disk);
  void Fill(const Daemon& d, HostServed* served) const;
  std::unique_ptr<Daemon> AdoptOne(const std::string& node, std::vector<std::string>* left_files);
  std::vector<std::string> KeptLocked(const std::string& host, const std::string& disk) const;
  std::string NodeDir(const std::string& node) const;
  std::string TlsTag() const;

  std::string addr_;
  int base_port_;
  std::string run_dir_;
  std::string tls_dir_;
  uid_t uid_;
  gid_t gid_;
  mutable std::mutex mu_;  // guards what follows
  std::string tls_tag_;
  std::map<std::string, std::shared_ptr<Daemon>> daemons_;  // host id -> its daemon
  // key (host id, "#", a number) -> a former daemon of the host, handing
  // over to the one in daemons_
  std::map<std::string, std::shared_ptr<Daemon>> retiring_;
  unsigned retired_ = 0;
  std::map<std::string, int> ports_;  // daemon's key (qxc/export/export_daemon.cc) -> its port
  // disk id -> host id -> the file its daemon serves (the account's
  // entries on a file stay while any daemon serves it)
  std::map<std::string, std::map<std::string, std::string>> placed_;
};

}  // namespace UlvoQXC
