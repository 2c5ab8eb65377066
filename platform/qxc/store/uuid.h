// New random ids of records.
//
// Thread safety: any thread.
#pragma once

#include <string>

namespace UlvoQXC {
namespace Utils {

// A new random UUID text.
std::string GenerateUUID();

}  // namespace Utils
}  // namespace UlvoQXC
