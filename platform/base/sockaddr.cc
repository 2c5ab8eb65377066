/*
 * Turns a numeric address and a port into a socket address, IPv4 tried first, then IPv6; a host
 * name is not looked up and gives false, with `len` untouched.
 */
#include "talvenor/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace talvenor {

bool SockaddrOf(const std::string& addr, int port, sockaddr_storage* ss, socklen_t* len) {
  *ss = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // Stored in network byte order: port 80 (0x0050) becomes the bytes 00 50.
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(*v4);
    return true;
  }
  if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(*v6);
    return true;
  }
  return false;
}

}  // namespace talvenor
