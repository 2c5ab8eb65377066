/*
 * Finds this host's name and the interface that holds a given IPv4 address; both lookups report
 * failure as "".
 */
#include "qxc/host/host_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "qxc/store/etcd_client.h"

namespace UlvoQXC {
namespace Utils {

std::string GetHostname() {
  std::string name = HostSetting("hostname");
  if (!name.empty()) return name;
  char buf[256] = {0};
  // The last byte is held back and stays zero, so a name cut to fit still ends properly.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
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
    // Both addresses are in network byte order, so they compare without conversion.
    if (reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == want.s_addr) {
      name = a->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

}  // namespace Utils
}  // namespace UlvoQXC
