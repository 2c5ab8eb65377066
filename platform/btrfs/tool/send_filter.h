// The send side of the tool: runs the real `btrfs send` and rewrites its
// stream on the way out.
//  - skip N: the first N commands are left out (the stream header stays), so
//    a receiver that already applied them gets only the rest;
//  - skip clone: each clone command becomes write commands carrying the
//    bytes of the clone source, so the receiver needs no clone source;
//  - fallocate: before the first data of a file, a fallocate command reserves
//    the file's final size on the receiver.
//
// Thread safety: one SendFilter per stream.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btrfsvol/send_stream.h"

namespace talvenor::btrfs {

struct SendOptions {
  uint64_t skip = 0;
  bool skip_clone = false;
  bool fallocate = false;
  std::string parent;                  // -p, "" when none
  std::vector<std::string> clones;     // -c
  std::vector<std::string> snapshots;  // in send order
};

// Maps paths, as the receiver sees them while the stream is applied, to inode
// numbers of the subvolume being sent. Paths not touched by the stream are
// looked up in the parent snapshot.
class PathTracker {
 public:
  // `parent_fd` is the parent snapshot's root folder, -1 for a full send.
  explicit PathTracker(int parent_fd) : parent_fd_(parent_fd) {}
  // Updates the map from one command; false when a path cannot be resolved.
  bool Apply(const Command& c);
  // Inode of `path`; 0 when unknown.
  uint64_t Resolve(const std::string& path);

 private:
  using Key = std::pair<uint64_t, std::string>;
  bool Split(const std::string& path, uint64_t* dir, std::string* name);
  uint64_t LookupParent(uint64_t dir, const std::string& name);

  int parent_fd_;
  std::map<Key, uint64_t> added_;
  std::set<Key> removed_;
  std::set<uint64_t> created_;
};

// First path of inode `ino` below the subvolume root `root_fd` ("" for the
// root inode). False when the inode has no path.
bool InodePath(int root_fd, uint64_t ino, std::string* path);

// Runs the send and writes the rewritten stream to `out_fd`. `send_args` are
// the real tool's arguments after "send" (without our options and -f).
// Returns the exit code for the tool.
int RunSendFilter(const std::string& real_btrfs, const std::vector<std::string>& send_args,
                  const SendOptions& opts, int out_fd);

}  // namespace talvenor::btrfs
