// Whole small files (settings, pid files, /proc entries) read with one
// descriptor and a buffer on the stack: no stream, so no heap buffer of a
// stream's size for each read. The daemons' loops read such files several
// times a second.
//
// Thread safety: plain functions; any thread.
#pragma once

#include <string>

namespace talvenor {

// Reads the file at `path` to its end into *out (replacing it). False when
// it cannot be opened or a read fails (*out then empty, errno kept).
bool ReadSmallFile(const std::string& path, std::string* out);

}  // namespace talvenor
