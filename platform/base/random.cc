/*
 * Spells bytes from getrandom as lowercase hex and lays 16 of them out as a UUID; a failed draw
 * comes back as an empty string, not as a shorter one.
 */
#include "talvenor/random.h"

#include <errno.h>
#include <sys/random.h>

#include <vector>

namespace talvenor {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string NewUuid() {
  std::string h = RandomHex(16);
  if (h.size() != 32) return "";
  h[12] = '4';                                            // version 4
  // The digit's low two bits pick the variant: 'e' is 14, 14 & 3 is 2, so it becomes 'a'.
  h[16] = "89ab"[(h[16] <= '9' ? h[16] - '0' : h[16] - 'a' + 10) & 3];  // variant 10xx
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace talvenor
