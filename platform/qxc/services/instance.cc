// Guest instances of this host's libvirt daemon (qxc/services/instance.h).
#include "qxc/services/instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/store/records.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/local/run.h"
#include "qxc/services/service.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/small_file.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "instance.cc";

std::string DefinitionDir() { return talvenor::RootPath("/etc/libvirt/qemu"); }
std::string MarkerDir() { return talvenor::RootPath("/var/lib/talvenor/qxc/instances"); }

bool Marked(const std::string& id) {
  return access((MarkerDir() + "/" + id).c_str(), F_OK) == 0;
}

std::string Trim(std::string s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// The guest ids that `virsh list` prints with `flags`; false when the
// daemon cannot be asked.
bool ListDomains(const std::vector<std::string>& flags, std::set<std::string>* ids) {
  std::vector<std::string> args = {"list", "--name"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::string out;
  if (VirshRun(args, &out) != 0) return false;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (Utils::isUUID(line)) ids->insert(line);
  }
  return true;
}

// The state of each domain of this host's daemon (as `virsh domstate`
// words it) by its name; false when the daemon cannot be asked.
bool DomainStates(std::map<std::string, std::string>* states) {
  std::string out, err;
  if (VirshRun({"list", "--all"}, &out, &err) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d virsh list: %s", kFile, __LINE__,
                  talvenor::LogText(Trim(err), 512).c_str());
    return false;
  }
  // Lines of the table: the number (or "-" while off), the name, the state.
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, name, state;
    if (!(fields >> number >> name)) continue;
    std::getline(fields, state);
    (*states)[name] = Trim(state);
  }
  return true;
}

// Instance status of a domain in `state`, as vgInstStatus gives it.
int StatusOfState(const std::string& state) {
  return state == "shut off" || state == "crashed" ? 0 : 1;
}

// Ids of the guests whose domain definition this host's daemon keeps.
std::set<std::string> DefinedIds() {
  std::set<std::string> ids;
  std::error_code ec;
  talvenor::ScopedRootIds root;
  for (const auto& e : fs::directory_iterator(DefinitionDir(), ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0 &&
        Utils::isUUID(name.substr(0, name.size() - 4)))
      ids.insert(name.substr(0, name.size() - 4));
  }
  return ids;
}

// 1 when a daemon listens on this host's daemon socket (a connection is
// taken in, or waits in its full queue), 0 when none does (no socket, or
// nothing behind it), -1 when it cannot be tried (its path does not fit an
// address).
// Nothing is sent: the connection closes at once.
int DaemonListens() {
  const std::string path = LibvirtRunDir() + "/libvirt-sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  talvenor::ScopedRootIds root;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int err = rc == 0 ? 0 : errno;
  close(fd);
  return rc == 0 || err == EAGAIN ? 1 : 0;
}

}  // namespace

int VirshRun(const std::vector<std::string>& args, std::string* out, std::string* err) {
  std::vector<std::string> argv = {HostSetting("virsh_bin", "/usr/bin/virsh"), "-q", "-c",
                                   LibvirtURI()};
  argv.insert(argv.end(), args.begin(), args.end());
  return QXCRunArgv(argv, out, err);
}

bool LibvirtDaemonUp() {
  // A daemon that listens on its socket is up: the call that follows it
  // meets a daemon that does not answer as virsh would have met it here.
  // Where the socket cannot be named in an address, virsh asks.
  const int listens = DaemonListens();
  if (listens > 0 || (listens < 0 && VirshRun({"version", "--daemon"}) == 0)) return true;
  // A stopped host starts no daemon (the refusal logs why).
  if (QXCServiceManage("libvirtd", kServiceStart) == -ESHUTDOWN) return false;
  // A daemon started here has answered once before it counts as up.
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (DaemonListens() != 0 && VirshRun({"version", "--daemon"}) == 0) return true;
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to connect to libvirtd", kFile, __LINE__);
  return false;
}

bool vgInstDefined(const std::string& id) {
  if (!Utils::isUUID(id)) return false;
  talvenor::ScopedRootIds root;
  return access((DefinitionDir() + "/" + id + ".xml").c_str(), F_OK) == 0;
}

int vgInstStatus(const std::string& id) {
  if (!Utils::isUUID(id)) return -2;
  // Without a domain here only the marker can tell (no daemon is started).
  if (!vgInstDefined(id)) return Marked(id) ? 1 : -1;
  if (!LibvirtDaemonUp()) return -2;
  std::string out, err;
  int rc = VirshRun({"domstate", id}, &out, &err);
  out = Trim(out);
  if (rc != 0) {
    if (err.find("failed to get domain") != std::string::npos ||
        err.find("Domain not found") != std::string::npos)
      return Marked(id) ? 1 : -1;
    talvenor::Log(LOG_ERR, "%s:%d virsh domstate [%s]: %s", kFile, __LINE__, id.c_str(),
                  talvenor::LogText(Trim(err), 512).c_str());
    return -2;
  }
  return StatusOfState(out);
}

bool vgInstQemuRuns(const std::string& id) {
  if (!Utils::isUUID(id)) return false;
  talvenor::ScopedRootIds root;
  std::string text;
  if (!talvenor::ReadSmallFile(LibvirtRunDir() + "/qemu/" + id + ".pid", &text)) return false;
  char* end = nullptr;
  const long pid = strtol(text.c_str(), &end, 10);
  if (pid <= 0 || (*end != '\0' && *end != '\n')) return false;
  // The process holds the guest's name among its arguments ("-name
  // guest=<id>,..."): a number taken again by another process is not it.
  std::string cmdline;
  if (!talvenor::ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", &cmdline)) return false;
  const std::string name = "guest=" + id;
  for (size_t at = 0; at < cmdline.size();) {
    size_t nul = cmdline.find('\0', at);
    if (nul == std::string::npos) nul = cmdline.size();
    const std::string arg = cmdline.substr(at, nul - at);
    if (arg == name || arg.compare(0, name.size() + 1, name + ",") == 0) return true;
    at = nul + 1;
  }
  return false;
}

std::map<std::string, int> vgInstStatusOf(const std::vector<std::string>& ids) {
  std::map<std::string, int> statuses;
  std::vector<std::string> domains;
  for (const auto& id : ids) {
    if (statuses.count(id)) continue;
    if (!Utils::isUUID(id)) {
      statuses[id] = -2;
    } else if (!vgInstDefined(id)) {
      statuses[id] = Marked(id) ? 1 : -1;
    } else {
      statuses[id] = -2;  // until the daemon tells
      domains.push_back(id);
    }
  }
  if (domains.size() == 1) statuses[domains[0]] = vgInstStatus(domains[0]);
  if (domains.size() < 2 || !LibvirtDaemonUp()) return statuses;
  std::map<std::string, std::string> states;
  if (!DomainStates(&states)) return statuses;
  for (const auto& id : domains) {
    auto it = states.find(id);
    statuses[id] = it != states.end() ? StatusOfState(it->second) : Marked(id) ? 1 : -1;
  }
  return statuses;
}

int vgInstStatusAll(Json::Value& statuses) {
  statuses = Json::Value(Json::objectValue);
  std::set<std::string> defined = DefinedIds();
  if (!defined.empty()) {
    std::set<std::string> all, active;
    if (!LibvirtDaemonUp() || !ListDomains({"--all"}, &all) || !ListDomains({}, &active))
      return -1;
    for (const auto& id : all) statuses[id] = active.count(id) ? 1 : 0;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(MarkerDir(), ec)) {
    std::string id = e.path().filename().string();
    if (Utils::isUUID(id) && !statuses.isMember(id)) statuses[id] = 1;
  }
  return 0;
}

int vgInstUndefine(const std::string& id) {
  if (!Utils::isUUID(id)) return -1;
  if (!vgInstDefined(id)) return 0;
  if (!LibvirtDaemonUp()) return -1;
  std::string err;
  if (VirshRun({"undefine", id, "--keep-nvram"}, nullptr, &err) == 0) return 0;
  if (err.find("failed to get domain") != std::string::npos ||
      err.find("Domain not found") != std::string::npos)
    return 0;
  talvenor::Log(LOG_ERR, "%s:%d virsh undefine [%s]: %s", kFile, __LINE__, id.c_str(),
                talvenor::LogText(Trim(err), 512).c_str());
  return -1;
}

int vgInstStatusAll() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(MarkerDir(), ec)) {
    if (Utils::isUUID(e.path().filename().string())) return 1;
  }
  return 0;
}

int vgInstSet(const std::string& id, bool running) {
  if (!Utils::isUUID(id)) return -EINVAL;
  talvenor::ScopedRootIds root;
  std::string path = MarkerDir() + "/" + id;
  if (!running) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
  std::error_code ec;
  fs::create_directories(MarkerDir(), ec);
  return talvenor::WriteFileAtomic(path, "running\n", 0644) ? 0 : -EIO;
}

bool IsvDiskAttached(const Json::Value& vdisk) {
  const std::string guest = vdisk[DB::_k::guest_id].asString();
  const std::string id = vdisk["vdisk_id"].asString();
  if (!guest.empty() && Utils::FaultNames("vdisk_stays_attached", id)) return true;
  // Served to other hosts: the export of this host's repository admits a
  // client (a guest running or migrating there, or a host that loaded it).
  Json::Value ready;
  if (Utils::isUUID(id) && DB::Dashboard(DB::DashCate::vDisk, id).Get(ready, "export_ready") == 0 &&
      ready.isObject() && ready["clients"].isArray() && !ready["clients"].empty()) {
    return true;
  }
  if (guest.empty()) return false;
  return vgInstStatus(guest) == 1;
}
bool IsvDiskAttached() {
  Json::Value disks;
  if (vDiskListGetinHost(disks) != 0) return false;
  for (const auto& d : disks) {
    if (IsvDiskAttached(d)) return true;
  }
  return false;
}
bool IsvNicAttached() { return vgInstStatusAll() == 1; }
int vDiskDetach(const std::string& id) {
  // A disk stays attached while its guest runs (here, or elsewhere through
  // the export); loads by other hosts end here: their requests for the
  // export go, and the export service stops admitting them.
  Json::Value obj;
  if (!Utils::isUUID(id) || DB::Dashboard(DB::DashCate::vDisk, id).Get(obj, DB::_k::object) != 0)
    return -ENOENT;
  obj["vdisk_id"] = id;
  Json::Value g;
  const std::string guest = obj[DB::_k::guest_id].asString();
  const bool live = Utils::isUUID(guest) &&
                    DB::Dashboard(DB::DashCate::Guest, guest).Get(g, DB::_k::object) == 0 &&
                    g.isObject() && g[DB::_k::state].isInt() &&
                    (g[DB::_k::state].asInt() == 1 || g[DB::_k::state].asInt() == 6);
  if (!live && DB::Dashboard(DB::DashCate::vDisk, id).Exist("export_want") == 0 &&
      DB::Dashboard(DB::DashCate::vDisk, id).RmDirForce("export_want") != 0)
    return -EIO;
  // The export service takes the withdrawn requests in within a second.
  for (int i = 0; i < 10 && !live && IsvDiskAttached(obj); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return IsvDiskAttached(obj) ? -EBUSY : 0;
}

}  // namespace UlvoQXC
