// One replica record of this host and its store: the row in the replica
// table, the cache of all rows and the per-replica plan-info file, which is
// authoritative for the token and the plan status.
//
// Directions: 1 receiver, 2 sender, 4 local replica. Plan status bits: 1
// idle, 2 send job, 4 role conflict, 8 peer lost its record, 32 import job,
// 64 export job.
//
// Replica ids name files, so the store accepts only UUID text as an id.
//
// Thread safety: records are plain values. The process-wide re-read time of
// the const getPlanStatus is not guarded against threads.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "drcore/replica_errors.h"
#include "replica/replica_conf_db.h"

namespace UlvoBtrfsReplica {

// Fields an Update writes.
struct ReplicaConfUpdateFlag {
  enum : int {
    kSrcPath = 0x2,
    kDstPath = 0x4,
    kToken = 0x8,
    kDstNodeId = 0x10,
    kDirection = 0x20,
    kPlanStatus = 0x40,
    kAdditional = 0x80,
  };
  int flags = 0;
};

enum ReplicaDirection : int { kDirReceiver = 1, kDirSender = 2, kDirLocal = 4 };

enum PlanStatus : int {
  kPlanIdle = 1,
  kPlanSending = 2,
  kPlanConflict = 4,
  kPlanPeerLost = 8,
  kPlanImport = 32,
  kPlanExport = 64,
};

class ReplicaConf {
 public:
  ReplicaConf() = default;

  Json::Value toJson() const;
  void jsonToConf(const Json::Value& json);
  bool isValid() const;
  bool isConfExist() const;

  static int Create(ReplicaConf& conf, const bool& local);
  static int Get(std::string id, ReplicaConf& out);
  static int List(std::vector<ReplicaConf>& out);
  int Update(const ReplicaConfUpdateFlag& flag);
  static int Delete(std::string id);

  static int getPlanStatus(const std::string& id);
  const int& getPlanStatus() const;
  static std::string getToken(const std::string& id);
  const std::string& getToken() const;
  int syncToken();
  int syncPlanStatus();

  // Test support: forget the time of the last plan-status re-read.
  static void resetPlanStatusClock();

  std::string replica_id;
  std::string src_path;
  std::string dst_path;
  std::string dstnodeid;
  mutable std::string token;
  int direction = -1;
  mutable int plan_status = -1;
  Json::Value additional;
  bool loaded = false;

 private:
  ReplicaConfDB table_;
};

// True for the text form of a UUID (the only accepted replica id and token).
bool IsUuidText(const std::string& text);

}  // namespace UlvoBtrfsReplica
