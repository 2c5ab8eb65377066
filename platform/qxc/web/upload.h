// Upload helpers of the cluster core: the folder that receives uploads, size
// and number conversions, and the task queue of the cluster store.
//
// Uploaded files are received by the web-API framework into its upload folder
// (<root>/var/run/talvenor/upload, docs/platform.md); task ids of stored
// uploads are kept by the guest core (guestlib/records/guest.h).
//
// Thread safety: the functions keep no state and may run on any thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace UlvoQXC {
namespace Utils {

// The folder uploads are received into: 1 with its path in `dir` when its
// file system has at least `bytes` free for this process (statvfs), else 0.
int GetUploadTmpDir(unsigned long long bytes, std::string& dir);

// A decimal text of digits only (no sign, no spaces, at most 20 digits,
// no overflow) as an unsigned 64-bit number: true with the number in `out`.
bool stoull(const std::string& text, unsigned long long& out);

// Size in bytes of the file at `path` (links followed), -1 when it cannot be
// read.
long long getFileSize(const std::string& path);

}  // namespace Utils

// The tasks of one task group of the cluster-wide task queue: the objects of
// the Task records of the cluster store whose member "task_group_id" is
// `group`, each with its record key as "task_id", in key order. 0 (also for
// none), negative when the store cannot be read.
int TaskQueueListByGroup(const std::string& group, Json::Value& list);

}  // namespace UlvoQXC
