// The replica engine: one object per replica and per call, built around this
// site's replica record. It creates a replica on both sites, reconciles this
// site's record with the other site's, sets roles, exchanges receive tokens,
// lists and deletes snapshots on either site, sends snapshots to the other
// site's receiver and finds the parent and clone sources of a send.
//
// Requests to the other site go through a node sender on the record's
// dstnodeid (run in process when that is this host's own node id). A driver
// may derive from the class and replace the virtual hooks.
//
// Thread safety: an engine object is used by one thread at a time. Engines of
// one replica meet only in the store and in the job status files.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drcore/request.h"
#include "drcore/replica_errors.h"
#include "replica/replica_conf.h"

namespace UlvoBtrfsReplicaCore {
class SnapSender;
}

namespace UlvoBtrfsReplica {

// A candidate of the snapshot-tree library: the object and snapshot names.
struct SnapTreeNode {
  std::string object_name;
  std::string snap_name;
};

// The snapshot-tree library as the engine uses it: candidates for a snapshot
// of an object on a volume, best first; negative on failure.
class SnapTreeLibrary {
 public:
  virtual ~SnapTreeLibrary() = default;
  virtual int findCloneSrcSnap(const std::string& volume, const std::string& object,
                               const std::string& snapshot, std::vector<SnapTreeNode>& out) = 0;
};

class SnapReplica {
 public:
  SnapReplica();
  explicit SnapReplica(const std::string& replica_id);
  virtual ~SnapReplica();
  SnapReplica(const SnapReplica&) = delete;
  SnapReplica& operator=(const SnapReplica&) = delete;

  // Hooks.
  virtual int PrepareSrcPath(const std::string& path);
  virtual int PrepareDstPath(const std::string& path);
  virtual int LockSyncSnap(std::vector<std::string> local, std::vector<std::string> remote);
  virtual int UnlockSyncSnap(std::vector<std::string> local, std::vector<std::string> remote);
  virtual int ListSnaps(std::vector<std::string>& out, bool remote) const;
  virtual bool isValidSnap(const std::string& snapshot) const;
  virtual int getSnapTreeVolumeAndObjectName(const std::string& share, std::string& volume,
                                             std::string& object) const;
  virtual int getSnapPathByObject(const std::string& object, const std::string& snap,
                                  std::string& path) const;

  // Set-up, roles and tokens.
  static int Create(std::string src_path, std::string dst_path, std::string dstnodeid,
                    Json::Value additional, Json::Value remote_additional,
                    std::string& replica_id, bool local);
  int GetLocal(ReplicaConf& out, ReplicaConf remote);
  int GetRemote(ReplicaConf& local, ReplicaConf& remote, int& remote_err);
  int ValidateConf(ReplicaConf remote);
  int SetRoleSender(bool remote);
  int SetRoleReceiver(bool remote);
  int SwitchSrcDstPath();
  int AskToken(std::string& token);
  void SetToken(const std::string& token);
  static int List(std::vector<ReplicaConf>& out);
  std::string getSnapPath(const std::string& snapshot) const;
  int DeleteSnap(const std::string& snapshot, bool remote);
  int Delete();
  static int RenameHook(const std::string& old_path, const std::string& new_path,
                        const bool& src);
  static unsigned GetRecvPort() { return 5566; }
  const unsigned& getRemoteNXOVersion() const;

  // Send.
  int SendPreCheck();
  void SetSnapSendMeta(const Json::Value& meta);
  int SnapSendBegin(std::string host, const unsigned& port, bool tls);
  int SnapSendStart(std::vector<std::string> snapshots, std::string parent,
                    std::vector<std::string> clones);
  int getAndValidateSnapPath(std::vector<std::string>& snapshots, std::string& parent,
                             std::vector<std::string>& clones, std::vector<std::string>& local,
                             std::vector<std::string>& remote);
  bool isRemoteHasSnap(const std::string& snapshot);
  static int ValidateConnect(const std::string& cred_id, const std::string& host,
                             const unsigned& port);

  // Export and import through an export file: a begin and a start on one
  // engine object. Each start runs its job in one forked child and waits for
  // it; the plan status is 1 again when a start returns, whatever its result.
  int SnapExportBegin();
  int SnapExportStart(std::string file, std::string meta_file, std::vector<std::string> snapshots,
                      std::string parent, std::vector<std::string> clones);
  int SnapImportBegin(const std::string& file, std::vector<std::string>& names);
  int SnapImportStart(const std::string& file, const std::string& meta_file,
                      const std::string& clone_dir, const std::string& recv_dir,
                      std::vector<std::string>& received);

  // Control of the replica's running job from any engine object (any
  // process): stop a send, export or import; pause a send; read progress.
  int Stop();
  int Pause();
  int GetProgress(int& state, uint64_t& done, uint64_t& total, int& errcode);
  static int ErrCodeMap(const int& code);

  // Common-snapshot search.
  int SnapTreeFindCandidateCommonSnaps(const std::string& snapshot,
                                       std::vector<std::string>& candidates);
  static int FindParentAndCloneSrcSnap(const std::vector<std::string>& candidates,
                                       std::string& parent, std::vector<std::string>& clones);
  // Removes the clone sources that are received copies (their received UUID
  // is set). The receiving side looks a clone source up by received UUID
  // only, so such a copy is not found when the send goes back toward the
  // site that holds its original; a parent is found either way.
  void DropReceivedCloneSources(std::vector<std::string>& clones) const;

  // The snapshot-tree library of this process (null: not installed).
  static void SetSnapTreeLibrary(std::function<std::unique_ptr<SnapTreeLibrary>()> factory);

  const ReplicaConf& conf() const { return conf_; }
  bool pathMode() const { return pathMode_; }

 protected:
  bool pathMode_ = false;
  ReplicaConf conf_;
  std::unique_ptr<UlvoBtrfsReplicaCore::SnapSender> sender_;
  Json::Value meta_;
  mutable unsigned remote_version_ = 0;

 private:
  // Result of a peer call: the answer when it came (`*code` 0), else the
  // code (1054 unreachable, 1099 other sender errors).
  int PeerCall(const UlvoDRCore::Request& req, const char* what, UlvoDRCore::Response* resp) const;
  int SetRole(int direction, bool remote);
  // Whether `path` is a subvolume directly in one of this record's shares.
  bool IsShareChild(const std::string& path) const;
  int ListingSearch(std::vector<std::string>& candidates);
  // The code of an export or import start for the way its job child ended.
  int JobEndCode(int wait_status, bool import);
  // Writes plan status 1 unless the record was deleted meanwhile.
  void EndJobPlan();
  // Waits (bounded) until the process of the token's job has ended.
  static void WaitJobEnded(const std::string& token);
  // False only when the token's job is known not to run (no status file,
  // or a readable state other than running).
  static bool JobMayRun(const std::string& token);
};

}  // namespace UlvoBtrfsReplica
