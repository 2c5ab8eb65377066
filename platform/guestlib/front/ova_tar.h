// GNU tar on a user's OVA archive, run without root: with the ids and
// bounds of the converter (qxc/storage/image_probe.h RunConverter and
// ConverterReader: the converter account, or the archive's owner when the
// file is another account's), reading the archive through the open file
// handed to it ("/dev/fd/3", never its path), writing only into a fresh
// work folder of those ids' own (0700) inside a folder of root's. The
// product takes what it wants out of that folder itself: each member by
// its bare name, moved into root's folder and opened there without
// following a link, kept only as a regular file of one link, which is then
// root's (0600).
//
// Every call answers 0 (or a descriptor) on success and a negative value
// on failure; nothing is thrown. Thread safety: any thread; a root file
// is lent to the converter account while tar reads it (ConverterReader).
#pragma once

#include <string>
#include <vector>

#include "qxc/storage/image_probe.h"

namespace UlvoQXC {
namespace OvaTar {

// Lists the open archive `archive_fd` ("tar -tv") into `out`, within the
// probe limits. Tar's exit status, or negative when it could not run.
int List(int archive_fd, std::string* out);

// Extracts from the open archive `archive_fd` with the tar options `args`
// (members, options such as --wildcards) into a new work folder `name` (a
// bare name) of root's open folder `parent_fd`, within `limits`; tar's
// messages into `out`. The work folder's descriptor into
// `work_fd` once made (the caller closes it and removes the folder with
// RemoveWorkFolder, whatever the answer). Tar's exit status, or negative
// when it could not run.
int Extract(int archive_fd, int parent_fd, const std::string& name,
            const std::vector<std::string>& args, const ConverterLimits& limits,
            std::string* out, int* work_fd);

// Moves the entry `name` (a bare name) of the work folder `work_fd` into
// root's open folder `dir_fd` under the same name (never replacing one),
// whatever it is. When it is a regular file with one link it becomes
// root's, 0600, and its descriptor (read-only, close-on-exec) is returned;
// otherwise -EINVAL (the moved entry stays, never read), -ENOENT when there
// is no such entry.
int Take(int work_fd, const std::string& name, int dir_fd);

// Removes the work folder `name` of `parent_fd` and all in it, following
// no link.
void RemoveWorkFolder(int parent_fd, const std::string& name);

}  // namespace OvaTar
}  // namespace UlvoQXC
