/*
 * Starts and stops this host's Open vSwitch daemons, runs ovs-vsctl on their database socket, and
 * registers a userspace bridge for the management interface. Registering starts the daemons, picks
 * the interface, adds the bridge and then writes a JSON record. That record is the shared state:
 * QXCOVSBridge reads it back, and unregistering learns from it which bridge to delete. The last
 * function checks separately whether the host can open the tun device.
 */
#include "qxc/network/ovs.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "qxc/local/host_addr.h"
#include "qxc/local/run.h"
#include "qxc/store/faults.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/services/service.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSchema[] = "/usr/share/openvswitch/vswitch.ovsschema";

std::string DbPath() { return talvenor::RootPath("/var/lib/talvenor/ovs/conf.db"); }
std::string DbSock() { return talvenor::RootPath("/run/talvenor/ovs/db.sock"); }
std::string TmpRecord() {
  return talvenor::RootPath("/var/lib/talvenor/qxc/ovs_register.tmp.json");
}
std::string Record() { return talvenor::RootPath("/var/lib/talvenor/qxc/ovs_register.json"); }

std::string Tool(const char* setting, const char* def) {
  return UlvoQXC::HostSetting(setting, def);
}

// Runs a program (argv, no shell) as every child runs (qxc/local/run.h);
// its exit code or -1. Its standard output goes to `out` when given (at
// most 1 MiB).
int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  return UlvoQXC::QXCRunArgv(argv, out);
}

// Expects the caller to hold root already. The timeout bounds the call, because ovs-vsctl
// otherwise waits without end for a server or switch daemon that does not answer.
int Vsctl(std::vector<std::string> args, std::string* out = nullptr) {
  std::vector<std::string> argv = {Tool("ovs_vsctl_bin", "/usr/bin/ovs-vsctl"), "--db=unix:" + DbSock(),
                                   "--timeout=10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, out);
}

// The management interface: the recorded one, else the one carrying this
// host's management address, else the first interface with an address.
std::string ManagementIf() {
  Json::Value info;
  if (talvenor::JsonFromFile(talvenor::RootPath("/var/lib/talvenor/qxc/qxcinfo.json"), &info) &&
      info.isObject() && !info["management_if"].asString().empty()) {
    return info["management_if"].asString();
  }
  std::string id = UlvoQXC::DB::DBLocalhostID();
  Json::Value host;
  if (id != UlvoQXC::DB::kErrorPath &&
      UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Host, id).Get(host, "object") == 0) {
    std::string ifname = UlvoQXC::Utils::IP2If(host["management_ip"].asString());
    if (!ifname.empty()) return ifname;
  }
  // The interfaces of this host's own network namespace.
  std::string found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // Interfaces without an address come with a null ifa_addr, which must be tested before its
    // family is read. Only IPv4 counts here.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
    std::string name = a->ifa_name;
    // Skipping "ovs" names keeps an earlier bridge from being taken for the interface under it;
    // otherwise ovs_eth0 would lead to a bridge named ovs_ovs_eth0.
    if (name != "lo" && name.rfind("ovs", 0) != 0) found = name;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

namespace ULVO {
namespace OVS {

// Answers 0 when the three programs are executable and the schema is readable, else 1, so the
// result must not be read as a boolean.
int IsOVSSupport() {
  for (const std::string& p : {Tool("ovsdb_server_bin", "/usr/sbin/ovsdb-server"),
                               Tool("ovs_vswitchd_bin", "/usr/sbin/ovs-vswitchd"),
                               Tool("ovs_vsctl_bin", "/usr/bin/ovs-vsctl")}) {
    if (access(p.c_str(), X_OK) != 0) return 1;
  }
  return access(kSchema, R_OK) == 0 ? 0 : 1;
}

bool IsOVSRunning() {
  return UlvoQXC::QXCServiceManage("ovsdb-server", UlvoQXC::kServiceStatus) == 0 &&
         UlvoQXC::QXCServiceManage("ovs-vswitchd", UlvoQXC::kServiceStatus) == 0;
}

}  // namespace OVS
}  // namespace ULVO

namespace UlvoQXC {

bool HandleOVSError(int value) { return value != 0; }

// A missing or unreadable record and one not marked registered all give "", which callers take as
// no bridge.
std::string QXCOVSBridge() {
  Json::Value rec;
  if (!talvenor::JsonFromFile(TmpRecord(), &rec) || !rec.isObject()) return "";
  return rec["registered"].asBool() ? rec["bridge"].asString() : "";
}

// Raises root for this call only. The result is the exit code of ovs-vsctl or -1, not an errno
// value.
int QXCOVSCtl(const std::vector<std::string>& args, std::string* out) {
  ScopedRootPrivilege root;
  return Vsctl(args, out);
}

// Each step is skipped when already done, so a half-started switch can be completed by calling
// again. The database server must come before ovs-vswitchd, which reads its configuration from it.
int QXCHostOVSStart() {
  if (ULVO::OVS::IsOVSRunning()) return 0;
  if (ULVO::OVS::IsOVSSupport() != 0) return -ENOTSUP;
  ScopedRootPrivilege root;
  std::error_code ec;
  fs::create_directories(fs::path(DbPath()).parent_path(), ec);
  fs::create_directories(fs::path(DbSock()).parent_path(), ec);
  // An existing database is kept, since it holds the bridges configured earlier.
  if (access(DbPath().c_str(), F_OK) != 0 &&
      Run({Tool("ovsdb_tool_bin", "/usr/bin/ovsdb-tool"), "create", DbPath(), kSchema}) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create the OVS database", __FILE__, __LINE__);
    return -EIO;
  }
  if (QXCServiceManage("ovsdb-server", kServiceStatus) != 0 &&
      QXCServiceManage("ovsdb-server", kServiceStart) != 0) {
    return -EIO;
  }
  // The database socket appears once the server listens.
  for (int i = 0; i < 100 && access(DbSock().c_str(), F_OK) != 0; ++i) usleep(50000);
  // The wait above lasts at most 100 times 50 ms, 5 seconds; if the socket never appears, this
  // call fails and gives -EIO. Without --no-wait it would wait for ovs-vswitchd, which may only be
  // started below.
  if (Vsctl({"--no-wait", "init"}) != 0) return -EIO;
  if (QXCServiceManage("ovs-vswitchd", kServiceStatus) != 0 &&
      QXCServiceManage("ovs-vswitchd", kServiceStart) != 0) {
    return -EIO;
  }
  return 0;
}

int QXCHostRegisterOVS(bool reg) {
  ScopedRootPrivilege root;
  std::error_code ec;
  if (!reg) {
    std::string bridge = QXCOVSBridge();
    // Has to come before the stops: deleting the bridge needs the database server, and the running
    // ovs-vswitchd then takes the device away. A failure is tolerated because leftover devices are
    // deleted below.
    if (!bridge.empty() && ULVO::OVS::IsOVSRunning()) Vsctl({"--if-exists", "del-br", bridge});
    // Stops in the reverse of the start order. Both are tried even if the first fails; either
    // failure gives -EIO at the end.
    int a = QXCServiceManage("ovs-vswitchd", kServiceStop);
    int b = QXCServiceManage("ovsdb-server", kServiceStop);
    // A userspace bridge leaves its kernel device behind when the switch
    // daemon is already gone.
    for (const std::string& dev : {bridge, std::string("ovs-netdev")}) {
      if (!dev.empty() && if_nametoindex(dev.c_str()) != 0) {
        Run({Tool("ip_bin", "/usr/sbin/ip"), "link", "delete", dev});
      }
    }
    fs::remove(TmpRecord(), ec);
    fs::remove(Record(), ec);
    return a == 0 && b == 0 ? 0 : -EIO;
  }
  if (int rc = QXCHostOVSStart(); rc != 0) return rc;
  std::string ifname = ManagementIf();
  if (ifname.empty()) return -ENODEV;
  // Linux interface names hold 15 characters and "ovs_" takes four, so a longer name is cut:
  // enp0s31f6np0 gives ovs_enp0s31f6np.
  std::string bridge = ("ovs_" + ifname).substr(0, 15);
  // The "--" joins both commands in one transaction, so the bridge never exists without the
  // userspace datapath (netdev). --may-exist lets a repeated registration succeed.
  if (Vsctl({"--may-exist", "add-br", bridge, "--", "set", "bridge", bridge,
             "datapath_type=netdev"}) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to add bridge [%s]", __FILE__, __LINE__, bridge.c_str());
    return -EIO;
  }
  // Written only once the bridge exists, so a failed add-br leaves no new record naming it.
  Json::Value rec(Json::objectValue);
  rec["registered"] = true;
  rec["bridge"] = bridge;
  rec["interface"] = ifname;
  fs::create_directories(fs::path(TmpRecord()).parent_path(), ec);
  return talvenor::JsonToFile(rec, TmpRecord(), 0644) ? 0 : -EIO;
}

}  // namespace UlvoQXC

// Answers 0 when nothing stands against the feature; only 9 is checked at all. A nonzero FaultCode
// is returned as it is, before the device is touched.
int ULVOFeasibilityCheck(int feature, int /*arg*/, const char* /*a*/, const char* /*b*/) {
  if (feature != 9) return 0;
  if (int rc = UlvoQXC::Utils::FaultCode("ovs_feasibility"); rc != 0) return rc;
  // The switch runs the userspace datapath: its bridges' ports and the
  // guests' taps are tun/tap devices, so the host must be able to open one.
  UlvoQXC::ScopedRootPrivilege root;
  // Opening is a stronger test than looking for the node, which can exist while the kernel has no
  // tun driver behind it.
  int fd = ::open(UlvoQXC::HostSetting("tun_device", "/dev/net/tun").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved first because logging may itself change errno.
    const int e = errno;
    talvenor::Log(LOG_ERR, "%s:%d The tun device does not open: %s", __FILE__, __LINE__,
                  std::strerror(e));
    return -e;
  }
  ::close(fd);
  return 0;
}
