/*
 * Shapes random hex digits into version 4 UUID text, or gives empty text when their count is
 * wrong.
 */
#include "qxc/store/uuid.h"

#include <cstdlib>

#include "talvenor/random.h"

namespace UlvoQXC {
namespace Utils {

using talvenor::RandomHex;

std::string GenerateUUID() {
  std::string h = RandomHex(16);
  if (h.size() != 32) return "";
  h[12] = '4';
  // Keeps two random bits: 'e' is 14, 14 & 3 is 2, which picks 'a'.
  h[16] = "89ab"[std::strtol(h.substr(16, 1).c_str(), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace Utils
}  // namespace UlvoQXC
