// Where the site link library keeps its lasting files, resolved under the
// host root: the folder "/usr/ulvo/etc/ulvodr" with node.info (this host's
// node id) and node.db (the node database).
//
// Thread safety: plain functions, callable from any thread.
#pragma once

#include <string>

#include "err_recorder.h"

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

// Transfer speed tests between nodes.
//
// TestDownloadSpeed runs "/usr/ulvo/ulvodr/sbin/TestDownloadSpeed.sh" (under
// the host root) with "--", the url, retries and timeout, and answers the
// first line it prints (line end kept). Only http:// and https:// urls are
// passed on (401 otherwise).
// TestSyncSpeed has "/usr/ulvo/ulvodr/sbin/TestSyncSpeed.sh setup" make a
// test file in the folder the web server publishes at
// "/webman/modules/ulvodr/", asks the node (through its stored credentials)
// to download it over each local connection in turn until one attempt
// answers, and removes the file on every path.
//
// Errors: 0 speed obtained (download: script started), 401 script not
// started, bad url, test file not made or not removed, no text "speed";
// 407 no attempt succeeded.
//
// Thread safety: one object per call; the scripts run as child processes.
class Node : public UlvoDRCore::ErrRecorder {
 public:
  Node() = default;
  std::string TestDownloadSpeed(const std::string& url, int retries, int timeout);
  std::string TestSyncSpeed(const std::string& node_id, int retries, int timeout);
};

}  // namespace UlvoDRNode
