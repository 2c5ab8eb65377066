// The image format of a guest disk's file, as its vDisk record says.
//
// A guest writes whatever it likes into a raw disk, qcow2's header
// included, so a disk file's own bytes never tell its format: the record's
// "file_format" does ("raw" or "qcow2"; every disk made here records it,
// and a record without one is of a disk made as qcow2).
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

// "raw" or "qcow2" for the vDisk record `rec` (its "file_format"; "qcow2"
// without one); "" for any other value.
std::string vDiskRecordedFormat(const Json::Value& rec);

}  // namespace UlvoQXC
