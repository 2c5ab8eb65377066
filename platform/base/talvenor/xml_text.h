// Text placed into XML documents (libvirt domain and device definitions).
#pragma once

#include <string>

namespace talvenor {

// `in` with &, <, >, ' and " replaced by their entities: safe as element
// text and inside an attribute quoted with either quote.
std::string XmlEscape(const std::string& in);

}  // namespace talvenor
