// The failure switch of the core calls, for tests that must see a core call
// fail inside a running host (its web worker or a task process).
//
// <root>/etc/talvenor/faults.json (owned by root, mode 0600) maps the name
// of a core function to {"after": K, "result": R, "out": JSON}: each call
// of the function takes one from "after" (under an flock of the file, the
// file rewritten in place) and runs normally while "after" was above 0;
// once it is 0 the call returns R (filling its out value from "out" where
// it has one) without acting. A missing "after" counts as 0. Entries that
// are plain numbers belong to the older code switch (Utils::FaultCode) and
// are left alone. A file not owned by root, or writable or readable by
// others, is ignored.
//
// Thread safety: any thread and any process; the flock serialises takers.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

// True when the switch makes `function` fail now: `result` gets R and
// `out` (optional) gets the entry's "out" (null when absent). False when the
// call must run normally.
bool FaultTake(const std::string& function, int* result, Json::Value* out = nullptr);

// The switch file's path.
std::string FaultFilePath();

namespace Utils {
// Reads `faults.json` under <root>/etc/talvenor: the code stored under
// `name` (0 when absent). Lets tests make core calls fail on purpose.
int FaultCode(const std::string& name);
}  // namespace Utils

}  // namespace UlvoQXC
