#include "replica/replica_conf.h"

#include <syslog.h>

#include <chrono>
#include <cstdlib>

#include "snapship/receive_token.h"
#include "snapship/utils.h"
#include "talvenor/log.h"
#include "replica/replica_conf_cache.h"
#include "replica/replica_plan_info.h"

namespace UlvoBtrfsReplica {

namespace {

// Process-wide time of the last plan-status re-read (seconds, monotonic).
double g_last_plan_read = -1e9;

double NowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool ValidPlanStatus(int v) {
  return v == 0 || (v > 0 && v <= 64 && (v & (v - 1)) == 0);
}

// An integer member given as a number or as decimal text.
bool ReadInt(const Json::Value& v, int* out) {
  if (v.isInt()) {
    *out = v.asInt();
    return true;
  }
  if (v.isString()) {
    const std::string& s = v.asString();
    if (s.empty()) return false;
    char* end = nullptr;
    long n = strtol(s.c_str(), &end, 10);
    if (*end != '\0') return false;
    *out = static_cast<int>(n);
    return true;
  }
  return false;
}

}  // namespace

bool IsUuidText(const std::string& text) {
  return UlvoBtrfsReplicaCore::RecvToken::isTokenSyntaxValid(text);
}

void ReplicaConf::resetPlanStatusClock() { g_last_plan_read = -1e9; }

Json::Value ReplicaConf::toJson() const {
  Json::Value v(Json::objectValue);
  v["replica_id"] = replica_id;
  v["src_path"] = src_path;
  v["dst_path"] = dst_path;
  v["dstnodeid"] = dstnodeid;
  v["token"] = token;
  v["plan_status"] = plan_status;
  v["direction"] = direction;
  v["additional"] = additional;
  return v;
}

void ReplicaConf::jsonToConf(const Json::Value& json) {
  if (!json.isObject()) return;
  auto str = [&](const char* key, std::string& field) {
    if (json.isMember(key) && json[key].isString()) field = json[key].asString();
  };
  str("replica_id", replica_id);
  str("src_path", src_path);
  str("dst_path", dst_path);
  str("dstnodeid", dstnodeid);
  str("token", token);
  if (json.isMember("plan_status")) ReadInt(json["plan_status"], &plan_status);
  if (json.isMember("direction")) ReadInt(json["direction"], &direction);
  if (json.isMember("additional")) additional = json["additional"];
}

bool ReplicaConf::isValid() const {
  if (replica_id.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d conf invalid, empty ID", __FILE__, __LINE__);
    return false;
  }
  if (!ValidPlanStatus(plan_status)) {
    talvenor::Log(LOG_ERR, "%s:%d conf invalid plan status inconsistent", __FILE__, __LINE__);
    return false;
  }
  if (src_path.empty() || dst_path.empty() || dstnodeid.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d conf invalid srcshare, dstshare or dstnodeid empty", __FILE__,
                  __LINE__);
    return false;
  }
  return loaded;
}

bool ReplicaConf::isConfExist() const {
  if (!IsUuidText(replica_id)) return false;
  return ReplicaConfCache::HasConf(replica_id) || table_.HasRecord(replica_id);
}

// The row is checked before anything is written, so an existing replica
// keeps its token and plan status; the plan-info file written here is
// removed again when the insert fails.
int ReplicaConf::Create(ReplicaConf& conf, const bool& local) {
  if (conf.src_path.empty() || conf.dst_path.empty() || conf.dstnodeid.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d ReplicaConf is invalid", __FILE__, __LINE__);
    return kErrConfInvalidNew;
  }
  if (!conf.replica_id.empty()) {
    if (!IsUuidText(conf.replica_id)) {
      talvenor::Log(LOG_ERR, "%s:%d ReplicaConf is invalid", __FILE__, __LINE__);
      return kErrBadParam;
    }
    conf.direction = local ? kDirLocal : kDirReceiver;
  } else {
    std::string id;
    do {
      if (!UlvoBtrfsReplicaCore::Utils::genToken(id)) {
        talvenor::Log(LOG_ERR, "%s:%d Faild to genUUID", __FILE__, __LINE__);
        return kErrConfInvalidNew;
      }
    } while (ReplicaConfCache::HasConf(id));
    conf.replica_id = id;
    conf.direction = local ? kDirLocal : kDirSender;
  }
  ReplicaConfDB& db = conf.table_;
  if (db.HasRecord(conf.replica_id)) return kErrConfExists;
  conf.plan_status = kPlanIdle;
  if (conf.syncPlanStatus() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Faild to sync plan status", __FILE__, __LINE__);
    return kErrPlanInfo;
  }
  conf.token.clear();
  if (conf.syncToken() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Faild to sync token", __FILE__, __LINE__);
    ReplicaPlanInfo(conf.replica_id).UnlinkFile();
    return kErrPlanInfo;
  }
  if (!db.Insert(conf.replica_id, conf.toJson())) {
    if (!db.HasRecord(conf.replica_id)) ReplicaPlanInfo(conf.replica_id).UnlinkFile();
    return kErrConfWrite;
  }
  ReplicaConfCache(conf.replica_id).DropConf();
  return 0;
}

int ReplicaConf::Get(std::string id, ReplicaConf& out) {
  if (!IsUuidText(id)) return kErrNoConf;
  Json::Value row = ReplicaConfCache(id).ReadConf();
  if (row.isNull() || (row.isObject() && row.empty())) return kErrNoConf;
  row["plan_status"] = getPlanStatus(id);
  row["token"] = getToken(id);
  out.jsonToConf(row);
  out.loaded = true;
  return 0;
}

int ReplicaConf::List(std::vector<ReplicaConf>& out) {
  Json::Value ids(Json::arrayValue);
  ReplicaConfDB db;
  if (!db.ListID(ids)) return kErrConfList;
  for (const Json::Value& id : ids) {
    ReplicaConf conf;
    if (Get(id.asString(), conf) != 0) conf = ReplicaConf();
    out.push_back(conf);
  }
  return 0;
}

int ReplicaConf::Update(const ReplicaConfUpdateFlag& flag) {
  if (!isValid()) return kErrConfInvalid;
  if ((flag.flags & ReplicaConfUpdateFlag::kPlanStatus) && syncPlanStatus() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Faild to get plan_status id:(%s)", __FILE__, __LINE__,
                  replica_id.c_str());
    return kErrOther;
  }
  if ((flag.flags & ReplicaConfUpdateFlag::kToken) && syncToken() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Faild to get token id:(%s)", __FILE__, __LINE__,
                  replica_id.c_str());
    return kErrOther;
  }
  if (flag.flags & ~(ReplicaConfUpdateFlag::kToken | ReplicaConfUpdateFlag::kPlanStatus)) {
    ReplicaConf scratch;
    int r = Get(replica_id, scratch);
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Faild to get original conf id:(%s)", __FILE__, __LINE__,
                    replica_id.c_str());
      return r;
    }
    if (!ReplicaConfCache(replica_id).DropConf()) {
      talvenor::Log(LOG_ERR, "%s:%d Faild to drop conf cache id:(%s)", __FILE__, __LINE__,
                    replica_id.c_str());
      return kErrConfWrite;
    }
    if (!table_.Update(replica_id, toJson(), flag)) {
      talvenor::Log(LOG_ERR, "%s:%d Faild to update conf db id:(%s)", __FILE__, __LINE__,
                    replica_id.c_str());
      return kErrConfWrite;
    }
  }
  return 0;
}

int ReplicaConf::Delete(std::string id) {
  if (id.empty() || !IsUuidText(id)) return 0;
  ReplicaConfDB db;
  if (!db.Delete(id)) return kErrConfDelete;
  if (!ReplicaConfCache(id).DropConf())
    talvenor::Log(LOG_ERR, "%s:%d Faild to drop conf cache id:(%s)", __FILE__, __LINE__, id.c_str());
  if (!ReplicaPlanInfo(id).UnlinkFile())
    talvenor::Log(LOG_ERR, "%s:%d Faild to unlink plan info id:(%s)", __FILE__, __LINE__,
                  id.c_str());
  return 0;
}

int ReplicaConf::getPlanStatus(const std::string& id) {
  std::string text = ReplicaPlanInfo(id).GetKeyValue("plan_status");
  if (id.empty() || text.empty()) return kPlanIdle;
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (*end != '\0') return kPlanIdle;
  return static_cast<int>(v);
}

const int& ReplicaConf::getPlanStatus() const {
  double now = NowSeconds();
  if (now - g_last_plan_read >= 2.0) {
    plan_status = getPlanStatus(replica_id);
    g_last_plan_read = now;
  }
  return plan_status;
}

std::string ReplicaConf::getToken(const std::string& id) {
  if (id.empty()) return "";
  return ReplicaPlanInfo(id).GetKeyValue("token");
}

const std::string& ReplicaConf::getToken() const {
  token = getToken(replica_id);
  return token;
}

int ReplicaConf::syncToken() {
  if (replica_id.empty()) return kErrOther;
  return ReplicaPlanInfo(replica_id).SetKeyValue("token", token) ? 0 : kErrOther;
}

int ReplicaConf::syncPlanStatus() {
  if (replica_id.empty() || plan_status > 64) return kErrOther;
  return ReplicaPlanInfo(replica_id).SetKeyValue("plan_status", std::to_string(plan_status))
             ? 0
             : kErrOther;
}

}  // namespace UlvoBtrfsReplica
