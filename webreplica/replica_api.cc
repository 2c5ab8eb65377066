#include "webreplica/replica_api.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "grant_privileges.h"
#include "snapship/receive_token.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"
#include "replica/replica_conf.h"
#include "replica/snap_replica.h"
#include "replica/utils.h"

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
// host names, as its own share or as a local replica's destination. The
// destination of a replica with another site names the peer's folder,
// which the peer may change (get): never one of this host.
bool IsRecordedShare(const std::string& path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return false;
  std::vector<ReplicaConf> all;
  if (ReplicaConf::List(all) != 0) return false;
  for (const ReplicaConf& c : all) {
    for (const std::string* p : {&c.src_path, &c.dst_path}) {
      if (p == &c.dst_path && c.direction != kDirLocal) continue;
      char r[PATH_MAX];
      if (!p->empty() && realpath(p->c_str(), r) && std::string(r) == real) return true;
    }
  }
  return false;
}

// The share of the other half of a replica, as the main site names it
// ("/volumeN/dir/..."), must lie on this host's btrfs volume of that name:
// it resolves under this host's root and its missing folders are made there
// (0700), one level at a time without following links, so that a share of
// a new replica needs no step of its own on this site. A peer names no other
// folder of this host. `made` gets the folders made, deepest last.
// 0; 1001 for any other path (not absolute or not normalised, "." or "..",
// outside a volume "/volumeN", the volume itself, through a link or a
// non-folder); 1012 for a volume that is not btrfs.
int PreparePeerShare(const std::string& given, std::string& path, std::vector<std::string>& made) {
  path = given;
  auto refuse = [&](const char* why) {
    talvenor::Log(LOG_ERR, "%s:%d Share path (%s) of a peer refused: %s", __FILE__, __LINE__,
                  talvenor::LogText(given).c_str(), why);
    return kErrBadParam;
  };
  if (given.empty() || given[0] != '/' || talvenor::NormalizePath(given) != given)
    return refuse("not a normalised absolute path");
  const std::string rooted = talvenor::RootPath(given);
  const std::string rel = rooted.substr(talvenor::HostRoot().size());
  // "/volumeN/<at least one folder>", N 1..999.
  size_t end = rel.find('/', 1);
  bool shaped = rel.compare(0, 7, "/volume") == 0 && end != std::string::npos && end >= 8 &&
                end <= 10 && rel[7] != '0' && end + 1 < rel.size();
  for (size_t i = 7; shaped && i < end; ++i)
    if (rel[i] < '0' || rel[i] > '9') shaped = false;
  if (!shaped) return refuse("not a folder of a volume");
  const std::string volume = talvenor::RootPath(rel.substr(0, end));
  struct stat st;
  if (lstat(volume.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("no such volume");
  if (!UlvoBtrfsReplicaCore::Utils::isBtrfsPath(volume)) return kErrNotBtrfs;
  int fd = open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refuse("volume not opened");
  std::string at = volume;
  size_t pos = end + 1;
  int result = 0;
  while (pos < rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    const std::string name = rel.substr(pos, next - pos);
    at += "/" + name;
    if (mkdirat(fd, name.c_str(), 0700) == 0) {
      made.push_back(at);
    } else if (errno != EEXIST) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to make share folder (%s): %s", __FILE__, __LINE__,
                    at.c_str(), strerror(errno));
      result = kErrBadParam;
      break;
    }
    int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Share path (%s) is not a folder", __FILE__, __LINE__,
                    at.c_str());
      result = kErrBadParam;
      break;
    }
    close(fd);
    fd = sub;
    pos = next + 1;
  }
  close(fd);
  if (result == 0) path = rooted;
  return result;
}

void RemoveMade(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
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
    // The other half (an id given): this site's share is made here.
    std::string share = src.Get();
    std::vector<std::string> made;
    if (!replica_id.empty()) {
      int p = PreparePeerShare(src.Get(), share, made);
      if (p != 0) return p;
    }
    int c = SnapReplica::Create(share, dst.Get(), node.Get(), add, Json::Value(), replica_id,
                                is_local);
    if (c != 0) RemoveMade(made);
    return c;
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
  // Checked with root ids: a share may be a root-only folder (a guest's
  // snapshot folder is 0700).
  int checked = GrantPrivileges([&] {
    struct stat st;
    if (stat(path.Get().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrRecvToken;
    if (!UlvoBtrfsReplicaCore::Utils::isBtrfsPath(path.Get())) return kErrNotBtrfs;
    return kOk;
  });
  if (checked != kOk) return Fail(rs, checked);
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
