// Guest images of the guest core behind "ULVO.QXC.Guest.Image": image
// files in this host's repositories, their records, the default image
// repositories of this host, and copies to further repositories.
//
// Layout (under the host root): <volume>/@GuestImage/<image id>/ holds the
// image file (its bare file name) and image.json (the image object). The
// Image record's object holds "name", "type", "file_name" and "repos"
// {host id: {repository id: true}}. Default image repositories of this host:
// /var/lib/talvenor/qxc/image_default_repos.json (an array of ids).
//
// Progress: the add and the export update the caller's progress record
// under the caller's mutex ("move"/"convert" or "upload"/"create", repository
// id -> per cent).
//
// Every call answers 0 on success and a negative value on failure unless
// it says otherwise; nothing is thrown. Each call can be made to fail
// through the failure switch (qxc/store/faults.h) under its name; GuestImageAdd's
// "out" may map repository ids to per-repository results.
//
// Thread safety: each call is a few store requests and file copies; any
// thread.
#pragma once

#include <json/json.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "guestlib/records/image_files.h"

namespace UlvoQXC {

int GuestImageDefaultRepoGet(std::set<std::string>& repos);
int GuestImageDefaultRepoSet(const std::set<std::string>& repos);
// Copies `path` into each repository as image `id`: one (repository id,
// result) per repository, 0 or -1 (other failure), -5 (no room).
std::vector<std::pair<std::string, int>> GuestImageAdd(
    const std::string& id, const std::string& type, const std::string& name,
    const std::string& file_name, const std::string& path, const std::vector<std::string>& repos,
    Json::Value* progress, std::mutex* mu);
// The images that have a copy on `host_id` (`filter`: a type, "" for all).
int GuestImageList(const std::string& host_id, const std::string& filter,
                   std::vector<GuestImageInfo>& images);
// Copies an image to further repositories: a copy here for those of this
// host; for those of another host the file goes there and that host's
// image creation adds them (GuestImageSendToHost, hosts in ascending order;
// "upload"/"create" of each repository follow its host's per cent). The
// result {"has_fail", "image_repos": [{"repo_id", "ret"}]} in the order of
// `repos`: 0, 1302 for a failed copy or a repository without a host, a
// remote host's code for its repositories.
Json::Value GuestImageExport(const std::string& id, const std::string& type,
                             const std::string& name, const std::string& file_name,
                             const std::string& path, const std::vector<std::string>& repos,
                             Json::Value* progress, std::mutex* mu);
// The image as a guest create in repository `repo_id` (of this host) reads
// it: the Image object plus "path", the file of the repository's copy.
// 0; -2 when that repository holds no copy; -1 otherwise.
int GuestImageGet(const std::string& image_id, const std::string& repo_id, Json::Value& image);
// Copies the image into repository `repo_id` of this host from a copy in
// another repository of this host, else from another member that holds one
// (that member sends its copy here through its image export, members tried
// in host order), and records it there. 0; -2 when no member could bring
// a copy or the repository has no room; -1 otherwise.
int GuestImageImport(const std::string& repo_id, const std::string& image_id);
// A new disk of the guest in repository `repo_id` holding a reflink clone
// of the image file `path` (a copy in that repository): the disk's format
// and size are the file's ("qcow2" with its virtual size, or "raw"), minor
// `minor`. 0 with the id; -2 when the repository holds its limit of disks;
// -1 otherwise (another image format included).
int vDiskCloneFromImage(const std::string& repo_id, const std::string& guest_id,
                        const std::string& path, unsigned minor, int mode, bool unmap,
                        std::string& id);
// Removes the image's copy from a repository of this host.
int GuestImageClean(const std::string& repo_id, const std::string& image_id, bool update_record);
// Writes the image object into <dir>/<image id>/image.json.
int GuestImageLocalConfSet(const Json::Value& image, const std::string& dir,
                           const std::string& image_id, const std::string& repo_id,
                           const std::string& host_id);
// True when the NAS path names a regular file of this host.
bool GuestImageExistOnDs(const std::string& path);

}  // namespace UlvoQXC
