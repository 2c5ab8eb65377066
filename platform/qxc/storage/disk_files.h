// The files of guests' disks and the repository folders that hold them:
// root's alone while no guest uses them. A repository's disk folder
// (<volume>/@talvenor/<repository id>) is 0750 and its "guests" folder
// 0700, both root's; a disk file is root's and 0600 from its creation.
// While a guest runs, its QEMU's own ids (qxc/guest/guest_ids.h) hold an
// ACL entry on the files of its local disks and on the folders on the way,
// which power-on adds and the end of its QEMU takes off
// (qxc/guest/guest_grants.h). The disk export's storage daemon runs as
// root and needs neither.
//
// Thread safety: plain functions of the file system, any thread.
#pragma once

#include <string>

namespace UlvoQXC {

// Makes a repository's disk folder `dir` (<volume>/@talvenor/<repository
// id>) and its "guests" folder when missing, under root ids, and narrows
// them when wider than they should be: "@talvenor" and `dir` to 0750,
// "guests" to 0700 (bits are only taken away). False when one cannot be
// made, is not a folder or cannot be narrowed (logged).
bool RepoDiskFolderMake(const std::string& dir);

// Creates the empty disk file `path` under root ids: root's, mode 0600
// whatever the umask, never replacing a file and never through a link.
// 0, or -errno.
int DiskFileCreate(const std::string& path);

// Copies the regular file `from` (not through a link) into `to`, replacing
// it, under root ids: the bytes go into a new file beside `to`, root's and
// 0600 from its creation, renamed over `to` once complete. 0, or -errno
// (-ENOSPC when the volume is full); nothing is left behind on failure.
int DiskFileCopy(const std::string& from, const std::string& to);

// DiskFileCopy from the open regular file `in` (read from its first byte,
// its offset left alone): what that descriptor holds, never a name.
int DiskFileCopyFd(int in, const std::string& to);

// Narrows a regular file handed to a guest (a disk made before disk files
// were born 0600) to at most 0600, under root ids; its owner stays. True
// when the file is a regular file (not a link) and no group or other bit
// is left on it.
bool DiskFileNarrow(const std::string& path);

}  // namespace UlvoQXC
