// plancli: the cluster's snapshot policies and this host's side of them
// (the host root comes from TALVENOR_ROOT).
//
// Exit status: 0 success (also with no command: usage), 1 when the
// operation failed (its failure line was printed), 255 for an unknown
// command or bad arguments (usage printed). local_sched_sync runs
// "ULVO.QXC.GuestSnap.Policy" sync_schedule in this process with the cluster
// module (setting webcluster_module, else libwebcluster.so in the lib
// folder next to the program's folder).

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "nxlib/nxlib.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "sitelink/sender.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/registry.h"

namespace {

namespace _k = UlvoQXC::DB::_k;
using UlvoQXC::GuestSnapPolicy;
using Args = std::vector<std::string>;

constexpr int kBadArgs = -1;  // the program prints the usage, exit 255

const char* const kUsage[] = {
    "create[c] <sched|retent> <name>",
    "delete[d] <policy_id>",
    "list[l] <sched|retent>",
    "get[g] <policy_id>",
    "get_policy[gp] <guest_id>",
    "set[s] <policy_id> <name>",
    "set_sched[sc] <policy_id> <repeated_time> <repeated_unit>",
    ("set_smart_retent[ss] <policy_id> <reten_hourly> <reten_daily> <reten_weekly> "
     "<reten_monthly> <reten_yearly>"),
    "set_recent_num_retent[sn] <policy_id> <recent_num>",
    "set_protect_id[sg] <policy_id> <snap_protect_ids> <replica_protect_ids>",
    "remove_protect_id[r] <protect_id>",
    "local_sched_sync[cs] [policy_id]",
    "local_sched_get[cg] <policy_id>",
    "local_retention_run[tr] <guest_id>",
};

void Usage() {
  for (const char* line : kUsage) printf("%s\n", line);
}

std::string J(const Json::Value& v) { return talvenor::JsonToString(v); }

int Format(const std::string& word) {
  return word == "sched" ? UlvoQXC::kSnapPolicySched : UlvoQXC::kSnapPolicyRetention;
}

// A retention count: a whole decimal number of at least `min`.
bool Count(const std::string& text, int min, int& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = atoi(text.c_str());
  return out >= min;
}

// Looks the policy up; false after the "is not existed" line.
bool Lookup(const std::string& id, GuestSnapPolicy& p) {
  if (p.PolicyIdSet(id) != 0 || p.SnapPolicyGet() != 0) {
    fprintf(stderr, "Policy [%s] is not existed\n", id.c_str());
    return false;
  }
  return true;
}

int Saved(GuestSnapPolicy& p) {
  if (p.SnapPolicySet() != 0) {
    fprintf(stderr, "Failed\n");
    return 1;
  }
  return 0;
}

void PrintProtects(const std::string& id, int format) {
  UlvoQXC::ProtectSet set;
  if (UlvoQXC::SnapPolicyProtectList(id, set, format) != 0) return;
  Json::Value j = set.ToJson();
  printf("Snapshot plans: %s\n", J(j[_k::snap_plans]).c_str());
  printf("Replication plans: %s\n", J(j[_k::replica_plans]).c_str());
}

int Create(const Args& a) {
  GuestSnapPolicy p;
  int format = Format(a[0]);
  p.FormatSet(format);
  p.BasicInfoSet(a[1]);
  if (format == UlvoQXC::kSnapPolicySched) {
    p.Sched().SetRepeatHour(1);
    p.Sched().SetDailyRepeatType(UlvoDR::Schedule::kRepeatHours);
    p.Sched().SetRepeatWeekDays(127);
    p.Sched().SetEnable(true);
  } else {
    p.Retention().Set(UlvoQXC::RecentNumRetention(8));
  }
  const std::string js = J(p.ToJson(format));
  printf("Create [%s]\n", js.c_str());
  std::string id;
  if (p.SnapPolicyCreate(id) != 0) {
    fprintf(stderr, "Failed to create policy [%s]\n", js.c_str());
    return 1;
  }
  printf("Create policy: [%s]\n", id.c_str());
  return 0;
}

int Delete(const Args& a) {
  GuestSnapPolicy p;
  if (p.PolicyIdSet(a[0]) != 0) {
    fprintf(stderr, "Failed to set policy id\n");
    return 1;
  }
  if (p.SnapPolicyRemove() != 0) {
    fprintf(stderr, "Failed\n");
    return 1;
  }
  fprintf(stderr, "Success\n");
  return 0;
}

int List(const Args& a) {
  int format = Format(a[0]);
  std::vector<GuestSnapPolicy> policies;
  if (UlvoQXC::SnapPoliciesList(policies, format) != 0) {
    fprintf(stderr, "Failed \n");
    return 1;
  }
  for (const auto& p : policies) {
    printf("Id: %s\n", p.PolicyIdGet(format).c_str());
    printf("Object: %s\n", J(p.ToJson(format)).c_str());
    PrintProtects(p.PolicyIdGet(format), format);
    printf("-----\n");
  }
  return 0;
}

int Get(const Args& a) {
  GuestSnapPolicy p;
  if (!Lookup(a[0], p)) return 1;
  int format = p.PolicyFormatGet();
  printf("%s\n", J(p.ToJson(format)).c_str());
  PrintProtects(a[0], format);
  return 0;
}

int GetPolicyId(const Args& a) {
  for (const char* kind : {_k::replica_plans, _k::snap_plans}) {
    for (int format : {UlvoQXC::kSnapPolicySched, UlvoQXC::kSnapPolicyRetention}) {
      GuestSnapPolicy p;
      if (UlvoQXC::ProtectSnapPolicyGet(a[0], kind, format, p) != 0) continue;
      printf("[%s][%s] %s\n", kind, format == UlvoQXC::kSnapPolicySched ? "Schedule" : "Retention",
             J(p.ToJson(format)).c_str());
    }
  }
  return 0;
}

int Set(const Args& a) {
  GuestSnapPolicy p;
  if (!Lookup(a[0], p)) return 1;
  p.BasicInfoSet(a[1]);
  return Saved(p);
}

int SetSched(const Args& a) {
  GuestSnapPolicy p;
  if (!Lookup(a[0], p)) return 1;
  long value = strtol(a[1].c_str(), nullptr, 10);
  int v = value < 0 || value > 1000 ? 0 : static_cast<int>(value);
  bool ok = false;
  if (a[2] == "min") {
    ok = p.Sched().SetRepeatMin(v) && p.Sched().SetDailyRepeatType(UlvoDR::Schedule::kRepeatMinutes);
  } else if (a[2] == "hour") {
    ok = p.Sched().SetRepeatHour(v) && p.Sched().SetDailyRepeatType(UlvoDR::Schedule::kRepeatHours);
  }
  if (!ok) {
    fprintf(stderr, "Invalid sched: %s %s\n", a[1].c_str(), a[2].c_str());
    return 1;
  }
  p.Sched().SetRepeatWeekDays(127);
  p.Sched().SetEnable(true);
  return Saved(p);
}

int SetSmart(const Args& a) {
  int c[5];
  for (int i = 0; i < 5; ++i) {
    if (!Count(a[1 + i], 0, c[i])) {
      fprintf(stderr, "invalid parameter\n");
      return kBadArgs;
    }
  }
  GuestSnapPolicy p;
  if (!Lookup(a[0], p)) return 1;
  if (!p.Retention().Set(UlvoQXC::SmartRetention(c[0], c[1], c[2], c[3], c[4]))) {
    fprintf(stderr, "Failed\n");
    return 1;
  }
  return Saved(p);
}

int SetRecent(const Args& a) {
  int n = 0;
  if (!Count(a[1], 1, n)) {
    fprintf(stderr, "invalid parameter\n");
    return kBadArgs;
  }
  GuestSnapPolicy p;
  if (!Lookup(a[0], p)) return 1;
  if (!p.Retention().Set(UlvoQXC::RecentNumRetention(n))) {
    fprintf(stderr, "Failed\n");
    return 1;
  }
  return Saved(p);
}

std::set<std::string> IdList(const std::string& text) {
  std::set<std::string> out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    std::vector<char> buf(part.begin(), part.end());
    buf.push_back('\0');
    NXLIBCStrTrimSpace(buf.data());
    if (buf[0] != '\0') out.insert(buf.data());
  }
  return out;
}

int SetProtect(const Args& a) {
  GuestSnapPolicy p;
  if (p.PolicyIdSet(a[0]) != 0) {
    fprintf(stderr, "Policy [%s] is not existed\n", a[0].c_str());
    return 1;
  }
  UlvoQXC::ProtectSet set;
  set.Get(_k::snap_plans) = IdList(a[1]);
  set.Get(_k::replica_plans) = IdList(a[2]);
  if (UlvoQXC::SnapPolicyProtectSet(a[0], set, p.PolicyFormatGet()) != 0) {
    fprintf(stderr, "Failed\n");
    return 1;
  }
  fprintf(stderr, "Success\n");
  return 0;
}

int RemoveProtect(const Args& a) {
  if (UlvoQXC::ProtectSnapPolicyRemoveAll(a[0], true) != 0) {
    fprintf(stderr, "Failed\n");
    return 1;
  }
  fprintf(stderr, "Success\n");
  return 0;
}

bool LoadCluster() {
  const std::string path = UlvoQXC::QXCProgramPath("webcluster_module", "../lib/libwebcluster.so");
  std::string err;
  if (!ULVO::LoadAPIModule(path, &err)) {
    talvenor::Log(LOG_ERR, "plancli.cc:%d Failed to load [%s]: %s", __LINE__, path.c_str(),
                  err.c_str());
    return false;
  }
  return true;
}

int SchedSync(const Args& a) {
  LoadCluster();
  UlvoDRCore::Request req;
  req.setAPI("ULVO.QXC.GuestSnap.Policy");
  req.setMethod("sync_schedule");
  req.setVersion(1);
  if (a.size() == 1) {
    Json::Value ids(Json::arrayValue);
    ids.append(a[0]);
    req.addParam("policy_ids", ids);
  }
  UlvoDRCore::Response resp = UlvoDRNode::BaseSender::run(req);
  printf("req: %s\n", J(req.toJson()).c_str());
  printf("resp: %s\n", J(resp.toJson()).c_str());
  return 0;
}

int SchedGet(const Args& a) {
  UlvoDR::UlvoSchedTask task;
  if (!UlvoQXC::GuestSnapLocalSched(a[0]).GetUlvoSched(task)) {
    printf("No local sched existed\n");
    return 0;
  }
  printf("%s\n", J(task.ToJson()).c_str());
  return 0;
}

int RetentRun(const Args& a) {
  UlvoQXC::GuestSnapLocalRetention r(a[0], UlvoQXC::kKeyGuest);
  if (!r.Run()) {
    fprintf(stderr, "Failed to run retention since err [%s]\n", J(r.GetErr()).c_str());
    return 1;
  }
  printf("success\n");
  return 0;
}

struct Command {
  const char* name;
  const char* alias;
  size_t min, max;
  const char* invalid;  // line for a wrong count (null: none)
  int (*run)(const Args&);
};

constexpr size_t kAny = static_cast<size_t>(-1);

const Command kCommands[] = {
    {"create", "c", 2, kAny, "Invalid parameter", Create},
    {"delete", "d", 1, kAny, "Invalid parameter", Delete},
    {"list", "l", 1, kAny, "Invalid parameter", List},
    {"get", "g", 1, kAny, "Invalid parameter", Get},
    {"get_policyId", "gp", 1, 1, "invalid parameter", GetPolicyId},
    {"set", "s", 2, kAny, "invalid parameter", Set},
    {"set_sched", "sc", 3, kAny, "invalid parameter", SetSched},
    {"set_smart_retent", "ss", 6, kAny, "invalid parameter", SetSmart},
    {"set_recent_num_retent", "sn", 2, kAny, "invalid parameter", SetRecent},
    {"set_protect_id", "sg", 3, kAny, "invalid parameter", SetProtect},
    {"remove_protect_id", "r", 1, 1, "invalid parameter", RemoveProtect},
    {"local_sched_sync", "cs", 0, kAny, nullptr, SchedSync},
    {"local_sched_get", "cg", 1, 1, "invalid parameter", SchedGet},
    {"local_retent_run", "tr", 1, 1, "invalid parameter", RetentRun},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '\0') {
    Usage();
    return 0;
  }
  const std::string word = argv[1];
  Args args(argv + 2, argv + argc);
  for (const auto& c : kCommands) {
    if (word != c.name && word != c.alias) continue;
    int rc;
    time_t start = time(nullptr);
    if (args.size() < c.min || args.size() > c.max) {
      if (c.invalid) fprintf(stderr, "%s\n", c.invalid);
      rc = kBadArgs;
    } else {
      rc = c.run(args);
    }
    if (rc == kBadArgs) {
      Usage();
      return 255;
    }
    time_t end = time(nullptr);
    fprintf(stderr, "cost time: [%g] sec\n", difftime(end, start));
    return rc;
  }
  Usage();
  return 255;
}
