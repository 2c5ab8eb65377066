// Handlers of ULVO.HVKDR.Btrfs.Replica version 1. Each checks its
// parameters, runs its one step on the replica's data with root ids, and
// answers success data or an error code (with null data).
#pragma once

namespace ULVO {
class APIRequest;
class APIResponse;
}  // namespace ULVO

namespace UlvoBtrfsReplicaWebAPI {

class ReplicaAPI {
 public:
  static void Create(ULVO::APIRequest* rq, ULVO::APIResponse* rs);
  static void ListSnap(ULVO::APIRequest* rq, ULVO::APIResponse* rs);
  static void Get(ULVO::APIRequest* rq, ULVO::APIResponse* rs);
  static void GetRemoteSnapPath(ULVO::APIRequest* rq, ULVO::APIResponse* rs);
  static void Receive(ULVO::APIRequest* rq, ULVO::APIResponse* rs);
  static void SetToken(ULVO::APIRequest* rq, ULVO::APIResponse* rs);
  static void SetDirection(ULVO::APIRequest* rq, ULVO::APIResponse* rs);
  static void DeleteSubvol(ULVO::APIRequest* rq, ULVO::APIResponse* rs);
  static void StartRecvServer(ULVO::APIRequest* rq, ULVO::APIResponse* rs);
};

}  // namespace UlvoBtrfsReplicaWebAPI
