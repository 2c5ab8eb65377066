// The snapshot metadata file: a text file of named sections, one per
// snapshot, each holding "key=value" lines:
//
//   [snapshot-name]
//   key="value"
//
// Blank lines and lines starting with '#' or ';' are ignored. Names, keys and
// values that would change the file's structure (line breaks, NUL bytes,
// brackets in section names, '=' in keys, double quotes, surrounding blanks)
// are refused, so text read from an export file can never add sections or
// keys of its own. A change rewrites the whole file atomically (temporary
// file and rename); an existing file keeps its mode.
//
// Thread safety: no state. Two processes changing one file at the same time
// may lose one change; callers that share a file serialise their writes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace UlvoBtrfsReplicaCore {
namespace meta_file {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool IsValidSectionName(const std::string& name);
bool IsValidKey(const std::string& key);
bool IsValidValue(const std::string& value);

// The pairs of `section`, in file order. False when the file cannot be
// read or has no such section.
bool ReadSection(const std::string& file, const std::string& section, Pairs* pairs);

// Adds `section` with `pairs`, replacing a section of that name; creates
// the file (mode 0644) when missing. False for invalid text or a failed
// write (the file is then unchanged).
bool WriteSection(const std::string& file, const std::string& section, const Pairs& pairs);

// Removes `section`; true also when the file has no such section.
bool RemoveSection(const std::string& file, const std::string& section);

}  // namespace meta_file
}  // namespace UlvoBtrfsReplicaCore
