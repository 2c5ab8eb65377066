// The SR-IOV net pool of a host (qxc/network/sriov_pool.h).
#include "qxc/network/sriov_pool.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qxc/services/instance.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
constexpr char kFile[] = "sriov_pool.cc";

// A kernel interface name we put into a network name and an XML attribute:
// 1-15 characters of letters, digits, '.', '-', '_'.
bool SafeIfName(const std::string& n) {
  // The kernel's limit is 16 bytes including the terminating zero. The empty name needs its own
  // test, as all_of is true for an empty range.
  if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

// A missing file, text that does not start with a number, trailing characters or an out-of-range
// value all give 0, which drops the interface from the pool. "64" and "8" are read as such.
int TotalVfs(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  if (!std::getline(in, s)) return 0;
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || (*end != '\0' && *end != '\n') || n < 0 || n > INT_MAX) return 0;
  return static_cast<int>(n);
}

// Asks libvirt, not sysfs, so networks of a card no longer in the host are found too. --all is
// needed because the pool's networks are defined without being started, and a plain net-list shows
// active ones only.
std::vector<std::string> PoolNetworks() {
  std::string out;
  std::vector<std::string> names;
  if (VirshRun({"net-list", "--all", "--name"}, &out) != 0) return names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.rfind(kSriovNetPrefix, 0) == 0) names.push_back(line);
  }
  return names;
}

}  // namespace

std::vector<std::string> SRIOVPhysicalFunctions(const std::string& sys_root) {
  const std::string base = (sys_root.empty() ? talvenor::RootPath("/sys") : sys_root) + "/class/net";
  std::vector<std::string> pfs;
  std::error_code ec;
  // With the error code given, a missing folder yields an empty range and so an empty result
  // instead of an exception.
  for (const auto& e : fs::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (!SafeIfName(name)) continue;
    if (TotalVfs(e.path().string() + "/device/sriov_totalvfs") > 0) pfs.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the result the same from call to call.
  std::sort(pfs.begin(), pfs.end());
  return pfs;
}

int SRIOVNetPoolPrepare() {
  const auto pfs = SRIOVPhysicalFunctions();
  // Comes before the daemon check, so a host without such a card succeeds even when libvirtd is
  // down.
  if (pfs.empty()) return 0;
  talvenor::ScopedRootIds root;
  if (!LibvirtDaemonUp()) return -EIO;
  const std::string dir = talvenor::RootPath("/run/talvenor");
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const auto& pf : pfs) {
    const std::string name = kSriovNetPrefix + pf;
    // An existing definition is replaced under its own UUID (the daemon
    // refuses a second network of the same name).
    std::string uuid;
    if (VirshRun({"net-uuid", name}, &uuid) == 0) {
      while (!uuid.empty() && (uuid.back() == '\n' || uuid.back() == ' ')) uuid.pop_back();
      // Text that is not a UUID must not reach the XML; without a uuid element libvirt generates
      // one itself.
      if (!Utils::isUUID(uuid)) uuid.clear();
    } else {
      uuid.clear();
    }
    // The name goes in unescaped, which holds because SafeIfName admits no quote, '<' or '&'. For
    // enp2s0f0 the network is tvsriov-enp2s0f0 and the pf device enp2s0f0.
    const std::string xml = "<network>\n  <name>" + name + "</name>\n" +
                            (uuid.empty() ? "" : "  <uuid>" + uuid + "</uuid>\n") +
                            "  <forward mode='hostdev' managed='yes'>\n    <pf dev='" + pf +
                            "'/>\n  </forward>\n</network>\n";
    const std::string file = dir + "/" + name + ".xml";
    if (!talvenor::WriteFileAtomic(file, xml, 0600)) return -EIO;
    std::string out;
    int rc = VirshRun({"net-define", file}, nullptr, &out);
    // The file only carries the XML to virsh; removing it before the result is tested clears it on
    // failure as well.
    fs::remove(file, ec);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Network [%s] not defined: %s", kFile, __LINE__, name.c_str(),
                    talvenor::LogText(out, 512).c_str());
      // Stops at the first refusal. Calling again is fine for the networks already defined, as
      // each is redefined under its own UUID.
      return -EIO;
    }
  }
  return 0;
}

int SRIOVNetPoolDestroy() {
  talvenor::ScopedRootIds root;
  if (!LibvirtDaemonUp()) return -EIO;
  for (const auto& name : PoolNetworks()) {
    // A network started by hand (on a host with the card) stops first.
    VirshRun({"net-destroy", name});
    std::string out;
    // A failure is logged and the loop goes on, so one stubborn network does not keep the others
    // defined. The result of net-destroy is ignored because it fails for a network that is not
    // active, the usual state here.
    if (VirshRun({"net-undefine", name}, nullptr, &out) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Network [%s] not undefined: %s", kFile, __LINE__,
                    name.c_str(), talvenor::LogText(out, 512).c_str());
    }
  }
  return PoolNetworks().empty() ? 0 : -EIO;
}

}  // namespace UlvoQXC
