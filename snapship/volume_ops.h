// The btrfs and volume services the transport relies on, behind one small
// internal interface: subvolume test, file-system type, subvolume deletion
// and listing, and the send-size estimate stream. Backed by the platform's
// btrfs volume library when it is built, else by libbtrfsutil and the btrfs
// tool directly.
//
// Thread safety: no state; safe from any thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace UlvoBtrfsReplicaCore {
namespace volume_ops {

// 1 a btrfs subvolume, 0 not one, -1 the check failed (errno set).
int IsSubvol(const std::string& path);

// 1 the file system holding `path` is btrfs, 0 another type, -1 the path's
// file system cannot be examined.
int IsBtrfsFileSystem(const std::string& path);

// Path of the btrfs tool to run.
std::string BtrfsToolPath();

// Runs the btrfs tool with `args` (argv, no shell), its output discarded;
// the exit status, or -1 when it could not be run.
int RunBtrfsTool(const std::vector<std::string>& args);

// Deletes a subvolume without the tool (library call); 0 or -1.
int DeleteSubvolDirect(const std::string& path);

// Subvolumes below `dir` (full paths), deepest first, so that deleting them
// in order never meets a subvolume that still holds another. False when the
// directory cannot be walked.
bool ListSubvols(const std::string& dir, std::vector<std::string>* out);

// Starts the send-size estimate for the snapshots, clone sources and parent
// (empty when none): a stream of "About:%llu" lines, closed with
// CloseSizeEstimate. False when it could not be started.
bool StartSizeEstimate(const std::vector<std::string>& snapshots,
                       const std::vector<std::string>& clone_sources, const std::string& parent,
                       FILE** stream);

// Closes an estimate stream and reaps the process behind it; its exit status
// or -1.
int CloseSizeEstimate(FILE* stream);

}  // namespace volume_ops
}  // namespace UlvoBtrfsReplicaCore
