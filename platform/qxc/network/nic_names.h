// Display forms of host interface names.
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace UlvoQXC {
namespace Utils {

// The name without the "ovs_" prefix an interface gets when its host's
// Open vSwitch bridges it ("ovs_eth1" -> "eth1"); other names unchanged.
std::string TrimOVSPrefix(const std::string& name);

// The name the desktop shows: "eth<N>" -> "LAN <N+1>", "bond<N>" ->
// "Bond <N+1>" (after TrimOVSPrefix); any other name unchanged.
std::string NicNameConvert(const std::string& name);

}  // namespace Utils
}  // namespace UlvoQXC
