// Web-API module `nxfsvolume`: the NAS operating system's volume list of a
// host as file systems, "ULVO.Core.Storage.Volume" (version 1) "list" and
// "get" over the volumes that are mount points of their own (nxo_storage.h;
// the same entries as `nxoapi`'s, with "fs_type" and "readonly"). The module
// is named to load before `nxoapi`, whose folder-based rows for the same
// methods it takes.
#include "api_table.h"
#include "nxo_storage.h"
#include "webapi/webapi.h"

namespace {

APITableEntry kTable[] = {
    {"ULVO.Core.Storage.Volume", 1, "list", NxoStorage::MountedVolumeList},
    {"ULVO.Core.Storage.Volume", 1, "get", NxoStorage::MountedVolumeGet},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return kTable; }
