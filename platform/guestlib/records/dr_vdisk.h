// Replication roles of virtual disks and their DR targets.
//
// A protected guest's disk is a DR target of role 2 (the source); its copy
// on the DR repository is a DR target of role 4 (the DR copy). The two form
// one DR plan: both target records carry the same plan id and name each
// other as peer. Target records live in the cluster store, category
// "DrTarget", key the target id, part `object`:
//   {"target_id", "plan_id", "role" (2|4), "vdisk_id", "guest_id",
//    "repo_id", "peer_target_id", "status" ("protected"|"promoted"),
//    "promoted_ver" (the snapshot a promoted copy was made from)}
// A source target's id is the storage uuid of its disk (the vDisk record's
// "uuid", else the disk id), so a disk's role follows its storage uuid:
// once a switch points a disk at its former copy (uuid = the copy's target
// id) and the pair's roles are swapped, the disk is the source again.
//
// Data of a target on its repository's volume (under the host root):
//   <volume>/@GuestSnap/<guest id>/<gsnap id>/<vdisk id>.qcow2   snapshot
//       versions of the disk (the replicated snapshot folder); the newest
//       snapshot id holding the file is the target's last version.
//   <volume>/@talvenor/<repo id>/<vdisk id>.qcow2   the working file: the
//       guest's own disk for a source, the disk made usable by a promotion
//       for a copy (reflinked from a snapshot version).
//
// Every call answers 0 on success and a negative errno value on failure;
// nothing is thrown. Each call can be made to fail through the failure
// switch (qxc/store/faults.h) under its own name.
//
// This header stays free of guestlib/records/vdisk.h and drgroup/drgroup.h (both
// define UlvoDRGroup::Operation), so either may be included beside it.
//
// Thread safety: each call is a few store requests and file operations;
// any thread, any process. Two calls changing the same guest's targets at
// once must be kept apart by the caller (the protection's record lock).
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace UlvoQXC {

enum ReplicaRole : int { kReplicaRoleNone = 0, kReplicaRoleSource = 2, kReplicaRoleDrCopy = 4 };

// One virtual disk as the replication code sees it.
struct tagVDiskRep {
  std::string vdisk_id;
  std::string guest_id;
  std::string repo_id;
  std::string uuid;  // the storage uuid (a copy: its target id)
  int replica_role = kReplicaRoleNone;
  // Role 2: the target id of the disk's DR copy; role 4: the copy's own
  // target id; "" otherwise.
  std::string dr_target_id;
};

// Every disk of the cluster with its replication role: each vDisk record
// (role 2 when its storage uuid is a source target, else 0), then each DR
// copy target (role 4: vdisk_id the source disk's id, repo_id the DR
// repository). `local_only`: only disks whose repository belongs to this
// host. Ordered by vdisk id, disks before copies.
int vDiskCollect(std::vector<tagVDiskRep>& list, bool local_only);

// Marks every disk of the guest as a source (role 2) with a DR copy target
// (role 4) on `dr_repo_id`, one DR plan per pair; disks already paired
// with a copy on that repository keep their pair. `target_map` gets
// {storage uuid of each disk: its copy's target id}. -ENOENT for an
// unknown guest or repository.
int DrTargetsProtect(const std::string& guest_id, const std::string& dr_repo_id,
                     Json::Value& target_map);
// Swaps the roles of every pair of the guest: copies become sources and
// sources copies (after a switchover or failover has pointed the guest's
// disks at the copies). Statuses go back to "protected".
int DrTargetsSwap(const std::string& guest_id);
// Removes the guest's target pairs whose copy lies on `repo_id` ("" for
// all of the guest's pairs). Files are left alone.
int DrTargetsRemove(const std::string& guest_id, const std::string& repo_id);

// Drops what replication left of the guest on a repository of this host
// that the guest does not live on: its DR target records (both sides of
// each pair whose copy lies there) and the copies' working files on
// `volume` (a file that a disk record uses stays). -EBUSY when the guest's
// record names that repository.
int CleanVdiskAndPlan(const std::string& guest_id, const std::string& repo_id,
                      const std::string& volume);

// Removes the guest's home on a repository of this host: its local
// configuration files (guests/<guest id>*.json) and the working files of
// its DR copies there that no disk record uses. -EBUSY when the guest
// lives on that repository (nothing removed), -ENOENT for an unknown
// repository, -EXDEV when the repository is on another host.
int RepoGuestHomeDelete(const std::string& repo_id, const std::string& guest_id);

// The DR plan id of a target: 0, -ENOENT when unknown.
int DrTargetPlanIdGet(const std::string& target_id, std::string& plan_id);
// One target record (see above): 0, -ENOENT when unknown.
int DrTargetGet(const std::string& target_id, Json::Value& target);
// The target records of a DR plan (one or two).
int DrPlanTargets(const std::string& plan_id, std::vector<Json::Value>& targets);

}  // namespace UlvoQXC
