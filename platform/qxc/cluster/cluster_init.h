// Founding, joining and leaving a cluster on this host: the creation of a
// one-member cluster store, the host's etcd and libvirt environments, its
// Host record and cluster credential, local data backups, the temporary
// second etcd member that keeps quorum while a one-member cluster grows,
// and the host checks that precede them.
//
// Settings live in <root>/etc/talvenor/host.conf (HostSetting); this file
// rewrites them with HostSettingsUpdate. The cluster credential and the
// cluster's CA never enter the cluster store: each member keeps them in
// root-only files (<root>/etc/talvenor/cluster.key, 0600, and
// qxc/ca/cluster_ca.h), and a joining host receives them inside the
// authenticated join request. etcd serves its clients on loopback alone and
// its peers over mutual TLS with certificates of the cluster's CA.
//
// Thread safety: the functions change host-wide state (settings, the etcd
// service, files under the root); callers serialise them with the file
// locks of the join (2, 14) and the forced new cluster (28). Any thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qxc/local/host_addr.h"
#include "qxc/store/faults.h"

namespace UlvoQXC {

class DBImporter;

// Result record of the core calls: code 0 = done, data: details.
struct QXCResult {
  int32_t code = 0;
  Json::Value data;
};

// Codes of the calls below.
enum : int {
  kQXCErrInCluster = 509,       // this host already belongs to a cluster
  kQXCErrAddrNotLocal = 516,    // the address is not one of this host's
  kQXCErrNoHttps = 530,         // this host serves no HTTPS (https_port=0)
  kQXCErrEtcd = 501,            // the etcd member did not start or answer
  kQXCErrStore = 500,           // the cluster store refused a write
  kQXCErrImport = 503,          // the importer's data could not be written
  kQXCErrLocal = 404,           // a local file could not be written
};

// Lock kind held by a forced re-creation of the cluster.
inline constexpr int kForceNewClusterLock = 28;

// Sets (and, for `erase`, removes) keys of host.conf; other lines stay as
// they are. 0 on success, negative errno.
int HostSettingsUpdate(const std::map<std::string, std::string>& set,
                       const std::vector<std::string>& erase = {});

// The host part of a store member URL "scheme://host:port".
std::string UrlHost(const std::string& url);

// 0 when this host can be set up for a cluster with `addr`: an IPv4 address
// carried by one of its interfaces. kQXCErrAddrNotLocal with {"addr"} when not;
// kQXCErrNoHttps with {"reason"} when the host serves no HTTPS (setting
// https_port=0), on which every call between members travels.
int QXCHostCheckBeforeInit(const std::string& addr, Json::Value& data);

// Creates a one-member cluster store with this host as its member: a fresh
// etcd (name = host name, peer https://<addr>:2380 with a new cluster CA and
// this host's peer certificate, clients on 127.0.0.1:2379 alone, a new
// token), the ClusterController record (token, max_size_cluster from the
// setting, default 16, the cluster's lease and fence times from the host's
// liveness settings: qxc/cluster/lease_fence.h; refused with
// kQXCErrLocal, nothing changed, when they are below their floor), a new
// cluster credential (cluster.key only), this
// host's Host record, then the importer's data, and switches the
// cluster function on. The host id is the importer's when it holds one,
// else a new one. Refused with kQXCErrInCluster when this host already
// belongs to a cluster, unless this process holds the forced-new-cluster
// lock (28). On failure the host is put back as it was.
QXCResult QXCDBClusterCreate(const std::string& addr, const Json::Value& volume_paths,
                             DBImporter& importer, std::string& hostid);

// Stops this host's etcd (and its temporary member) and clears its cluster
// state: etcd data, cluster settings, host id, credential; with `all` also
// the cluster switch.
void QXCLocalhostCleanup(bool all);

// Writes the etcd settings of a joining member: its name is the entry of
// `initial_cluster` ("name=peer,...") whose peer URL is
// https://<addr>:2380; state "existing". Also installs `secrets` (the
// cluster credential and CA handed over by the adding member,
// ClusterSecretsExport) and issues this host's peer certificate. Negative
// when no entry matches or the secrets do not install.
int QXCEtcdEnvInit(const std::string& addr, const std::string& token,
                   const std::string& initial_cluster, const Json::Value& secrets);
// Writes the libvirt environment of this host (host uuid and address,
// <root>/etc/talvenor/libvirt.json). Negative on failure.
int QXCLibvirtEnvInit(const std::string& uuid, const std::string& addr);
// Adds this host to the cluster store: its Host record (object,
// etcd_member_id and its public peer certificate "peer_cert"), its host id
// in the settings, its libvirt certificate and the record of its
// certificates' serials. Negative on failure.
int QXCHostInit(const std::string& addr, const std::string& uuid);
// Moves a one-host cluster to `addr`: etcd peer URL and peer certificate,
// settings, Host record.
// Negative on failure.
int QXCHostUpdateIP(const std::string& addr, bool restart_services);
// The number of Host records (0 when unreadable).
unsigned QXCSizeCluster();

// Both backups live in <root>/var/lib/talvenor/backup, a folder of root's
// with mode 0700 (made so, or narrowed, before anything is written there);
// the archive file is 0600 from its creation.
//
// Local data of this host (etcd data, host.conf, cluster.key, the CA files)
// copied aside under <root>/var/lib/talvenor/backup/local. Backup: 0 on
// success (an older copy is replaced); Restore puts the copy back (etcd is
// stopped first, restarted when it ran); Remove drops it. Negative on
// failure.
int QXCLocalDataBackup();
int QXCLocalDataRestore();
int QXCLocalDataBackupRemove();
bool QXCLocalDataBackupExists();
// Upgrade backup (<root>/var/lib/talvenor/backup/backup.txz): the same
// local data as one xz tar archive (members "etcd.snapshot" or "etcd/",
// "host.conf", "cluster.key", "cluster_pki/"), taken when the cluster
// enters an incompatible upgrade and dropped when it leaves it.
bool QXCLocalDataBackupTxzIsExist();
// Writes it afresh. A running etcd is never stopped: it writes a snapshot
// of itself (`etcdctl snapshot save` over the host's client URL), archived
// as "etcd.snapshot", and serves on meanwhile; a stopped member's data
// folder is archived as it is ("etcd/"). 0, -ENOENT when there is no local
// data, -EIO.
int QXCLocalDataBackupTxz();
// Drops it; 0 also when there is none.
int QXCLocalDataBackupTxzRemove();
// Puts the backup's data in place of the current (etcd stopped meanwhile,
// restarted when it ran); a part missing from the archive is removed. The
// archive is checked and unpacked aside first: only plain files and
// folders under the known member names, exactly one of "etcd/" and
// "etcd.snapshot"; a snapshot is turned into the data folder aside
// (`etcdctl snapshot restore`, checksum verified) as a one-member cluster
// of this host's member name and peer URL. 0; -ENOENT without a backup;
// -EINVAL for a refused archive (nothing in place changed); -EIO.
int QXCLocalDataBackupTxzRestore();

// The temporary second etcd member of this host (service "etcd-hyper":
// client 127.0.0.1:2479, peer https://<peer host>:2480 with the host's peer
// certificate), added to the cluster and started; Remove takes it out of the cluster and stops it.
// Negative on failure.
int QXCServiceEtcdHyperCreate();
int QXCServiceEtcdHyperRemove();

// OVS registration state copied from the registration's temporary record
// into the host's record. 0 on success (also when there is none).
int QXCInfoOVSRegisterUpdateFromTmp();
// Records the management interface of this host. Negative on failure.
int QXCInfoMgmtIfSet(const std::string& ifname);

// Block interfaces of this host (storage traffic on an address), recorded in
// <root>/var/lib/talvenor/qxc/blockif.json. 0 on success.
int RegisterBlockIF(const std::string& addr);
int UnRegisterBlockIFAll();
// Cluster-create protection: a marker that a host set-up is under way
// (<root>/var/lib/talvenor/qxc/create_protection). 0 on success.
int ClusterCreateProtectionStart();
int ClusterCreateProtectionEnd();

namespace DB {

// Control of the local etcd member.
class DashControl {
 public:
  DashControl(std::string host = "127.0.0.1", std::string client_port = "2379",
              std::string peer_port = "2380", int timeout = 30);
  // Turns the local etcd data into a new single-member cluster (etcd is
  // restarted once with --force-new-cluster). Negative on failure.
  int ForceNewCluster();

 private:
  std::string host_;
  std::string client_port_;
  std::string peer_port_;
  int timeout_;
};

}  // namespace DB
}  // namespace UlvoQXC

namespace UlvoETCD {

// The local etcd as a client sees it.
class ETCD_CONTROL {
 public:
  ETCD_CONTROL(std::string addr = "127.0.0.1", std::string client_port = "2379",
               std::string peer_port = "2380", std::string endpoint = "", int timeout = 5);
  // 0 running and healthy, 1 running without a quorum, 2 not running.
  int GetStatus() const;
  // Members: adds one with a peer URL (its id in `id`), removes by id,
  // finds the id of the member named `name`. 0 on success.
  int MemberAdd(const std::string& peer_url, std::string& id) const;
  // Adds the member `name` with peer https://<addr>:<peer_port> (etcd takes
  // a further voter only a few seconds after the last change: retried for
  // up to 30 s) and gives the initial-cluster text it joins with
  // ("name=peer,..." of every started member and the new one).
  int MemberAdd(const std::string& name, const std::string& addr, const std::string& peer_port,
                std::string& initial_cluster) const;
  // Removes every member that never started (no name yet).
  int MemberRemoveUnstarted() const;
  // The id of the member whose peer URL is https://<ip>:<port>; 0 with the
  // id, -1 when none (id empty).
  int GetIDByIpPort(std::string& id, const std::string& ip, const std::string& port) const;
  int MemberRemove(const std::string& id) const;
  int GetID(std::string& id, const std::string& name) const;
  // Every member: {"ID","name","peerURLs","clientURLs"}.
  int MemberList(Json::Value& members) const;

 private:
  std::string endpoint_;
  int timeout_;
};

}  // namespace UlvoETCD
