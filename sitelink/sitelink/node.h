// Where the site link library keeps its lasting files, resolved under the
// host root: the folder "/usr/ulvo/etc/ulvodr" with node.info (this host's
// node id) and node.db (the node database).
//
// Thread safety: plain functions, callable from any thread.
#pragma once

#include <string>

namespace UlvoDRNode {

std::string NodeDirPath();
std::string NodeInfoPath();
std::string NodeDbPath();

// The "node_id" value of a node.info file: true and `id` set when the file
// holds a well-formed node_id line; false when the file is missing, unreadable
// or has no such line. `id` may come back empty (an empty value).
bool ReadNodeInfoFile(const std::string& path, std::string* id);

// Writes node.info as the single line node_id="<id>" (temporary file and
// rename, mode 0644). False for an id with a quote, a line break or more than
// 127 characters, or when the file cannot be written.
bool WriteNodeInfoFile(const std::string& path, const std::string& id);

}  // namespace UlvoDRNode
