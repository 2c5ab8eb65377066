// A numeric IPv4 or IPv6 address and a port as a socket address.
#pragma once

#include <sys/socket.h>

#include <string>

namespace talvenor {

// Fills *ss and *len from `addr` (numeric, no name lookup) and `port`;
// false when `addr` is neither an IPv4 nor an IPv6 address.
bool SockaddrOf(const std::string& addr, int port, sockaddr_storage* ss, socklen_t* len);

}  // namespace talvenor
