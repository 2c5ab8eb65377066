#include "qxc/cluster/membership.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "qxc/cluster/member_upkeep.h"
#include "qxc/cluster/package.h"
#include "qxc/cluster/store_leave.h"
#include "qxc/cluster/upgrade.h"
#include "qxc/network/ovs.h"
#include "qxc/peer/sender.h"
#include "qxc/resources/reservation.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/services/service.h"
#include "qxc/services/service_defs.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

using talvenor::RandomHex;

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
using DB::Dashboard;
using DB::DashCate;
namespace K = DB::_k;

std::string MembershipQxcInfoDir() { return talvenor::RootPath("/var/lib/talvenor/qxc"); }
std::string MembershipKeyPath() { return talvenor::RootPath("/etc/talvenor/cluster.key"); }

// Every record object of a category: (key, object). 0 (also for none),
// negative on a store failure.
int Objects(const DashCate& cate, std::vector<std::pair<std::string, Json::Value>>& out) {
  out.clear();
  std::vector<std::string> ids;
  int rc = cate.List(ids);
  if (rc == 2) return 0;
  if (rc != 0) return rc < 0 ? rc : -EIO;
  for (const auto& id : ids) {
    Json::Value obj;
    int g = Dashboard(cate, id).Get(obj, K::object);
    if (g == 2) continue;
    if (g != 0) return g < 0 ? g : -EIO;
    out.emplace_back(id, obj);
  }
  return 0;
}

bool Online(const std::string& guest_id) {
  std::string state;
  return Dashboard(DashCate::Guest, guest_id).Get(state, K::state) == 0 && state == "running";
}

int WriteReplicaState(const char* what, const Json::Value& value) {
  ScopedRootPrivilege root;
  std::string path = MembershipQxcInfoDir() + "/replica_state.json";
  Json::Value rec;
  if (!talvenor::JsonFromFile(path, &rec) || !rec.isObject()) rec = Json::Value(Json::objectValue);
  rec[what] = value;
  std::error_code ec;
  fs::create_directories(MembershipQxcInfoDir(), ec);
  return talvenor::JsonToFile(rec, path, 0644) ? 0 : -EIO;
}

bool WriteKeyFile(const std::string& key) {
  ScopedRootPrivilege root;
  std::error_code ec;
  fs::create_directories(fs::path(MembershipKeyPath()).parent_path(), ec);
  return talvenor::WriteFileAtomic(MembershipKeyPath(), key + "\n", 0600);
}

}  // namespace

int ReplicaStatusTransform(int from, int to, const std::vector<std::string>& ids) {
  Json::Value v(Json::objectValue);
  v["from"] = from;
  v["to"] = to;
  v["ids"] = Json::Value(Json::arrayValue);
  for (const auto& id : ids) v["ids"].append(id);
  return WriteReplicaState("status", v);
}

int ReplicaEventTrigger(bool a, bool b) {
  Json::Value v(Json::arrayValue);
  v.append(a);
  v.append(b);
  return WriteReplicaState("event", v);
}

int ReplicaReprotectReqChk(bool force) { return WriteReplicaState("reprotect_check", force); }

QXCResult HostCanRemove(const std::string& host_id, bool /*remain_operational*/) {
  QXCResult r;
  std::vector<std::pair<std::string, Json::Value>> guests;
  if (Objects(DashCate::Guest, guests) != 0) {
    r.code = 500;
    return r;
  }
  Json::Value names(Json::arrayValue);
  for (const auto& [id, obj] : guests) {
    if (obj[K::host_id].asString() == host_id && Online(id)) names.append(obj[K::name].asString());
  }
  if (!names.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Guests still run on host [%s]", __FILE__, __LINE__,
                  host_id.c_str());
    r.code = 510;
    r.data["guests"] = names;
  }
  return r;
}

QXCResult vgConfHostGroupClear(const std::string& host_id) {
  QXCResult r;
  std::vector<std::pair<std::string, Json::Value>> groups;
  if (Objects(DashCate::HAGroup, groups) != 0) {
    r.code = 500;
    return r;
  }
  for (auto& [id, obj] : groups) {
    if (!obj.isObject() || !obj["hosts"].isArray()) continue;
    // The host taken out of the group as it is when written (one
    // transaction that compares what it read).
    const int rc = UpdateNamedRecordObject(DashCate::HAGroup, id, [&](Json::Value& o) {
      if (!o["hosts"].isArray()) return 1;
      Json::Value kept(Json::arrayValue);
      for (const auto& h : o["hosts"]) {
        if (h.asString() != host_id) kept.append(h);
      }
      if (kept.size() == o["hosts"].size()) return 1;
      o["hosts"] = kept;
      return 0;
    });
    if (rc != 0 && rc != 1 && rc != -ENOENT) {
      r.code = 500;
      return r;
    }
  }
  return r;
}

int TaskDBCleanupByHost(const std::string& host_id, bool /*all*/) {
  if (int code = Utils::FaultCode("task_cleanup"); code != 0) return -std::abs(code);
  std::vector<std::pair<std::string, Json::Value>> tasks;
  if (Objects(DashCate::Task, tasks) != 0) return -EIO;
  for (const auto& [id, obj] : tasks) {
    if (obj[K::host_id].asString() == host_id && Dashboard(DashCate::Task, id).RmDirForce() != 0) {
      return -EIO;
    }
  }
  return 0;
}

int GuestImageOnHostDisjoin(const std::string& host_id, bool /*reserve_repo_data*/) {
  std::vector<std::pair<std::string, Json::Value>> images;
  if (Objects(DashCate::Image, images) != 0) return -EIO;
  for (auto& [id, obj] : images) {
    if (!obj.isObject() || !obj[K::repos].isObject() || !obj[K::repos].isMember(host_id)) continue;
    obj[K::repos].removeMember(host_id);
    Dashboard rec(DashCate::Image, id);
    int rc = obj[K::repos].empty() ? rec.RmDirForce() : rec.Set(obj, K::object);
    if (rc != 0) return -EIO;
  }
  return 0;
}

int RepoCleanupNoLock(const std::string& host_id, bool /*reserve_repo_data*/) {
  std::vector<std::pair<std::string, Json::Value>> repos, guests, disks;
  if (Objects(DashCate::Repository, repos) != 0 || Objects(DashCate::Guest, guests) != 0 ||
      Objects(DashCate::vDisk, disks) != 0) {
    return -EIO;
  }
  std::set<std::string> own;
  for (const auto& [id, obj] : repos) {
    if (obj[K::host_id].asString() == host_id) own.insert(id);
  }
  std::vector<std::string> stored;
  for (const auto& [id, obj] : guests) {
    if (!own.count(obj[K::repository_id].asString())) continue;
    if (Online(id)) {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] of a repository of host [%s] is running", __FILE__,
                    __LINE__, id.c_str(), host_id.c_str());
      return -2;
    }
    stored.push_back(id);
  }
  for (const auto& id : stored) {
    if (Dashboard(DashCate::Guest, id).RmDirForce() != 0) return -EIO;
  }
  for (const auto& [id, obj] : disks) {
    if (own.count(obj[K::repository_id].asString()) &&
        Dashboard(DashCate::vDisk, id).RmDirForce() != 0) {
      return -EIO;
    }
  }
  for (const auto& id : own) {
    if (Dashboard(DashCate::Repository, id).RmDirForce() != 0 ||
        Dashboard(DashCate::Host, host_id).RmDirForce(std::string(K::repositories) + "/" + id) != 0)
      return -EIO;
  }
  return 0;
}

int NetworkOnHostDisjoin(const std::string& host_id) {
  std::vector<std::pair<std::string, Json::Value>> nets;
  if (Objects(DashCate::NetworkGroup, nets) != 0) return -EIO;
  for (auto& [id, obj] : nets) {
    if (!obj.isObject()) continue;
    bool changed = false;
    if (obj[K::nics].isObject() && obj[K::nics].isMember(host_id)) {
      obj[K::nics].removeMember(host_id);
      changed = true;
    }
    if (obj[K::host_id].asString() == host_id) {
      obj[K::host_id] = "";
      changed = true;
    }
    if (changed && Dashboard(DashCate::NetworkGroup, id).Set(obj, K::object) != 0) return -EIO;
  }
  return 0;
}

int QXCDBHostCleanupNoLock(const std::string& host_id) {
  if (!DB::IsValidKeySegment(host_id)) return -EINVAL;
  // A guest that is off keeps no host that is gone: its next power-on
  // picks one of the members (the host of the record would answer nothing).
  std::vector<std::pair<std::string, Json::Value>> guests;
  if (Objects(DashCate::Guest, guests) != 0) return -EIO;
  for (auto& [id, obj] : guests) {
    if (!obj.isObject() || obj[K::host_id].asString() != host_id) continue;
    if (obj[K::state].isInt() && obj[K::state].asInt() != 0) continue;  // not off
    // Only while it is still off on that host (compared in the write).
    const int rc = UpdateRecordObject(DashCate::Guest, id, [&](Json::Value& o) {
      if (o[K::host_id].asString() != host_id || (o[K::state].isInt() && o[K::state].asInt() != 0))
        return 1;
      o[K::host_id] = "";
      return 0;
    });
    if (rc < 0 && rc != -ENOENT) return -EIO;
  }
  if (Dashboard(DashCate::Host, host_id).RmDirForce() != 0) return -EIO;
  // What the host held is held no more: its reservations and their
  // sequence key go with it.
  if (Utils::ReservationHostDrop(host_id) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Reservations of the removed host [%s] not dropped", __FILE__,
                  __LINE__, host_id.c_str());
  return 0;
}

namespace {

// Stops the services this host ran as a member that no other step of the
// removal stops, in the reverse of their start order: the disk export
// service, libvirtd with the guest event service, the snapshot receiver and
// the recorded starts of the platform's daemons. The store member with the
// host watch, the state daemon and Open vSwitch have steps of their own.
// A service that does not stop is logged; the removal goes on.
void StopMemberServices() {
  static const std::set<std::string> kOwnStep = {"etcd",         "hostwatch",    "statekeeper",
                                                 "ovsdb-server", "ovs-vswitchd", "guestevents"};
  const auto& order = ServiceDefs::StartOrder();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::string& service = *it;
    if (kOwnStep.count(service)) continue;
    const bool recorded = service != "libvirtd" && ServiceDefs::RecordedOnly(service);
    if (!recorded && QXCServicePid(service) <= 0) continue;
    if (int rc = QXCServiceManage(service, kServiceStop); rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Service [%s] not stopped on leaving the cluster: %d", __FILE__,
                    __LINE__, service.c_str(), rc);
    }
  }
}

}  // namespace

int QXCHostRemove() {
  talvenor::Log(LOG_ERR, "%s:%d Remove the cluster from this host", __FILE__, __LINE__);
  ScopedRootPrivilege root;
  StopMemberServices();
  QXCServiceManage("statekeeper", kServiceStop);
  if (ULVO::OVS::IsOVSRunning() && QXCHostRegisterOVS(false) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to withdraw OVS", __FILE__, __LINE__);
  }
  UnRegisterBlockIFAll();
  QXCLocalhostCleanup(true);
  StoreMemberHostsDrop();
  return 0;
}

int vgConfNameGet(const std::string& id, std::string& name) {
  Json::Value obj;
  if (Dashboard(DashCate::Guest, id).Get(obj, K::object) != 0 || !obj.isObject()) return -1;
  name = obj[K::name].asString();
  return 0;
}

namespace {

// Sends "renew_session" with `params(host id)` to every other member, one
// after the other (each answers once its part is done). 0 when all answered
// success. With `failed`, the hosts it names are skipped and each host that
// did not answer success is added to it.
int SendRenew(const std::function<bool(const std::string&, Json::Value*)>& params,
              std::set<std::string>* failed = nullptr,
              const std::function<void(const std::string&, const Json::Value&)>& answered =
                  nullptr) {
  std::vector<std::string> hosts;
  int rc = DashCate::Host.List(hosts);
  if (rc != 0 && rc != 2) return -EIO;
  const std::string self = DB::DBLocalhostID();
  int result = 0;
  for (const auto& id : hosts) {
    if (id == self || (failed && failed->count(id))) continue;
    Json::Value p(Json::objectValue);
    if (!params(id, &p)) {
      talvenor::Log(LOG_ERR, "%s:%d No renewal can be made for host [%s]", __FILE__, __LINE__,
                    id.c_str());
      result = -EIO;
      if (failed) failed->insert(id);
      continue;
    }
    UlvoDRCore::Request req;
    req.setAPI("ULVO.QXC.Cluster.Member");
    req.setVersion(1);
    req.setMethod("renew_session");
    req.addParam(p);
    UlvoDRCore::Response resp = Sender(id).process(req);
    if (!resp.isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to renew the session of host [%s]", __FILE__, __LINE__,
                    id.c_str());
      result = -EIO;
      if (failed) failed->insert(id);
      continue;
    }
    if (answered) answered(id, resp.getData());
  }
  return result;
}

}  // namespace

namespace {

// After the first two stages of a CA re-key: this host's disk exports (when
// its export service runs) load the new trust, and its guests' proxies the
// new client pair, within a few seconds of the files' change; the stage
// answers once they did, so that no proxy presents a pair to an export
// that does not admit it yet. False when they did not within the wait (logged; an export that
// lags behind only delays its clients' next connection).
bool ExportsFollowedTrust() {
  const std::string served = talvenor::RootPath("/etc/talvenor/nbd/server/ca-crl.pem");
  const std::string own = ClusterCaDir() + "/crl.pem";
  {
    // An export service that never served has no trust to load.
    talvenor::ScopedRootIds root;
    if (QXCServicePid("diskexport") <= 0 || access(served.c_str(), F_OK) != 0) return true;
  }
  auto read = [](const std::string& path) {
    talvenor::ScopedRootIds root;
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  for (int i = 0; i < 150; ++i) {
    if (read(served) == read(own)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  talvenor::Log(LOG_ERR, "%s:%d The disk exports did not load the new cluster CA", __FILE__,
                __LINE__);
  return false;
}

// After a re-key stage changed this host's store trust or peer pair: its
// store member (when it runs) starts again on them, and the stage answers
// once the store takes a read through it again. The remover sends each
// stage to one member after the other, so the store's members restart one
// at a time, each after the one before is back: the others keep their
// quorum. 0 when the member is back (or does not run here).
int StoreFollowTrust() {
  {
    talvenor::ScopedRootIds root;
    if (QXCServicePid("etcd") <= 0) return 0;
  }
  if (QXCServiceManage("etcd", kServiceRestart) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d The store member did not start again on the new trust",
                  __FILE__, __LINE__);
    return -EIO;
  }
  const std::string key = Dashboard(DashCate::ClusterController, DB::kSkipPath).PathOf("ca_crl");
  EtcdClient etcd("", 2);
  for (int i = 0; i < 300; ++i) {
    const int rc = etcd.Get(key, nullptr);
    if (rc == kEtcdOk || rc == kEtcdNotFound) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  talvenor::Log(LOG_ERR, "%s:%d The store member is not back in the store after its restart on "
                "the new trust", __FILE__, __LINE__);
  return -EIO;
}

// Sends one stage of a CA re-key to every other member but those in
// `failed` (each that fails is added).
int SendRekeyStage(const char* stage, std::set<std::string>* failed) {
  return SendRenew(
      [&](const std::string&, Json::Value* p) {
        (*p)["rekey"] = stage;
        return true;
      },
      failed);
}

// The re-key job in the store (ClusterController part "ca_rekey"): {"ca":
// the new CA's certificate, "pending": {<host id>: {"sealed_ca": the new
// pair sealed for that host's peer key, "next_crl"}}}. Written before the
// first member takes the new CA; each member that could not take a stage
// stays in "pending" and finishes the job at its next start
// (CaRekeyCatchUp); the record goes once no member is pending.
constexpr char kRekeyJobPart[] = "ca_rekey";

// Writes the job with the members of `pending` (every other member when
// the job is new). `settled` once the member running the re-key went
// through every stage: from then on the pending members finish it by
// themselves while they run (RekeyJobRetryRun), never while its stages are
// still being sent. 0 or negative.
int WriteRekeyJob(const std::string& ca_cert, const Json::Value& pending, bool settled = false) {
  Dashboard cc(DashCate::ClusterController, DB::kSkipPath);
  if (pending.empty()) {
    return cc.RmDirForce(kRekeyJobPart) == 0 ? 0 : -EIO;
  }
  Json::Value job(Json::objectValue);
  job["ca"] = ca_cert;
  job["pending"] = pending;
  if (settled) job["settled"] = true;
  return cc.Set(job, kRekeyJobPart) == 0 ? 0 : -EIO;
}

// True when the store's voting members without those of the hosts in
// `hosts` still make a quorum of them: the others restart on a trust the
// hosts' members do not share, and must keep the store going alone.
bool StoreQuorumWithout(const std::set<std::string>& hosts) {
  Json::Value members;
  if (EtcdClient("", 5).MemberList(&members) != kEtcdOk) return false;
  std::set<std::string> lost_ids;
  for (const auto& id : hosts) {
    std::string member;
    if (Dashboard(DashCate::Host, id).Get(member, K::etcd_member_id) == 0) lost_ids.insert(member);
  }
  int voters = 0, lost = 0;
  for (const auto& m : members) {
    if (m["name"].asString().empty() || (m["isLearner"].isBool() && m["isLearner"].asBool()))
      continue;
    ++voters;
    if (lost_ids.count(m["ID"].asString())) ++lost;
  }
  return (voters - lost) * 2 > voters;
}

// A host that left kept a copy of the CA's key: the members take a new CA,
// stage by stage (qxc/ca/cluster_ca.h), each stage on every member
// before the next, one member at a time (each restarts its store member on
// the new trust). A member that cannot take a stage (down, its service
// stopped, refusing) is left out of the later ones and stays pending in the
// store's job: the others go on to the end, so no member that answers
// trusts the former CA after the removal, and the pending one finishes at
// its next start before it serves. 0 when every member finished, 1 when
// some are pending (logged), negative when this host could not.
int RekeyCa() {
  CertPair ca;
  if (!ClusterCaLoad(&ca)) return -ENOENT;
  std::set<std::string> failed;
  Json::Value pending(Json::objectValue);
  std::string new_ca;
  // A re-key that stopped after this host switched goes on from there.
  const bool resumed = ClusterCaRekeyPending() && ClusterCaRekeyAbort() == -EBUSY;
  if (resumed) {
    Json::Value job;
    if (Dashboard(DashCate::ClusterController, DB::kSkipPath).Get(job, kRekeyJobPart) == 0 &&
        job.isObject() && job["pending"].isObject()) {
      pending = job["pending"];
      new_ca = job["ca"].asString();
    }
  } else {
    CertPair next;
    if (!ClusterCaMakeNext(ca, &next)) return -EIO;
    Json::Value pair(Json::objectValue);
    pair["cert"] = next.cert;
    pair["key"] = next.key;
    std::string text = talvenor::JsonToString(pair);
    pair = Json::Value();
    new_ca = next.cert;
    int rc = ClusterCaRekeyAccept(next);
    std::fill(next.key.begin(), next.key.end(), '\0');
    if (rc == 0) rc = StoreFollowTrust();
    // (Exports that lag behind only delay their clients' next connection.)
    if (rc == 0) ExportsFollowedTrust();
    // Every member takes the new CA's first list as made here: one list
    // under its number.
    const std::string next_crl = ClusterCaRekeyNextCrl();
    std::vector<std::string> hosts;
    const int listed = DashCate::Host.List(hosts);
    if (rc == 0 && listed != 0 && listed != 2) rc = -EIO;
    const std::string self = DB::DBLocalhostID();
    for (const auto& id : hosts) {
      if (rc != 0 || id == self) continue;
      std::string cert;
      Json::Value sealed;
      if (Dashboard(DashCate::Host, id).Get(cert, "peer_cert") != 0 || cert.empty() ||
          !ClusterSeal(cert, text, &sealed)) {
        talvenor::Log(LOG_ERR, "%s:%d The new cluster CA cannot be sealed for host [%s]",
                      __FILE__, __LINE__, id.c_str());
        rc = -EIO;
        continue;
      }
      pending[id]["sealed_ca"] = sealed;
      if (!next_crl.empty()) pending[id]["next_crl"] = next_crl;
    }
    std::fill(text.begin(), text.end(), '\0');
    if (rc == 0) rc = WriteRekeyJob(new_ca, pending);
    if (rc != 0) {
      // Nobody else took it yet: this host goes back to the current CA.
      talvenor::Log(LOG_ERR, "%s:%d The new cluster CA could not be set out: the current one "
                    "stays", __FILE__, __LINE__);
      ClusterCaRekeyAbort();
      StoreFollowTrust();
      return -EIO;
    }
    SendRenew(
        [&](const std::string& id, Json::Value* p) {
          if (!pending.isMember(id)) return false;
          (*p)["rekey"] = "accept";
          (*p)["sealed_ca"] = pending[id]["sealed_ca"];
          if (pending[id].isMember("next_crl")) (*p)["next_crl"] = pending[id]["next_crl"];
          return true;
        },
        &failed);
    // A member that did not take the new CA but votes in the store keeps
    // its peers' former trust: when the store needs it for its quorum,
    // every member goes back to the current CA (nothing issued from the
    // new one yet) and the removal says so.
    if (!failed.empty() && !StoreQuorumWithout(failed)) {
      talvenor::Log(LOG_ERR, "%s:%d Members the store's quorum needs did not take the new "
                    "cluster CA: the current one stays", __FILE__, __LINE__);
      std::set<std::string> skip = failed;
      SendRekeyStage("abort", &skip);
      ClusterCaRekeyAbort();
      StoreFollowTrust();
      WriteRekeyJob(new_ca, Json::Value(Json::objectValue));
      return -EIO;
    }
  }
  if (ClusterCaRekeySwitchHere() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d This host could not issue from the new cluster CA", __FILE__,
                  __LINE__);
    return -EIO;
  }
  StoreFollowTrust();
  ExportsFollowedTrust();
  SendRekeyStage("switch", &failed);
  // A member that did not switch still presents certificates of the former
  // CA: while the store's quorum needs its store member, no member drops
  // that CA before it switched (the others' store members would refuse its
  // peer, and the store would stop). Every member that switched keeps both
  // and is left in the job to finish once it has (RekeyJobRetryRun).
  if (!failed.empty() && !StoreQuorumWithout(failed)) {
    Json::Value left(Json::objectValue);
    Json::Value after(Json::arrayValue);
    for (const auto& id : failed) {
      if (!pending.isMember(id)) continue;
      left[id] = pending[id];
      after.append(id);
    }
    for (const auto& id : pending.getMemberNames()) {
      if (failed.count(id)) continue;
      left[id] = pending[id];
      left[id]["finish_after"] = after;
    }
    left[DB::DBLocalhostID()]["finish_after"] = after;
    if (WriteRekeyJob(new_ca, left, true) != 0)
      talvenor::Log(LOG_ERR, "%s:%d The cluster CA re-key job could not be updated", __FILE__,
                    __LINE__);
    std::string names;
    for (const auto& id : failed) names += (names.empty() ? "" : ", ") + id;
    talvenor::Log(LOG_WARNING, "%s:%d Host(s) [%s] did not issue from the new cluster CA and the "
                  "store's quorum needs them: every member trusts the former CA beside the new "
                  "one until they did, then drops it", __FILE__, __LINE__, names.c_str());
    return 1;
  }
  const std::string crl = ClusterCaCrlOfIssuer();
  if (ClusterCaRekeyFinish() != 0 || crl.empty() ||
      Dashboard(DashCate::ClusterController, DB::kSkipPath).Set(crl, "ca_crl") != 0) {
    talvenor::Log(LOG_ERR, "%s:%d This host could not drop the former cluster CA", __FILE__,
                  __LINE__);
    return -EIO;
  }
  StoreFollowTrust();
  // A member's word that it finished is checked against what it trusts: the
  // fingerprints of its CA files, which must name the new CA alone. One
  // that still trusts another (or does not say) stays pending.
  const std::string new_fp = ClusterCaFingerprint(new_ca);
  std::set<std::string> unproven;
  SendRenew(
      [&](const std::string&, Json::Value* p) {
        (*p)["rekey"] = "finish";
        return true;
      },
      &failed,
      [&](const std::string& id, const Json::Value& data) {
        const Json::Value& trust = data["ca_trust"];
        if (trust.isArray() && trust.size() == 1 && trust[0].asString() == new_fp) return;
        talvenor::Log(LOG_WARNING, "%s:%d Host [%s] answered the re-key's last stage but its CA "
                      "files do not name the new cluster CA alone: it stays pending", __FILE__,
                      __LINE__, id.c_str());
        unproven.insert(id);
      });
  failed.insert(unproven.begin(), unproven.end());
  // What is left pending: the members that failed a stage.
  Json::Value left(Json::objectValue);
  for (const auto& id : failed)
    if (pending.isMember(id)) left[id] = pending[id];
  if (WriteRekeyJob(new_ca, left, true) != 0)
    talvenor::Log(LOG_ERR, "%s:%d The cluster CA re-key job could not be updated", __FILE__,
                  __LINE__);
  if (!failed.empty()) {
    std::string names;
    for (const auto& id : failed) names += (names.empty() ? "" : ", ") + id;
    talvenor::Log(LOG_WARNING, "%s:%d The cluster CA was re-keyed; host(s) [%s] did not finish "
                  "it and are retried while they run, or finish it at their next start",
                  __FILE__, __LINE__, names.c_str());
    return 1;
  }
  talvenor::Log(LOG_NOTICE, "%s:%d The cluster CA was re-keyed", __FILE__, __LINE__);
  return 0;
}

// One stage of a CA re-key on this member (RekeyCa). 0 or negative.
int RekeyStageHere(const std::string& stage, const Json::Value& sealed_ca,
                   const Json::Value& next_crl) {
  // Tests: this member refuses one stage of a re-key sent to it.
  if (Utils::FaultNames("ca_rekey_stage_refused", stage)) return -EAGAIN;
  if (stage == "accept") {
    std::string text;
    Json::Value pair;
    if (!ClusterUnseal(sealed_ca, &text) || !talvenor::JsonParse(text, &pair) ||
        !pair.isObject() || !pair["cert"].isString() || !pair["key"].isString()) {
      std::fill(text.begin(), text.end(), '\0');
      talvenor::Log(LOG_ERR, "%s:%d A new cluster CA does not open", __FILE__, __LINE__);
      return -EINVAL;
    }
    std::fill(text.begin(), text.end(), '\0');
    CertPair next{pair["cert"].asString(), pair["key"].asString()};
    pair = Json::Value();
    int rc = ClusterCaRekeyAccept(next, next_crl.isString() ? next_crl.asString() : "");
    std::fill(next.key.begin(), next.key.end(), '\0');
    if (rc == 0) rc = StoreFollowTrust();
    if (rc == 0) ExportsFollowedTrust();
    return rc;
  }
  if (stage == "switch") {
    int rc = ClusterCaRekeySwitchHere();
    if (rc == 0) rc = StoreFollowTrust();
    if (rc == 0) ExportsFollowedTrust();
    return rc;
  }
  if (stage == "finish") {
    int rc = ClusterCaRekeyFinish();
    if (rc == 0) rc = StoreFollowTrust();
    return rc;
  }
  if (stage == "abort") {
    int rc = ClusterCaRekeyAbort();
    if (rc == 0) rc = StoreFollowTrust();
    return rc;
  }
  return -EINVAL;
}

}  // namespace

int CaRekeyJobEntry(const std::string& host_id, Json::Value* entry, bool* settled) {
  *entry = Json::Value();
  if (settled) *settled = false;
  Json::Value job;
  const int rc = Dashboard(DashCate::ClusterController, DB::kSkipPath).Get(job, kRekeyJobPart);
  if (rc == 2) return 0;
  if (rc != 0) return -EIO;
  if (job.isObject() && job["pending"].isObject() && job["pending"][host_id].isObject())
    *entry = job["pending"][host_id];
  if (settled) *settled = job.isObject() && job["settled"].isBool() && job["settled"].asBool();
  return 0;
}

int CaRekeyJobFinishAfter(const Json::Value& after, std::string* why) {
  Json::Value job;
  if (Dashboard(DashCate::ClusterController, DB::kSkipPath).Get(job, kRekeyJobPart) != 0 ||
      !job.isObject()) {
    if (why) *why = "the re-key job cannot be read";
    return -EIO;
  }
  std::string waiting;
  for (const auto& id : after)
    if (job["pending"].isMember(id.asString()))
      waiting += (waiting.empty() ? "" : ", ") + id.asString();
  if (!waiting.empty()) {
    if (why) *why = "waiting for host(s) [" + waiting + "] to issue from the new CA";
    return -EAGAIN;
  }
  const std::string crl = ClusterCaCrlOfIssuer();
  int rc = RekeyStageHere("finish", Json::Value(), Json::Value());
  if (rc != 0) {
    if (why) *why = std::string("its \"finish\" stage failed here (") + std::strerror(-rc) + ")";
    return rc;
  }
  // The store's list becomes the new CA's, as the member running the re-key
  // would have made it at its own last stage.
  if (!crl.empty() && Dashboard(DashCate::ClusterController, DB::kSkipPath).Set(crl, "ca_crl") != 0)
    talvenor::Log(LOG_WARNING, "%s:%d The new cluster CA's list did not reach the store",
                  __FILE__, __LINE__);
  return 0;
}

bool CaRekeyJobTrustsOnly(const std::string& ca_cert) {
  CertPair ca;
  const std::string fp = ClusterCaFingerprint(ca_cert);
  return !fp.empty() && ClusterCaLoad(&ca) && !ClusterCaRekeyPending() &&
         ClusterCaFingerprint(ca.cert) == fp &&
         ClusterCaTrustedFingerprints() == std::set<std::string>{fp};
}

int CaRekeyJobApplyHere(const Json::Value& entry, std::string* why) {
  auto failed = [&](const char* stage, int rc) {
    if (why) *why = std::string("its \"") + stage + "\" stage failed here (" + std::strerror(-rc) + ")";
    return rc;
  };
  // Switched, and to drop the former CA only once others switched: at a
  // start it keeps both for now (RekeyJobRetryRun finishes it).
  if (entry.isObject() && entry.isMember("finish_after")) return 0;
  if (!entry.isObject() || !entry["sealed_ca"].isObject()) {
    if (why) *why = "its entry in the job is malformed";
    return -EINVAL;
  }
  int rc = RekeyStageHere("accept", entry["sealed_ca"], entry["next_crl"]);
  if (rc != 0) return failed("accept", rc);
  // Issuing from the new CA alone already (finished earlier, the job not
  // told): nothing is left to do.
  if (!ClusterCaRekeyPending()) return 0;
  rc = RekeyStageHere("switch", Json::Value(), Json::Value());
  if (rc != 0) return failed("switch", rc);
  rc = RekeyStageHere("finish", Json::Value(), Json::Value());
  if (rc != 0) return failed("finish", rc);
  if (rc == 0)
    talvenor::Log(LOG_NOTICE, "%s:%d This host finished the re-key of the cluster CA it missed",
                  __FILE__, __LINE__);
  return rc;
}

int CaRekeyJobDoneHere() {
  const std::string self = DB::DBLocalhostID();
  if (self.empty() || self == DB::kErrorPath) return 0;
  Dashboard cc(DashCate::ClusterController, DB::kSkipPath);
  Json::Value job;
  const int rc = cc.Get(job, kRekeyJobPart);
  if (rc == 2) return 0;
  if (rc != 0 || !job.isObject()) return -EIO;
  if (!job["pending"].isObject() || !job["pending"].isMember(self)) return 0;
  // Only once this host issues from the job's CA and its CA files name
  // that CA alone.
  if (!CaRekeyJobTrustsOnly(job["ca"].asString())) return -EAGAIN;
  job["pending"].removeMember(self);
  return WriteRekeyJob(job["ca"].asString(), job["pending"],
                       job["settled"].isBool() && job["settled"].asBool());
}

int vgAuthRenew() {
  std::string crl;
  if (ClusterCaRevokeDeparted(&crl) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to revoke the certificates of departed hosts", __FILE__,
                  __LINE__);
    return -EIO;
  }
  // A member that does not take the list takes the new CA's (which names
  // the same serials) with the re-key, now or at its next start: the re-key
  // goes on without it.
  SendRenew([&](const std::string&, Json::Value* p) {
    (*p)["crl"] = crl;
    return true;
  });
  return RekeyCa();
}

int QXCDBClusterSessionRenewNoLock(std::set<std::string>* missed) {
  const std::string key = RandomHex(32);
  if (key.empty()) return -EIO;
  // The other members still accept the old credential: they are told with
  // it, each receiving the new one sealed for its own peer key.
  std::set<std::string> failed;
  int result = SendRenew(
      [&](const std::string& id, Json::Value* p) {
        std::string cert;
        if (Dashboard(DashCate::Host, id).Get(cert, "peer_cert") != 0 || cert.empty())
          return false;
        Json::Value sealed;
        if (!ClusterSeal(cert, key, &sealed)) return false;
        (*p)["sealed"] = sealed;
        return true;
      },
      &failed);
  // A member that did not take it can confirm nothing the cluster tells it
  // from now on (removals, a re-key it missed): it must be added again.
  for (const auto& id : failed)
    talvenor::Log(LOG_ERR, "%s:%d Host [%s] did not take the renewed cluster credential (down "
                  "or not answering): it must be removed and added again", __FILE__, __LINE__,
                  id.c_str());
  if (missed) *missed = failed;
  if (!WriteKeyFile(key)) return -EIO;
  return result;
}

int QXCDBSessionRenew(const Json::Value& params, Json::Value* answer) {
  const Json::Value& sealed = params["sealed"];
  const Json::Value& crl = params["crl"];
  const Json::Value& rekey = params["rekey"];
  if (!rekey.isNull()) {
    if (!rekey.isString()) return -EINVAL;
    int rc = RekeyStageHere(rekey.asString(), params["sealed_ca"], params["next_crl"]);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Cluster CA re-key stage [%s] failed here (%d)", __FILE__,
                    __LINE__, talvenor::LogText(rekey.asString()).c_str(), rc);
    } else if (answer) {
      // What this host's CA files trust now, for the sender to check.
      (*answer)["ca_trust"] = Json::Value(Json::arrayValue);
      for (const auto& fp : ClusterCaTrustedFingerprints()) (*answer)["ca_trust"].append(fp);
    }
    return rc;
  }
  if (sealed.isNull() && crl.isNull()) return -EINVAL;
  if (!crl.isNull() && (!crl.isString() || ClusterCaInstallCrl(crl.asString()) != 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Refused a revocation list", __FILE__, __LINE__);
    return -EINVAL;
  }
  if (sealed.isNull()) return 0;
  std::string key;
  if (!ClusterUnseal(sealed, &key) || key.empty() || key.size() > 4096 ||
      key.find_first_of("\r\n") != std::string::npos) {
    talvenor::Log(LOG_ERR, "%s:%d A renewed credential does not open", __FILE__, __LINE__);
    return -EINVAL;
  }
  return WriteKeyFile(key) ? 0 : -EIO;
}

namespace {

// Sends one request to every member but this host (`self` skipped); each
// answer goes to `on_answer`. 0 when every member answered success.
int ToOtherMembers(const char* api, const char* method, const Json::Value& params,
                   const std::function<void(const UlvoDRCore::Response&)>& on_answer) {
  std::vector<std::string> hosts;
  int rc = DashCate::Host.List(hosts);
  if (rc != 0 && rc != 2) return -EIO;
  const std::string self = DB::DBLocalhostID();
  int result = 0;
  for (const auto& id : hosts) {
    if (id == self) continue;
    UlvoDRCore::Request req;
    req.setAPI(api);
    req.setVersion(1);
    req.setMethod(method);
    req.addParam(params);
    UlvoDRCore::Response resp = Sender(id).process(req);
    if (!resp.isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d %s %s on host [%s] failed", __FILE__, __LINE__, api, method,
                    id.c_str());
      result = -EIO;
      continue;
    }
    if (on_answer) on_answer(resp);
  }
  return result;
}

// Sends the cluster's compatibility record to every other member, which
// stores it ("comp_rec_update").
int SendCompatRecord(const NXInfo& rec, bool force) {
  Json::Value p(Json::objectValue);
  p["vernum"] = rec.vernum;
  p["critnum"] = rec.critnum;
  p["compatible_vernum"] = rec.compatible_vernum;
  p["compatible_critnum"] = rec.compatible_critnum;
  p["update_force"] = force;
  return ToOtherMembers("ULVO.QXC.Cluster.Member", "comp_rec_update", p, nullptr);
}

bool NewerNX(const NXInfo& a, const NXInfo& b) {
  return std::tie(a.vernum, a.critnum) > std::tie(b.vernum, b.critnum);
}

}  // namespace

int QXCCompatRecordBroadcastUpdateByRecord(bool force) {
  // This host's versions join the cluster's record first (a newer host
  // raises it), then every member stores the result.
  if (force && QXCCompatibilityRecordReset() != 0) return -EIO;
  if (QXCCompatibilityRecordUpdate(NXInfo::local()) < 0) return -EIO;
  NXInfo rec;
  if (CompatibilityRecordGet(rec) != 0) return -EIO;
  return SendCompatRecord(rec, force);
}

int QXCCompatRecordBroadcastUpdateByNXInfo(bool force) {
  // The record is made again from the versions of the hosts that are
  // members now: the newest host's numbers and compatible pair.
  NXInfo newest = NXInfo::local();
  Json::Value ask(Json::objectValue);
  ask["nxinfo_get"] = true;
  int result = ToOtherMembers("ULVO.QXC.Cluster.Member", "comp_rec_get", ask,
                              [&](const UlvoDRCore::Response& r) {
                                const Json::Value d = r.getData();
                                NXInfo n;
                                n.vernum = d.get("vernum", 0).asInt();
                                n.critnum = d.get("critnum", 0).asInt();
                                n.compatible_vernum = d.get("compatible_vernum", 0).asInt();
                                n.compatible_critnum = d.get("compatible_critnum", 0).asInt();
                                if (n.valid() && NewerNX(n, newest)) newest = n;
                              });
  if (force && QXCCompatibilityRecordReset() != 0) return -EIO;
  if (QXCCompatibilityRecordUpdate(newest) < 0) return -EIO;
  if (SendCompatRecord(newest, force) != 0) result = -EIO;
  return result;
}

int TalvenorPkgCompatRecordBroadcastUpdate(int what, bool force) {
  // The latest values over the members: without `force` the newest latest
  // values any member records (they only go up); with it the newest
  // installed and compatible versions of the members there are now (so they
  // can go down after a host left).
  TalvenorPkgCompatibilityRecord own;
  if (TalvenorPkgCompatRecordGet(own) != 0) return -EINVAL;
  TalvenorPkgVer latest = force ? own.pkg_version : own.pkg_version_latest;
  TalvenorPkgVer compat = force ? own.pkg_compatible : own.pkg_compatible_latest;
  auto raise = [](TalvenorPkgVer& to, const Json::Value& text) {
    TalvenorPkgVer v(text.isString() ? text.asString() : "");
    if (v.IsValid() && (!to.IsValid() || to < v)) to = v;
  };
  int result = ToOtherMembers("ULVO.QXC.Package", "pkg_comp_rec_get", Json::Value(Json::objectValue),
                              [&](const UlvoDRCore::Response& r) {
                                const Json::Value d = r.getData();
                                raise(latest, d[force ? "pkg_version" : "pkg_version_latest"]);
                                raise(compat, d[force ? "pkg_compatible" : "pkg_compatible_latest"]);
                              });
  if (!latest.IsValid() || !compat.IsValid()) return -EINVAL;
  if (force && TalvenorPkgCompatRecordReset() != 0) result = -EIO;
  TalvenorPkgCompatibilityRecord rec = own;
  rec.pkg_version_latest = latest;
  rec.pkg_compatible_latest = compat;
  if (TalvenorPkgCompatRecordUpdate(rec) < 0) result = -EIO;
  Json::Value p(Json::objectValue);
  p["pkg_version_latest"] = latest.ToString();
  p["pkg_compatible_latest"] = compat.ToString();
  p["update_force"] = force;
  if (ToOtherMembers("ULVO.QXC.Package", "pkg_comp_rec_update", p, nullptr) != 0) result = -EIO;
  if (result != 0)
    talvenor::Log(LOG_ERR, "%s:%d Package compatibility record not sent to every member (%s)",
                  __FILE__, __LINE__, what == 2 ? "join" : "member left");
  return result;
}

namespace {

// The operating-system versions of a member: this host's own, else the
// figures it publishes (Host part "figures"), else its answer to
// "comp_rec_get" with "nxinfo_get". False when none can be had.
bool MemberVersions(const std::string& id, const std::string& self, NXInfo* out) {
  if (id == self) {
    *out = NXInfo::local();
    return true;
  }
  Json::Value f;
  if (Dashboard(DashCate::Host, id).Get(f, "figures") == 0 && f.isObject() && f["vernum"].isIntegral()) {
    out->vernum = f["vernum"].asInt();
    out->critnum = f.get("critnum", 0).asInt();
    return out->vernum > 0;
  }
  UlvoDRCore::Request req;
  req.setAPI("ULVO.QXC.Cluster.Member");
  req.setVersion(1);
  req.setMethod("comp_rec_get");
  Json::Value p(Json::objectValue);
  p["nxinfo_get"] = true;
  req.addParam(p);
  UlvoDRCore::Response resp = Sender(id).process(req);
  if (!resp.isSuccess()) return false;
  const Json::Value d = resp.getData();
  out->vernum = d.get("vernum", 0).asInt();
  out->critnum = d.get("critnum", 0).asInt();
  return out->vernum > 0;
}

}  // namespace

// Clears the cluster's incompatible-upgrade mark once every member left is
// admitted by the cluster's compatibility record again (the host that made
// the members incompatible has gone, or the others caught up): the mark in
// the store and this host's upgrade backup go first, then every other
// member is told to drop its own backup ("incompatible_upg" false). A
// member whose versions cannot be had keeps the mark.
int QXCCheckRemoveIncompatibleUpgrading() {
  if (QXCIsIncompatibleUpgrading() == 0) return 0;
  std::vector<std::string> hosts;
  int rc = DashCate::Host.List(hosts);
  if (rc != 0 && rc != 2) return -EIO;
  NXInfo record;
  rc = CompatibilityRecordGet(record);
  if (rc != 0 && rc != -2) return -EIO;
  const bool have_record = rc == 0;
  const std::string self = DB::DBLocalhostID();
  for (const auto& id : hosts) {
    NXInfo nx;
    if (!MemberVersions(id, self, &nx)) {
      talvenor::Log(LOG_ERR, "%s:%d Versions of host [%s] unknown, cluster stays in upgrade", __FILE__,
                    __LINE__, id.c_str());
      return 1;
    }
    if (have_record && !record.compatible(nx)) return 1;
  }
  if (IncompatibleUpgradeUnset() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to unset incompatible upgrading", __FILE__, __LINE__);
    return -EIO;
  }
  talvenor::Log(LOG_ERR, "%s:%d Every member is compatible again, incompatible upgrading unset", __FILE__,
                __LINE__);
  Json::Value unset(Json::objectValue);
  unset["incompatible_upg_set"] = false;
  return ToOtherMembers("ULVO.QXC.Cluster.Member", "incompatible_upg", unset, nullptr) == 0 ? 0 : -EIO;
}

int LoadCache(Json::Value& out, int /*type*/, int /*flags*/) {
  out = Json::Value(Json::objectValue);
  UlvoETCD::ETCD_CONTROL etcd("127.0.0.1", "2379", "2380", "127.0.0.1:2379", 3);
  out[K::state] = etcd.GetStatus() == 0 ? State::Etcd::running : State::Etcd::notrunning;
  return 0;
}

namespace DB {

int DBUpdateIdMap(const std::string& id, const std::string& value) {
  if (!IsValidKeySegment(id)) return -EINVAL;
  Dashboard cc(DashCate::ClusterController, kSkipPath);
  const std::string part = "id_map/" + id;
  if (value.empty()) return cc.RmDirForce(part) == 0 ? 0 : -EIO;
  return cc.Set(value, part) == 0 ? 0 : -EIO;
}

}  // namespace DB

namespace Utils {

bool IsProtocol(const std::string& text) { return text == "http" || text == "https"; }

bool IsHostname(const std::string& text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

bool IsPort(const int& port) { return port >= 1 && port <= 65535; }

bool IsIP(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool jsChkMemberInDepth(const Json::Value& value, const std::string& path) {
  const Json::Value* at = &value;
  std::istringstream in(path);
  std::string name;
  while (std::getline(in, name, '/')) {
    if (!at->isObject() || !at->isMember(name)) return false;
    at = &(*at)[name];
  }
  return true;
}

bool stoi(const std::string& text, int& out) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

}  // namespace Utils
}  // namespace UlvoQXC
