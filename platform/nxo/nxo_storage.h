// "ULVO.Core.Storage.Volume" of the NAS operating system: the host's data
// volumes, the folders /volume<N> directly under the host root (N at most
// six digits), with their size and free space (statvfs) and the type and
// read-only flag of the file system that holds each (the mount table of the
// process's mount namespace; where several file systems are mounted on one
// point the topmost counts). Administrators only (else 105).
//
// Two views share this code: module `nxoapi` lists every volume folder;
// module `nxfsvolume` lists only folders that are themselves mount points
// (a volume is a file system mounted at <root>/volumeN).
//
// Thread safety: plain functions; each request reads the mount table and
// the file system afresh.
#pragma once

#include "webapi/webapi.h"

namespace NxoStorage {

// "list" {"offset"?, "limit"?}: {"volumes": [volume...], "total": N}, in
// ascending volume number; 120 for a bad offset or limit. A volume:
// {"volume_path": "/volumeN", "display_name": "volumeN", "status": "normal",
//  "fs_type": text, "readonly": bool, "size_total_byte": text,
//  "size_free_byte": text} (decimal byte counts; free: what an unprivileged
// writer may still use).
void VolumeList(ULVO::APIRequest* request, ULVO::APIResponse* response);
// "get" {"volume_path": "/volumeN"}: {"volume": volume}; 120 ("volume_path")
// for a path that names no volume (nothing outside /volumeN is ever looked
// at), 117 when it cannot be read.
void VolumeGet(ULVO::APIRequest* request, ULVO::APIResponse* response);

// The same two methods over mounted volumes only.
void MountedVolumeList(ULVO::APIRequest* request, ULVO::APIResponse* response);
void MountedVolumeGet(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace NxoStorage
