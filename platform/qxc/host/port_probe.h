// Probes of other hosts' ports: whether a TCP connection opens.
//
// Thread safety: any thread; each probe uses its own socket.
#pragma once

#include <string>

namespace UlvoQXC {
namespace Utils {

// True once a TCP connection to the address's web port (setting http_port of
// this host, 5000) opens; `tries` attempts, each bounded by `timeout_sec`,
// one second apart.
bool isHostAlive(const std::string& addr, int timeout_sec, int tries);

}  // namespace Utils
}  // namespace UlvoQXC
