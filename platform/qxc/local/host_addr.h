// This host's name, the address its daemons listen on and the interfaces
// that carry its addresses.
//
// Thread safety: any thread; each call reads the settings file or the
// kernel's interface list.
#pragma once

#include <string>

namespace UlvoQXC {
namespace Utils {

// This host's name: setting "hostname", else the kernel's host name.
std::string GetHostname();
// The address this host's listening daemons bind, the one its web API
// serves: setting listen_addr. True with "" for all addresses (no setting,
// "0.0.0.0" or "::") or with the numeric IPv4 or IPv6 address; false
// (logged) when the setting is no numeric address.
bool HostListenAddr(std::string* addr);
// The name of the local interface that carries the IPv4 address `addr`
// ("" when none does).
std::string IP2If(const std::string& addr);

}  // namespace Utils
}  // namespace UlvoQXC
