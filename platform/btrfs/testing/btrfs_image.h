// Test fixture: a real btrfs file system on a sparse image file, loop-mounted
// at a chosen mount point, and helpers to fill and compare trees.
//
// BtrfsImage::Create makes a temporary folder holding the image, formats it
// with mkfs.btrfs, attaches a loop device (auto-clear) and mounts it. The
// destructor unmounts (lazily when busy), detaches the loop device and removes
// the image and its folder, also after a failed test. Needs root.
//
// Thread safety: one object per test; the helpers keep no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvenor::testing {

class BtrfsImage {
 public:
  // Creates and mounts an image of `size_bytes` (at least about 114 MiB) at
  // `mount_point` (created when missing). Null with `*error` set on failure,
  // after undoing whatever was done.
  static std::unique_ptr<BtrfsImage> Create(const std::string& mount_point, uint64_t size_bytes,
                                            std::string* error);
  ~BtrfsImage();

  BtrfsImage(const BtrfsImage&) = delete;
  BtrfsImage& operator=(const BtrfsImage&) = delete;

  const std::string& mount_point() const { return mount_point_; }
  const std::string& image_path() const { return image_; }
  const std::string& loop_device() const { return loop_; }

  // mount_point() + "/" + rel.
  std::string Path(const std::string& rel) const;

 private:
  BtrfsImage() = default;
  void Teardown();

  std::string dir_;
  std::string image_;
  std::string loop_;
  std::string mount_point_;
  bool mounted_ = false;
  bool made_mount_point_ = false;
};

// Creates a subvolume at `path`. False with `*error` set on failure.
bool CreateSubvolume(const std::string& path, std::string* error);

// Takes a snapshot of subvolume `source` at `dest`, read-only when asked.
bool TakeSnapshot(const std::string& source, const std::string& dest, bool read_only,
                  std::string* error);

// Writes `content` to `path` (parents created) with `mode`; when `mtime_sec`
// is not negative, sets access and modification time to it.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644,
               int64_t mtime_sec = -1);

// Writes `size` pseudo-random bytes from `seed` (not compressible).
bool WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed);

// Fills `root` (an existing folder) with a varied tree: nested folders,
// files from empty to a few MiB of pseudo-random data (about `data_mib` MiB in
// all), a sparse file, a reflinked copy, extended attributes on files and
// folders, unusual modes, a symlink, hard links, a FIFO, and fixed access and
// modification times with nanoseconds. Deterministic for a given seed.
bool FillSampleTree(const std::string& root, uint32_t seed, int data_mib, std::string* error);

// Runs `producer | consumer` by argument vectors (no shell) and waits for
// both; their exit codes (or 128+signal) go to the out parameters. False when
// either cannot be started.
bool PipeCommands(const std::vector<std::string>& producer,
                  const std::vector<std::string>& consumer, int* producer_code, int* consumer_code);

// Compares two trees entry by entry: type, mode, owner, size, content,
// modification and access times (nanoseconds), extended attributes, symlink
// targets and hard-link groups, the top folders included. True when equal;
// otherwise `*diff` names the first differences.
bool CompareTrees(const std::string& a, const std::string& b, std::string* diff);

}  // namespace talvenor::testing
