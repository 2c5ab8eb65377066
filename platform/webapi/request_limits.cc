/*
 * Cheap checks on a request's text, file names and sizes: single-pass counts, a name filter, and
 * sums that stop at the maximum instead of wrapping round to a small value that would pass a
 * limit.
 */
#include "request_limits.h"

#include <limits>

namespace apihost {

// {"a":[1,2]} gives 4, the initial 1 plus a brace, a bracket and a comma, matching its object,
// array and two numbers.
uint64_t JsonValueBound(const char* begin, const char* end) {
  uint64_t n = 1;
  bool in_string = false;
  for (const char* p = begin; p < end; ++p) {
    char c = *p;
    if (in_string) {
      if (c == '\\')
        ++p;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == ',' || c == '[' || c == '{')
      ++n;
  }
  return n;
}

uint64_t FormFieldCount(const std::string& text) {
  uint64_t n = 0;
  // Counting at a piece's first character skips empty pieces: "a=1&&b=2&" gives 2.
  bool in_field = false;
  for (char c : text) {
    if (c == '&') {
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      ++n;
    }
  }
  return n;
}

bool SafeUploadName(const std::string& client_name, std::string* base) {
  // Both separators count on any platform; a name ending in one leaves nothing and is refused.
  size_t slash = client_name.find_last_of("/\\");
  std::string name = slash == std::string::npos ? client_name : client_name.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  *base = name;
  return true;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  // Keeps a zero `b` out of the division below.
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max()
                                                      : a * b;
}

}  // namespace apihost
