#include "webreplica/replica_api.h"

#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <vector>

#include "grant_privileges.h"
#include "snapship/receive_token.h"
#include "snapship/utils.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"
#include "webreplica/replica_conf.h"
#include "webreplica/snap_replica.h"
#include "webreplica/utils.h"

namespace UlvoBtrfsReplicaWebAPI {

using namespace UlvoBtrfsReplica;
using ULVO::APIRequest;
using ULVO::APIResponse;
using ULVO::PARAM_OPTIONAL;
using ULVO::PARAM_REQUIRED;
using UlvoQXC::Utils::GrantPrivileges;

namespace {

ULVO::APIParameter<std::string> Str(APIRequest* rq, const char* name, int necessity) {
  return rq->GetAndCheckString(name, necessity, UlvoBtrfsReplicaWebAPI::Utils::IsNotEmpty);
}

void Fail(APIResponse* rs, int code) { rs->SetError(code, Json::Value()); }

// Whether `path` (links resolved) is a share that a replica record of this
// host names, as its own share or as a local replica's destination.
bool IsRecordedShare(const std::string& path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return false;
  std::vector<ReplicaConf> all;
  if (ReplicaConf::List(all) != 0) return false;
  for (const ReplicaConf& c : all) {
    for (const std::string* p : {&c.src_path, &c.dst_path}) {
      char r[PATH_MAX];
      if (!p->empty() && realpath(p->c_str(), r) && std::string(r) == real) return true;
    }
  }
  return false;
}

}  // namespace

void ReplicaAPI::Create(APIRequest* rq, APIResponse* rs) {
  auto src = Str(rq, "src_path", PARAM_REQUIRED);
  auto dst = Str(rq, "dst_path", PARAM_REQUIRED);
  auto node = Str(rq, "dstnodeid", PARAM_REQUIRED);
  auto id = Str(rq, "replica_id", PARAM_OPTIONAL);
  auto additional = rq->GetAndCheckObject("additional", PARAM_REQUIRED);
  auto local = rq->GetAndCheckBool("local", PARAM_REQUIRED);
  if (src.IsInvalid() || dst.IsInvalid() || node.IsInvalid() || id.IsInvalid())
    return Fail(rs, kErrBadParam);
  std::string replica_id = id.Get(std::string());
  bool is_local = local.Get(false);
  if (!replica_id.empty() && is_local) return Fail(rs, kErrBadParam);
  // Ids name files on this host: only UUID text.
  if (!replica_id.empty() && !IsUuidText(replica_id)) return Fail(rs, kErrBadParam);
  Json::Value add = additional.Get(Json::Value());
  int r = GrantPrivileges([&] {
    return SnapReplica::Create(src.Get(), dst.Get(), node.Get(), add, Json::Value(), replica_id,
                               is_local);
  });
  if (r != 0) return Fail(rs, r);
  Json::Value data(Json::objectValue);
  data["replica_id"] = replica_id;
  rs->SetSuccess(data);
}

void ReplicaAPI::ListSnap(APIRequest* rq, APIResponse* rs) {
  auto id = Str(rq, "replica_id", PARAM_REQUIRED);
  if (id.IsInvalid()) return Fail(rs, kErrBadParam);
  ReplicaConf conf;
  int r = GrantPrivileges([&] { return ReplicaConf::Get(id.Get(), conf); });
  if (r != 0) return Fail(rs, r);
  if (!conf.isValid()) return Fail(rs, kErrConfInvalid);
  Json::Value out;
  bool ok = GrantPrivileges([&] {
    SnapReplica engine(id.Get());
    return UlvoBtrfsReplica::Utils::processListSnap(conf.direction == kDirLocal ? conf.dst_path : conf.src_path, out);
  });
  if (!ok) return Fail(rs, kErrListSnap);
  rs->SetSuccess(out);
}

void ReplicaAPI::Get(APIRequest* rq, APIResponse* rs) {
  auto id = Str(rq, "replica_id", PARAM_REQUIRED);
  auto info = rq->GetAndCheckObject("confinfo", PARAM_REQUIRED);
  if (id.IsInvalid() || info.IsInvalid()) return Fail(rs, kErrBadParam);
  std::unique_ptr<SnapReplica> engine;
  ReplicaConf remote;
  GrantPrivileges([&] {
    engine = std::make_unique<SnapReplica>(id.Get());
    remote.jsonToConf(info.Get());
  });
  ReplicaConf local;
  int r = GrantPrivileges([&] { return engine->GetLocal(local, remote); });
  if (r != 0) return Fail(rs, r);
  Json::Value data(Json::objectValue);
  data["confinfo"] = local.toJson();
  rs->SetSuccess(data);
}

void ReplicaAPI::GetRemoteSnapPath(APIRequest* rq, APIResponse* rs) {
  auto id = Str(rq, "replica_id", PARAM_REQUIRED);
  auto ruuid = rq->GetAndCheckObject("ruuid", PARAM_REQUIRED, [](const Json::Value& v) {
    if (!v["ruuid"].isArray()) return false;
    for (const Json::Value& e : v["ruuid"])
      if (!e.isString()) return false;
    return true;
  });
  if (id.IsInvalid() || ruuid.IsInvalid()) return Fail(rs, kErrBadParam);
  ReplicaConf conf;
  int r = GrantPrivileges([&] { return ReplicaConf::Get(id.Get(), conf); });
  if (r != 0) return Fail(rs, r);
  if (!conf.isValid()) return Fail(rs, kErrConfInvalid);
  Json::Value answer(Json::objectValue);
  answer["ruuid"] = Json::Value(Json::arrayValue);
  answer["remote_path"] = Json::Value(Json::arrayValue);
  bool ok = GrantPrivileges([&] {
    SnapReplica engine(id.Get());
    return UlvoBtrfsReplica::Utils::getSnapPathByRuuid(conf.direction == kDirLocal ? conf.dst_path : conf.src_path,
                                     ruuid.Get(), answer);
  });
  if (!ok) return Fail(rs, kErrListSnap);
  Json::Value data(Json::objectValue);
  data["snapshots"] = answer;
  rs->SetSuccess(data);
}

void ReplicaAPI::Receive(APIRequest* rq, APIResponse* rs) {
  auto path = Str(rq, "recv_path", PARAM_REQUIRED);
  if (path.IsInvalid()) return Fail(rs, kErrBadParam);
  // A folder that does not exist can get no token (whatever its volume).
  struct stat st;
  if (stat(path.Get().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(rs, kErrRecvToken);
  if (!UlvoBtrfsReplicaCore::Utils::isBtrfsPath(path.Get())) return Fail(rs, kErrNotBtrfs);
  std::string token;
  int r = GrantPrivileges([&] {
    // Only a share that a replica record here names may receive.
    if (!IsRecordedShare(path.Get())) return -1;
    return UlvoBtrfsReplicaCore::RecvToken::genRecvToken(path.Get(), token);
  });
  if (r == -1) return Fail(rs, kErrRecvToken);
  if (r == -2) return Fail(rs, kErrBusy);
  if (r != 0) return Fail(rs, kErrRecvToken);
  Json::Value data(Json::objectValue);
  data["token"] = token;
  rs->SetSuccess(data);
}

void ReplicaAPI::SetToken(APIRequest* rq, APIResponse* rs) {
  auto id = Str(rq, "replica_id", PARAM_REQUIRED);
  auto token = Str(rq, "token", PARAM_REQUIRED);
  if (id.IsInvalid() || token.IsInvalid()) return Fail(rs, kErrBadParam);
  // Ids and tokens name files here: only UUID text.
  if (!IsUuidText(id.Get()) || !IsUuidText(token.Get())) return Fail(rs, kErrBadParam);
  int r = GrantPrivileges([&] {
    ReplicaConf conf;
    ReplicaConf::Get(id.Get(), conf);
    conf.token = token.Get();
    return conf.Update(ReplicaConfUpdateFlag{ReplicaConfUpdateFlag::kToken});
  });
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d config.Update() retval = %d", __FILE__, __LINE__, r);
    return Fail(rs, kErrConfWrite);
  }
  rs->SetSuccess(Json::Value());
}

void ReplicaAPI::SetDirection(APIRequest* rq, APIResponse* rs) {
  auto id = Str(rq, "replica_id", PARAM_REQUIRED);
  auto dir = rq->GetAndCheckInt("direction", PARAM_REQUIRED);
  if (id.IsInvalid() || dir.IsInvalid() || dir.Get() < 0) return Fail(rs, kErrBadParam);
  SnapReplica engine(id.Get());
  int r = GrantPrivileges([&] {
    if (dir.Get() == kDirReceiver) return engine.SetRoleReceiver(false);
    if (dir.Get() == kDirSender) return engine.SetRoleSender(false);
    return static_cast<int>(kErrOther);
  });
  if (r != 0) return Fail(rs, r);
  rs->SetSuccess(Json::Value());
}

void ReplicaAPI::DeleteSubvol(APIRequest* rq, APIResponse* rs) {
  auto id = Str(rq, "replica_id", PARAM_REQUIRED);
  auto snap = Str(rq, "snapshots", PARAM_REQUIRED);
  if (id.IsInvalid() || snap.IsInvalid()) return Fail(rs, kErrBadParam);
  SnapReplica engine(id.Get());
  int r = GrantPrivileges([&] { return engine.DeleteSnap(snap.Get(), false); });
  if (r != 0) return Fail(rs, r);
  rs->SetSuccess(Json::Value());
}

void ReplicaAPI::StartRecvServer(APIRequest*, APIResponse* rs) { rs->SetSuccess(Json::Value()); }

}  // namespace UlvoBtrfsReplicaWebAPI
