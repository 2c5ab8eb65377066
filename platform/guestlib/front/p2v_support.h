// What the front's P2V and screen-recording handlers need of this host:
// a user's system ids and the shared-folder confinement of the files a
// user names.
//
// Users: <root>/etc/passwd ("name:x:uid:gid:..." lines).
// Files: a NAS path "/volume<N>/<shared folder>/<rest>" of one of this
// host's volumes, inside a shared folder (guestlib/front/shares.h) on that very
// volume that the user may read (or write), reached without any link.
//
// Thread safety: plain functions reading files; any thread.
#pragma once

#include <sys/types.h>

#include <string>

// The uid and gid of the system user `user`. 0; -1 when the user is not
// in <root>/etc/passwd or the file cannot be read.
int ULVOUserGetUGID(const char* user, uid_t* uid, gid_t* gid);

namespace UlvoTalvenor {

// Codes of P2VUserFileResolve.
constexpr int kUserFileRefused = -1;
constexpr int kUserFileMissing = -2;

// Resolves the NAS path `nas_path` ("/volume<N>/<folder>/<rest>") of a
// file for `user`: 0 with the file's real path under the host root in
// `real` when it is a regular file (`dir`: a folder, the shared folder
// itself included) inside a shared folder
// of that volume the user may read (`write`: write), reached without a
// link; kUserFileMissing when it does not exist but its parent folders
// are such; kUserFileRefused otherwise.
int P2VUserFileResolve(const std::string& user, bool is_admin, const std::string& nas_path,
                       bool write, bool dir, std::string& real);

}  // namespace UlvoTalvenor
