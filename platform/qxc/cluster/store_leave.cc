// The store membership of a clean host stop and of the next start
// (qxc/cluster/store_leave.h).
#include "qxc/cluster/store_leave.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "qxc/cluster/cluster_init.h"
#include "qxc/cluster/removal_notice.h"
#include "qxc/peer/sender.h"
#include "qxc/services/service.h"
#include "qxc/services/service_defs.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
namespace K = DB::_k;
using DB::Dashboard;
using DB::DashCate;

constexpr char kRejoinApi[] = "ULVO.QXC.Cluster.Member";
constexpr char kRejoinMethod[] = "store_rejoin";

std::string LeaveDataDir() { return talvenor::RootPath("/var/lib/talvenor/etcd"); }

std::string LeaveFirstPeerUrl(const Json::Value& m) {
  return m["peerURLs"].isArray() && !m["peerURLs"].empty() ? m["peerURLs"][0].asString() : "";
}

bool LeaveHasPeerUrl(const Json::Value& m, const std::string& url) {
  for (const auto& p : m["peerURLs"])
    if (p.asString() == url) return true;
  return false;
}

bool LeaveIsLearner(const Json::Value& m) { return m["isLearner"].isBool() && m["isLearner"].asBool(); }

bool LeaveReadNote(Json::Value* note) {
  return talvenor::JsonFromFile(ServiceDefs::StoreLeftPath(), note) && note->isObject();
}

bool LeaveWriteNote(const Json::Value& note) {
  std::error_code ec;
  fs::create_directories(fs::path(ServiceDefs::StoreLeftPath()).parent_path(), ec);
  return talvenor::JsonToFile(note, ServiceDefs::StoreLeftPath(), 0600);
}

// The Host records of every other host, as much as a call to it needs.
Json::Value LeaveOtherHosts(const std::string& self) {
  Json::Value out(Json::arrayValue);
  std::vector<std::string> ids;
  int rc = DashCate::Host.List(ids);
  if (rc != 0 && rc != 2) return out;
  for (const auto& id : ids) {
    if (id == self) continue;
    Json::Value obj;
    if (Dashboard(DashCate::Host, id).Get(obj, K::object) != 0 || !obj.isObject()) continue;
    Json::Value h(Json::objectValue);
    h["host_id"] = id;
    h[K::hostname] = obj[K::hostname];
    h[K::ip] = obj[K::ip];
    h[K::https_port] = obj[K::https_port];
    out.append(h);
  }
  return out;
}

// Where a member keeps the other members' contact records.
std::string MemberHostsPath() { return talvenor::RootPath("/var/lib/talvenor/member_hosts.json"); }

std::string LeaveHostNames(const Json::Value& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    const std::string name =
        h[K::hostname].asString().empty() ? h["host_id"].asString() : h[K::hostname].asString();
    out += (out.empty() ? "" : " or ") + name;
  }
  return out.empty() ? "another member" : out;
}

// One "store_rejoin" call to the host `h` of the note.
UlvoDRCore::Response LeaveAskHost(const Json::Value& h, const Json::Value& params) {
  Sender s;
  s.setHostRecord(h["host_id"].asString(), h);
  UlvoDRCore::Request req;
  req.setAPI(kRejoinApi);
  req.setVersion(1);
  req.setMethod(kRejoinMethod);
  req.setTimeout(30);
  req.addParam(params);
  return s.process(req);
}

// A failure answer that refuses the member for good (as opposed to no
// answer, or a store that does not answer there now).
bool LeaveRefused(const UlvoDRCore::Response& r) { return r.getErrCode() == kStoreRejoinRefused; }

}  // namespace

int StoreLeaveAtCleanStop(std::string* said) {
  std::string unused;
  if (said == nullptr) said = &unused;
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath || HostSetting("host_id").empty()) {
    *said = "this host is in no cluster";
    return 0;
  }
  EtcdClient etcd("", 5);
  Json::Value members;
  if (etcd.MemberList(&members) != kEtcdOk) {
    *said = "the store member does not answer: it stays in the store's member list";
    return -EIO;
  }
  const std::string own_url = HostSetting("etcd_peer_url");
  const std::string own_name = HostSetting("etcd_name");
  std::string own_id;
  int voters = 0;
  bool changing = !HostSetting("etcd_hyper_name").empty();
  for (const auto& m : members) {
    const bool own = (!own_url.empty() && LeaveHasPeerUrl(m, own_url)) ||
                     (!own_name.empty() && m["name"].asString() == own_name);
    if (own) {
      own_id = m["ID"].asString();
      continue;
    }
    // A member that has not started, or is still catching up, is a change
    // of the members under way.
    if (m["name"].asString().empty() || LeaveIsLearner(m)) {
      changing = true;
      continue;
    }
    ++voters;
  }
  if (own_id.empty()) {
    *said = "this host's member is not in the store's member list";
    return 0;
  }
  if (voters == 0) {
    *said = "the last member of the cluster store stays (the cluster's data lives here)";
    return 0;
  }
  if (changing) {
    *said = "a change of the store's members is under way: the member stays";
    return 0;
  }
  // Read before the leave: afterwards this host reads nothing of the store.
  Json::Value note(Json::objectValue);
  note["stage"] = "left";
  note["member_id"] = own_id;
  note["host_id"] = self;
  note["hosts"] = LeaveOtherHosts(self);
  note["left_at"] = static_cast<Json::Int64>(time(nullptr));
  if (note["hosts"].empty()) {
    *said = "no other host's record could be read: the member stays";
    return -EIO;
  }
  // The note goes first: a member that removes itself may stop before its
  // answer arrives, and without the note the next start would run it on the
  // data of a member the store no longer knows.
  ScopedRootPrivilege root;
  if (!LeaveWriteNote(note)) {
    *said = "its note could not be written (" + ServiceDefs::StoreLeftPath() +
            "): the member stays";
    talvenor::Log(LOG_ERR, "%s:%d %s", __FILE__, __LINE__, said->c_str());
    return -EIO;
  }
  // Tests: the stop ends here, the note written, the member not removed.
  if (Utils::FaultCode("store_leave_end_after_note") != 0) _exit(70);
  // The store refuses a removal for a few seconds after another change of
  // its members, and one that would leave the others without a quorum of
  // started members (one of them down): then the member stays.
  int rc = kEtcdBadAnswer;
  for (int i = 0; i < 20 && rc != kEtcdOk && rc != kEtcdNotFound; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rc = etcd.MemberRemove(own_id);
  }
  // Tests: a removal whose answer is lost.
  if (rc == kEtcdOk && Utils::FaultCode("store_leave_answer_lost") != 0) rc = kEtcdUnreachable;
  if (rc != kEtcdOk && rc != kEtcdNotFound) {
    // No answer is not a refusal: what the member list says decides.
    Json::Value now;
    const int listed = etcd.MemberList(&now);
    bool still = false;
    for (const auto& m : now) still = still || m["ID"].asString() == own_id;
    if (listed == kEtcdOk && still) {
      std::error_code ec;
      fs::remove(ServiceDefs::StoreLeftPath(), ec);
      *said = "the store refused to let the member leave (another member may be down): it stays";
      talvenor::Log(LOG_ERR, "%s:%d Member [%s] did not leave the store's member list: %d",
                    __FILE__, __LINE__, own_id.c_str(), rc);
      return -EIO;
    }
    if (listed != kEtcdOk) {
      *said = "the store member stopped answering during its leave: the next start asks the "
              "other hosts whether it left";
      talvenor::Log(LOG_WARNING, "%s:%d Member [%s]: no answer to its leave (%d)", __FILE__,
                    __LINE__, own_id.c_str(), rc);
      return -EIO;
    }
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Member [%s] left the store's member list at a clean stop",
                __FILE__, __LINE__, own_id.c_str());
  *said = "left the cluster store's member list (the other members keep their quorum); the next "
          "start adds it back";
  return 1;
}

int StoreMemberHostsKeep() {
  const std::string self = HostSetting("host_id");
  if (self.empty()) return 0;
  const Json::Value hosts = LeaveOtherHosts(self);
  // An empty list is kept too (the last other member removed), but never
  // one read from a store that did not answer: LeaveOtherHosts reads the
  // records one by one, so a list that lost hosts it still names is not
  // written over a fuller one unless the host list itself changed.
  Json::Value kept;
  ScopedRootPrivilege root;
  if (talvenor::JsonFromFile(MemberHostsPath(), &kept) &&
      talvenor::JsonToString(kept) == talvenor::JsonToString(hosts))
    return 0;
  std::vector<std::string> ids;
  const int rc = DashCate::Host.List(ids);
  if (rc != 0 && rc != 2) return -EIO;
  if (hosts.size() + 1 < ids.size()) return -EIO;  // some record unread
  std::error_code ec;
  fs::create_directories(fs::path(MemberHostsPath()).parent_path(), ec);
  return talvenor::JsonToFile(hosts, MemberHostsPath(), 0600) ? 0 : -EIO;
}

Json::Value StoreMemberHostsKept() {
  ScopedRootPrivilege root;
  Json::Value kept;
  if (!talvenor::JsonFromFile(MemberHostsPath(), &kept) || !kept.isArray())
    return Json::Value(Json::arrayValue);
  return kept;
}

void StoreMemberHostsDrop() {
  ScopedRootPrivilege root;
  std::error_code ec;
  fs::remove(MemberHostsPath(), ec);
}

// At the start of a member that did not leave the store at a clean stop (it
// died, or was killed): the other members it kept asked whether it was
// removed meanwhile; see StoreRejoinAtStart.
static int RemovedWhileDownAtStart(const std::function<void(const std::string&)>& tell) {
  if (HostSetting("host_id").empty()) return 0;
  Json::Value hosts;
  if (!talvenor::JsonFromFile(MemberHostsPath(), &hosts) || !hosts.isArray() || hosts.empty())
    return 0;
  std::string told_by;
  const int removed = RemovedHostLeaveIfProven(hosts, &told_by);
  if (removed > 0) {
    tell("this host was removed from the cluster while it was down (host " + told_by +
         " holds the notice): its cluster identity is dropped and it starts as a standalone "
         "host; add it to a cluster again to make it a member");
    return 1;
  }
  if (removed < 0) {
    tell(
        "this host was removed from the cluster while it was down, but its cluster identity "
        "could not be dropped, see the log");
    return -EIO;
  }
  return 0;
}

int StoreRejoinAtStart(const std::function<void(const std::string&)>& say, int wait_sec) {
  auto tell = [&](const std::string& what) {
    if (say) say(what);
  };
  ScopedRootPrivilege root;
  std::string stage = ServiceDefs::StoreLeftStage();
  if (stage.empty()) return RemovedWhileDownAtStart(tell);
  Json::Value note;
  if (!LeaveReadNote(&note) || !note["hosts"].isArray() || note["hosts"].empty()) {
    tell("the note of its leave (" + ServiceDefs::StoreLeftPath() +
         ") does not name the other hosts: it cannot rejoin on its own");
    return -EINVAL;
  }
  const std::string self = HostSetting("host_id");
  const std::string own_url = HostSetting("etcd_peer_url");
  const std::string own_name = HostSetting("etcd_name");
  if (stage == "left") {
    Json::Value ask(Json::objectValue);
    ask["host_id"] = self;
    ask["name"] = own_name;
    ask["peer_url"] = own_url;
    ask["stage"] = "add";
    // The member it was: a leave whose answer never came may not have
    // happened, and then that member is still there to start as it was.
    if (note["member_id"].isString()) ask["member_id"] = note["member_id"];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_sec);
    Json::Value added;
    std::string via;
    for (;;) {
      std::string refusal;
      for (const auto& h : note["hosts"]) {
        UlvoDRCore::Response r = LeaveAskHost(h, ask);
        if (r.isSuccess()) {
          added = r.getData();
          via = h["host_id"].asString();
          break;
        }
        if (LeaveRefused(r)) refusal = SenderFailureReason(r);
      }
      if (!via.empty()) break;
      // No member takes it back: a member that holds the notice of its
      // removal proves that it was removed while it was stopped.
      std::string told_by;
      const int removed = RemovedHostLeaveIfProven(note["hosts"], &told_by);
      if (removed > 0) {
        tell("this host was removed from the cluster while it was stopped (host " + told_by +
             " holds the notice): its cluster identity is dropped and it starts as a standalone "
             "host; add it to a cluster again to make it a member");
        return 1;
      }
      if (removed < 0) {
        tell("this host was removed from the cluster while it was stopped, but its cluster "
             "identity could not be dropped, see the log");
        return -EIO;
      }
      if (!refusal.empty()) {
        tell("the cluster refused to take the member back: " + refusal);
        return -EPERM;
      }
      if (std::chrono::steady_clock::now() >= until) {
        tell("the cluster store's other members do not answer: start " + LeaveHostNames(note["hosts"]) +
             " first (the next start of this host tries again)");
        return -EHOSTUNREACH;
      }
      tell("the cluster store's other members do not answer: start " + LeaveHostNames(note["hosts"]) +
           " first; trying again");
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    if (added["stayed"].asBool()) {
      std::error_code ec;
      fs::remove(ServiceDefs::StoreLeftPath(), ec);
      talvenor::Log(LOG_NOTICE, "%s:%d Member [%s] never left the store's member list", __FILE__,
                    __LINE__, note["member_id"].asString().c_str());
      tell("it did not leave the store's member list at the last stop: it starts on its data as "
           "before");
      return 0;
    }
    const std::string member_id = added["member_id"].asString();
    const std::string initial = added["initial_cluster"].asString();
    if (member_id.empty() || initial.empty()) {
      tell("the answer of the member that took it back is incomplete");
      return -EIO;
    }
    // The old data is of a member the store no longer knows: aside, not
    // reused, so that the member starts afresh.
    std::error_code ec;
    const std::string aside = LeaveDataDir() + ".left";
    fs::remove_all(aside, ec);
    if (fs::exists(LeaveDataDir(), ec)) fs::rename(LeaveDataDir(), aside, ec);
    if (ec || HostSettingsUpdate({{"etcd_initial_cluster", initial},
                                  {"etcd_cluster_state", "existing"}}) != 0) {
      tell("its old data folder could not be moved aside or its settings not written");
      return -EIO;
    }
    note["stage"] = "rejoining";
    note["member_id"] = member_id;
    note["via"] = via;
    if (!LeaveWriteNote(note)) {
      tell("its note could not be written");
      return -EIO;
    }
    tell("added back to the cluster store as a learner; starting it afresh");
    stage = "rejoining";
  }
  // Started, then promoted to a voter once in step with the leader.
  if (QXCServiceManage("etcd", kServiceStart) != 0) {
    tell("the store member did not start");
    return -EIO;
  }
  EtcdClient own("", 2);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = own.Ping() == kEtcdOk;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!up) {
    tell("the store member started but does not answer");
    return -EIO;
  }
  Json::Value promote(Json::objectValue);
  promote["host_id"] = self;
  promote["name"] = own_name;
  promote["peer_url"] = own_url;
  promote["stage"] = "promote";
  promote["member_id"] = note["member_id"];
  // The member that took it back first, then the others.
  Json::Value order(Json::arrayValue);
  for (const auto& h : note["hosts"])
    if (h["host_id"].asString() == note["via"].asString()) order.append(h);
  for (const auto& h : note["hosts"])
    if (h["host_id"].asString() != note["via"].asString()) order.append(h);
  std::string last;
  for (int i = 0; i < 60; ++i) {
    for (const auto& h : order) {
      UlvoDRCore::Response r = LeaveAskHost(h, promote);
      if (r.isSuccess()) {
        std::error_code ec;
        fs::remove(ServiceDefs::StoreLeftPath(), ec);
        talvenor::Log(LOG_NOTICE, "%s:%d Member [%s] votes in the cluster store again", __FILE__,
                      __LINE__, note["member_id"].asString().c_str());
        tell("a voting member of the cluster store again");
        return 0;
      }
      last = SenderFailureReason(r);
      if (r.getErrCode() == kStoreRejoinBehind) break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  tell("not yet promoted to a voter: " + last + " (the next start tries again)");
  return -EIO;
}

int StoreRejoinCode(int rc) {
  if (rc == -EAGAIN) return kStoreRejoinBehind;
  if (rc == -EIO) return kStoreRejoinRetry;
  return kStoreRejoinRefused;
}

int StoreRejoinServe(const Json::Value& params, Json::Value* data, std::string* why) {
  *data = Json::Value(Json::objectValue);
  const std::string host_id = params["host_id"].asString();
  const std::string name = params["name"].asString();
  const std::string peer_url = params["peer_url"].asString();
  const std::string stage = params.get("stage", "add").asString();
  if (!params["host_id"].isString() || !DB::IsValidKeySegment(host_id) ||
      !params["peer_url"].isString() ||
      (peer_url.rfind("https://", 0) != 0 && peer_url.rfind("http://", 0) != 0) ||
      !params["name"].isString() || name.empty() || name.find_first_of("=,\n ") != std::string::npos ||
      (stage != "add" && stage != "promote")) {
    *why = "bad parameters: host_id, name, an http(s) peer_url and stage add or promote are needed";
    return -EINVAL;
  }
  Json::Value rec;
  const int got = Dashboard(DashCate::Host, host_id).Get(rec, K::object);
  if (got == 2) {
    *why = "host " + host_id + " is no member of this cluster (it was removed)";
    return -ENOENT;
  }
  if (got != 0 || !rec.isObject()) {
    *why = "the cluster store cannot be read here";
    return -EIO;
  }
  const std::string addr = UrlHost(peer_url);
  if (addr.empty() || (addr != rec[K::ip].asString() && addr != rec[K::management_ip].asString())) {
    *why = "the peer address " + peer_url + " is not the address of host " + host_id;
    return -EINVAL;
  }
  EtcdClient etcd("", 5);
  Json::Value members;
  if (etcd.MemberList(&members) != kEtcdOk) {
    *why = "the cluster store does not answer here";
    return -EIO;
  }
  const Json::Value* existing = nullptr;
  for (const auto& m : members)
    if (LeaveHasPeerUrl(m, peer_url)) existing = &m;
  if (stage == "promote") {
    const std::string id = params["member_id"].asString();
    if (existing == nullptr || (*existing)["ID"].asString() != id) {
      *why = "the store has no member " + id + " at " + peer_url;
      return -ENOENT;
    }
    if (!LeaveIsLearner(*existing)) return 0;
    const int rc = etcd.MemberPromote(id);
    if (rc == kEtcdOk) {
      talvenor::Log(LOG_NOTICE, "%s:%d Member [%s] of host [%s] promoted to a voter", __FILE__,
                    __LINE__, id.c_str(), host_id.c_str());
      return 0;
    }
    *why = "the member is not yet in step with the store's leader";
    return -EAGAIN;
  }
  std::string id;
  if (existing != nullptr) {
    // The very member the host had: its leave never happened, and the host
    // starts it on its own data.
    if (params["member_id"].isString() && !params["member_id"].asString().empty() &&
        (*existing)["ID"].asString() == params["member_id"].asString() &&
        !LeaveIsLearner(*existing)) {
      (*data)["stayed"] = true;
      (*data)["member_id"] = params["member_id"];
      return 0;
    }
    if (!(*existing)["name"].asString().empty() && !LeaveIsLearner(*existing)) {
      *why = "a voting member of the store already has the peer address " + peer_url +
             " (the host did not leave)";
      return -EEXIST;
    }
    id = (*existing)["ID"].asString();
  } else {
    Json::Value added;
    int rc = kEtcdBadAnswer;
    for (int i = 0; i < 20 && rc != kEtcdOk; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rc = etcd.MemberAddLearner({peer_url}, &added);
    }
    if (rc != kEtcdOk) {
      *why = "the cluster store refused to add the member";
      return -EIO;
    }
    id = added["ID"].asString();
    if (etcd.MemberList(&members) != kEtcdOk) {
      *why = "the cluster store does not answer here";
      return -EIO;
    }
  }
  // Every member by its peer address, as a member that starts with state
  // "existing" must name them (the new one by its own name).
  std::string initial;
  for (const auto& m : members) {
    const std::string url = LeaveFirstPeerUrl(m);
    if (url.empty()) continue;
    std::string n = m["ID"].asString() == id ? name : m["name"].asString();
    if (n.empty()) n = "member-" + m["ID"].asString();
    initial += (initial.empty() ? "" : ",") + n + "=" + url;
  }
  if (Dashboard(DashCate::Host, host_id).Set(id, K::etcd_member_id) != 0) {
    *why = "the host's new member id could not be recorded";
    return -EIO;
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Member [%s] of host [%s] added back as a learner", __FILE__,
                __LINE__, id.c_str(), host_id.c_str());
  (*data)["member_id"] = id;
  (*data)["initial_cluster"] = initial;
  return 0;
}

}  // namespace UlvoQXC
