// Moving a virtual disk to a repository of another host (or of this one),
// as storage migration does it: the disk's file is streamed to the
// destination host, which stores it in the repository's folder and records
// the new disk there.
//
// Source side (this host, the host holding the disk):
//   vDiskMigrateNonBlocking starts a copy thread and returns at once with the
//   new disk's id. The copy posts the file as a multipart upload to the
//   destination's "ULVO.QXC.VDisk.Move" "receive" (module vdiskmoveapi,
//   fields "disk" (the new disk's record as JSON text), "repo_id" and the
//   file), authenticated by the session of a DR-node credential of this host
//   toward the destination (node_cred row, normally the temporary one that
//   storage migration registers for the move), which that route demands: it
//   admits a session login only (AUTH_TYPE "session"), not the cluster
//   credential. Meanwhile the copy job of the SOURCE disk
//   (<root>/var/lib/talvenor/qxc/vdisk_jobs/<src id>.json, read by
//   "ULVO.QXC.VDisk" "get_progress") holds {"errcode" (0, else the failure:
//   the destination's error code, or 500), "total_size" (the disk's used
//   size), "progress" (bytes sent scaled to that size), "is_action_locked"
//   (true while the copy runs)}; a caller reads the copy as ended once
//   "is_action_locked" is false (qxc/storage/disk_clone.h vDiskCheckAsyncJobDone
//   with job 0). vDiskMigrateJobEnd stops a running copy,
//   waits for it and drops its job record; the process that started a copy
//   must call it before it ends.
//
// Destination side (the receiving host): vDiskMigrateReceive checks the
// received file (a qcow2 image without backing or external data file),
// copies it to <volume>/@talvenor/<repo id>/<new id>.qcow2 (through a
// ".part" file, synced, then renamed) and records the vDisk (repository,
// guest, size = the image's virtual size, mode, minor, format, type, unmap).
//
// RepoConfMigrate moves a guest's configuration to another repository: the
// local copy is written on the destination repository's host ("ULVO.QXC.Repo"
// "local_conf_set"), the Guest record then names the repository, and the
// copies in the former repository are removed when that repository is on
// this host (a failure there is only logged).
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown. vDiskMigrateNonBlocking, vDiskMigrateReceive and RepoConfMigrate
// can be made to fail through the failure switch (qxc/store/faults.h) under their
// names.
//
// Thread safety: any thread; one running copy per source disk.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

// Where a disk goes (the remote-clone record of storage migration).
struct _tag_iscsi_remote_clone_info_ {
  std::string node_id;     // the destination's DR node id
  std::string dst_volume;  // the destination repository's volume ("/volumeN")
  std::string storage_ip;  // the destination host's storage address (may be "")
  std::string src_attr;    // the source disk's file name
  std::string cred_id;     // the credential to send with ("": the node's last)
};
using tagIscsiRemoteCloneInfo = _tag_iscsi_remote_clone_info_;

// Starts moving disk `src_id` (a disk of this host) into repository
// `repo_id` through the credential `info` names. 0 with the new disk's id
// (its record appears on the destination once the copy has ended well);
// -1 when it cannot start (unknown disk or credential, a copy of the disk
// already running, unsafe connection: plain http to another address without
// host setting cred_plain_http=allow). Nothing is left behind on failure.
int vDiskMigrateNonBlocking(const std::string& src_id, const std::string& repo_id,
                            const _tag_iscsi_remote_clone_info_& info, std::string& new_id);

// Stops the move of `src_id` when it still runs, waits for it and drops its
// job record. 0 (also when there was none).
int vDiskMigrateJobEnd(const std::string& src_id);

// Destination side: takes the received file `file` (moved, or copied and
// removed) as disk `disk`["vdisk_id"] of repository `repo_id`, a repository
// of this host, and records it. -EINVAL for a bad id or record, -EEXIST
// when the disk exists, -ENOENT for a repository not of this host, -EIO
// otherwise (nothing left behind).
int vDiskMigrateReceive(const Json::Value& disk, const std::string& repo_id,
                        const std::string& file);

// Moves guest `guest_id`'s configuration `conf` into repository `repo_id`
// (see the file comment). 0, or negative with the Guest record unchanged.
int RepoConfMigrate(const std::string& guest_id, const std::string& repo_id,
                    const Json::Value& conf);

}  // namespace UlvoQXC
