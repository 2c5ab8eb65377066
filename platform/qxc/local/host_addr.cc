/*
 * Answers questions about this host's identity from its settings, falling back on the kernel for
 * the name and asking it for the interface list.
 */
#include "qxc/local/host_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <syslog.h>
#include <unistd.h>

#include "qxc/store/etcd_client.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace Utils {

std::string GetHostname() {
  std::string name = HostSetting("hostname");
  if (!name.empty()) return name;
  // The zeroed last byte is never offered to gethostname, so a cut-off name still ends in a null.
  char buf[256] = {0};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

bool HostListenAddr(std::string* addr) {
  const std::string set = HostSetting("listen_addr");
  // Cleared before the checks, so a refused setting leaves "" and not the caller's old value.
  addr->clear();
  if (set.empty() || set == "0.0.0.0" || set == "::") return true;
  // Sized for IPv6, the larger form; the parsed bytes are only a validity check and are dropped.
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, set.c_str(), buf) != 1 && inet_pton(AF_INET6, set.c_str(), buf) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Setting listen_addr [%s] is no IP address", __FILE__, __LINE__,
                  talvenor::LogText(set).c_str());
    return false;
  }
  *addr = set;
  return true;
}

std::string IP2If(const std::string& addr) {
  in_addr want;
  if (inet_pton(AF_INET, addr.c_str(), &want) != 1) return "";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string name;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) {
      continue;
    }
    if (reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == want.s_addr) {
      // Copied into a string because ifa_name belongs to the list freed below.
      name = a->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

}  // namespace Utils
}  // namespace UlvoQXC
