// Staging of OVA files on the front host: the staged file's kind and owner
// kept with its upload task id, the OVF descriptor taken out of an archive,
// shared-folder files and folders resolved for a user, and a finished OVA
// placed into a folder under a free name.
//
// Staging records: <root>/var/lib/talvenor/qxc/ova_stage/<task id>.json
// {"kind": "upload" | "from_ds", "owner": user, "copy": true for a private
// copy} (root, 0600), beside the upload task id record of
// guestlib/records/guest.h.
//
// Thread safety: plain functions; any thread. Calls that touch files run
// with root ids for that call only.
#pragma once

#include <string>
#include <vector>

namespace UlvoQXC {
namespace Utils {

// Deletes the file an upload task id names (a missing file counts as
// deleted; a link is removed, not followed), then forgets the id and its
// staging record. An emptied request folder of the upload folder goes too.
// 0, negative when the id is unknown or the file or id cannot be removed.
int RemovePathFromTaskId(const std::string& task_id);

}  // namespace Utils

namespace Ova {

// Registers `path` under a new upload task id with its staging kind and
// owner; `private_copy` marks a copy made for this staging (a shared-folder
// file's, UlvoTalvenor::ShareFileStage), which StageRelease removes with
// its id. 0 with the id; negative (nothing registered) on failure.
int StageRegister(const std::string& path, const std::string& kind, const std::string& owner,
                  std::string& task_id, bool private_copy = false);

// The staged path of `task_id` when it was staged as `kind` by `owner`: 0;
// -1 unknown id; -2 another kind or owner.
int StageLookup(const std::string& task_id, const std::string& kind, const std::string& owner,
                std::string& path);

// Releases a staged id: with `remove_file`, or for a private copy
// (StageRegister), the file goes as well (RemovePathFromTaskId); otherwise
// only the id and its record. 0 or negative.
int StageRelease(const std::string& task_id, bool remove_file);

// Takes the descriptor members ("*.ovf", GNU tar's --wildcards
// --no-anchored) of the archive `ova` (opened as OpenUserImage does) into
// root's folder `dir`: tar runs as the converter account (ova_tar.h) into
// a work folder of its own in `dir`, then each top-level "*.ovf" entry is
// moved into `dir`, a regular file of one link made root's 0600, anything
// else left as it is (DescriptorEntries tells which); the work folder
// goes. Tar's exit status (nothing taken unless 0), negative when it did
// not run.
int ExtractDescriptors(const std::string& ova, const std::string& dir);

// The top-level entries of `dir` whose name ends in ".ovf" (links and
// other non-regular entries included), each with `regular` true only for a
// regular file with one link. Subfolders are not entered. False when the
// folder cannot be read.
struct DirEntry {
  std::string name;
  bool regular = false;
};
bool DescriptorEntries(const std::string& dir, std::vector<DirEntry>& entries);

// A shared-folder path ("/<folder>/...") resolved for `user`: 0 with the
// real volume path in `volume_path`; -1 when it does not resolve inside its
// folder (unknown folder, "..", a link on the way, missing) or is not of
// the kind asked (`want_dir` a folder, else a regular file); -2 when the
// user may not read (write false) or write the folder.
int ResolveShareEntry(const std::string& nas_path, const std::string& user, bool is_admin,
                      bool write, bool want_dir, std::string& volume_path);

// "/volumeN" of a real path below the host root's volumeN ("" otherwise).
std::string VolumeOfPath(const std::string& real_path);

// Places file `staged` into folder `folder` (a real path) as
// "<name>.ova", or "<name> (N).ova" with the first N from 1 that is free,
// where <name> is the guest name made safe (Ovf::OvfVmNameTruncate). No
// existing file is ever replaced: a name taken meanwhile moves on to the
// next N. The same file system: a hard link; another: a copy into a hidden
// file of the folder, then linked. The staged file itself stays. 0 with the
// placed path in `placed`, negative on failure (nothing left behind).
int PlaceOva(const std::string& staged, const std::string& folder, const std::string& name,
             std::string& placed);

}  // namespace Ova
}  // namespace UlvoQXC
