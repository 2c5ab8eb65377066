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

// True when a TCP connection to addr:port (IPv4) opens within `timeout_s`.
bool PortAnswers(const std::string& addr, int port, int timeout_s);

// True when the host at `addr` (IPv4) answers a TCP connection to `port`
// with a refusal within `timeout_s`: it is up, and nothing listens there.
bool PortRefused(const std::string& addr, int port, int timeout_s);

}  // namespace Utils
}  // namespace UlvoQXC
