// Size estimate of a send: runs the real `btrfs send --no-data`, which walks
// the same metadata but leaves the file data out, and adds back the size of
// the write commands each left-out extent stands for.
//
// Thread safety: runs in the tool's single thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btrfsvol/send_stream.h"

namespace talvenor::btrfs {

// Bytes a command of a no-data stream stands for in the full stream.
uint64_t EstimatedBytes(const Command& c);

// `args`: [-p parent] [-c source]... [--] snapshot... Detaches from the
// caller (the caller's process exits at once), then prints "About:%llu" lines
// to stdout with running estimates, the last one being the final estimate.
int RunEstimate(const std::string& real_btrfs, const std::vector<std::string>& args);

}  // namespace talvenor::btrfs
