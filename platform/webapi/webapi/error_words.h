// Words for an error code, for a failure that recorded no reason.
#pragma once

#include <string>

namespace ULVO {

// The meaning of error `code` in API `api`'s family, else the framework's
// meaning of it, else a sentence naming the code. Never empty.
std::string ErrorWords(const std::string& api, int code);

}  // namespace ULVO
