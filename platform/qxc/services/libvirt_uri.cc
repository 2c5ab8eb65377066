/*
 * Builds the URI for reaching another member's daemon: LibvirtUriHost makes the host part, and
 * LibvirtTlsUri joins it as given to the encoded certificate folder.
 */
#include "qxc/services/libvirt_uri.h"

#include <arpa/inet.h>

#include <cctype>

#include "qxc/ca/cluster_ca.h"

namespace UlvoQXC {

std::string LibvirtUriHost(const std::string& ip) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return ip;
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) return "[" + ip + "]";
  return "";
}

std::string LibvirtTlsUri(const std::string& host) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string pki;
  for (unsigned char c : ClusterCaPkiDir()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      pki += static_cast<char>(c);
    } else {
      pki += '%';
      // High four bits first: a space (0x20) becomes "%20", "&" (0x26) "%26".
      pki += kHex[c >> 4];
      pki += kHex[c & 15];
    }
  }
  return "qemu+tls://" + host + "/system?pkipath=" + pki;
}

}  // namespace UlvoQXC
