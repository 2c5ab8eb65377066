// Repository calls of the guest core behind "ULVO.QXC.Repo": listing,
// editing and deleting repositories, emptiness of a volume, forced clean-up,
// adopting a volume's repository data, and the local configuration files of
// guests in a repository.
//
// Layout (under the host root): a repository's folder is
// <volume>/@talvenor/<repository id>; its guests' local configuration lies
// in guests/<guest id>.json (class 0), guests/<guest id>.vdisks.json
// (class 1) and guests/<guest id>.vnics.json (class 2); images lie in
// <volume>/@GuestImage/<image id>/ with image.json.
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown. Each call can be made to fail through the failure switch
// (qxc/store/faults.h) under its own name.
//
// Thread safety: each call is a few store requests or file operations; any
// thread.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace UlvoQXC {

struct tagRepo {
  std::string repo_id;
  std::string name;
  std::string host_id;
  std::string volume;
};

// Every repository of the cluster, in id order.
int RepoList(std::vector<tagRepo>& repos);
// Deletes a repository of this host: -2 while guests are on it; its folder
// goes too unless `reserve`.
int RepoDelete(const std::string& repo_id, bool reserve);
// Merges `settings` into the repository's record.
int RepoEdit(const std::string& repo_id, const Json::Value& settings);
// Free space of a volume of this host, in per cent.
int RepoFreePercentGet(const std::string& volume, double& percent);
// Brings the state of this host's repositories on `volumes` up to date
// with their volumes: online, inaccessible (the volume is gone) or crashed
// (the repository's folder is not a folder). 0; negative when the store
// could not be read or written.
int RepoUpdater(const std::vector<std::string>& volumes);
// True when the volume holds no repository folder (no repository data), or
// no image folder.
bool IsRepoEmptyInVolume(const std::string& volume);
bool IsImageEmptyInVolume(const std::string& volume);
// Removes all repository and image data of the volume and the records of
// this host's repositories on it.
int RepoForceDeleteAll(const std::string& volume);
// One repository on `volume` without the cluster-wide repository lock.
int RepoCreateNoLock(const std::string& volume, const std::string& name,
                     const Json::Value& settings, bool flag, std::string& repo_id);
// Adopts the guests whose local configuration lies on the volume into the
// repository (records re-created where missing).
int RepoGuestImport(const std::string& volume, const std::string& name,
                    const std::string& repo_id);
// Adopts the images of the volume: the repository is added to each image's
// "repos" for this host.
int RepoImageImport(const std::string& volume, const std::string& repo_id);
// The local configuration file of a guest of class 0, 1 or 2 on the volume
// (the first repository folder holding the guest); "" when none.
std::string RepoGuestLocalConfPath(const std::string& volume, const std::string& guest_id,
                                   int conf_class);
int RepoLocalConfGet(const std::string& path, Json::Value& conf);
// Rewrites an existing local configuration file found by
// RepoGuestLocalConfPath (a regular file in a repository's guests folder;
// -ENOENT otherwise).
int RepoGuestLocalConfSetByPath(const std::string& path, const Json::Value& conf);
int RepoGuestLocalConfSetInLocal(const std::string& repo_id, const std::string& guest_id,
                                 const Json::Value& conf);
int RepoVdiskLocalConfSyncInLocal(const std::string& repo_id, const std::string& guest_id);
int RepoVnicLocalConfSyncInLocal(const std::string& repo_id, const std::string& guest_id);
// Names in the repository's guests folder.
int RepoGetAllGuestDirByRepoId(const std::string& repo_id, std::vector<std::string>& names);

}  // namespace UlvoQXC
