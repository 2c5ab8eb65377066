/*
 * Escapes in a single pass over the input, so the ampersand of an entity just written is never
 * escaped again.
 */
#include "talvenor/xml_text.h"

namespace talvenor {

std::string XmlEscape(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace talvenor
