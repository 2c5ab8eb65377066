/*
 * Carries out the set-up, role, token, listing and deletion steps of one replica on this site and,
 * through a node sender, on the peer. The constructor loads the record into conf_, which the other
 * non-static methods then work on; changes are made in conf_ first and saved with Update, whose
 * flags name the changed fields. Requests to the peer mostly pass through PeerCall, which
 * separates a failed delivery from an answer that reports an error. ValidateConf is the meeting
 * point of the two sites: GetLocal and GetRemote both run it to bring this record in line with the
 * peer's before handing it out.
 */
#include "replica/snap_replica.h"

#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "btrfsvol/btrfsvol.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_sender.h"
#include "snapship/snap_receive.h"
#include "snapship/snap_send.h"
#include "snapship/sync_status.h"
#include "snapship/utils.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "replica/utils.h"
#include "replica/webapiget.h"

namespace UlvoBtrfsReplica {

using Flag = ReplicaConfUpdateFlag;

SnapReplica::SnapReplica() = default;

// The result of Get is not kept. A missing or unusable record shows up later, when methods test
// conf_ with isConfExist or isValid.
SnapReplica::SnapReplica(const std::string& replica_id) { ReplicaConf::Get(replica_id, conf_); }

SnapReplica::~SnapReplica() = default;

int SnapReplica::PrepareSrcPath(const std::string&) { return 1; }
int SnapReplica::PrepareDstPath(const std::string&) { return 1; }
int SnapReplica::LockSyncSnap(std::vector<std::string>, std::vector<std::string>) { return 0; }
int SnapReplica::UnlockSyncSnap(std::vector<std::string>, std::vector<std::string>) { return 0; }
int SnapReplica::getSnapTreeVolumeAndObjectName(const std::string&, std::string&,
                                                std::string&) const {
  return 1;
}
int SnapReplica::getSnapPathByObject(const std::string&, const std::string&, std::string&) const {
  return 1;
}

// A return of 0 means only that an answer came. The peer may still have refused the request, so
// callers must test resp->isSuccess() as well. Sender code 500 becomes kErrUnreachable and other
// sender errors become kErrOther.
int SnapReplica::PeerCall(const UlvoDRCore::Request& req, const char* what,
                          UlvoDRCore::Response* resp) const {
  UlvoDRNode::NodeSender sender(conf_.dstnodeid);
  *resp = sender.process(req);
  if (sender.GetErrCode() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d node sender has error: %s, replica: %s (%s)", __FILE__, __LINE__,
                  talvenor::JsonToString(sender.GetErr()).c_str(), conf_.replica_id.c_str(), what);
    return sender.GetErrCode() == 500 ? kErrUnreachable : kErrOther;
  }
  return 0;
}

// A failed answer's own code; 1099 when it names none.
static int AnswerCode(const UlvoDRCore::Response& resp) {
  // The type of each level is checked before it is read, since the body comes from the peer. A
  // code of 0 is turned into kErrOther too, so a failed answer can't pass for success in Create.
  const Json::Value& body = resp.toJson();
  int code = body.isObject() && body["error"].isObject() && body["error"]["code"].isInt()
                 ? body["error"]["code"].asInt()
                 : 0;
  return code != 0 ? code : kErrOther;
}

// The peer's half is asked for only after this site's record exists; any
// failure of that request removes this site's half again.
int SnapReplica::Create(std::string src_path, std::string dst_path, std::string dstnodeid,
                        Json::Value additional, Json::Value remote_additional,
                        std::string& replica_id, bool local) {
  if (src_path.empty() || dst_path.empty() || dstnodeid.empty()) return kErrBadParam;
  if (!replica_id.empty() && !IsUuidText(replica_id)) return kErrBadParam;
  if (!UlvoBtrfsReplicaCore::Utils::isBtrfsPath(src_path)) return kErrNotBtrfs;
  ReplicaConf conf;
  conf.src_path = src_path;
  conf.dst_path = dst_path;
  conf.dstnodeid = dstnodeid;
  conf.additional = additional;
  // An id given by the caller means that the other site has already made its half. Only the local
  // record is written and no request goes out; otherwise the two sites would keep asking each
  // other to create.
  if (!replica_id.empty()) {
    conf.replica_id = replica_id;
    int r = ReplicaConf::Create(conf, false);
    if (r != 0)
      talvenor::Log(LOG_ERR, "%s:%d DR site failed to create replica conf, err=%d", __FILE__,
                    __LINE__, r);
    return r;
  }
  int r = ReplicaConf::Create(conf, local);
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create replica conf, err=%d", __FILE__, __LINE__, r);
    return r;
  }
  // Create has filled in the id of the new record; the caller gets it, and the peer is sent the
  // same one, so both halves share one id.
  replica_id = conf.replica_id;
  if (local) return 0;

  // The paths go in swapped order with this node's own id, because the peer sees the pair from its
  // side: the destination here is the source there. ValidateConf relies on the same mirroring.
  UlvoDRCore::Request req =
      WebAPI::getReplicaCreateAPI(dst_path, src_path, UlvoDRNode::DRNode::getLocalNodeId(),
                                  remote_additional, conf.replica_id);
  UlvoDRNode::NodeSender sender(dstnodeid);
  UlvoDRCore::Response resp = sender.process(req);
  int result = 0;
  if (sender.GetErrCode() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d node sender has error: %s, replica: %s", __FILE__, __LINE__,
                  talvenor::JsonToString(sender.GetErr()).c_str(), conf.replica_id.c_str());
    result = sender.GetErrCode() == 500 ? kErrUnreachable : kErrOther;
  } else if (!resp.isSuccess()) {
    result = AnswerCode(resp);
    talvenor::Log(LOG_ERR, "%s:%d Main site failed to getReplicaCreateAPI remote err = %d",
                  __FILE__, __LINE__, result);
  }
  if (result != 0) {
    // Clearing the id along with the record keeps the caller from using an id that no longer has a
    // record here.
    ReplicaConf::Delete(conf.replica_id);
    replica_id.clear();
  }
  return result;
}

int SnapReplica::GetLocal(ReplicaConf& out, ReplicaConf remote) {
  if (!conf_.isConfExist()) return kErrNoConf;
  if (!conf_.isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d local config is invalid, replicaID: (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrConfInvalid;
  }
  int r = ValidateConf(remote);
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to validate conf, replicaID: (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return r;
  }
  // Copied after ValidateConf, so the caller sees the corrected destination path and plan status
  // and not the values loaded at construction.
  out = conf_;
  return 0;
}

// A return of 0 covers two cases. Either both records were fetched and reconciled, or the peer
// said it has no such record; then remote_err is kErrNoConf and local and remote are left as they
// were. Callers must look at remote_err before using them.
int SnapReplica::GetRemote(ReplicaConf& local, ReplicaConf& remote, int& remote_err) {
  remote_err = 0;
  UlvoDRCore::Response resp;
  int r = PeerCall(WebAPI::getGetAPI(conf_.replica_id, conf_.toJson()), "get", &resp);
  if (r != 0) return r;
  if (resp.isSuccess()) {
    if (!resp.hasDataField("confinfo")) return kErrNoAnswerField;
    remote.jsonToConf(resp.getDataField("confinfo"));
    r = ValidateConf(remote);
    if (r == 0) local = conf_;
    return r;
  }
  remote_err = resp.getErrCode();
  if (remote_err == kErrNoConf) {
    // This mark is not final: once the peer answers with a record again, ValidateConf replaces it
    // with idle, or with conflict when both sites hold the same role.
    conf_.plan_status = kPlanPeerLost;
    if (conf_.Update(Flag{Flag::kPlanStatus}) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to update config", __FILE__, __LINE__);
      return kErrConfWrite;
    }
    return 0;
  }
  talvenor::Log(LOG_ERR, "%s:%d getGetAPI failed, err: %d,  replicaID: (%s), resp: (%s)", __FILE__,
                __LINE__, remote_err, conf_.replica_id.c_str(), resp.toStr().c_str());
  return kErrRemoteGet;
}

int SnapReplica::ValidateConf(ReplicaConf remote) {
  bool changed = false;
  // The peer knows its own share path best, so its source path replaces the destination stored
  // here. An empty path tells nothing and is ignored, and a local replica has no peer path to
  // follow.
  if (conf_.direction != kDirLocal && !remote.src_path.empty() &&
      remote.src_path != conf_.dst_path) {
    conf_.dst_path = remote.src_path;
    talvenor::Log(LOG_INFO, "%s:%d update dst path", __FILE__, __LINE__);
    changed = true;
  }
  int plan = conf_.plan_status;
  // The plan status is a set of bits, and any of the three job bits leads here. While one is set
  // the roles are not compared, so a conflict is noticed only after the job bits are gone.
  if (plan & (kPlanSending | kPlanExport | kPlanImport)) {
    // A token that is not UUID text names no job: the job is gone.
    bool usable = IsUuidText(conf_.token);
    bool file = usable && [&] {
      struct stat st;
      return stat(UlvoBtrfsReplicaCore::SyncStatus::getFileName(conf_.token, "").c_str(), &st) == 0;
    }();
    // Without a status file there is no job to follow, so the stored job bits are stale, for
    // example after the file was cleaned up. Resetting to idle keeps the replica from looking busy
    // forever.
    if (!usable || !file) {
      conf_.plan_status = kPlanIdle;
      changed = true;
    } else {
      UlvoBtrfsReplicaCore::SyncStatus status;
      if (!UlvoBtrfsReplicaCore::SyncStatus::initSyncStatus(status, conf_.token)) return kErrOther;
      int state = 0, err = 0;
      // Only a state that was read and is not running ends the plan. If the state can't be read
      // the job may still be alive, so the plan status stays.
      if (status.getState(state, err) && state != UlvoBtrfsReplicaCore::SYNC_STATE_RUNNING) {
        conf_.plan_status = kPlanIdle;
        changed = true;
      }
    }
  } else if (conf_.direction == remote.direction && conf_.direction != kDirLocal) {
    // Two sites with the same role, such as both kDirSender, can't work as a pair. The record is
    // saved only on the first detection, so repeated checks don't rewrite it.
    if (conf_.plan_status != kPlanConflict) changed = true;
    conf_.plan_status = kPlanConflict;
  } else if (plan & (kPlanConflict | kPlanPeerLost)) {
    conf_.plan_status = kPlanIdle;
    changed = true;
  }
  if (changed) {
    int r = conf_.Update(Flag{Flag::kDstPath | Flag::kPlanStatus});
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to update config, err: %d", __FILE__, __LINE__, r);
      return r;
    }
  }
  return 0;
}

// Changes one site per call: with remote set it only asks the peer and leaves conf_ alone.
// Swapping roles therefore takes one call for each site, and a ValidateConf run between the two
// finds equal directions and marks a conflict.
int SnapReplica::SetRole(int direction, bool remote) {
  if (!conf_.isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d local config is invalid, replicaID: (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrConfInvalid;
  }
  if (conf_.direction == kDirLocal) {
    talvenor::Log(LOG_ERR, "%s:%d failed to set role into the local replica.", __FILE__, __LINE__);
    return kErrLocalReplica;
  }
  if (remote) {
    UlvoDRCore::Response resp;
    int r = PeerCall(WebAPI::getSetDirectionAPI(conf_.replica_id, direction), "set_direction",
                     &resp);
    if (r != 0) return r;
    return resp.isSuccess() ? 0 : resp.getErrCode();
  }
  // Setting the role already held succeeds without a write, so a repeated request does no harm.
  if (conf_.direction == direction) return 0;
  conf_.direction = direction;
  if (conf_.Update(Flag{Flag::kDirection}) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update config. replicaID:(%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrOther;
  }
  return 0;
}

int SnapReplica::SetRoleSender(bool remote) { return SetRole(kDirSender, remote); }
int SnapReplica::SetRoleReceiver(bool remote) { return SetRole(kDirReceiver, remote); }

int SnapReplica::SwitchSrcDstPath() {
  std::swap(conf_.src_path, conf_.dst_path);
  int r = conf_.Update(Flag{Flag::kSrcPath | Flag::kDstPath});
  if (r != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to update config. replicaID:(%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
  return r;
}

int SnapReplica::AskToken(std::string& token) {
  UlvoDRCore::Response resp;
  int r = PeerCall(WebAPI::getReceiveAPI(conf_.dst_path), "receive", &resp);
  if (r != 0) return r;
  if (!resp.isSuccess()) {
    r = resp.getErrCode();
    talvenor::Log(LOG_ERR, "%s:%d Snap Replication (%s) failed to get receive token, errno(%d)",
                  __FILE__, __LINE__, conf_.replica_id.c_str(), r);
    return r;
  }
  // The caller's token is assigned only after the check, so it keeps its old value on every
  // failure.
  std::string t = resp.getDataFieldtoStr("token");
  // A token names files on this site: only UUID text is taken.
  if (!IsUuidText(t)) return kErrNoAnswerField;
  token = t;
  return 0;
}

// Best effort: nothing is returned, so a caller can't tell whether the peer took the token. The
// log is the only trace of a failure.
void SnapReplica::SetToken(const std::string& token) {
  UlvoDRCore::Response resp;
  if (PeerCall(WebAPI::getSetTokenAPI(token, conf_.replica_id), "set_token", &resp) != 0) return;
  if (!resp.isSuccess())
    talvenor::Log(LOG_DEBUG, "%s:%d Snap Replication (%s) failed to set receive token, errno(%d)",
                  __FILE__, __LINE__, conf_.replica_id.c_str(), resp.getErrCode());
}

int SnapReplica::List(std::vector<ReplicaConf>& out) {
  int r = ReplicaConf::List(out);
  if (r != 0) talvenor::Log(LOG_ERR, "%s:%d Failed to list replication configs", __FILE__, __LINE__);
  return r;
}

// With remote set, the result is not the peer's full list but the local snapshots that the peer
// holds too. The local list is therefore needed in both modes and is read first.
int SnapReplica::ListSnaps(std::vector<std::string>& out, bool remote) const {
  if (!conf_.isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d local config is invalid, replicaID: (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrConfInvalid;
  }
  Json::Value local;
  if (!Utils::processListSnap(conf_.src_path, local)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to process list snapshot", __FILE__, __LINE__);
    return kErrOther;
  }
  if (!remote) {
    for (const Json::Value& n : local["snapshots"]) out.push_back(n.asString());
    return 0;
  }
  UlvoDRCore::Response resp;
  int r = PeerCall(WebAPI::getListSnapshotAPI(conf_.replica_id), "list_snap", &resp);
  if (r != 0) return r;
  if (!resp.isSuccess()) {
    r = resp.getErrCode();
    talvenor::Log(LOG_ERR, "%s:%d Failed to list remote snapshot err = %d", __FILE__, __LINE__, r);
    return r;
  }
  Json::Value names = resp.getDataField("snapshots");
  Json::Value ruuids = resp.getDataField("ruuid");
  // An answer without both arrays counts as nothing in common: out gets no names and the result is
  // still 0.
  if (!names.isArray() || !ruuids.isArray()) return 0;
  // The two arrays are parallel, entry i of each describing one snapshot; stopping at the shorter
  // one avoids reading past the end if their lengths differ.
  for (Json::ArrayIndex i = 0; i < names.size() && i < ruuids.size(); ++i) {
    for (Json::ArrayIndex j = 0; j < local["snapshots"].size(); ++j) {
      // A name alone is not proof of the same snapshot, so the ruuid must match too. With s1/u1
      // and s2/u2 here and s1/u1 and s2/u9 on the peer, only s1 is listed.
      if (names[i] == local["snapshots"][j] && ruuids[i] == local["ruuid"][j])
        out.push_back(local["snapshots"][j].asString());
    }
  }
  return 0;
}

std::string SnapReplica::getSnapPath(const std::string& snapshot) const {
  // Callers may pass a bare name or a path. A path is returned as it is, without a check that it
  // lies in the share; isValidSnap does that check.
  if (Utils::isSnapPath(snapshot)) return snapshot;
  return conf_.src_path + "/" + snapshot;
}

// Both sides are resolved with realpath before the comparison, so links and ".." can't make an
// outside path look like a child. The parent must equal the share exactly: for share /vol/a,
// /vol/a/s1 passes, while /vol/a/x/s1 has parent /vol/a/x and fails.
bool SnapReplica::IsShareChild(const std::string& path) const {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return false;
  std::string r = real;
  size_t slash = r.rfind('/');
  // The root folder resolves to "/", which has no name after the slash and so can't be a child.
  if (slash == std::string::npos || slash + 1 >= r.size()) return false;
  // For a path right under the root, such as /s1, the slash is at 0 and substr would give an empty
  // parent, so "/" is set by hand.
  std::string parent = slash == 0 ? "/" : r.substr(0, slash);
  auto same = [&](const std::string& share) {
    char s[PATH_MAX];
    return !share.empty() && realpath(share.c_str(), s) && parent == s;
  };
  // The destination share is on this host only for a local replica. For other directions dst_path
  // names a folder of the peer, and a folder of the same name here must not match.
  return same(conf_.src_path) || (conf_.direction == kDirLocal && same(conf_.dst_path));
}

bool SnapReplica::isValidSnap(const std::string& snapshot) const {
  if (snapshot.empty()) return false;
  std::string path = getSnapPath(snapshot);
  return IsShareChild(path) && UlvoBtrfsReplicaCore::Utils::isBtrfsSubvol(path);
}

// The local branch calls isValidSnap with its class name, so a driver's override can't widen what
// may be deleted. In the remote branch the snapshot text goes to the peer as given, and each
// delivery failure is reported as kErrOther.
int SnapReplica::DeleteSnap(const std::string& snapshot, bool remote) {
  if (snapshot.empty()) return kErrBadParam;
  if (remote) {
    UlvoDRCore::Response resp;
    if (PeerCall(WebAPI::getDeleteSubvolAPI(conf_.replica_id, snapshot), "delete_subvol", &resp) !=
        0)
      return kErrOther;
    if (!resp.isSuccess()) {
      int r = resp.getErrCode();
      talvenor::Log(LOG_ERR, "%s:%d Snap Replication (%s) failed to deleteRemoteSnap, errno(%d)",
                    __FILE__, __LINE__, conf_.replica_id.c_str(), r);
      return r;
    }
    return 0;
  }
  // Only a subvolume directly in this replica's share (links resolved).
  if (!conf_.isValid() || !SnapReplica::isValidSnap(snapshot)) return kErrDeleteNotSubvol;
  char real[PATH_MAX];
  if (!realpath(getSnapPath(snapshot).c_str(), real)) return kErrDeleteNotSubvol;
  // The resolved path is used for the last test and the deletion, not the caller's text. If it is
  // no longer a subvolume by now, nothing is deleted and the result is 0.
  if (ULVOBtrfsIsSubVol(real) == 1 && ULVOBtrfsDeleteSubvolFaultTolerant(real) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete subvol: %s, replicaID: %s", __FILE__, __LINE__,
                  real, conf_.replica_id.c_str());
    return kErrDeleteFailed;
  }
  return 0;
}

int SnapReplica::Delete() {
  // Copied first because the wait and the cleanup still need the token after Stop has run and the
  // record is gone.
  std::string token = conf_.token;
  if (!conf_.isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d local config is invalid, replicaID: (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrConfInvalid;
  }
  // Any running job (send, export, import) is stopped first: a job left
  // running would keep writing while its record and status file vanish.
  int plan = conf_.plan_status;
  // An export or import begun but not running (never started, or ended
  // without resetting the plan status) has no process to stop.
  if ((plan & (kPlanExport | kPlanImport)) && !(plan & kPlanSending) && !JobMayRun(token))
    plan = kPlanIdle;
  if (plan & (kPlanSending | kPlanExport | kPlanImport)) {
    // A failed stop ends the deletion with the record and job files still in place, so the caller
    // can try again.
    int r = Stop();
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to Stopsync (%s)[0x%04X]", __FILE__, __LINE__,
                    conf_.replica_id.c_str(), r);
      return r;
    }
    // A stopped export or import writes its final state on its way out:
    // let it end before its status file goes.
    if ((plan & (kPlanExport | kPlanImport)) && IsUuidText(token)) WaitJobEnded(token);
  }
  // The record goes before the job's files. If its removal fails, the files are kept and the
  // remaining record still matches them.
  int r = ReplicaConf::Delete(conf_.replica_id);
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete replica conf (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return r;
  }
  // The token names files, so cleanup is skipped for any text that is not a UUID.
  if (IsUuidText(token)) {
    // Received data exists only where this site takes part as receiver, which includes a local
    // replica; a pure sender has none to clear.
    if (conf_.direction != kDirSender) UlvoBtrfsReplicaCore::SnapReceiver::clearBkpSnap(token);
    UlvoBtrfsReplicaCore::SyncStatus::cleanFile(token);
  }
  return 0;
}

// Follows a renamed share through the store, changing each record whose source or destination, as
// src selects, equals the old path exactly. It stops at the first failed update, and records saved
// before that keep the new path; a repeated call skips them and goes on with the rest.
int SnapReplica::RenameHook(const std::string& old_path, const std::string& new_path,
                            const bool& src) {
  if (new_path.empty()) return kErrBadParam;
  if (old_path == new_path) return 0;
  std::vector<ReplicaConf> all;
  int r = List(all);
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list replica conf", __FILE__, __LINE__);
    return r;
  }
  for (ReplicaConf& c : all) {
    // A reference, so the assignment below changes the record itself, which Update then saves.
    std::string& field = src ? c.src_path : c.dst_path;
    if (field != old_path) continue;
    field = new_path;
    r = c.Update(Flag{src ? Flag::kSrcPath : Flag::kDstPath});
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to update config", __FILE__, __LINE__);
      return r;
    }
  }
  return 0;
}

const unsigned& SnapReplica::getRemoteNXOVersion() const {
  // 0 stands for "not known yet". The peer is asked once and the answer kept for the life of this
  // object; after a failed ask the value stays 0, which the caller gets, and the next call asks
  // again.
  if (remote_version_ == 0) {
    unsigned v = 0;
    if (Utils::askRemoteVersion(v, conf_.dstnodeid) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to get remote nxo version. replicaID:(%s)", __FILE__,
                    __LINE__, conf_.replica_id.c_str());
    else
      remote_version_ = v;
  }
  return remote_version_;
}

}  // namespace UlvoBtrfsReplica
