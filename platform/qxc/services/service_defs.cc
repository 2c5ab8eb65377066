// The services of a host as the service manager runs them
// (qxc/services/service_defs.h).
#include "qxc/services/service_defs.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qxc/ca/cluster_ca.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/services/service.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace ServiceDefs {

std::string OwnDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().string();
}

// Mutual TLS between store members: a peer URL "https://..." makes the
// member present this host's peer certificate, accept only peers with a
// certificate of the cluster's CA and check them against its revocation
// list (read again for every connection). A peer must also show the store
// peers' common name: the CA's other certificates (QEMU's export-client and
// migration pairs among them) never reach the store's peer port.
void AddPeerTls(const std::string& peer, std::vector<std::string>* argv) {
  if (peer.rfind("https://", 0) != 0) return;
  const std::string dir = ClusterCaDir();
  argv->push_back("--peer-cert-file=" + dir + "/peer.pem");
  argv->push_back("--peer-key-file=" + dir + "/peer.key");
  // The store's own CA once the cluster CA was re-keyed (cluster_ca.h).
  const bool own_ca = access((dir + "/store-ca.pem").c_str(), R_OK) == 0;
  argv->push_back("--peer-trusted-ca-file=" + dir + (own_ca ? "/store-ca.pem" : "/ca.pem"));
  argv->push_back("--peer-client-cert-auth=true");
  argv->push_back(std::string("--peer-cert-allowed-cn=") + kStorePeerCn);
  if (access((dir + "/crl.pem").c_str(), R_OK) == 0) {
    argv->push_back("--peer-crl-file=" + dir + "/crl.pem");
  }
}

// The client URLs of a list that listen on loopback alone.
std::string LoopbackUrls(const std::string& list) {
  std::string out;
  std::istringstream in(list);
  std::string url;
  while (std::getline(in, url, ',')) {
    if (url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("https://127.0.0.1:", 0) == 0 ||
        url.rfind("http://[::1]:", 0) == 0 || url.rfind("https://[::1]:", 0) == 0) {
      out += (out.empty() ? "" : ",") + url;
    }
  }
  return out.empty() ? "http://127.0.0.1:2379" : out;
}

// A member whose data folder already holds its data comes back into the
// cluster's store as an existing member, whatever the setting says (the
// setting names how the member first started).
std::string EtcdClusterState() {
  std::error_code ec;
  if (std::filesystem::is_directory(talvenor::RootPath("/var/lib/talvenor/etcd/member"), ec)) {
    return "existing";
  }
  return HostSetting("etcd_cluster_state", "new");
}

std::vector<std::string> EtcdArgv() {
  std::string name = HostSetting("etcd_name");
  if (name.empty()) {
    name = DB::DBLocalhostID();
    if (name == DB::kErrorPath) name = "default";
  }
  std::string client = HostSetting("etcd_client_url", "http://127.0.0.1:2379");
  std::string peer = HostSetting("etcd_peer_url", "http://127.0.0.1:2380");
  std::string listen = HostSetting("etcd_listen_client_urls", client);
  // A member of a cluster with TLS peers serves no client beyond this host,
  // whatever older settings say.
  if (peer.rfind("https://", 0) == 0) listen = LoopbackUrls(listen);
  std::vector<std::string> argv = {
      HostSetting("etcd_bin", "/usr/bin/etcd"),
      "--name=" + name,
      "--data-dir=" + talvenor::RootPath("/var/lib/talvenor/etcd"),
      "--listen-client-urls=" + listen,
      "--advertise-client-urls=" + client,
      "--listen-peer-urls=" + HostSetting("etcd_listen_peer_urls", peer),
      "--initial-advertise-peer-urls=" + peer,
      "--initial-cluster=" + HostSetting("etcd_initial_cluster", name + "=" + peer),
      "--initial-cluster-state=" + EtcdClusterState(),
      // The store keeps only recent history (setting
      // etcd_compaction_retention, "10m"): its size follows the data, not
      // the time it ran. Freed pages go back by StoreDefragmentIfWasteful.
      "--auto-compaction-mode=periodic",
      "--auto-compaction-retention=" + HostSetting("etcd_compaction_retention", "10m"),
      // Watches that ask for it hear from the member every second while
      // nothing changes: a silent watch is a stuck one
      // (qxc/store/store_mirror.h).
      "--experimental-watch-progress-notify-interval=1s",
      // A member cut off from the others asks them before it stands for
      // leader: back on the network it does not depose a leader that kept
      // going, so the others keep their leases through its return.
      "--pre-vote=true",
      "--log-level=warn"};
  AddPeerTls(peer, &argv);
  // One start that turns the stored data into a one-member cluster.
  if (HostSetting("etcd_force_new_cluster") == "1") argv.push_back("--force-new-cluster");
  return argv;
}

// The temporary second member of this host: its own data and ports.
std::vector<std::string> EtcdHyperArgv() {
  std::string name = HostSetting("etcd_hyper_name");
  std::string peer = HostSetting("etcd_hyper_peer_url");
  std::string initial = HostSetting("etcd_hyper_initial_cluster");
  if (name.empty() || peer.empty() || initial.empty()) return {};
  std::vector<std::string> argv = {
      HostSetting("etcd_bin", "/usr/bin/etcd"),
      "--name=" + name,
      "--data-dir=" + talvenor::RootPath("/var/lib/talvenor/etcd-hyper"),
      "--listen-client-urls=http://127.0.0.1:2479",
      "--advertise-client-urls=http://127.0.0.1:2479",
      "--listen-peer-urls=" + peer,
      "--initial-advertise-peer-urls=" + peer,
      "--initial-cluster=" + initial,
      "--initial-cluster-state=existing",
      "--pre-vote=true",
      "--log-level=warn"};
  AddPeerTls(peer, &argv);
  return argv;
}

std::string StoreLeftPath() { return talvenor::RootPath("/var/lib/talvenor/qxc/store_left.json"); }

std::string StoreLeftStage() {
  std::error_code ec;
  if (!std::filesystem::exists(StoreLeftPath(), ec)) return "";
  Json::Value note;
  if (!talvenor::JsonFromFile(StoreLeftPath(), &note) || !note.isObject() ||
      note["stage"].asString() != "rejoining")
    return "left";
  return "rejoining";
}

std::string OvsDir() { return talvenor::RootPath("/run/talvenor/ovs"); }

// Open vSwitch of this host: its database server and its switch daemon
// (userspace datapath), with every file under the host root.
std::vector<std::string> OvsdbArgv() {
  std::string bin = HostSetting("ovsdb_server_bin", "/usr/sbin/ovsdb-server");
  std::string db = talvenor::RootPath("/var/lib/talvenor/ovs/conf.db");
  return {bin,
          db,
          "--remote=punix:" + OvsDir() + "/db.sock",
          "--unixctl=" + OvsDir() + "/ovsdb-server.ctl",
          "--log-file=" + talvenor::RootPath("/var/log/talvenor/ovsdb-server.ovs.log")};
}

std::vector<std::string> OvsSwitchArgv() {
  std::string bin = HostSetting("ovs_vswitchd_bin", "/usr/sbin/ovs-vswitchd");
  return {bin, "unix:" + OvsDir() + "/db.sock", "--unixctl=" + OvsDir() + "/ovs-vswitchd.ctl",
          "--log-file=" + talvenor::RootPath("/var/log/talvenor/ovs-vswitchd.ovs.log")};
}

// The host's own daemon in a mount namespace of its own (qxc/services/libvirt_env.h).
std::vector<std::string> LibvirtdArgv() { return LibvirtdLaunchArgv(); }

// Services whose start is only recorded: their programs belong to the
// platform and do not exist here.
bool RecordedOnly(const std::string& service) {
  if (const MemberAgent* agent = FindMemberAgent(service);
      agent && service != "libvirtd" && agent->program[0] == '\0')
    return true;
  // libvirtd starts for real when it is installed.
  return service == "libvirtd" && LibvirtdArgv().empty();
}

// Settings handed to a daemon through its environment rather than its
// command line, which every local user can read.
std::vector<std::string> ServiceEnv(const std::string& service) {
  std::vector<std::string> env;
  if (service == "etcd" || service == "etcd-hyper") {
    std::string token = HostSetting("etcd_cluster_token");
    if (!token.empty()) env.push_back("ETCD_INITIAL_CLUSTER_TOKEN=" + token);
    // The store serves a few requests a second: one processor of its runtime
    // serves them (setting etcd_go_processors, 1 to 64). With one per
    // processor of the host, the runtime's idle processors woke each other
    // many times a second: over a quarter of an idle member's processor time.
    const std::string text = HostSetting("etcd_go_processors", "1");
    char* end = nullptr;
    long procs = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || procs < 1 || procs > 64) {
      talvenor::Log(LOG_WARNING,
                    "%s:%d Setting etcd_go_processors=\"%s\" is not a number from 1 "
                    "to 64: the store member runs with 1",
                    __FILE__, __LINE__, text.c_str());
      procs = 1;
    }
    env.push_back("GOMAXPROCS=" + std::to_string(procs));
  }
  if (service == "ovsdb-server" || service == "ovs-vswitchd") {
    env.push_back("OVS_RUNDIR=" + OvsDir());
    env.push_back("OVS_DBDIR=" + talvenor::RootPath("/var/lib/talvenor/ovs"));
    env.push_back("OVS_LOGDIR=" + talvenor::RootPath("/var/log/talvenor"));
    env.push_back("OVS_SYSCONFDIR=" + talvenor::RootPath("/etc"));
  }
  return env;
}

std::vector<std::string> StatekeeperArgv() {
  std::string bin = HostSetting("statekeeper_bin");
  if (bin.empty()) {
    std::string dir = OwnDir();
    if (dir.empty()) return {};
    bin = dir + "/statekeeper";
  }
  return {bin};
}

// The agents of a member, one entry each (see the header).
const std::vector<MemberAgent>& MemberAgents() {
  static const std::vector<MemberAgent> agents = {
      {"libvirtd", AgentNeed::kMember, "", ""},
      {"guestevents", AgentNeed::kLibvirtd, "guestevents_bin", "tvguestevents"},
      {"hostwatch", AgentNeed::kStore, "hostwatch_bin", "tvhostwatch"},
      {"diskexport", AgentNeed::kHostCert, "diskexport_bin", "tvdiskexport"},
      {"findhost", AgentNeed::kMember, "findhost_bin", "tvfindhost"},
      {"ulvoqxcd", AgentNeed::kMember, "clusterd_bin", "tvsupervisor"},
      {"ulvohostcommd", AgentNeed::kMember, "", ""},
      {"ulvohostcmdd", AgentNeed::kMember, "", ""},
      {"ulvovncrelayd", AgentNeed::kMember, "vncrelay_bin", "tvvncrelay"},
  };
  return agents;
}

const MemberAgent* FindMemberAgent(const std::string& service) {
  for (const auto& agent : MemberAgents()) {
    if (service == agent.service) return &agent;
  }
  return nullptr;
}

std::vector<std::string> AgentArgv(const MemberAgent& agent) {
  std::string bin = HostSetting(agent.program_setting);
  if (bin.empty()) {
    std::string dir = OwnDir();
    if (dir.empty()) return {};
    bin = dir + "/" + agent.program;
  }
  return {bin};
}

std::vector<std::string> GuestEventsArgv() { return AgentArgv(*FindMemberAgent("guestevents")); }

std::vector<std::string> HostWatchArgv() { return AgentArgv(*FindMemberAgent("hostwatch")); }

bool BuiltinServiceArgv(const std::string& service, std::vector<std::string>* argv) {
  if (const MemberAgent* agent = FindMemberAgent(service); agent && agent->program[0] != '\0') {
    *argv = AgentArgv(*agent);
    return true;
  }
  if (service == "etcd") {
    *argv = EtcdArgv();
    return true;
  }
  if (service == "statekeeper") {
    *argv = StatekeeperArgv();
    return true;
  }
  if (service == "etcd-hyper") {
    *argv = EtcdHyperArgv();
    return true;
  }
  if (service == "ovsdb-server") {
    *argv = OvsdbArgv();
    return true;
  }
  if (service == "ovs-vswitchd") {
    *argv = OvsSwitchArgv();
    return true;
  }
  if (service == "libvirtd" || RecordedOnly(service)) {
    *argv = service == "libvirtd" ? LibvirtdArgv() : std::vector<std::string>{};
    return true;
  }
  return false;
}

// libvirtd's TLS port (its default, kept by libvirtd.conf).
constexpr unsigned kLibvirtdTlsPort = 16514;

// Whether a TCP socket of this network namespace listens on `port`.
bool ListensOn(unsigned port) {
  char hex[8];
  snprintf(hex, sizeof(hex), ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0)
        return true;
    }
  }
  return false;
}

// libvirtd takes migrations over TLS only when it was launched with this
// host's cluster certificate; one started before the host joined a cluster
// (a host start outside a cluster) listens on no TLS port, and a reload of
// its TLS files cannot open one: it is started again.
bool LibvirtdLacksTls() {
  return QXCServicePid("libvirtd") > 0 && ClusterCaHostCertReady() &&
         !ListensOn(kLibvirtdTlsPort);
}

// The order in which a host's services come up: the store member first,
// then the state daemon, the snapshot receiver, Open vSwitch, then the
// member agents. Stops go the other way.
const std::vector<std::string>& StartOrder() {
  static const std::vector<std::string> order = [] {
    std::vector<std::string> o = {"etcd", "statekeeper", "snapreceiver", "ovsdb-server",
                                  "ovs-vswitchd"};
    for (const auto& agent : MemberAgents()) o.push_back(agent.service);
    return o;
  }();
  return order;
}

// Place of a service in StartOrder (services not listed come after, in
// the order given).
size_t StartRank(const std::string& service) {
  const auto& order = StartOrder();
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == service) return i;
  }
  return order.size();
}

void SortByStartOrder(std::vector<std::string>* services) {
  std::stable_sort(services->begin(), services->end(),
                   [](const std::string& a, const std::string& b) {
                     return StartRank(a) < StartRank(b);
                   });
}

}  // namespace ServiceDefs
}  // namespace UlvoQXC
