// Method table of the module: ULVO.HVKDR.Btrfs.Replica version 1.

#include "api_table.h"
#include "webreplica/replica_api.h"

namespace {

using UlvoBtrfsReplicaWebAPI::ReplicaAPI;

constexpr char kApi[] = "ULVO.HVKDR.Btrfs.Replica";

APITableEntry gTable[] = {
    {kApi, 1, "create", ReplicaAPI::Create},
    {kApi, 1, "list_snap", ReplicaAPI::ListSnap},
    {kApi, 1, "get", ReplicaAPI::Get},
    {kApi, 1, "get_remote_snap_path", ReplicaAPI::GetRemoteSnapPath},
    {kApi, 1, "receive", ReplicaAPI::Receive},
    {kApi, 1, "set_token", ReplicaAPI::SetToken},
    {kApi, 1, "set_direction", ReplicaAPI::SetDirection},
    {kApi, 1, "delete_subvol", ReplicaAPI::DeleteSubvol},
    {kApi, 1, "start_recv_server", ReplicaAPI::StartRecvServer},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

// The module's method table (nine rows and an all-zero end row).
extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return gTable; }
