#include "qxc/cluster/cluster_init.h"
#include "qxc/resources/hardware.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "qxc/cluster/lease_fence.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/locks/filelock.h"
#include "qxc/cluster/importer.h"
#include "qxc/local/run.h"
#include "qxc/store/records.h"
#include "qxc/services/service.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/random.h"

using talvenor::RandomHex;
using talvenor::NewUuid;

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
using DB::Dashboard;
using DB::DashCate;

constexpr char kHyperClientUrl[] = "http://127.0.0.1:2479";
constexpr int kHyperPeerPort = 2480;

std::string ConfPath() { return talvenor::RootPath("/etc/talvenor/host.conf"); }
std::string KeyPath() { return talvenor::RootPath("/etc/talvenor/cluster.key"); }
std::string EtcdDir() { return talvenor::RootPath("/var/lib/talvenor/etcd"); }
std::string HyperDir() { return talvenor::RootPath("/var/lib/talvenor/etcd-hyper"); }
std::string BackupDir() { return talvenor::RootPath("/var/lib/talvenor/backup/local"); }
// The store's clients use loopback alone: no other address reaches it.
constexpr char kClientUrl[] = "http://127.0.0.1:2379";
std::string PeerUrl(const std::string& addr) { return "https://" + addr + ":2380"; }
std::string QxcInfoDir() { return talvenor::RootPath("/var/lib/talvenor/qxc"); }

std::string ReadText(const std::string& path, bool* exists = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsIPv4(const std::string& addr) {
  in_addr a;
  return inet_pton(AF_INET, addr.c_str(), &a) == 1;
}

// An etcd member name from a host name: letters, digits, '-', '_', '.'.
std::string MemberName(const std::string& hostname) {
  std::string out;
  for (char c : hostname) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
      out.push_back(c);
    }
  }
  return out.empty() ? "host" : out.substr(0, 63);
}

bool WriteKey(const std::string& key) {
  std::error_code ec;
  fs::create_directories(fs::path(KeyPath()).parent_path(), ec);
  return talvenor::WriteFileAtomic(KeyPath(), key + "\n", 0600);
}

// The id of the member named `name` ("" when none).
std::string MemberIdByName(const std::string& name, const std::string& endpoint = "") {
  Json::Value members;
  if (EtcdClient(endpoint, 5).MemberList(&members) != kEtcdOk) return "";
  for (const auto& m : members) {
    if (m["name"].asString() == name) return m["ID"].asString();
  }
  return "";
}

// Records this host's own interfaces, the uplinks its networks may use, in
// its Host record (part "nics/<name>" {"name"}): every interface of its
// network namespace but loopback, its Open vSwitch devices and guest taps.
void WriteHostNics(Dashboard& host) {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return;
  for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
    const std::string n = i->if_name;
    if (n == "lo" || n.rfind("ovs", 0) == 0 || n.rfind("tvn", 0) == 0 ||
        n.rfind("vnet", 0) == 0 || n.find('/') != std::string::npos)
      continue;
    Json::Value nic(Json::objectValue);
    nic["name"] = n;
    if (host.Set(nic, std::string(DB::_k::nics) + "/" + n) != 0)
      talvenor::Log(LOG_WARNING, "%s:%d Interface [%s] not recorded", __FILE__, __LINE__,
                    n.c_str());
  }
  if_freenameindex(list);
}

int WriteHostRecord(const std::string& id, const std::string& addr) {
  Json::Value obj(Json::objectValue);
  obj[DB::_k::host_id] = id;
  obj[DB::_k::hostname] = Utils::GetHostname();
  // The serial number discovery answers with: a member found on the
  // network is known as one.
  const std::string serial = HostSetting("serial");
  if (!serial.empty()) obj[DB::_k::serial_number] = serial;
  obj[DB::_k::management_ip] = addr;
  obj[DB::_k::ip] = addr;
  obj[DB::_k::http_port] = std::atoi(HostSetting("http_port", "5000").c_str());
  // Members call each other on the HTTPS port only (talvenor/member_tls.h).
  obj[DB::_k::https_port] = std::atoi(HostSetting("https_port", "5001").c_str());
  HostHardwareFill(obj);
  Dashboard host(DashCate::Host, id);
  if (host.Set(obj, DB::_k::object) != 0) return -EIO;
  WriteHostNics(host);
  // A host that founds or joins the cluster runs from then on.
  if (host.Set("running", DB::_k::state) != 0) return -EIO;
  // Public: other members seal renewed secrets for its key.
  if (host.Set(ClusterCaPeerCert(), "peer_cert") != 0) return -EIO;
  std::string member = MemberIdByName(HostSetting("etcd_name"));
  if (member.empty()) return -ENOENT;
  return host.Set(member, DB::_k::etcd_member_id) == 0 ? 0 : -EIO;
}

// Removes a folder's content and the folder.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Copies a file or folder (replacing the destination); false on failure.
bool CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  if (!fs::exists(from, ec)) return true;
  fs::create_directories(fs::path(to).parent_path(), ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return !ec;
}

// Makes the folder of the host's backups (<root>/var/lib/talvenor/backup,
// which holds the cluster credential and the CA key) root's and 0700 before
// anything is written into it: made so when missing, narrowed when an
// older one is wider. False when it is not a folder of root's (a link is
// refused) or cannot be made so.
bool BackupFolderPrivate() {
  const std::string dir = talvenor::RootPath("/var/lib/talvenor/backup");
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (ec || (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) return false;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
  if (ok && (st.st_mode & 07777) != 0700) ok = fchmod(fd, 0700) == 0;
  close(fd);
  if (!ok)
    talvenor::Log(LOG_ERR, "%s:%d Backup folder [%s] is not root's alone", __FILE__, __LINE__,
                  dir.c_str());
  return ok;
}

}  // namespace

std::string UrlHost(const std::string& url) {
  size_t s = url.find("://");
  std::string rest = s == std::string::npos ? url : url.substr(s + 3);
  return rest.substr(0, rest.rfind(':'));
}

int HostSettingsUpdate(const std::map<std::string, std::string>& set,
                       const std::vector<std::string>& erase) {
  for (const auto& [k, v] : set) {
    if (k.empty() || k.find_first_of("=\n#") != std::string::npos ||
        v.find('\n') != std::string::npos) {
      return -EINVAL;
    }
  }
  ScopedRootPrivilege root;
  std::set<std::string> drop(erase.begin(), erase.end());
  for (const auto& [k, v] : set) drop.insert(k);
  std::istringstream in(ReadText(ConfPath()));
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      size_t b = key.find_first_not_of(" \t");
      size_t e = key.find_last_not_of(" \t");
      key = b == std::string::npos ? "" : key.substr(b, e - b + 1);
      if (drop.count(key)) continue;
    }
    out += line + "\n";
  }
  for (const auto& [k, v] : set) out += k + "=" + v + "\n";
  std::error_code ec;
  fs::create_directories(fs::path(ConfPath()).parent_path(), ec);
  return talvenor::WriteFileAtomic(ConfPath(), out, 0644) ? 0 : -EIO;
}

namespace Utils {

}  // namespace Utils

int QXCHostCheckBeforeInit(const std::string& addr, Json::Value& data) {
  data = Json::Value();
  if (!IsIPv4(addr) || Utils::IP2If(addr).empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Address [%s] is not on this host", __FILE__, __LINE__,
                  addr.c_str());
    data = Json::Value(Json::objectValue);
    data["addr"] = addr;
    return kQXCErrAddrNotLocal;
  }
  // Members call each other over HTTPS only: a host that serves none would
  // be recorded and then fail every call between members.
  if (std::atoi(HostSetting("https_port", "5001").c_str()) == 0) {
    talvenor::Log(LOG_ERR, "%s:%d HTTPS is off on this host (https_port=0)", __FILE__, __LINE__);
    data = Json::Value(Json::objectValue);
    data["reason"] =
        "HTTPS is off on this host (setting https_port=0), and the members of a cluster call "
        "each other over HTTPS only: set https_port (5001) and start the host again";
    return kQXCErrNoHttps;
  }
  return 0;
}

QXCResult QXCDBClusterCreate(const std::string& addr, const Json::Value& volume_paths,
                             DBImporter& importer, std::string& hostid) {
  QXCResult r;
  const bool forced = QXCFileHeldHere(kForceNewClusterLock);
  if (QXCIsEnabled() && !forced) {
    // Re-creating the store of a member would lose every record.
    talvenor::Log(LOG_ERR, "%s:%d This host already belongs to a cluster", __FILE__, __LINE__);
    r.code = kQXCErrInCluster;
    return r;
  }
  std::vector<std::string> volumes;
  if (!volume_paths.isArray() || !Utils::JsArrayToVector(volume_paths, volumes)) {
    r.code = 402;
    return r;
  }
  if (int code = QXCHostCheckBeforeInit(addr, r.data); code != 0) {
    r.code = code;
    return r;
  }
  std::string id = importer.hostId();
  if (!Utils::isUUID(id)) id = NewUuid();
  // A re-creation from this host's own data keeps the management address
  // the data names when it is still this host's, rather than loopback.
  std::string mgmt = addr;
  if (addr == "127.0.0.1") {
    ImportGetter getter;
    Json::Value ignored;
    if (importer.getGetter(getter) == 0 &&
        QXCHostCheckBeforeInit(getter.Get(kImportManagementIp), ignored) == 0) {
      mgmt = getter.Get(kImportManagementIp);
    }
  }
  const std::string name = MemberName(Utils::GetHostname());
  const std::string token = RandomHex(16);
  const std::string key = RandomHex(32);

  // The cluster's lease and fence times come from this host's settings:
  // refused before anything changes when below their floor.
  const LeaseTimes times = LeaseTimesFromSettings();
  if (const std::string why = LeaseTimesCheck(times); !why.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Cluster create refused: lease times of the host settings: %s",
                  __FILE__, __LINE__, why.c_str());
    r.code = kQXCErrLocal;
    return r;
  }

  ScopedRootPrivilege root;
  bool had_key = false;
  const std::string old_conf = ReadText(ConfPath());
  const std::string old_key = ReadText(KeyPath(), &had_key);
  // The CA of a cluster this host belonged to comes back on failure.
  const std::string old_ca = talvenor::RootPath("/var/lib/talvenor/cluster_pki.old");
  if (!CopyTree(ClusterCaDir(), old_ca)) {
    r.code = kQXCErrLocal;
    return r;
  }
  auto fail = [&](int code, const char* what) {
    talvenor::Log(LOG_ERR, "%s:%d Cluster create failed: %s", __FILE__, __LINE__, what);
    QXCServiceManage("etcd", kServiceStop);
    RemoveTree(EtcdDir());
    CopyTree(old_ca, ClusterCaDir());
    RemoveTree(old_ca);
    talvenor::WriteFileAtomic(ConfPath(), old_conf, 0644);
    if (had_key) {
      talvenor::WriteFileAtomic(KeyPath(), old_key, 0600);
    } else {
      unlink(KeyPath().c_str());
    }
    r.code = code;
    return r;
  };

  QXCServiceManage("etcd-hyper", kServiceStop);
  QXCServiceManage("etcd", kServiceStop);
  RemoveTree(HyperDir());
  RemoveTree(EtcdDir());
  const std::string peer = PeerUrl(mgmt);
  // The cluster's CA and this member's peer certificate exist before its
  // store member starts; the CA stays in files, never in the store.
  if (ClusterCaCreate() != 0 || ClusterCaIssuePeerCert(mgmt) != 0) {
    return fail(kQXCErrLocal, "cluster CA");
  }
  if (HostSettingsUpdate({{"host_id", id},
                          {"etcd_name", name},
                          {"etcd_client_url", kClientUrl},
                          {"etcd_listen_client_urls", kClientUrl},
                          {"etcd_peer_url", peer},
                          {"etcd_listen_peer_urls", peer},
                          {"etcd_initial_cluster", name + "=" + peer},
                          {"etcd_cluster_state", "new"},
                          {"etcd_cluster_token", token}}) != 0) {
    return fail(kQXCErrLocal, "settings");
  }
  // The state daemon runs on every cluster host, from creation as from join.
  QXCServiceManage("statekeeper", kServiceStart);
  if (QXCServiceManage("etcd", kServiceStart) != 0 || !QXCIsDashboardWritable(30)) {
    return fail(kQXCErrEtcd, "etcd did not start");
  }
  Dashboard cc(DashCate::ClusterController, DB::kSkipPath);
  int max_size = std::atoi(HostSetting("max_size_cluster", "16").c_str());
  if (max_size <= 0) max_size = 16;
  if (cc.Set(token, DB::_k::token) != 0 ||
      cc.Set(Json::Value(max_size), DB::_k::max_size_cluster) != 0) {
    return fail(kQXCErrStore, "controller record");
  }
  if (LeaseTimesStore(times, nullptr) != 0) return fail(kQXCErrStore, "lease times");
  // The credential lives in this host's root-only file alone.
  if (!WriteKey(key)) return fail(kQXCErrLocal, "credential");
  if (WriteHostRecord(id, mgmt) != 0) return fail(kQXCErrStore, "host record");
  if (ClusterCaIssueHostCert(mgmt) != 0) return fail(kQXCErrLocal, "libvirt certificate");
  if (ClusterCaRecordOwnCerts() != 0) return fail(kQXCErrStore, "certificate record");
  if (int rc = importer.runAll(); rc != 0) return fail(kQXCErrImport, "import");
  std::vector<std::string> created;
  bool repo_failed = !volumes.empty() && RepoCreate(volumes, {}, Json::Value(), false, created) < 0;
  if (QXCEnable() != 0) return fail(kQXCErrLocal, "switch");
  // The host is a member now: every agent a member runs starts (a libvirtd
  // that ran before the cluster existed starts again with its certificate).
  if (int rc = QXCMemberAgentsStart("cluster create"); rc != 0)
    talvenor::Log(LOG_WARNING, "%s:%d An agent of the new member did not start: %d", __FILE__,
                  __LINE__, rc);
  RemoveTree(old_ca);
  hostid = id;
  talvenor::Log(LOG_NOTICE, "%s:%d Cluster created, host [%s], member [%s]", __FILE__, __LINE__,
                id.c_str(), name.c_str());
  if (repo_failed) {
    r.code = 700;
    r.data = Json::Value();
  }
  return r;
}

void QXCLocalhostCleanup(bool all) {
  ScopedRootPrivilege root;
  QXCServiceManage("etcd-hyper", kServiceStop);
  QXCServiceManage("etcd", kServiceStop);
  RemoveTree(HyperDir());
  RemoveTree(EtcdDir());
  HostSettingsUpdate({}, {"host_id", "etcd_name", "etcd_client_url", "etcd_listen_client_urls",
                          "etcd_peer_url", "etcd_listen_peer_urls", "etcd_initial_cluster",
                          "etcd_cluster_state", "etcd_cluster_token", "etcd_hyper_name",
                          "etcd_hyper_initial_cluster", "etcd_force_new_cluster"});
  unlink(KeyPath().c_str());
  ClusterCaRemoveHostFiles();
  if (all) QXCDisable();
}

int QXCEtcdEnvInit(const std::string& addr, const std::string& token,
                   const std::string& initial_cluster, const Json::Value& secrets) {
  const std::string peer = PeerUrl(addr);
  std::string name;
  std::istringstream in(initial_cluster);
  std::string entry;
  while (std::getline(in, entry, ',')) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && entry.substr(eq + 1) == peer) name = entry.substr(0, eq);
  }
  if (name.empty() || !IsIPv4(addr) || token.empty() ||
      initial_cluster.find_first_of("\n ") != std::string::npos) {
    talvenor::Log(LOG_ERR, "%s:%d No member of [%s] has the peer URL [%s]", __FILE__, __LINE__,
                  initial_cluster.c_str(), peer.c_str());
    return -EINVAL;
  }
  ScopedRootPrivilege root;
  RemoveTree(EtcdDir());
  if (int rc = ClusterSecretsInstall(secrets); rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d The cluster's credential and CA were not handed over", __FILE__,
                  __LINE__);
    return rc;
  }
  if (ClusterCaIssuePeerCert(addr) != 0) return -EIO;
  return HostSettingsUpdate({{"etcd_name", name},
                             {"etcd_client_url", kClientUrl},
                             {"etcd_listen_client_urls", kClientUrl},
                             {"etcd_peer_url", peer},
                             {"etcd_listen_peer_urls", peer},
                             {"etcd_initial_cluster", initial_cluster},
                             {"etcd_cluster_state", "existing"},
                             {"etcd_cluster_token", token}});
}

int QXCLibvirtEnvInit(const std::string& uuid, const std::string& addr) {
  if (!Utils::isUUID(uuid) || !IsIPv4(addr)) return -EINVAL;
  ScopedRootPrivilege root;
  Json::Value env(Json::objectValue);
  env["host_uuid"] = uuid;
  env["listen_addr"] = addr;
  std::error_code ec;
  fs::create_directories(talvenor::RootPath("/etc/talvenor"), ec);
  return talvenor::JsonToFile(env, talvenor::RootPath("/etc/talvenor/libvirt.json"), 0644) ? 0
                                                                                          : -EIO;
}

int QXCHostInit(const std::string& addr, const std::string& uuid) {
  if (!Utils::isUUID(uuid) || !IsIPv4(addr)) return -EINVAL;
  ScopedRootPrivilege root;
  if (HostSettingsUpdate({{"host_id", uuid}}) != 0) return -EIO;
  // The credential came with the join (QXCEtcdEnvInit).
  if (access(KeyPath().c_str(), R_OK) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d This host holds no cluster credential", __FILE__, __LINE__);
    return -EIO;
  }
  if (ClusterCaIssueHostCert(addr) != 0) return -EIO;
  if (int rc = WriteHostRecord(uuid, addr); rc != 0) return rc;
  return ClusterCaRecordOwnCerts() == 0 ? 0 : -EIO;
}

unsigned QXCSizeCluster() {
  std::vector<std::string> ids;
  int rc = DashCate::Host.List(ids);
  return rc == 0 ? static_cast<unsigned>(ids.size()) : 0;
}

int QXCHostUpdateIP(const std::string& addr, bool /*restart_services*/) {
  if (!IsIPv4(addr)) return -EINVAL;
  std::string id = DB::DBLocalhostID();
  if (id == DB::kErrorPath) return -ENOENT;
  std::string name = HostSetting("etcd_name");
  std::string member = MemberIdByName(name);
  if (member.empty()) return -ENOENT;
  const std::string peer = PeerUrl(addr);
  if (EtcdClient().MemberUpdate(member, {peer}) != kEtcdOk) return -EIO;
  ScopedRootPrivilege root;
  // The peer certificate names the member's new address, and so does its
  // member certificate (the other members check it against the record).
  CertPair ca;
  if (ClusterCaIssuePeerCert(addr) != 0 || !ClusterCaLoad(&ca) ||
      ClusterCaWriteMemberFiles(ca, addr) != 0)
    return -EIO;
  if (HostSettingsUpdate({{"etcd_listen_client_urls", kClientUrl},
                          {"etcd_peer_url", peer},
                          {"etcd_listen_peer_urls", peer},
                          {"etcd_initial_cluster", name + "=" + peer}}) != 0) {
    return -EIO;
  }
  if (QXCServiceManage("etcd", kServiceRestart) != 0 || !QXCIsDashboardWritable(30)) return -EIO;
  Dashboard host(DashCate::Host, id);
  Json::Value obj;
  if (host.Get(obj, DB::_k::object) != 0 || !obj.isObject()) return -EIO;
  obj[DB::_k::ip] = addr;
  obj[DB::_k::management_ip] = addr;
  if (host.Set(obj, DB::_k::object) != 0 || host.Set(ClusterCaPeerCert(), "peer_cert") != 0) {
    return -EIO;
  }
  // Every certificate of the host names its new address: libvirtd's pairs
  // (the running daemon reloads them) and the migration pair. The disk
  // export service sees the record move and starts over on the address.
  if (!ClusterCaHostCertReady()) return -EIO;
  return ClusterCaRecordOwnCerts() == 0 ? 0 : -EIO;
}

int QXCLocalDataBackup() {
  ScopedRootPrivilege root;
  bool etcd_ran = QXCServicePid("etcd") > 0;
  if (etcd_ran) QXCServiceManage("etcd", kServiceStop);
  RemoveTree(BackupDir());
  std::error_code ec;
  if (!BackupFolderPrivate()) {
    if (etcd_ran) QXCServiceManage("etcd", kServiceStart);
    return -EIO;
  }
  fs::create_directories(BackupDir(), ec);
  bool ok = !ec && CopyTree(EtcdDir(), BackupDir() + "/etcd") &&
            CopyTree(ConfPath(), BackupDir() + "/host.conf") &&
            CopyTree(KeyPath(), BackupDir() + "/cluster.key") &&
            CopyTree(ClusterCaDir(), BackupDir() + "/cluster_pki") &&
            talvenor::WriteFileAtomic(BackupDir() + "/complete", "1\n", 0600);
  if (etcd_ran) QXCServiceManage("etcd", kServiceStart);
  if (!ok) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to copy the local data aside", __FILE__, __LINE__);
    RemoveTree(BackupDir());
    return -EIO;
  }
  return 0;
}

int QXCLocalDataRestore() {
  ScopedRootPrivilege root;
  if (!QXCLocalDataBackupExists()) return -ENOENT;
  QXCServiceManage("etcd-hyper", kServiceStop);
  QXCServiceManage("etcd", kServiceStop);
  bool ok = CopyTree(BackupDir() + "/etcd", EtcdDir()) &&
            CopyTree(BackupDir() + "/host.conf", ConfPath());
  std::error_code ec;
  if (fs::exists(BackupDir() + "/cluster.key", ec)) {
    ok = ok && CopyTree(BackupDir() + "/cluster.key", KeyPath());
  } else {
    unlink(KeyPath().c_str());
  }
  ok = ok && CopyTree(BackupDir() + "/cluster_pki", ClusterCaDir());
  if (!ok) talvenor::Log(LOG_ERR, "%s:%d Failed to put the local data back", __FILE__, __LINE__);
  return ok ? 0 : -EIO;
}

int QXCLocalDataBackupRemove() {
  ScopedRootPrivilege root;
  RemoveTree(BackupDir());
  return 0;
}

bool QXCLocalDataBackupExists() {
  return access((BackupDir() + "/complete").c_str(), F_OK) == 0;
}

namespace {

std::string TxzPath() { return talvenor::RootPath("/var/lib/talvenor/backup/backup.txz"); }
std::string TxzStaging() { return talvenor::RootPath("/var/lib/talvenor/backup/unpack"); }
std::string TarBin() { return HostSetting("tar_bin", "/usr/bin/tar"); }

// The members of an upgrade backup and where each lives on this host.
struct TxzPart {
  const char* name;
  std::string (*path)();
};
const TxzPart kTxzParts[] = {{"etcd", EtcdDir},
                             {"host.conf", ConfPath},
                             {"cluster.key", KeyPath},
                             {"cluster_pki", ClusterCaDir}};
// The store's data in an archive taken while it ran: one snapshot file,
// which a restore turns into the "etcd" folder.
constexpr char kTxzSnapshot[] = "etcd.snapshot";
std::string EtcdctlBin() { return HostSetting("etcdctl_bin", "/usr/bin/etcdctl"); }
// Where the running store's snapshot is written before it is archived.
std::string TxzSnapshotDir() { return talvenor::RootPath("/var/lib/talvenor/backup/snapshot"); }

// A member name of an upgrade backup: relative, no "." or ".." step, below
// one of the known parts.
bool TxzMemberName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  std::string first;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string step = name.substr(start, end - start);
    if (step == "." || step == "..") return false;
    if (step.empty() && end != name.size()) return false;  // "a//b"
    if (first.empty()) first = step;
    start = end + 1;
  }
  for (const auto& part : kTxzParts) {
    if (first == part.name) return true;
  }
  return name == kTxzSnapshot;
}

// Takes a snapshot of the running store over this host's client URL into
// `file` (a new file in a folder only root reads): the members go on
// serving and the heartbeat goes on beating. True once the whole snapshot
// is on disk.
bool EtcdSnapshotSave(const std::string& file, std::string* out) {
  unlink(file.c_str());
  unlink((file + ".part").c_str());
  const std::string endpoint = EtcdClient().endpoint();
  if (QXCRunArgv({EtcdctlBin(), "--endpoints=" + endpoint, "--dial-timeout=5s",
                  "--command-timeout=300s", "snapshot", "save", file},
                 nullptr, out) != 0) {
    return false;
  }
  struct stat st;
  return lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Turns an archived store snapshot into a data folder `data_dir` (absent
// before) for this host's member: the store as it was when the snapshot was
// taken, as a cluster of this one member under its own name and peer URL,
// so that it serves alone whatever became of the other members since. The
// snapshot's checksum is verified. True on success.
bool EtcdSnapshotRestore(const std::string& snapshot, const std::string& data_dir,
                         std::string* out) {
  std::string name = HostSetting("etcd_name");
  if (name.empty()) {
    name = DB::DBLocalhostID();
    if (name == DB::kErrorPath) name = "default";
  }
  const std::string peer = HostSetting("etcd_peer_url", "http://127.0.0.1:2380");
  return QXCRunArgv({EtcdctlBin(), "snapshot", "restore", snapshot, "--name=" + name,
                     "--data-dir=" + data_dir, "--initial-cluster=" + name + "=" + peer,
                     "--initial-advertise-peer-urls=" + peer},
                    nullptr, out) == 0;
}

// Checks an upgrade backup before anything of it is unpacked: an xz tar
// archive of plain files and folders, every name one of ours. "" or why
// it is refused.
std::string TxzCheck(const std::string& file) {
  std::string names, long_list;
  if (QXCRunArgv({TarBin(), "--list", "--xz", "--quoting-style=escape", "--file=" + file},
                 &names) != 0) {
    return "not a readable xz tar archive";
  }
  if (QXCRunArgv({TarBin(), "--list", "--verbose", "--numeric-owner", "--xz",
                  "--quoting-style=escape", "--file=" + file},
                 &long_list) != 0) {
    return "not a readable xz tar archive";
  }
  size_t count = 0;
  std::istringstream in(names);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (!line.empty() && line.back() == '/') line.pop_back();
    if (!TxzMemberName(line)) return "unexpected member [" + talvenor::LogText(line) + "]";
    ++count;
  }
  if (count == 0) return "empty archive";
  // One line per member, its type first: '-' a file, 'd' a folder; links
  // and devices are refused.
  size_t typed = 0;
  std::istringstream lin(long_list);
  for (std::string line; std::getline(lin, line);) {
    if (line.empty()) continue;
    if (line[0] != '-' && line[0] != 'd') return "links or special files in the archive";
    ++typed;
  }
  if (typed != count) return "unreadable member list";
  return "";
}

// True when a tree holds only plain files and folders (no link of any
// kind, nothing with a second name).
bool PlainTree(const std::string& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  }
  return !ec;
}

}  // namespace

bool QXCLocalDataBackupTxzIsExist() { return access(TxzPath().c_str(), F_OK) == 0; }

int QXCLocalDataBackupTxz() {
  ScopedRootPrivilege root;
  std::error_code ec;
  if (!BackupFolderPrivate()) return -EIO;
  if (!fs::exists(EtcdDir(), ec)) {
    talvenor::Log(LOG_ERR, "%s:%d No local cluster data to back up", __FILE__, __LINE__);
    return -ENOENT;
  }
  const std::string tmp = TxzPath() + ".tmp";
  // tar writes the archive to its standard output, a file made here.
  std::vector<std::string> argv = {TarBin(), "--create", "--xz", "--numeric-owner", "--file=-"};
  // A running store is copied through a snapshot it takes of itself while
  // it goes on serving (the heartbeat and every writer carry on); the
  // files of a store at rest agree among themselves and are taken as they
  // are.
  const std::string snap_dir = TxzSnapshotDir();
  const std::string snapshot = snap_dir + "/" + kTxzSnapshot;
  RemoveTree(snap_dir);
  const bool online = QXCServicePid("etcd") > 0;
  if (online) {
    std::string out;
    if (mkdir(snap_dir.c_str(), 0700) != 0 || !EtcdSnapshotSave(snapshot, &out)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to take a snapshot of the store: %s", __FILE__,
                    __LINE__, talvenor::LogText(out, 1024).c_str());
      RemoveTree(snap_dir);
      return -EIO;
    }
    argv.push_back("--directory=" + snap_dir);
    argv.push_back(kTxzSnapshot);
  }
  for (const auto& part : kTxzParts) {
    const fs::path p(part.path());
    if (online && p == fs::path(EtcdDir())) continue;
    if (!fs::exists(p, ec)) continue;
    argv.push_back("--directory=" + p.parent_path().string());
    argv.push_back(p.filename().string());
  }
  // The archive is root's and 0600 from its first byte: a new file (a
  // leftover of an interrupted run is removed first, never reused).
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create the upgrade backup: %s", __FILE__, __LINE__,
                  strerror(errno));
    RemoveTree(snap_dir);
    return -EIO;
  }
  std::string out;
  const int rc = QXCRunArgvToFd(argv, fd, &out);
  RemoveTree(snap_dir);
  const bool synced = fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (rc != 0 || !synced || !closed || rename(tmp.c_str(), TxzPath().c_str()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write the upgrade backup [%d]: %s", __FILE__, __LINE__,
                  rc, talvenor::LogText(out, 1024).c_str());
    fs::remove(tmp, ec);
    return -EIO;
  }
  return 0;
}

int QXCLocalDataBackupTxzRemove() {
  ScopedRootPrivilege root;
  std::error_code ec;
  fs::remove(TxzPath(), ec);
  return ec ? -EIO : 0;
}

int QXCLocalDataBackupTxzRestore() {
  ScopedRootPrivilege root;
  if (!QXCLocalDataBackupTxzIsExist()) return -ENOENT;
  const std::string file = TxzPath();
  if (std::string why = TxzCheck(file); !why.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Refused upgrade backup [%s]: %s", __FILE__, __LINE__,
                  file.c_str(), why.c_str());
    return -EINVAL;
  }
  // Unpacked aside first: the data in place changes only once the whole
  // archive came out as plain files.
  const std::string staging = TxzStaging();
  RemoveTree(staging);
  std::error_code ec;
  if (!BackupFolderPrivate() || mkdir(staging.c_str(), 0700) != 0) return -EIO;
  std::string out;
  int rc = QXCRunArgv({TarBin(), "--extract", "--xz", "--no-same-owner", "--no-overwrite-dir",
                       "--file=" + file, "--directory=" + staging},
                      nullptr, &out);
  // The store's data: a data folder (taken at rest) or a snapshot (taken
  // while the store ran), one of the two.
  const std::string snapshot = staging + "/" + kTxzSnapshot;
  const bool has_folder = fs::exists(staging + "/etcd", ec);
  const bool has_snapshot = fs::exists(snapshot, ec);
  if (rc != 0 || !PlainTree(staging) || has_folder == has_snapshot ||
      (has_snapshot && !fs::is_regular_file(snapshot, ec)) ||
      !fs::exists(staging + "/host.conf", ec)) {
    talvenor::Log(LOG_ERR, "%s:%d Refused upgrade backup [%s]: incomplete or not plain files [%d] %s",
                  __FILE__, __LINE__, file.c_str(), rc, talvenor::LogText(out, 1024).c_str());
    RemoveTree(staging);
    return -EINVAL;
  }
  // A snapshot becomes a data folder aside, checked against its checksum,
  // before anything in place changes.
  if (has_snapshot) {
    out.clear();
    const bool made = EtcdSnapshotRestore(snapshot, staging + "/etcd", &out);
    fs::remove(snapshot, ec);
    if (!made) {
      talvenor::Log(LOG_ERR, "%s:%d Refused upgrade backup [%s]: the store snapshot does not restore: %s",
                    __FILE__, __LINE__, file.c_str(), talvenor::LogText(out, 1024).c_str());
      RemoveTree(staging);
      return -EINVAL;
    }
  }
  const bool etcd_ran = QXCServicePid("etcd") > 0;
  if (etcd_ran) QXCServiceManage("etcd", kServiceStop);
  bool ok = true;
  for (const auto& part : kTxzParts) {
    const std::string from = staging + "/" + part.name;
    if (fs::exists(from, ec)) {
      ok = CopyTree(from, part.path()) && ok;
    } else {
      RemoveTree(part.path());
    }
  }
  if (etcd_ran) QXCServiceManage("etcd", kServiceStart);
  RemoveTree(staging);
  if (!ok) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to put the upgrade backup in place", __FILE__, __LINE__);
    return -EIO;
  }
  return 0;
}

int QXCServiceEtcdHyperCreate() {
  std::string name = HostSetting("etcd_name");
  std::string host = UrlHost(HostSetting("etcd_peer_url"));
  if (name.empty() || host.empty()) return -ENOENT;
  const std::string hyper = name + "-hyper";
  const std::string peer = "https://" + host + ":" + std::to_string(kHyperPeerPort);
  EtcdClient etcd;
  Json::Value added;
  // etcd takes a further voter only a few seconds after the last change.
  int rc = kEtcdBadAnswer;
  for (int i = 0; i < 60 && rc != kEtcdOk; ++i) {
    rc = etcd.MemberAdd({peer}, &added);
    if (rc != kEtcdOk) usleep(500000);
  }
  if (rc != kEtcdOk) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to add the hyper member", __FILE__, __LINE__);
    return -EIO;
  }
  Json::Value members;
  if (etcd.MemberList(&members) != kEtcdOk) return -EIO;
  std::string initial;
  for (const auto& m : members) {
    std::string n = m["name"].asString();
    std::string p = m["peerURLs"].isArray() && !m["peerURLs"].empty()
                        ? m["peerURLs"][0].asString()
                        : "";
    if (p == peer) n = hyper;
    if (n.empty() || p.empty()) continue;
    if (!initial.empty()) initial += ",";
    initial += n + "=" + p;
  }
  ScopedRootPrivilege root;
  RemoveTree(HyperDir());
  if (HostSettingsUpdate({{"etcd_hyper_name", hyper},
                          {"etcd_hyper_peer_url", peer},
                          {"etcd_hyper_initial_cluster", initial}}) != 0) {
    return -EIO;
  }
  if (QXCServiceManage("etcd-hyper", kServiceStart) != 0) return -EIO;
  // Started once its own client URL answers.
  EtcdClient own(kHyperClientUrl, 2);
  for (int i = 0; i < 300; ++i) {
    if (own.Ping() == kEtcdOk) return 0;
    usleep(100000);
  }
  talvenor::Log(LOG_ERR, "%s:%d The hyper member does not answer", __FILE__, __LINE__);
  return -EIO;
}

int QXCServiceEtcdHyperRemove() {
  std::string hyper = HostSetting("etcd_hyper_name");
  std::string peer = HostSetting("etcd_hyper_peer_url");
  int result = 0;
  Json::Value members;
  if (EtcdClient().MemberList(&members) == kEtcdOk) {
    for (const auto& m : members) {
      bool match = m["name"].asString() == hyper && !hyper.empty();
      for (const auto& p : m["peerURLs"]) match = match || (!peer.empty() && p.asString() == peer);
      if (!match) continue;
      // etcd refuses to shrink a cluster whose newest member joined only
      // a moment ago; it accepts a few seconds later.
      int rc = kEtcdBadAnswer;
      for (int i = 0; i < 60 && rc != kEtcdOk && rc != kEtcdNotFound; ++i) {
        rc = EtcdClient().MemberRemove(m["ID"].asString());
        if (rc != kEtcdOk && rc != kEtcdNotFound) usleep(500000);
      }
      if (rc != kEtcdOk && rc != kEtcdNotFound) result = -EIO;
    }
  } else {
    result = -EIO;
  }
  ScopedRootPrivilege root;
  QXCServiceManage("etcd-hyper", kServiceStop);
  RemoveTree(HyperDir());
  HostSettingsUpdate({}, {"etcd_hyper_name", "etcd_hyper_peer_url", "etcd_hyper_initial_cluster"});
  return result;
}

int QXCInfoOVSRegisterUpdateFromTmp() {
  ScopedRootPrivilege root;
  std::string tmp = QxcInfoDir() + "/ovs_register.tmp.json";
  if (access(tmp.c_str(), F_OK) != 0) return 0;
  Json::Value v;
  if (!talvenor::JsonFromFile(tmp, &v)) return -EIO;
  return talvenor::JsonToFile(v, QxcInfoDir() + "/ovs_register.json", 0644) ? 0 : -EIO;
}

int QXCInfoMgmtIfSet(const std::string& ifname) {
  if (ifname.empty()) return -EINVAL;
  ScopedRootPrivilege root;
  Json::Value info;
  std::string path = QxcInfoDir() + "/qxcinfo.json";
  if (!talvenor::JsonFromFile(path, &info) || !info.isObject()) info = Json::Value(Json::objectValue);
  info[DB::_k::management_if] = ifname;
  std::error_code ec;
  fs::create_directories(QxcInfoDir(), ec);
  return talvenor::JsonToFile(info, path, 0644) ? 0 : -EIO;
}

int RegisterBlockIF(const std::string& addr) {
  if (!IsIPv4(addr)) return -EINVAL;
  ScopedRootPrivilege root;
  Json::Value rec(Json::arrayValue);
  rec.append(addr);
  std::error_code ec;
  fs::create_directories(QxcInfoDir(), ec);
  return talvenor::JsonToFile(rec, QxcInfoDir() + "/blockif.json", 0644) ? 0 : -EIO;
}

int UnRegisterBlockIFAll() {
  ScopedRootPrivilege root;
  std::string path = QxcInfoDir() + "/blockif.json";
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
}

int ClusterCreateProtectionStart() {
  ScopedRootPrivilege root;
  std::error_code ec;
  fs::create_directories(QxcInfoDir(), ec);
  return talvenor::WriteFileAtomic(QxcInfoDir() + "/create_protection", "1\n", 0644) ? 0 : -EIO;
}

int ClusterCreateProtectionEnd() {
  if (int code = Utils::FaultCode("create_protection_end"); code != 0) return -std::abs(code);
  ScopedRootPrivilege root;
  std::string path = QxcInfoDir() + "/create_protection";
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
}

namespace DB {

DashControl::DashControl(std::string host, std::string client_port, std::string peer_port,
                         int timeout)
    : host_(std::move(host)),
      client_port_(std::move(client_port)),
      peer_port_(std::move(peer_port)),
      timeout_(timeout) {}

int DashControl::ForceNewCluster() {
  ScopedRootPrivilege root;
  if (access(EtcdDir().c_str(), F_OK) != 0) return -ENOENT;
  QXCServiceManage("etcd-hyper", kServiceStop);
  if (QXCServiceManage("etcd", kServiceStop) != 0) return -EBUSY;
  std::string name = HostSetting("etcd_name");
  std::string peer = HostSetting("etcd_peer_url");
  if (HostSettingsUpdate({{"etcd_force_new_cluster", "1"},
                          {"etcd_initial_cluster", name + "=" + peer}}) != 0) {
    return -EIO;
  }
  int rc = QXCServiceManage("etcd", kServiceStart);
  HostSettingsUpdate({}, {"etcd_force_new_cluster"});
  return rc == 0 ? 0 : -EIO;
}

}  // namespace DB
}  // namespace UlvoQXC

namespace UlvoETCD {
namespace {
bool IsIPv4Text(const std::string& addr) {
  in_addr a;
  return inet_pton(AF_INET, addr.c_str(), &a) == 1;
}
}  // namespace

ETCD_CONTROL::ETCD_CONTROL(std::string addr, std::string client_port, std::string /*peer_port*/,
                           std::string endpoint, int timeout)
    : timeout_(timeout) {
  if (endpoint.empty()) endpoint = addr + ":" + client_port;
  if (endpoint.find("://") == std::string::npos) endpoint = "http://" + endpoint;
  endpoint_ = endpoint;
}

int ETCD_CONTROL::GetStatus() const {
  if (UlvoQXC::EtcdClient(endpoint_, timeout_).Ping() == UlvoQXC::kEtcdOk) return 0;
  return UlvoQXC::QXCServicePid("etcd") > 0 ? 1 : 2;
}

int ETCD_CONTROL::MemberAdd(const std::string& peer_url, std::string& id) const {
  Json::Value added;
  if (UlvoQXC::EtcdClient(endpoint_, timeout_).MemberAdd({peer_url}, &added) != UlvoQXC::kEtcdOk) {
    return -1;
  }
  id = added["ID"].asString();
  return 0;
}

int ETCD_CONTROL::MemberAdd(const std::string& name, const std::string& addr,
                            const std::string& peer_port, std::string& initial_cluster) const {
  initial_cluster.clear();
  if (name.empty() || name.find_first_of("=,\n ") != std::string::npos || !IsIPv4Text(addr)) {
    return -1;
  }
  const std::string peer = "https://" + addr + ":" + peer_port;
  UlvoQXC::EtcdClient etcd(endpoint_, timeout_);
  int rc = UlvoQXC::kEtcdBadAnswer;
  Json::Value added;
  for (int i = 0; i < 60; ++i) {
    rc = etcd.MemberAdd({peer}, &added);
    if (rc == UlvoQXC::kEtcdOk) break;
    usleep(500000);
  }
  if (rc != UlvoQXC::kEtcdOk) return rc == 0 ? -1 : rc;
  Json::Value members;
  if (etcd.MemberList(&members) != UlvoQXC::kEtcdOk) return -1;
  for (const auto& m : members) {
    std::string p = m["peerURLs"].isArray() && !m["peerURLs"].empty() ? m["peerURLs"][0].asString() : "";
    std::string n = p == peer ? name : m["name"].asString();
    if (n.empty() || p.empty()) continue;
    if (!initial_cluster.empty()) initial_cluster += ",";
    initial_cluster += n + "=" + p;
  }
  return 0;
}

int ETCD_CONTROL::MemberRemoveUnstarted() const {
  UlvoQXC::EtcdClient etcd(endpoint_, timeout_);
  Json::Value members;
  if (etcd.MemberList(&members) != UlvoQXC::kEtcdOk) return -1;
  int result = 0;
  for (const auto& m : members) {
    if (!m["name"].asString().empty()) continue;
    int rc = UlvoQXC::kEtcdBadAnswer;
    for (int i = 0; i < 20 && rc != UlvoQXC::kEtcdOk && rc != UlvoQXC::kEtcdNotFound; ++i) {
      rc = etcd.MemberRemove(m["ID"].asString());
      if (rc != UlvoQXC::kEtcdOk && rc != UlvoQXC::kEtcdNotFound) usleep(500000);
    }
    if (rc != UlvoQXC::kEtcdOk && rc != UlvoQXC::kEtcdNotFound) result = -1;
  }
  return result;
}

int ETCD_CONTROL::GetIDByIpPort(std::string& id, const std::string& ip,
                                const std::string& port) const {
  id.clear();
  Json::Value members;
  if (UlvoQXC::EtcdClient(endpoint_, timeout_).MemberList(&members) != UlvoQXC::kEtcdOk) return -1;
  const std::string peer = "https://" + ip + ":" + port;
  for (const auto& m : members) {
    for (const auto& p : m["peerURLs"]) {
      if (p.asString() == peer) id = m["ID"].asString();
    }
  }
  return id.empty() ? -1 : 0;
}

int ETCD_CONTROL::MemberRemove(const std::string& id) const {
  // etcd refuses to shrink the cluster a moment after a member change.
  int rc = UlvoQXC::kEtcdBadAnswer;
  for (int i = 0; i < 60 && rc != UlvoQXC::kEtcdOk; ++i) {
    rc = UlvoQXC::EtcdClient(endpoint_, timeout_).MemberRemove(id);
    if (rc == UlvoQXC::kEtcdNotFound) return -1;
    if (rc != UlvoQXC::kEtcdOk) usleep(500000);
  }
  return rc == UlvoQXC::kEtcdOk ? 0 : -1;
}

int ETCD_CONTROL::GetID(std::string& id, const std::string& name) const {
  id = UlvoQXC::MemberIdByName(name, endpoint_);
  return id.empty() ? -1 : 0;
}

int ETCD_CONTROL::MemberList(Json::Value& members) const {
  return UlvoQXC::EtcdClient(endpoint_, timeout_).MemberList(&members) == UlvoQXC::kEtcdOk ? 0
                                                                                         : -1;
}

}  // namespace UlvoETCD
