// Test helpers for the suites that run the front and cluster modules on
// harness hosts: their suite fixture (FrontSuite), switching the cluster
// on, the upgrade mark, users and their sessions, following a task and
// cluster-log checks (starting the hosts, store records and failure
// switches are in host_fixture.h). Free functions on the Cluster (and host)
// they act on.
//
// Header only: a test that includes it links tvharness and qxc.
#pragma once

#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/cluster_log_lines.h"
#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"

namespace talvenor::test {

// ---- hosts ----

// Options of `hosts` harness hosts running the front, cluster and
// volume-object modules with `workers` workers each.
inline ClusterOptions FrontOptions(int hosts, int workers = 3) {
  ClusterOptions o;
  o.hosts = hosts;
  o.modules = {"libwebfront.so", "libwebcluster.so", "libnxoapi.so"};
  o.workers = workers;
  return o;
}

// Two hosts outside any cluster (standalone), each with the front's and
// the NAS front's modules, four workers, HTTPS on 5001 and plain HTTP
// allowed to the credential library: the hosts a suite creates its
// cluster on through the front.
inline ClusterOptions StandaloneFrontOptions() {
  ClusterOptions o = FrontOptions(2, 4);
  o.standalone = true;
  o.modules.push_back("libnxofront.so");
  o.extra_settings = {"cred_plain_http=allow"};
  o.https_port = 5001;
  return o;
}

// A change of host i's Host record before it is written back.
using HostRecordEdit = std::function<void(int i, Json::Value& record)>;

// Switches the cluster on on host i. With `address`, host i's Host record
// then names the host's harness address as its management IP, and `edit`,
// when given, changes the record further; with neither the record is left
// alone. False when a step failed.
inline bool SwitchHostOn(Cluster& c, int i, bool address = true,
                         const HostRecordEdit& edit = nullptr) {
  return c.RunIn(i, [&] {
    namespace DB = UlvoQXC::DB;
    if (UlvoQXC::QXCEnable() != 0) return 1;
    if (!address && !edit) return 0;
    DB::Dashboard h(DB::DashCate::Host, c.host(i).host_id);
    Json::Value obj;
    if (h.Get(obj, DB::_k::object) != 0) return 2;
    if (address) obj[DB::_k::management_ip] = c.host(i).addr;
    if (edit) edit(i, obj);
    return h.Set(obj, DB::_k::object) == 0 ? 0 : 3;
  }) == 0;
}

// SwitchHostOn on every host in turn; "switching host <i> on failed" in
// *why at the first failure.
inline bool SwitchHostsOn(Cluster& c, std::string* why, bool address = true,
                          const HostRecordEdit& edit = nullptr) {
  for (int i = 0; i < c.size(); ++i) {
    if (!SwitchHostOn(c, i, address, edit)) {
      *why = "switching host " + std::to_string(i) + " on failed";
      return false;
    }
  }
  return true;
}

// Each host i in turn: switched on as "host-A", "host-B", ... in state
// "running", with a loop-mounted btrfs "/volume1" of `bytes` (volumes[i],
// a Volume::Create image: talvenor::testing::BtrfsImage) holding the
// repository repos[i], "repo-a", "repo-b", ..., recorded on host 0; then
// `each`, when given, prepares it further ("" or what failed). "" or what
// failed first.
template <class Volume>
inline std::string SwitchOnHostsWithRepositories(
    Cluster& c, const char* const repos[], unsigned long long bytes,
    std::unique_ptr<Volume> volumes[], const std::function<std::string(int i)>& each = nullptr) {
  namespace DB = UlvoQXC::DB;
  for (int i = 0; i < c.size(); ++i) {
    if (!SwitchHostOn(c, i, true,
                      [](int h, Json::Value& obj) {
                        obj[DB::_k::hostname] = std::string("host-") + "ABC"[h];
                      }) ||
        !PutRecord(c, i, DB::DashCate::Host, c.host(i).host_id, DB::_k::state,
                   Json::Value("running")))
      return "switching host " + std::to_string(i) + " on failed";
    std::string err;
    volumes[i] = Volume::Create(c.host(i).root + "/volume1", bytes, &err);
    if (!volumes[i]) return "btrfs: " + err;
    if (!WriteRepositoryRecord(c, 0, repos[i], c.host(i).host_id, "/volume1",
                               std::string("repo-") + "abc"[i]))
      return "repository record";
    if (each) {
      std::string why = each(i);
      if (!why.empty()) return why;
    }
  }
  return "";
}

// The reference {"host_id", "interface_id"} of interface `nic` of host
// `host`, as the network methods take it.
inline Json::Value InterfaceRef(Cluster& c, int host, const std::string& nic) {
  Json::Value r;
  r["host_id"] = c.host(host).host_id;
  r["interface_id"] = nic;
  return r;
}

// ---- guests ----

// The front's create parameters of a general guest `name` in repository
// `repo`: one vCPU without passthrough, 512 MB of video RAM, `nics` vNICs
// on no switch, one disk of `disk_gb` GB without unmap and no rules.
inline Json::Value FrontGuestParams(const std::string& name, const std::string& repo, int nics,
                                    int disk_gb) {
  Json::Value p;
  p["name"] = name;
  p["vcpu_num"] = 1;
  p["vram_size"] = 512;
  p["cpu_passthru"] = false;
  p["repo_id"] = repo;
  p["vnics"] = Json::arrayValue;
  for (int i = 0; i < nics; ++i) {
    Json::Value nic;
    nic["network_id"] = "";
    nic["vnic_type"] = 1;
    nic["prefer_sriov"] = false;
    p["vnics"].append(nic);
  }
  Json::Value disk;
  disk["vdisk_mode"] = 1;
  disk["vdisk_size"] = disk_gb;
  disk["unmap"] = false;
  p["vdisks"].append(disk);
  p["guest_privilege"] = Json::arrayValue;
  p["is_general_vm"] = true;
  return p;
}

// ---- cluster upgrade ----

// Marks a cluster upgrade between incompatible versions as running (or
// not), written on `host`.
inline bool SetUpgrading(Cluster& c, int host, bool on) {
  return PutRecord(c, host, UlvoQXC::DB::DashCate::ClusterController, UlvoQXC::DB::kSkipPath,
                   UlvoQXC::DB::_k::incompatible_upgrading, Json::Value(on ? 1 : 0));
}

// ---- users and sessions ----

// Adds `users` with `password` to host i's users (apihost --set-user). False
// with the tool's output in *why.
inline bool AddUsers(Cluster& c, int i, const std::vector<std::string>& users,
                     const std::string& password, std::string* why) {
  for (const std::string& user : users) {
    std::string out;
    if (c.ExecIn(i, {"/usr/bin/env", "TALVENOR_USER_PASSWORD=" + password,
                     BuildDir() + "/bin/apihost", "--root", c.host(i).root, "--set-user", user},
                 &out) != 0) {
      *why = "set-user: " + out;
      return false;
    }
  }
  return true;
}

// Makes `user` host i's advanced user, with no resources of its own.
inline void WriteAdvancedUser(Cluster& c, int i, const std::string& user) {
  const std::string file = c.host(i).root + "/var/lib/talvenor/qxc/advanced_users.json";
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << "{\"" << user << "\": {\"resources\": {}}}";
  chmod(file.c_str(), 0600);
}

// The web-API entry of host i.
inline std::string EntryUrl(Cluster& c, int i) {
  return "http://" + c.host(i).addr + ":5000/webapi/entry.cgi";
}

// Logs `user` in on host i; the answer (the session id is its data's "sid").
inline CallResult Login(Cluster& c, int i, const std::string& user, const std::string& password) {
  Json::Value login;
  login["api"] = "ULVO.API.Auth";
  login["version"] = 1;
  login["method"] = "login";
  login["params"]["account"] = user;
  login["params"]["passwd"] = password;
  std::string body = talvenor::JsonToString(login);
  return c.Http(i, EntryUrl(c, i), &body, {"Content-Type: application/json"});
}

// A call on host i with the session `sid`.
inline CallResult CallWithSid(Cluster& c, int i, const std::string& sid, const std::string& api,
                              int version, const std::string& method, const Json::Value& params,
                              int timeout_s = 120) {
  Json::Value req;
  req["api"] = api;
  req["version"] = version;
  req["method"] = method;
  req["params"] = params;
  std::string body = talvenor::JsonToString(req);
  return c.Http(i, EntryUrl(c, i), &body,
                {"Content-Type: application/json", "X-Talvenor-Sid: " + sid}, timeout_s);
}

// Calls on one host as named users: "admin" through the harness' own
// session, any other user with a session of its own, logged in with
// `password` on its first call (a failed login is that call's answer).
class UserSessions {
 public:
  UserSessions(int host, std::string password) : host_(host), password_(std::move(password)) {}

  CallResult Call(Cluster& c, const std::string& user, const std::string& api, int version,
                  const std::string& method, const Json::Value& params) {
    if (user == "admin") return c.Call(host_, api, version, method, params, Auth::kAdmin, 120);
    std::string& sid = sids_[user];
    if (sid.empty()) {
      CallResult r = Login(c, host_, user, password_);
      if (!r.success()) return r;
      sid = r.data()["sid"].asString();
    }
    return CallWithSid(c, host_, sid, api, version, method, params);
  }

 private:
  int host_;
  std::string password_;
  std::map<std::string, std::string> sids_;
};

// ---- tasks ----

// Follows a task to its end through `status` (one status call with
// {"task_id"}), at most `polls` calls 20 ms apart: {"views": every distinct
// view seen, "last": the final view, or the body of a failed call}.
// `on_view` sees each new view.
inline Json::Value FollowTask(const std::function<CallResult(const Json::Value&)>& status,
                              const std::string& task_id, int polls,
                              const std::function<void(const Json::Value&)>& on_view = nullptr) {
  Json::Value out;
  out["views"] = Json::arrayValue;
  Json::Value p;
  p["task_id"] = task_id;
  Json::Value last;
  for (int i = 0; i < polls; ++i) {
    CallResult r = status(p);
    if (!r.success()) {
      out["last"] = r.body;
      return out;
    }
    if (r.data() != last) {
      last = r.data();
      out["views"].append(last);
      if (on_view) on_view(last);
    }
    if (last["finished"].asBool()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out["last"] = last;
  return out;
}

// Polls task `task_id` of host i (as admin) every `sleep_ms` until it has
// finished, `polls` times at most: its final status view, the body of a
// failed call, or `timed_out`. `running` sees each view of the unfinished
// task.
inline Json::Value WaitTask(Cluster& c, int i, const std::string& task_id, int polls,
                            int sleep_ms, const Json::Value& timed_out = Json::Value(),
                            const std::function<void(const Json::Value&)>& running = nullptr) {
  Json::Value p;
  p["task_id"] = task_id;
  for (int n = 0; n < polls; ++n) {
    CallResult r = c.Call(i, "ULVO.API.Task", 1, "status", p);
    if (!r.success()) return r.body;
    if (r.data()["finished"].asBool()) return r.data();
    if (running) running(r.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  }
  return timed_out;
}

// ---- the suite fixture ----

// The password of the users the front suites add.
inline constexpr const char* kUserPassword = "Pw-for-tests-1";

// The fixture of a suite whose hosts run the front (see SuiteHosts): its
// users log in on host 0 with kUserPassword, sessions_ calls as them there,
// and Put writes store records on host 0.
template <class Suite>
class FrontSuite : public SuiteHosts<Suite> {
 protected:
  // Writes `part` of a record on host 0; true when it was stored.
  static bool Put(const UlvoQXC::DB::DashCate& cate, const std::string& key,
                  const std::string& part, const Json::Value& v) {
    return PutRecord(*SuiteHosts<Suite>::c_, 0, cate, key, part, v);
  }

  inline static UserSessions sessions_{0, kUserPassword};
};

// ---- cluster log ----

// How many lines of host i's cluster log have `priority` and `text`.
inline int CountLogged(Cluster& c, int i, int priority, const std::string& text) {
  int n = 0;
  for (const auto& l : ClusterLogLines(c, i))
    if (l["priority"].asInt() == priority && l["text"].asString() == text) ++n;
  return n;
}

// Whether host i's cluster log has a line after line `after` by `user` with
// `priority` and `text`.
inline bool LoggedBy(Cluster& c, int i, const std::string& user, int priority,
                     const std::string& text, int64_t after = 0) {
  for (const auto& l : ClusterLogLines(c, i, after))
    if (l["user"].asString() == user && l["priority"].asInt() == priority &&
        l["text"].asString() == text)
      return true;
  return false;
}

}  // namespace talvenor::test
