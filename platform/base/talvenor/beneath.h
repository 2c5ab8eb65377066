// Opening a file that a user named, once, beneath a folder it must not
// leave: no link is followed on the way (neither a symbolic link nor a
// /proc "magic" link), no ".." leaves the folder. The descriptor is what
// every later step reads, so a link swapped into the path after a check
// changes nothing.
//
// Thread safety: plain functions; any thread.
#pragma once

#include <string>

namespace talvenor {

// Opens `rel` (a relative path, no empty, "." or ".." component) beneath
// the open folder `dirfd` with `flags` (O_CLOEXEC and O_NOFOLLOW are
// added; O_CREAT is refused). Uses openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS), or, on a kernel without
// it, a walk that opens each folder with O_NOFOLLOW | O_DIRECTORY. The
// descriptor, or -errno (-ELOOP when a link is on the way, -EINVAL for a
// malformed path).
int OpenBeneath(int dirfd, const std::string& rel, int flags);

// OpenBeneath below the folder `root` (an absolute path, itself opened
// with O_NOFOLLOW: its last component is no link).
int OpenBeneathPath(const std::string& root, const std::string& rel, int flags);

}  // namespace talvenor
