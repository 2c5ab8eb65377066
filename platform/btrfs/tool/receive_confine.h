// Confinement of a receive. A send stream is untrusted input: its commands
// name paths, and a stream can make a symbolic link and then write, chmod or
// unlink through it, or make a device node and write to it. So every run of
// the real `btrfs receive` is confined to its receive folder:
//  - the tool runs with its chroot option (-C), so no path of the stream,
//    through links or "..", leaves the folder;
//  - it runs in a private mount namespace in which the folder is a bind mount
//    of itself with nodev, nosuid and noexec, so a device node the stream
//    makes cannot be opened; "-m <mount root>" keeps the search for parent and
//    clone subvolumes on the real mount;
//  - the folders the tool and its callers go on using (the receive folder,
//    and a backup folder inside it) are watched: after each run only new or
//    replaced subvolumes may appear at their top level. A stream that made,
//    moved or removed anything else there (it can reach the whole folder,
//    through "..") fails the receive, and the links it left are removed, so
//    that no later step of this tool or of its caller follows one.
//
// Thread safety: Enter must run before the process starts any thread (it
// changes the mount namespace); the object is used by one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace talvenor::btrfs {

// True when `args` (after "receive") already carry the chroot option.
bool HasChrootOption(const std::vector<std::string>& args);

class ReceiveConfinement {
 public:
  ReceiveConfinement() = default;
  ~ReceiveConfinement();
  ReceiveConfinement(const ReceiveConfinement&) = delete;
  ReceiveConfinement& operator=(const ReceiveConfinement&) = delete;

  // Confines this process's later receives to `dir` (an existing folder) and
  // starts watching it. False, with `*error` set, when the folder is not a
  // folder or the confinement cannot be made; nothing is received then.
  bool Enter(const std::string& dir, std::string* error);

  // Also watches `folder` (an existing real folder, not a link), e.g. the
  // backup folder that lives inside the receive folder.
  bool Watch(const std::string& folder, std::string* error);

  // `args` for the real tool (after "receive") with the chroot option and
  // the mount root added when the caller did not give them.
  std::vector<std::string> ToolArgs(const std::vector<std::string>& args) const;

  // After a run of the real tool: true when every watched folder is still
  // the folder it was and only subvolumes were added or replaced at its top
  // level. Otherwise `*error` says what changed, links the stream made there
  // are removed, and the result is false.
  bool Verify(std::string* error);

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;  // file type bits only
  };
  struct Folder {
    std::string path;
    int fd = -1;
    Entry self;
    std::map<std::string, Entry> entries;
  };
  static Entry Of(const struct stat& st);
  static bool Same(const Entry& a, const Entry& b);
  // A folder with the inode number of a subvolume's root.
  static bool IsSubvolRoot(const Entry& e);
  static bool List(int fd, std::map<std::string, Entry>* out);
  bool VerifyFolder(Folder* f, std::string* error);

  std::string mount_root_;
  std::vector<Folder> folders_;
};

}  // namespace talvenor::btrfs
