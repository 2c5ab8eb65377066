// The failure switch of the core calls: named failpoints for tests that must
// see a core call fail inside a running host (its web worker or a task
// process).
//
// Failpoints exist only in builds made for tests (CMake option
// TALVENOR_FAILPOINTS, on with TALVENOR_TESTS; talvenor/failpoints.h). In
// any other build every function below is a constant "off" defined here:
// no file is read and the compiler drops the branch a call guards.
//
// <root>/etc/talvenor/faults.json (owned by root, mode 0600) maps the name
// of a core function to {"after": K, "result": R, "out": JSON}: each call
// of the function takes one from "after" (under an flock of the file, the
// file rewritten in place) and runs normally while "after" was above 0;
// once it is 0 the call returns R (filling its out value from "out" where
// it has one) without acting. A missing "after" counts as 0. Entries that
// are plain numbers belong to the older code switch (Utils::FaultCode),
// entries that are texts to Utils::FaultNames; both are left alone. A file
// not owned by root, or writable or readable by others, is ignored by
// FaultTake.
//
// Thread safety: any thread and any process; the flock serialises takers.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>

#include "talvenor/failpoints.h"

namespace UlvoQXC {

#if TALVENOR_FAILPOINTS

// True when the switch makes `function` fail now: `result` gets R and
// `out` (optional) gets the entry's "out" (null when absent). False when the
// call must run normally.
bool FaultTake(const std::string& function, int* result, Json::Value* out = nullptr);

// The switch file's path.
std::string FaultFilePath();

namespace Utils {
// The code stored under `name` in the switch file (0 when absent).
int FaultCode(const std::string& name);
// True when the text stored under `name` in the switch file is `value` (a
// guest or disk id the test singles out).
bool FaultNames(const std::string& name, const std::string& value);
}  // namespace Utils

#else

constexpr bool FaultTake(std::string_view, int*, Json::Value* = nullptr) { return false; }

namespace Utils {
constexpr int FaultCode(std::string_view) { return 0; }
constexpr bool FaultNames(std::string_view, std::string_view) { return false; }
}  // namespace Utils

#endif

}  // namespace UlvoQXC
