// "ULVO.Core.Storage.Volume" of the NAS operating system: the host's data
// volumes, the folders /volume<N> directly under the host root, with their
// size and free space (statvfs). Administrators only (else 105).
//
// Thread safety: plain functions; each request reads the file system once.
#pragma once

#include "webapi/webapi.h"

namespace NxoStorage {

// "list": {"volumes": [volume...], "total": N}. A volume:
// {"volume_path": "/volumeN", "display_name": "volumeN", "status": "normal",
//  "size_total_byte": text, "size_free_byte": text} (decimal byte counts).
void VolumeList(ULVO::APIRequest* request, ULVO::APIResponse* response);
// "get" {"volume_path": "/volumeN"}: {"volume": volume}; 120 for a path that
// names no volume (nothing outside /volumeN is ever looked at), 117 when it
// cannot be read.
void VolumeGet(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace NxoStorage
