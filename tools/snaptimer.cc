// snaptimer: the scheduled snapshots of one schedule policy on this host,
// started by the host's task scheduler (the host root comes from
// TALVENOR_ROOT).
//
//   snaptimer run <policy_id> <sched_id>   one child per protection of the
//        policy whose guest is on this host's repositories: a snapshot
//        (snapshot plans) or a replication sync (replication plans) through
//        the front API, in process, as "SYSTEM". Exit 0 when the children
//        were started (or nothing was to do), 254 when the policy or its
//        protections cannot be read (a deleted policy loses its task).
//   snaptimer sync|s <policy_id>   brings the policy's task in line
//   snaptimer get|g <policy_id>    prints the task (254 when none)
//
// The front module is the setting webfront_module, else libwebfront.so in
// the lib folder next to the program's folder.

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "nxlib/nxlib.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "qxc/cluster/membership.h"
#include "qxc/store/records.h"
#include "qxc/storage/repo_support.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/registry.h"
#include "webapi/webapi.h"

namespace {

namespace _k = UlvoQXC::DB::_k;
constexpr const char* kFile = "snaptimer.cc";
constexpr const char* kSnapApi = "ULVO.Talvenor.GuestProtect.Snap";
constexpr int kExitPolicy = 254;

void Usage() {
  printf("run <policy_id> <sched_id>\n");
  printf("sync[s] <policy_id>\n");
  printf("get[g] <policy_id>\n");
}

bool LoadFront() {
  const std::string path = UlvoQXC::QXCProgramPath("webfront_module", "../lib/libwebfront.so");
  std::string err;
  if (!ULVO::LoadAPIModule(path, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to load [%s]: %s", kFile, __LINE__, path.c_str(),
                  err.c_str());
    return false;
  }
  return true;
}

bool ParseTaskId(const std::string& text, int& id) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  id = atoi(text.c_str());
  return true;
}

// The snapshot of one protection's guest (child process).
int SnapChild(const std::string& guest, const std::string& policy, const std::string& name) {
  Json::Value p(Json::objectValue);
  p["guest_id"] = guest;
  p["taken_by"] = "scheduler";
  p["desc"] = "Scheduled snapshot taken by [" + name + "]";
  Json::Value out;
  ULVO::APIRunner::Exec(out, kSnapApi, 1, "create", p, "SYSTEM");
  if (out["success"].asBool() && out["data"].isObject() && out["data"].isMember("gsnap_id")) {
    // The guest's retention policy keeps what it allows after each
    // scheduled snapshot.
    UlvoQXC::GuestSnapLocalRetention retention(guest, UlvoQXC::kKeyGuest);
    if (!retention.Run()) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to run retention of guest [%s] with error [%s]",
                    kFile, __LINE__, guest.c_str(),
                    talvenor::LogText(talvenor::JsonToString(retention.GetErr())).c_str());
    }
    return 0;
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to create guest snapshot of [%s] in policy [%s], response [%s]",
                kFile, __LINE__, guest.c_str(), policy.c_str(),
                talvenor::LogText(talvenor::JsonToString(out)).c_str());
  return 1;
}

// The replication sync of one protection (child process).
int SyncChild(const std::string& protect, const std::string& guest, const std::string& policy,
              const std::string& name) {
  UlvoQXC::ReplicaMetaProxy meta(protect);
  if (meta.Init({UlvoQXC::ReplicaMetaProxy::kEntryPlan, UlvoQXC::ReplicaMetaProxy::kEntryOpReport},
                "") != 0)
    return 1;
  Json::Value plan, report;
  meta.Get(UlvoQXC::ReplicaMetaProxy::kEntryPlan, plan, "");
  meta.Get(UlvoQXC::ReplicaMetaProxy::kEntryOpReport, report, "");
  std::string ip;
  if (UlvoQXC::QXCHostMgtIPGet(plan[_k::dr_host_id].asString(), ip) != 0) return 1;
  if (plan[_k::status].asInt() != 1) return 0;
  if (report[_k::op_status].asString() == "failover") return 0;
  if (!UlvoQXC::Utils::isHostAlive(ip, 1, 3)) return 1;
  Json::Value p(Json::objectValue);
  p["guest_id"] = guest;
  p["taken_by"] = "scheduler";
  p["desc"] = "Scheduled replication sync taken by [" + name + "]";
  p["protect_ids"].append(protect);
  p["sched_trigger"] = true;
  Json::Value out;
  ULVO::APIRunner::Exec(out, kSnapApi, 1, "sync", p, "SYSTEM");
  if (out["success"].asBool()) return 0;
  talvenor::Log(LOG_ERR, "%s:%d Failed to do replica sync of [%s] in policy [%s], response [%s]",
                kFile, __LINE__, guest.c_str(), policy.c_str(),
                talvenor::LogText(talvenor::JsonToString(out)).c_str());
  return 1;
}

// The policy record is gone: its task here goes.
int RemoveGone(const std::string& policy, int task_id) {
  bool ok = false;
  UlvoDR::UlvoSchedTask task;
  if (UlvoDR::UlvoSchedTaskGet(task_id, task)) {
    ok = UlvoDR::UlvoSchedTaskRemove(task.id) == 0;
    if (!ok) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to remove local sched with id[%d]/policyId[%s]",
                    kFile, __LINE__, task_id, policy.c_str());
    }
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get ulvosched of [%d]", kFile, __LINE__, task_id);
  }
  if (ok) {
    talvenor::Log(LOG_INFO, "%s:%d Remove policy [%s] from schedular successfully.", kFile,
                  __LINE__, policy.c_str());
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove policy [%s] from LocalSchedTask.", kFile,
                  __LINE__, policy.c_str());
  }
  return kExitPolicy;
}

int Run(const std::string& policy, int task_id) {
  UlvoQXC::ProtectSet set;
  int rc = UlvoQXC::SnapPolicyProtectList(policy, set, UlvoQXC::kSnapPolicySched);
  if (rc == 2) {
    // No such policy: the lookup below removes its task.
  } else if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list guests of gsnap policy [%s]", kFile, __LINE__,
                  policy.c_str());
    return kExitPolicy;
  }
  std::vector<std::string> local;
  if (UlvoQXC::Utils::GetLocalRepoGuestIDs(local) != 0) {
    talvenor::Log(LOG_WARNING, "%s:%d Failed to get local repo guests", kFile, __LINE__);
  }
  if (local.empty() && rc == 0) return 0;
  UlvoQXC::GuestSnapPolicy p;
  rc = p.PolicyIdSet(policy);
  if (rc == -1) {
    UlvoQXC::GuestSnapLocalSched(policy).Clear();
    return kExitPolicy;
  }
  if (rc != 0) return kExitPolicy;
  if (p.SnapPolicyGet() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get policy object [%s]", kFile, __LINE__,
                  policy.c_str());
    return RemoveGone(policy, task_id);
  }
  const std::string name = p.PolicyNameGet(UlvoQXC::kSnapPolicySched);
  if (!LoadFront()) return kExitPolicy;
  set.Selector(UlvoQXC::ProtectSet::AllKinds(),
               [&](const std::string& kind, const UlvoQXC::ProtectSet::Ids& ids) {
                 for (const auto& protect : ids) {
                   std::string guest =
                       UlvoQXC::GuestIdGetByAccessKey(protect, UlvoQXC::kKeyProtect);
                   if (guest.empty() ||
                       std::find(local.begin(), local.end(), guest) == local.end())
                     continue;
                   int pid = NXLIBCProcForkEx(NXLIB_FORK_NEW_SESSION | NXLIB_FORK_NULL_STDIO);
                   if (pid != 0) continue;  // the parent goes on at once
                   int code = kind == _k::snap_plans ? SnapChild(guest, policy, name)
                                                     : SyncChild(protect, guest, policy, name);
                   _exit(code);
                 }
               });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '\0') {
    Usage();
    return 0;
  }
  const std::string cmd = argv[1];
  const int n = argc - 2;
  auto bad = [] {
    fprintf(stderr, "invalid parameter\n");
    Usage();
    return 255;
  };
  if (cmd == "sync" || cmd == "s") {
    if (n != 1) return bad();
    bool ok = UlvoQXC::GuestSnapLocalSched(argv[2]).Sync();
    fprintf(stderr, "%s\n", ok ? "Success" : "Failed");
    return 0;
  }
  if (cmd == "get" || cmd == "g") {
    if (n != 1) return bad();
    UlvoDR::UlvoSchedTask task;
    if (!UlvoQXC::GuestSnapLocalSched(argv[2]).GetUlvoSched(task)) {
      printf("No local sched existed\n");
      return kExitPolicy;
    }
    printf("%s\n", talvenor::JsonToString(task.ToJson()).c_str());
    return 0;
  }
  if (cmd == "run") {
    int task_id = 0;
    if (n != 2 || !ParseTaskId(argv[3], task_id)) return bad();
    return Run(argv[2], task_id);
  }
  Usage();
  return 255;
}
