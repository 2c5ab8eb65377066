// Shared folders of this host: a top-level folder of a host volume,
// <root>/volumeN/<name> (a name not beginning with "@"), reached by its NAS
// path "/<name>/...". Administrators read and write every folder; another
// user what <root>/etc/talvenor/shares.json grants:
//   {"<name>": {"read": ["<user>", ...], "write": ["<user>", ...]}}
// (a write grant includes reading).
//
// Thread safety: plain functions reading the file system; any thread.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoTalvenor {

// The volume path of a NAS path "/<name>/<rest>" (or "/<name>"): the
// folder is looked for on <root>/volume1, volume2, ... in order; the result
// is the real path of the named file or folder. 0; -1 for a malformed path
// or an unknown folder; -2 when the path does not exist, passes a link, or
// leaves the folder.
int GetVolumePathOfShareFolder(const std::string& nas_path, std::string& volume_path);

// True when `user` may read (write false) or write the shared folder
// named by the first segment of `nas_path`.
bool ShareFolderAllowed(const std::string& user, bool is_admin, const std::string& nas_path,
                        bool write);

// True when `user` may read the shared folder that the volume path
// "/volumeN/<name>/<rest>" lies in: <name> is the shared folder of that
// very volume (the first volume holding a folder of that name) and the
// user may read it. Administrators may read every such path. Says nothing
// of the file itself (it is opened, once, where it is used).
bool ShareVolumeFileReadable(const std::string& user, bool is_admin,
                             const std::string& volume_path);

// The size of the regular file at volume path "/volumeN/<name>/<rest>",
// opened once beneath <root>/volumeN/<name> with no link on the way
// (talvenor/beneath.h) and read through that descriptor. The caller's
// right is checked before (ShareVolumeFileReadable). The size, or -EINVAL
// for a malformed path or not a regular file, -ELOOP for a link on the
// way, -ENOENT when missing.
long long ShareVolumeFileSize(const std::string& volume_path);

// A private copy of the user's file at NAS path "/<name>/<rest>": the
// file is opened once beneath the shared folder's own folder
// (<root>/volumeN/<name>) with no link on the way (talvenor/beneath.h),
// with the rights of `user` (as ShareVolumeFileOpenAs: root's for an
// administrator, else that user's own ids, -EACCES when refused), and
// what that descriptor holds is copied (a reflink on btrfs) into
// <root>/volumeN/@talvenor/staging/<random> (root's, 0600, in a folder of
// 0700), which is all that later steps read. The caller's right on the
// folder is checked before (ShareFolderAllowed) and again here as the file
// opens (-EPERM without it). 0 with `staged`; -EINVAL
// for a malformed path or not a regular file, -ELOOP for a link on the
// way, -ENOENT when missing, another -errno when the copy fails.
int ShareFileStage(const std::string& user, bool is_admin, const std::string& nas_path,
                   std::string* staged);

// The regular file or folder at volume path "/volumeN/<name>/<rest>"
// opened for reading beneath <root>/volumeN/<name> with no link on the way,
// with the rights of `user`: an administrator's as root, any other user's
// with that user's ids (its line of <root>/etc/passwd, the groups of
// <root>/etc/group listing it), taken by a child that opens the file and
// hands the descriptor back. The descriptor, or -errno (-EACCES for a user
// the host does not know or who may not read it).
int ShareVolumeFileOpenAs(const std::string& user, bool is_admin,
                          const std::string& volume_path);

// The caller's right on each volume path ("/volumeN/...") of an ISO list
// (image ids and empty slots pass): the share's grant
// (ShareVolumeFileReadable) and, for a user who is no administrator, the
// file itself: a regular file that opens with the caller's own rights
// (ShareVolumeFileOpenAs). 0, or 409 with the first refused entry in
// `refused`.
int IsoImagesAllowed(const std::string& user, bool is_admin, const Json::Value& isos,
                     std::string* refused);

}  // namespace UlvoTalvenor

namespace UlvoQXC {
// True when `text` is a shared-folder path that names a regular file.
bool GuestImageIsShareFile(const std::string& text);
}  // namespace UlvoQXC
