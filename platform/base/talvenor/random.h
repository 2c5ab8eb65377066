#pragma once

#include <cstddef>
#include <string>

namespace talvenor {

// `bytes` random bytes from the kernel's source as lower-case hex (twice as
// many characters); "" when the source fails. Never blocks once the system
// has booted.
std::string RandomHex(size_t bytes);

// A random (version 4) UUID in its lower-case 36-character text; "" when the
// random source fails.
std::string NewUuid();

}  // namespace talvenor
