// groupsnapcli: snapshots of DR groups of LUNs (virtual disk files),
// shared folders and volumes on this host (the host root comes from
// TALVENOR_ROOT).
//
// Exit status: 0 success (also with no command: usage), 1 when the
// operation failed (its failure line was printed), 255 for an unknown
// command or bad arguments (usage printed).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drgroup/target_group.h"
#include "nxlib/nxlib.h"
#include "talvenor/json_util.h"

namespace {

using Args = std::vector<std::string>;
using UlvoDRGroup::GsnapshotInfo;
using UlvoDRGroup::TargetGroupOperation;

// Returned by a command that cannot use its arguments, as Create does for an unknown kind word.
// main turns it into usage text and exit status 255, so it must differ from the 0 and 1 that
// commands return.
constexpr int kBadArgs = -1;

const char* const kUsage[] = {
    ("create[c] <lun|share> <share_name_list|lun_id_list> [desc] [is_user_lock] [cw_type] "
     "[group_id] [meta_dir]"),
    "delete[d] <gsnap_id>",
    "list[l] <lun|share|group_id>",
    "list_group[lg]",
    "get[g] <gsnap_id>",
    "set[s] <gsnap_id> [desc] [is_user_lock]",
    "restore[r] <gsnap_id>",
    "clone[o] <gsnap_id>",
    "repair[p] [group_id]",
    "status <group_id> [show_diff]",
    "\tshow_diff: true/false(default)",
};

void Usage() {
  for (const char* line : kUsage) printf("%s\n", line);
}

std::string J(const Json::Value& v) { return talvenor::JsonToString(v); }

std::string TimeText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Prints nothing when the lookup fails, so a caller can show a snapshot around its real operation
// without the lookup affecting the exit status.
void PrintSnap(const std::string& id) {
  GsnapshotInfo info;
  if (TargetGroupOperation().GsnapshotInfoGet(id, info)) printf("%s\n", J(info.ToJson()).c_str());
}

// 0 means the word is no known kind. Create relies on that, so no kind constant may be 0. The
// match is exact and case-sensitive.
int KindOf(const std::string& word) {
  if (word == "lun") return UlvoDR::Target::kLun;
  if (word == "share") return UlvoDR::Target::kShare;
  if (word == "volume") return UlvoDR::Target::kVolume;
  return 0;
}

int Create(const Args& a) {
  const int kind = KindOf(a[0]);
  if (!kind) return kBadArgs;
  UlvoDRGroup::TargetList list;
  // Splits the list at commas, trims each part and drops empty ones: "a, b,,c" yields the targets
  // a, b and c. A list of commas alone leaves list.targets empty and is still handed to
  // GsnapshotCreate.
  std::stringstream ss(a[1]);
  for (std::string part; std::getline(ss, part, ',');) {
    // The trim needs a writable C string, so each part is copied. The terminator also keeps buf[0]
    // valid when the part is empty.
    std::vector<char> buf(part.begin(), part.end());
    buf.push_back('\0');
    NXLIBCStrTrimSpace(buf.data());
    if (buf[0] != '\0') list.targets.push_back({buf.data(), kind});
  }
  const std::string desc = a.size() > 2 ? a[2] : "";
  const bool locked = a.size() > 3 && a[3] == "true";
  const int cw = a.size() > 4 ? static_cast<int>(strtol(a[4].c_str(), nullptr, 10)) : 0;
  // The default group is named after the kind word, e.g. testgroup_lun. List rebuilds the same
  // name from "lun" or "share", so change both together.
  list.group_id = a.size() > 5 ? a[5] : "testgroup_" + a[0];
  const std::string meta =
      a.size() > 6 ? a[6] : TargetGroupOperation::DefaultMetaDir(a[0], list.group_id);
  // A named object, because GetErr has to be read from the same instance whose call failed.
  TargetGroupOperation op;
  std::string id;
  if (!op.GsnapshotCreate(list, desc, locked, cw, meta, id)) {
    printf("Failed to create gsnapshot with err [%s]\n", J(op.GetErr()).c_str());
    return 1;
  }
  printf("gsnap_id: [%s]\n", id.c_str());
  return 0;
}

int List(const Args& a) {
  // lun and share stand for the groups Create uses when no group_id is given, so "list lun" looks
  // up testgroup_lun. Another word is taken as the group id itself.
  std::string key = a[0] == "lun" || a[0] == "share" ? "testgroup_" + a[0] : a[0];
  std::vector<GsnapshotInfo> infos;
  if (!TargetGroupOperation().GsnapshotInfoList(key, infos)) {
    printf("Failed to list gsnapshots\n");
    return 1;
  }
  for (size_t i = 0; i < infos.size(); ++i) {
    const auto& s = infos[i];
    printf("[%zu] gsnap_id: [%s] /desc[%s] /user_locked:[%d] /status [%d]\n", i,
           s.gsnap_id.c_str(), s.desc.c_str(), s.is_user_locked ? 1 : 0, s.status);
    printf("\ttime: %lld (%s)\n", static_cast<long long>(s.create_time),
           TimeText(s.create_time).c_str());
    Json::Value t(Json::arrayValue);
    for (const auto& target : s.ListTargets()) t.append(target.ToJson());
    printf("\ttargets:%s\n\n", J(t).c_str());
  }
  return 0;
}

int Get(const Args& a) {
  GsnapshotInfo info;
  if (!TargetGroupOperation().GsnapshotInfoGet(a[0], info)) {
    printf("Failed to get gsnapshot with gsnapId[%s]\n", a[0].c_str());
    return 1;
  }
  printf("%s", info.ToJson().toStyledString().c_str());
  return 0;
}

int Delete(const Args& a) {
  TargetGroupOperation op;
  GsnapshotInfo info;
  if (!op.GsnapshotDelete(a[0], info)) {
    printf("Failed to delete gsnapshot with gsnapId[%s] with error [%s]\n", a[0].c_str(),
           J(op.GetErr()).c_str());
    return 1;
  }
  printf("Deleted gsnapshot:%s\n", J(info.ToJson()).c_str());
  return 0;
}

int Set(const Args& a) {
  printf("Old gsnapshot: \n");
  PrintSnap(a[0]);
  // An omitted desc is passed as an empty string and an omitted lock as false, so GsnapshotSet
  // cannot tell them from values given that way.
  if (!TargetGroupOperation().GsnapshotSet(a[0], a.size() > 1 ? a[1] : "",
                                           a.size() > 2 && a[2] == "true")) {
    fprintf(stderr, "Failed to set gsnapshot\n");
    return 1;
  }
  printf("New gsnapshot: \n");
  PrintSnap(a[0]);
  return 0;
}

int Restore(const Args& a) {
  printf("Restore gsnapshot: \n");
  PrintSnap(a[0]);
  TargetGroupOperation op;
  if (!op.GsnapshotRestore(a[0])) {
    printf("Failed to restore gsnapshot [%s] with err [%s]\n", a[0].c_str(),
           J(op.GetErr()).c_str());
    return 1;
  }
  return 0;
}

int Clone(const Args& a) {
  printf("Cloned gsnapshot: \n");
  PrintSnap(a[0]);
  TargetGroupOperation op;
  std::map<UlvoDR::Target, std::string> cloned;
  if (!op.GsnapshotClone(a[0], cloned)) {
    printf("Failed to clone gsnapshot [%s] with err [%s]\n", a[0].c_str(), J(op.GetErr()).c_str());
    return 1;
  }
  printf("Success to clone gsnap\n");
  for (const auto& [target, text] : cloned) {
    printf("target [%s] cloned by %s\n", text.c_str(), J(target.ToJson()).c_str());
  }
  return 0;
}

int ListGroup(const Args&) {
  std::vector<std::string> groups;
  if (!TargetGroupOperation::GroupList(groups)) return 0;
  for (const auto& g : groups) printf("%s\n", g.c_str());
  return 0;
}

int Repair(const Args& a) {
  if (!TargetGroupOperation().GsnapshotRepair(a[0])) {
    fprintf(stderr, "Failed\n");
    return 1;
  }
  printf("Success\n");
  return 0;
}

// Compares, per target, the group's records with the snapshots the target itself lists. SAME or
// DIFF goes by the counts alone: three records against three snapshots print SAME even if the ids
// differ. Ids are compared only with show_diff.
int Status(const Args& a) {
  const bool show_diff = a.size() > 1 && a[1] == "true";
  std::map<UlvoDR::Target, std::vector<GsnapshotInfo>> map;
  if (!TargetGroupOperation().TargetSnapList(a[0], map)) {
    printf("Failed to list target snapshot of group [%s]\n", a[0].c_str());
    return 1;
  }
  int i = 0;
  for (const auto& [target, records] : map) {
    if (i > 0) printf("---\n");
    std::vector<UlvoDR::TargetSnap> snaps;
    UlvoDR::TargetOperation(target).ListSnapshots(snaps);
    printf("[%d]: %s | %s\n", i, J(target.ToJson()).c_str(),
           records.size() == snaps.size() ? "SAME" : "DIFF");
    printf("\tdrgroup tsnap count : %zu\n", records.size());
    printf("\ttsnap count : %zu\n", snaps.size());
    if (show_diff) {
      // Collects snapshots that exist on the target but are in none of the group's records. It
      // matches s.id against gsnap_id, so it relies on a target snapshot carrying the id of its
      // group snapshot. Records A and B against snapshots A, B and C list C as lost; a record
      // without a snapshot is not listed here.
      std::set<std::string> known;
      for (const auto& r : records) known.insert(r.gsnap_id);
      Json::Value lost(Json::arrayValue);
      for (const auto& s : snaps) {
        if (known.count(s.id)) continue;
        Json::Value e;
        e["tsnap_id"] = s.id;
        e["create_time"] = TimeText(s.create_time);
        lost.append(e);
      }
      if (!lost.empty()) {
        printf("\tlost snapshots count : %u\n", lost.size());
        printf("\t%s\n", J(lost).c_str());
      }
    }
    ++i;
  }
  return 0;
}

struct Command {
  const char* name;
  const char* alias;
  size_t min, max;
  int (*run)(const Args&);
};

// The largest size_t, which no argument count can exceed, so it switches off the upper limit.
constexpr size_t kAny = static_cast<size_t>(-1);

// Commands index their first arguments unchecked, so min must cover each index read without a size
// test: Create reads a[0] and a[1], hence 2.
const Command kCommands[] = {
    {"create", "c", 2, kAny, Create},   {"list", "l", 1, kAny, List},
    {"get", "g", 1, kAny, Get},         {"delete", "d", 1, kAny, Delete},
    {"set", "s", 1, kAny, Set},         {"restore", "r", 1, kAny, Restore},
    {"clone", "o", 1, kAny, Clone},     {"list_group", "lg", 0, kAny, ListGroup},
    {"repair", "p", 1, 1, Repair},      {"status", nullptr, 1, kAny, Status},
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
    // alias may be null, as for status. The null test has to come first, because comparing a
    // std::string with a null pointer is undefined.
    if (word != c.name && (!c.alias || word != c.alias)) continue;
    time_t start = time(nullptr);
    // A wrong argument count and a kBadArgs from the command itself share one path: usage, exit
    // status 255 and no timing line.
    int rc = args.size() < c.min || args.size() > c.max ? kBadArgs : c.run(args);
    if (rc == kBadArgs) {
      Usage();
      return 255;
    }
    time_t end = time(nullptr);
    printf("cost time: [%g] sec\n", difftime(end, start));
    return rc;
  }
  Usage();
  return 255;
}
