// A user's file in a shared folder, opened as she may open it now: the
// folder's grant (<root>/etc/talvenor/shares.json,
//   {"<name>": {"read": ["<user>", ...], "write": ["<user>", ...]}},
// a write grant includes reading) and her unix rights, both at the moment
// the file is opened. Every road that reads a file a user named (P2V
// images, ISO media at each start and media change, image and OVA
// sources) opens it here, so a right withdrawn later closes the file to
// her guests as well.
//
// Thread safety: plain functions reading the file system; any thread (the
// open itself is a forked child, guestlib/instance/account_open.h).
#pragma once

#include <string>

namespace UlvoQXC {

// True when `user` holds a grant to read (`write`: to write) the shared
// folder `share` (a top-level folder name, no "@") in shares.json. Says
// nothing of administrators, who read and write every folder.
bool ShareGrantHeld(const std::string& user, const std::string& share, bool write);

// The folder <root>/volumeN/<share> of the first volume holding a folder
// of that name (the shared folder of that name), "" when none does.
std::string ShareFolderPath(const std::string& share);

// True when `user` holds a read grant on the shared folder that the volume
// path "/volumeN/<share>/<rest>" lies in, <share> being the shared folder
// of that very volume. False for a malformed path (an empty, "." or ".."
// component, an "@" folder as <share>, no <rest>).
bool ShareVolumePathGranted(const std::string& user, const std::string& volume_path);

// Opens the regular file at volume path "/volumeN/<share>/<rest>" as
// `user` (no administrator) may open it now: her read grant on the shared
// folder (ShareVolumePathGranted), then the file opened beneath
// <root>/volumeN/<share> with no link on the way, by a child holding her
// ids (OpenBeneathAsAccount: every folder on the way and the file itself
// are checked for her). The descriptor, or -errno: -EPERM without the
// share's grant, -EACCES when her account may not open it (or the host
// has no account of hers), -EINVAL for a malformed path or not a regular
// file, -ENOENT when missing, -ELOOP for a link on the way.
int ShareFileOpenAs(const std::string& user, const std::string& volume_path, int flags);

// Words for a refusal of ShareFileOpenAs (`rc` its result), naming the
// user and the file: "User [u] may not read the shared folder of [path]",
// "User [u] may not open [path]", or "[path] does not open (<errno
// words>)". Plain text (the caller escapes it for a log line).
std::string ShareFileRefusal(const std::string& user, const std::string& volume_path, int rc);

}  // namespace UlvoQXC
