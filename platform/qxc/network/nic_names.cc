/*
 * Turns kernel interface names into display names by stripping "ovs_" and then trying the "eth"
 * and "bond" prefixes in turn; "ovs_eth1" becomes "LAN 2".
 */
#include "qxc/network/nic_names.h"

#include <cstdlib>

namespace UlvoQXC {
namespace Utils {
namespace {

// "<prefix><N>" with N a short decimal number: N + 1, else -1.
long Ordinal(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string n = name.substr(prefix.size());
  // At most four digits keeps strtol far from overflow, so "eth10000" is shown unchanged, as is
  // "eth0.12".
  if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::strtol(n.c_str(), nullptr, 10) + 1;
}

}  // namespace

std::string TrimOVSPrefix(const std::string& name) {
  static const std::string kPrefix = "ovs_";
  return name.compare(0, kPrefix.size(), kPrefix) == 0 ? name.substr(kPrefix.size()) : name;
}

std::string NicNameConvert(const std::string& name) {
  const std::string n = TrimOVSPrefix(name);
  // Ordinal counts from 1, so eth0 gives 1 and only a mismatch fails the test.
  if (long k = Ordinal(n, "eth"); k > 0) return "LAN " + std::to_string(k);
  if (long k = Ordinal(n, "bond"); k > 0) return "Bond " + std::to_string(k);
  return n;
}

}  // namespace Utils
}  // namespace UlvoQXC
