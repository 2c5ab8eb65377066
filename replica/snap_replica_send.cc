// The sending side of the replica engine and the common-snapshot search.

#include <string.h>
#include <syslog.h>

#include <map>

#include "btrfsvol/btrfsvol.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_db.h"
#include "snapship/snap_send.h"
#include "snapship/sync_status.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "replica/snap_replica.h"
#include "replica/utils.h"

namespace UlvoBtrfsReplica {

using Flag = ReplicaConfUpdateFlag;

namespace {

// Holds the one factory of the process. The static is built on first use, so it is ready even when
// set early during start-up, and the returned reference is what lets SetSnapTreeLibrary replace
// it. An empty factory means no snapshot tree support.
std::function<std::unique_ptr<SnapTreeLibrary>()>& SnapTreeFactory() {
  static std::function<std::unique_ptr<SnapTreeLibrary>()> factory;
  return factory;
}

// The job result of a send as a replica code.
int MapSendResult(int job, const std::string& id) {
  // This table is not the one in ErrCodeMap: 40, 41, 249 and 250 have meanings here, while 21 is
  // not listed and ends as kErrSendAbnormal. A new job code has to be considered in both places.
  switch (job) {
    case 0:
      return 0;
    case 5:
    case 33:
    case 36:
    case 37:
      return kErrBrokenLink;
    case 35:
      return kErrNoSpace;
    case 40:
      return kErrJob40;
    case 41:
      return kErrBusy;
    case 249:
      return kErrPaused;
    case 250:
      return kErrStopped;
    default:
      talvenor::Log(LOG_ERR,
                    "%s:%d sending process exit abnormaly, exitcode:(%d), replicaID(%s)", __FILE__,
                    __LINE__, job, id.c_str());
      return kErrSendAbnormal;
  }
}

bool SnapTreeDisabled() {
  std::string v;
  // A missing file or key leaves the snapshot tree enabled.
  if (!UlvoBtrfsReplicaCore::Utils::getKeyValue(
          talvenor::RootPath("/usr/local/ulvobtrfsreplica/btrfsreplica.config"), "disable_snaptree",
          v))
    return false;
  // Only the first four characters are compared, so trailing text after the word does not matter.
  // The match is case-sensitive: "True" does not disable anything.
  return v.compare(0, 4, "true") == 0;
}

}  // namespace

void SnapReplica::SetSnapTreeLibrary(std::function<std::unique_ptr<SnapTreeLibrary>()> factory) {
  SnapTreeFactory() = std::move(factory);
}

// The gate before any new job, used by the export and import starts as well as by a send. The plan
// status is tested as bits and the first match decides, so a conflict or lost peer is reported
// ahead of a running send, and that ahead of an import or export.
int SnapReplica::SendPreCheck() {
  if (!conf_.isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid replica conf (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrConfInvalid;
  }
  int plan = conf_.getPlanStatus();
  if (plan & (kPlanConflict | kPlanPeerLost)) return kErrPlanConflict;
  if (plan & kPlanSending) return kErrBusy;
  if (plan & (kPlanImport | kPlanExport)) {
    talvenor::Log(LOG_ERR, "%s:%d This replicaID [%s] is import_export", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrImportExport;
  }
  return 0;
}

// Only stores the value, since the sender may not exist yet. SnapSendStart hands it over, so it
// must be set before that call, and it stays set on this object afterwards.
void SnapReplica::SetSnapSendMeta(const Json::Value& meta) { meta_ = meta; }

// First half of a send: checks both records, asks for a token, prepares the sender and stores
// token and plan status. The prepared sender stays in sender_, so SnapSendStart must be called on
// this same object. A failed step leaves through the lambda, which gives the closing log line one
// place to see each return value.
int SnapReplica::SnapSendBegin(std::string host, const unsigned& port, bool tls) {
  int r = [&]() -> int {
    if (host.empty()) return kErrBadParam;
    ReplicaConf local, remote;
    int remote_err = 0;
    int r = GetRemote(local, remote, remote_err);
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Get failed. replicaID: (%s), err:(%d)", __FILE__, __LINE__,
                    conf_.replica_id.c_str(), r);
      return r;
    }
    r = SendPreCheck();
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Can't send err: (%d). replicaID: (%s)", __FILE__, __LINE__, r,
                    conf_.replica_id.c_str());
      return r;
    }
    if (conf_.direction == kDirReceiver) return kErrIsReceiver;
    std::string token;
    // The token is requested only after the local checks have passed, so a send that can't start
    // does not ask for one.
    r = AskToken(token);
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to AskToken. replicaID: (%s), err:(%d)", __FILE__,
                    __LINE__, conf_.replica_id.c_str(), r);
      return r;
    }
    // The same token may come back, for example when an earlier transfer goes on. Its status file
    // must then survive, so only a different old token is cleaned up.
    if (!conf_.token.empty() && conf_.token != token && IsUuidText(conf_.token))
      UlvoBtrfsReplicaCore::SyncStatus::cleanFile(conf_.token);
    sender_ = std::make_unique<UlvoBtrfsReplicaCore::SnapSender>();
    int p = sender_->prepareToSend(token, host, static_cast<int>(port), tls);
    if (p != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to prepareToSend. replicaID:(%s), err: (%d)", __FILE__,
                    __LINE__, conf_.replica_id.c_str(), p);
      sender_.reset();
      // Preparation result 4 is passed on as an unreachable peer. Other failures are reported as
      // kErrPrepareSend, with the number only in the log.
      return p == 4 ? kErrUnreachable : kErrPrepareSend;
    }
    conf_.plan_status = kPlanSending;
    conf_.token = token;
    r = conf_.Update(Flag{Flag::kToken | Flag::kPlanStatus});
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to update config. replicaID:(%s), err:(%d)", __FILE__,
                    __LINE__, conf_.replica_id.c_str(), r);
      sender_.reset();
      return r;
    }
    SetToken(token);
    return 0;
  }();
  talvenor::Log(LOG_DEBUG, "%s:%d SendBegin retval (%d)", __FILE__, __LINE__, r);
  return r;
}

// Second half of a send: validates the paths, takes the locks, and runs the transfer in the
// calling process, without a fork here. The sender is used up by this call, so each send needs its
// own SnapSendBegin.
int SnapReplica::SnapSendStart(std::vector<std::string> snapshots, std::string parent,
                               std::vector<std::string> clones) {
  std::vector<std::string> local, remote;
  int result = 0;
  bool ran = false;
  if (!sender_) {
    result = kErrNoSender;
  } else {
    std::string parent_path = parent;
    result = getAndValidateSnapPath(snapshots, parent_path, clones, local, remote);
    if (result == 0) {
      int h = LockSyncSnap(local, remote);
      if (h != 0) {
        // Nothing is to be released for a lock that failed, so the unlock call below gets empty
        // lists. An unreachable peer keeps its own code here, and other lock errors become
        // kErrLockSnap.
        local.clear();
        remote.clear();
        result = h == kErrUnreachable ? kErrUnreachable : kErrLockSnap;
      } else {
        // Null and an empty object both mean that no metadata was given, and the sender is then
        // left without any.
        if (!meta_.isNull() && !(meta_.isObject() && meta_.empty())) sender_->setSnapMeta(meta_);
        int job = sender_->sendSnapshot(conf_.token, snapshots, parent_path, clones);
        result = MapSendResult(job, conf_.replica_id);
        ran = true;
      }
    }
  }
  // When sendSnapshot was never called, no transfer will write a final state, so the failure is
  // recorded under the token here. After a real send its own state is left alone.
  if (!ran && IsUuidText(conf_.token) &&
      UlvoBtrfsReplicaCore::SnapSender::stopSendWithErr(conf_.token, result) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to stop send snaps with err. replicaID:(%s)", __FILE__,
                  __LINE__, conf_.replica_id.c_str());
  }
  int u = UnlockSyncSnap(local, remote);
  if (u != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to unlock syncing snaps. replicaID:(%s)", __FILE__,
                  __LINE__, conf_.replica_id.c_str());
    // Losing the peer at this stage replaces the job's result, even a success. Other unlock errors
    // are only logged.
    if (u == kErrUnreachable) result = kErrUnreachable;
  }
  conf_.plan_status = kPlanIdle;
  if (conf_.isValid() && conf_.Update(Flag{Flag::kPlanStatus}) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to update config", __FILE__, __LINE__);
  sender_.reset();
  return result;
}

// Checks the snapshots and prepares two kinds of output. The snapshots are rewritten in place to
// paths for the job, while local and remote collect what the lock hooks need on each site. remote
// gets only the parent and clones, because the peer must not hold the snapshots yet. In name mode,
// one snapshot, a parent and two clones give four local and three remote entries. On an error the
// vectors may be partly changed.
int SnapReplica::getAndValidateSnapPath(std::vector<std::string>& snapshots, std::string& parent,
                                        std::vector<std::string>& clones,
                                        std::vector<std::string>& local,
                                        std::vector<std::string>& remote) {
  for (std::string& s : snapshots) {
    if (!isValidSnap(s)) return kErrNotSubvol;
    if (isRemoteHasSnap(s)) {
      talvenor::Log(LOG_ERR, "%s:%d Remote has snap:(%s), replicaID:(%s)", __FILE__, __LINE__,
                    s.c_str(), conf_.replica_id.c_str());
      return kErrRemoteHasSnap;
    }
    // The lock list takes paths in path mode and the names as given otherwise, which is why the
    // push comes after the conversion in one branch and before it in the other.
    if (pathMode_) {
      s = getSnapPath(s);
      local.push_back(s);
    } else {
      local.push_back(s);
      s = getSnapPath(s);
    }
  }
  if (pathMode_) {
    // In path mode the same snapshot can have another path on the peer. The parent and clones are
    // therefore matched by received UUID, and the peer is asked for its own paths.
    Json::Value req(Json::objectValue);
    req["ruuid"] = Json::Value(Json::arrayValue);
    auto collect = [&](const std::string& p) -> int {
      if (!isValidSnap(p)) return kErrNotSubvol;
      local.push_back(p);
      std::string ruuid;
      if (!Utils::getSnapRecvUUID(p, ruuid)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get recv UUID for snap: (%s)", __FILE__, __LINE__,
                      p.c_str());
        return kErrOther;
      }
      req["ruuid"].append(ruuid);
      return 0;
    };
    // The parent goes first and the clones follow in order. In this mode both must already be
    // paths, as they are not converted here.
    if (!parent.empty()) {
      int r = collect(parent);
      if (r != 0) return r;
    }
    for (const std::string& c : clones) {
      int r = collect(c);
      if (r != 0) return r;
    }
    Json::Value answer;
    if (!Utils::getRemoteSnapPathByRuuid(conf_.replica_id, conf_.dstnodeid, req, answer)) {
      talvenor::Log(LOG_ERR, "%s:%d failed to get remote snap path by ruuid, replicaID: (%s)",
                    __FILE__, __LINE__, conf_.replica_id.c_str());
      return kErrOther;
    }
    // Each UUID asked for must have an answer. With a parent and two clones, fewer than three
    // paths means that one source is unknown on the peer, and the send can't build on it. A
    // missing or non-array field fails in the same way.
    if (!answer["remote_path"].isArray() || answer["remote_path"].size() != req["ruuid"].size()) {
      talvenor::Log(LOG_ERR,
                    "%s:%d failed to get remote snap path of clone source, replicaID: (%s)",
                    __FILE__, __LINE__, conf_.replica_id.c_str());
      return kErrOther;
    }
    for (const Json::Value& p : answer["remote_path"]) remote.push_back(p.asString());
    return 0;
  }
  if (!parent.empty() && !isValidSnap(parent)) return kErrNotSubvol;
  // In name mode the same name is valid on both sites, so no query is needed. An absent parent is
  // still entered, as an empty string, so the parent's entry exists in both lists.
  local.push_back(parent);
  remote.push_back(parent);
  if (!parent.empty()) parent = getSnapPath(parent);
  for (std::string& c : clones) {
    if (!isValidSnap(c)) return kErrNotSubvol;
    local.push_back(c);
    remote.push_back(c);
    c = getSnapPath(c);
  }
  return 0;
}

// Compares by bare name, because the remote listing is matched against names. A path is first
// reduced to its last component.
bool SnapReplica::isRemoteHasSnap(const std::string& snapshot) {
  std::vector<std::string> held;
  int r = ListSnaps(held, true);
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list remote snaps, err: %d, replicaID: %s", __FILE__,
                  __LINE__, r, conf_.replica_id.c_str());
    return false;
  }
  std::string name = snapshot;
  if (Utils::isSnapPath(name)) {
    // Trailing slashes are cut before the last component is taken, otherwise the name would come
    // out empty. For "/vol/share/snap1/" this leaves "/vol/share/snap1" and then "snap1".
    size_t slash = name.find_last_not_of('/');
    name = name.substr(0, slash + 1);
    name = name.substr(name.rfind('/') + 1);
  }
  return Utils::hasMember(held, name);
}

// Looks up the stored credential to learn the peer's node ID, then checks that the given host and
// port lead to that node. It needs no replica record, as conf_ is not touched.
int SnapReplica::ValidateConnect(const std::string& cred_id, const std::string& host,
                                 const unsigned& port) {
  if (cred_id.empty() || host.empty()) return kErrBadParam;
  UlvoDRNode::DRNode node;
  if (!UlvoDRNode::DRNodeDB::GetCred(cred_id, node)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to GetCred for (%s)", __FILE__, __LINE__, cred_id.c_str());
    return kErrOther;
  }
  return UlvoBtrfsReplicaCore::SnapSender::isValidConnection(node.getNodeId(), host,
                                                             static_cast<int>(port))
             ? 0
             : kErrConnection;
}

// The fallback search: every snapshot the peer lists becomes a candidate, converted to a local
// path. Candidates are appended in listing order, and FindParentAndCloneSrcSnap later prefers the
// last one.
int SnapReplica::ListingSearch(std::vector<std::string>& candidates) {
  talvenor::Log(LOG_DEBUG, "%s:%d Roll back to older version of finding clone source without snaptree.",
                __FILE__, __LINE__);
  std::vector<std::string> held;
  int r = ListSnaps(held, true);
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to List remote snaps. replicaID: (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return r;
  }
  for (const std::string& n : held) candidates.push_back(getSnapPath(n));
  return 0;
}

// Searches related snapshots through the snapshot tree and keeps those the peer also has, matched
// by received UUID. Apart from an invalid record, each failure falls back to ListingSearch.
// Nothing is added to candidates before the peer has answered, so the fallback never mixes with
// half a tree result.
int SnapReplica::SnapTreeFindCandidateCommonSnaps(const std::string& snapshot,
                                                  std::vector<std::string>& candidates) {
  auto& factory = SnapTreeFactory();
  if (!factory) {
    talvenor::Log(LOG_DEBUG, "%s:%d Not Support Snaptree", __FILE__, __LINE__);
    return ListingSearch(candidates);
  }
  std::unique_ptr<SnapTreeLibrary> tree = factory();
  if (!tree || SnapTreeDisabled()) return ListingSearch(candidates);
  if (!conf_.isValid()) return kErrConfInvalid;
  std::string volume, object;
  if (getSnapTreeVolumeAndObjectName(conf_.src_path, volume, object) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get volume path and object name from [%s]", __FILE__,
                  __LINE__, conf_.src_path.c_str());
    return ListingSearch(candidates);
  }
  std::vector<SnapTreeNode> nodes;
  if (tree->findCloneSrcSnap(volume, object, snapshot, nodes) < 0) {
    talvenor::Log(LOG_DEBUG, "%s:%d Failed to get candidate clone source of object/snap [%s] from [%s]",
                  __FILE__, __LINE__, snapshot.c_str(), conf_.src_path.c_str());
    return ListingSearch(candidates);
  }
  if (nodes.empty()) {
    talvenor::Log(LOG_WARNING, "%s:%d No candidate snapshots are found, roll back to older version",
                  __FILE__, __LINE__);
    return ListingSearch(candidates);
  }
  Json::Value req(Json::objectValue);
  req["ruuid"] = Json::Value(Json::arrayValue);
  std::map<std::string, std::string> paths;
  for (const SnapTreeNode& n : nodes) {
    std::string path;
    if (getSnapPathByObject(n.object_name, n.snap_name, path) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get snap path from [%s/%s]", __FILE__, __LINE__,
                    n.object_name.c_str(), n.snap_name.c_str());
      return ListingSearch(candidates);
    }
    std::string ruuid;
    if (!Utils::getSnapRecvUUID(path, ruuid)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get recv UUID for snap: (%s)", __FILE__, __LINE__,
                    path.c_str());
      return ListingSearch(candidates);
    }
    req["ruuid"].append(ruuid);
    // Remembers which local path belongs to the UUID, so the peer's answer can be turned back into
    // paths. If two nodes share a UUID, the later path is kept.
    paths[ruuid] = path;
  }
  Json::Value answer;
  if (!Utils::getRemoteSnapPathByRuuid(conf_.replica_id, conf_.dstnodeid, req, answer)) {
    talvenor::Log(LOG_ERR, "%s:%d failed to get remote snap path by ruuid, replicaID: (%s)",
                  __FILE__, __LINE__, conf_.replica_id.c_str());
    return ListingSearch(candidates);
  }
  size_t before = candidates.size();
  const Json::Value& found = answer["ruuid"];
  // The answer is walked backwards because the parent is taken from the end of the list: for an
  // answer of u1, u2 the candidates become the paths of u2, u1, and u1 is the parent. The index is
  // signed so it can reach -1, which is also the start value when the answer is no array.
  for (int i = found.isArray() ? static_cast<int>(found.size()) - 1 : -1; i >= 0; --i) {
    auto it = paths.find(found[i].asString());
    if (it != paths.end()) candidates.push_back(it->second);
  }
  if (candidates.size() > before) {
    // Tells getAndValidateSnapPath that the parent and clones are now paths whose remote
    // counterparts have to be looked up by UUID. It is set only when the tree gave at least one
    // match.
    pathMode_ = true;
    return 0;
  }
  talvenor::Log(LOG_DEBUG, "%s:%d No parent and clone source are found, roll back to older version",
                __FILE__, __LINE__);
  return ListingSearch(candidates);
}

// Removes snapshots that were themselves received from elsewhere. Btrfs leaves the received UUID
// at zero for a subvolume that was not created by a receive, so a non-zero value marks a copy. A
// snapshot whose details can't be read is kept, and the order of the rest does not change.
void SnapReplica::DropReceivedCloneSources(std::vector<std::string>& clones) const {
  static const uint8_t kNone[16] = {};
  std::vector<std::string> kept;
  for (const std::string& c : clones) {
    talvenor::btrfs::SubvolInfo info;
    std::string error;
    if (talvenor::btrfs::GetSubvolInfo(getSnapPath(c), &info, &error) &&
        memcmp(info.received_uuid, kNone, sizeof kNone) != 0) {
      talvenor::Log(LOG_DEBUG, "%s:%d Received copy (%s) is not offered as a clone source",
                    __FILE__, __LINE__, c.c_str());
      continue;
    }
    kept.push_back(c);
  }
  clones.swap(kept);
}

// Takes the last candidate as parent and up to five others as clone sources, going from the end to
// the front. Seven candidates a to g give parent g and clones f, e, d, c, b. With no candidates
// the outputs stay as they were and the result is still 0, which leaves the choice of a full send
// to the caller.
int SnapReplica::FindParentAndCloneSrcSnap(const std::vector<std::string>& candidates,
                                           std::string& parent, std::vector<std::string>& clones) {
  if (candidates.empty()) return 0;
  parent = candidates.back();
  int added = 0;
  for (auto it = candidates.rbegin(); it != candidates.rend() && added < 5; ++it) {
    // Skips the parent itself and any repeat of it, without using up one of the five places.
    if (*it == parent) continue;
    clones.push_back(*it);
    ++added;
  }
  return 0;
}

}  // namespace UlvoBtrfsReplica
