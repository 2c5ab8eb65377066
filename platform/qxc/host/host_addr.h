// This host's name and the interfaces that carry its addresses.
//
// Thread safety: any thread; each call reads the settings file or the
// kernel's interface list.
#pragma once

#include <string>

namespace UlvoQXC {
namespace Utils {

// This host's name: setting "hostname", else the kernel's host name.
std::string GetHostname();
// The name of the local interface that carries the IPv4 address `addr`
// ("" when none does).
std::string IP2If(const std::string& addr);

}  // namespace Utils
}  // namespace UlvoQXC
