// Each guest's proxy to its disk exports, on the host its QEMU runs on.
//
// A guest's QEMU holds no key: it reaches each disk of another host's
// repository (or of this host's while its export service runs) through a
// qemu-storage-daemon of its own, the guest's proxy, on one unix socket
// that only the guest's own uid (and root) may connect to. For each such
// disk the proxy holds an NBD client of the disk's export (TLS with this
// host's export-client identity, which the export admits through its
// tls-authz; it connects again at the first request after a loss, so a
// restarted or handed-over export is reached again) and exports it again
// by the disk's id, without TLS, on that socket.
//
// The proxies run as the export proxies' account (export_client_user,
// qxc/export/export_account.h) with its group alone, no capabilities, no
// new privileges and no descriptor of their starter but the listening
// socket; that account and root are the only ones that read the
// export-client key. Places, all under the host root:
//   /run/talvenor/nbdproxy/<guest>.json  root's description (pid, ids,
//                                        disks and their exports)
//   /run/talvenor/nbdproxy/<guest>/      the account's: monitor socket
//   /run/talvenor/nbdsock/<guest>/nbd.sock  the guest's socket: the folder
//                                        root's (0700, the guest's uid may
//                                        search it), the socket the
//                                        guest's uid's (0600)
// A proxy outlives the process that started it (it is detached) and is
// found again by its description.
//
// Thread safety: any thread, any process; calls for one guest are
// serialised by a lock file of the guest.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace UlvoQXC {

// One disk a proxy reaches: its export's address, port and name.
struct ProxyDisk {
  std::string disk;  // disk id, the name the proxy serves it by to its guest
  std::string addr;  // IP of the repository host's export
  int port = 0;
  std::string name;  // the export's name for this host there ("": the disk id)
};

// The guest's socket as a path of its host ("/run/talvenor/nbdsock/<id>/nbd.sock").
std::string ExportProxySocketRel(const std::string& guest_id);
// The same under this host's root.
std::string ExportProxySocket(const std::string& guest_id);

// Starts the proxy of guest `guest_id` when it does not run (or takes over
// the one that does) and makes it serve each of `disks` from the export
// named there (a disk served from another export is opened again from
// this one, or under another name; the others stay). The guest's QEMU runs as `guest_uid`:
// `guest_gid` (never root nor the proxies' account). 0 once every disk is
// served on the socket; -EINVAL for a bad id, address or port; -EACCES
// without a usable account or client identity; -EIO when the daemon did
// not start or an export was not reached (logged).
int ExportProxyEnsure(const std::string& guest_id, uid_t guest_uid, gid_t guest_gid,
                      const std::vector<ProxyDisk>& disks);

// The proxy of `guest_id` stops serving `disk` (a disk unplugged). 0 when
// it serves it no more (also when there is no proxy).
int ExportProxyRemove(const std::string& guest_id, const std::string& disk);

// Reopens `disk`'s export in the proxy and serves it again at the size the
// export has now (a grown disk): the guest's connection to it is cut once,
// its export name missing only between a removal and an addition (the
// export reached anew before, ProxyNodeRenew). 0; -ENOENT when the proxy
// does not serve it; -EIO on failure.
int ExportProxyRefresh(const std::string& guest_id, const std::string& disk);

// Ends the proxy of `guest_id`: its daemon, socket and folders go. True
// when nothing of it is left.
bool ExportProxyEnd(const std::string& guest_id);

// The export a running proxy reaches for `disk` (from its description).
// False when it runs no such disk.
bool ExportProxyUpstream(const std::string& guest_id, const std::string& disk, ProxyDisk* up);

// Guests with a proxy on this host (described, running or not).
std::vector<std::string> ExportProxyGuests();

// The exports `guest_id`'s proxy reaches (from its description); `stale`
// (when given) tells, for each, whether it still uses credentials older
// than the proxy's newest.
std::vector<ProxyDisk> ExportProxyDisks(const std::string& guest_id,
                                        std::vector<bool>* stale = nullptr);

// Moves `d.disk` of `guest_id`'s proxy to the export `d` (another port of
// the repository host: the daemon that took over from the one it reaches)
// with the proxy's newest credentials, while its guest stays connected:
// no request fails and the guest does not pause (qxc/export/proxy_node.h).
// 0 when it reaches `d` so now (or did already); -ENOENT without such a
// proxy or disk; -ENOTSUP for a proxy of an older layout (it follows only
// by being opened again, ExportProxyEnsure). When `d` is not reached the
// disk stays as it was: -EPERM at once when the daemon there refused this
// host's identity (its authorisation), -ENXIO at once when it has no
// export of that name, -EIO after up to 5 s of tries for anything that
// may pass (nothing listens there yet, a connection was cut).
int ExportProxyRepoint(const std::string& guest_id, const ProxyDisk& d);

// After the cluster CA changed (a re-key, qxc/ca/cluster_ca.h): when
// the client folder holds another CA or client pair than the current ones,
// it is written anew and every running proxy loads it as a new credentials
// object; its disks take it as they move to the exports' new daemons
// (ExportProxyRepoint), their connections up meanwhile. 0 when nothing was
// due or every proxy followed, negative otherwise (logged).
int ExportProxiesFollowCa();

// Ends the proxies of guests not in `keep` whose description is older than
// `grace_sec` seconds (a proxy is made before its guest's QEMU starts).
// Returns the guests whose proxy ended.
std::vector<std::string> ExportProxySweep(const std::set<std::string>& keep, int grace_sec);

}  // namespace UlvoQXC
