// gsnapcli: the snapshots of one guest on this host (the host root comes
// from TALVENOR_ROOT).
//
// Exit status: 0 success (also with no command: usage), 1 when the
// operation failed (its failure line was printed), 255 for an unknown
// command or a wrong number of arguments (usage printed).

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "talvenor/json_util.h"

namespace {

using UlvoQXC::kKeyGuest;

const char* const kUsage[] = {
    "create[c] <guest_id> [desc] [is_user_lock]",
    "delete[d] <gsnap_id>",
    "delete_all[da] [guest_id]",
    "list[l] [guest_id]",
    "get[g] <gsnap_id>",
    "set[s] <gsnap_id> [desc] [is_user_lock]",
    "restore[r] <guest_id> <gsnap_id>",
    "clone[o] <gsnap_id> [clone_guest_name]",
    "repair[p] <guest_id>",
    "test_create[tc] <guest_id>",
    "test_restore[tr] <guest_id>",
};

void Usage() {
  for (const char* line : kUsage) printf("%s\n", line);
}

std::string J(const Json::Value& v) { return talvenor::JsonToString(v); }

// The guest that holds a snapshot ("" when none).
std::string GuestOfSnap(const std::string& gsnap_id) {
  UlvoDRGroup::Gsnapshot s;
  if (!UlvoDRGroup::Operation::GsnapshotGet(gsnap_id, s)) return "";
  return s.guest_id;
}

// Reads the optional arguments that follow the id in a[0]. An absent one leaves its field at the
// GsnapMeta default. Only the exact word true sets the lock; "yes" or "True" gives false.
UlvoDRGroup::GsnapMeta Meta(const std::vector<std::string>& a) {
  UlvoDRGroup::GsnapMeta m;
  if (a.size() > 1) m.desc = a[1];
  if (a.size() > 2) m.is_user_locked = a[2] == "true";
  return m;
}

std::string TimeText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Each command: 0 done, 1 its operation failed.
int Create(const std::vector<std::string>& a) {
  UlvoQXC::GuestSnapCreate op(a[0], kKeyGuest, Meta(a), true);
  if (!op.Run()) {
    fprintf(stderr, "Failed to create guest snapshot of guest [%s] with err [%s]\n", a[0].c_str(),
            J(op.GetErr()).c_str());
    return 1;
  }
  fprintf(stderr, "create guest snapshot [%s]\n", op.GsnapId().c_str());
  fprintf(stderr, "%s\n", J(op.Snapshot().ToJson()).c_str());
  return 0;
}

int Delete(const std::vector<std::string>& a) {
  UlvoDRGroup::Gsnapshot s;
  // The result is not tested here; the check for an empty guest_id below stands in for it. The
  // record is read before the delete so that its JSON can still be printed afterwards.
  UlvoDRGroup::Operation::GsnapshotGet(a[0], s);
  UlvoQXC::GuestSnapDelete op({a[0]}, s.guest_id, kKeyGuest);
  // guest_id is tested first, so Run is skipped when no owning guest is known. GetErr is then read
  // from an operation that never ran.
  if (s.guest_id.empty() || !op.Run()) {
    fprintf(stderr, "Failed to delete guest snapshot of guest [%s] with err [%s]\n", a[0].c_str(),
            J(op.GetErr()).c_str());
    return 1;
  }
  fprintf(stderr, "delete guest snapshot [%s]\n", a[0].c_str());
  fprintf(stderr, "%s\n", J(s.ToJson()).c_str());
  return 0;
}

int Restore(const std::vector<std::string>& a) {
  // The guest comes first and the snapshot second here, unlike the commands that take a snapshot
  // id in a[0].
  UlvoQXC::GuestSnapRestore op(a[0], a[1]);
  if (!op.Run()) {
    fprintf(stderr, "Failed to restore guest snapshot [%s] of guest with err [%s]\n", a[1].c_str(),
            J(op.GetErr()).c_str());
    return 1;
  }
  fprintf(stderr, "restore guest snapshot [%s]\n", a[1].c_str());
  return 0;
}

int Clone(const std::vector<std::string>& a) {
  // When the snapshot is not found, GuestOfSnap gives an empty guest id, which is passed on as it
  // is. a[1] can be read unchecked because the table demands exactly two arguments.
  UlvoQXC::GuestSnapClone op(a[0], GuestOfSnap(a[0]), kKeyGuest, a[1]);
  if (!op.Run()) {
    fprintf(stderr, "Failed to clone guest snapshot [%s] with err [%s]\n", a[0].c_str(),
            J(op.GetErr()).c_str());
    return 1;
  }
  fprintf(stderr, "cloned guest: [%s]\n", op.NewGuestId().c_str());
  return 0;
}

int Repair(const std::vector<std::string>& a) {
  UlvoQXC::GuestSnapRepair op(a[0]);
  if (!op.Run()) {
    fprintf(stderr, "Failed to repair guest snapshot [%s] with error [%s]\n", a[0].c_str(),
            J(op.GetErr()).c_str());
    return 1;
  }
  fprintf(stderr, "Success\n");
  return 0;
}

int DeleteAll(const std::vector<std::string>& a) {
  // The lookup gates the delete: if it returns an empty id, DeleteGroupSnapshots is not called.
  // The looked-up id is only tested; a[0] itself is passed on.
  if (UlvoQXC::GuestIdGetByAccessKey(a[0], kKeyGuest).empty() ||
      !UlvoQXC::DeleteGroupSnapshots(a[0])) {
    fprintf(stderr, "failed\n");
    return 1;
  }
  fprintf(stderr, "success\n");
  return 0;
}

int List(const std::vector<std::string>& a) {
  std::vector<UlvoDRGroup::Gsnapshot> snaps;
  // A guest id that does not resolve is an error, while a guest with no snapshots prints nothing
  // and exits with 0.
  if (UlvoQXC::GuestIdGetByAccessKey(a[0], kKeyGuest).empty() ||
      !UlvoDRGroup::Operation::GsnapshotList(a[0], snaps, false)) {
    fprintf(stderr, "failed to list snapshot of guest [%s]\n", a[0].c_str());
    return 1;
  }
  for (const auto& s : snaps) {
    printf("%s | %s | %s | %s\n", s.gsnap_id.c_str(), TimeText(s.create_time).c_str(),
           s.desc.c_str(), s.is_received ? "received" : "normal");
  }
  return 0;
}

int Get(const std::vector<std::string>& a) {
  UlvoDRGroup::Gsnapshot s;
  if (!UlvoDRGroup::Operation::GsnapshotGet(a[0], s)) {
    fprintf(stderr, "failed to get snapshot [%s]\n", a[0].c_str());
    return 1;
  }
  printf("%s\n", J(s.ToJson()).c_str());
  return 0;
}

int Set(const std::vector<std::string>& a) {
  // GuestSnapSet reports success as 0, the opposite sense of the bool that the Run methods return.
  if (UlvoQXC::GuestSnapSet(a[0], GuestOfSnap(a[0]), kKeyGuest, Meta(a)) != 0) {
    fprintf(stderr, "failed to set snapshot [%s]\n", a[0].c_str());
    return 1;
  }
  return 0;
}

// Performs only the CheckGuestRunnable step of an operation and never calls Run. Op must be
// constructible from a guest id alone and offer CheckGuestRunnable and GetErr.
template <typename Op>
int Test(const std::vector<std::string>& a) {
  Op op(a[0]);
  if (!op.CheckGuestRunnable()) {
    fprintf(stderr, "failed with err [%s]\n", J(op.GetErr()).c_str());
    return 1;
  }
  fprintf(stderr, "success\n");
  return 0;
}

// GuestSnapCreate takes a key type too.
struct CreateCheck : UlvoQXC::GuestSnapCreate {
  // Fixes the key type so that Test can build the create operation from one argument.
  // GuestSnapRestore already allows that and goes into the table directly.
  explicit CreateCheck(const std::string& guest) : GuestSnapCreate(guest, kKeyGuest) {}
};

struct Command {
  const char* name;
  const char* alias;
  size_t min, max;  // accepted argument counts
  int (*run)(const std::vector<std::string>&);
};

// The largest size_t, so the upper limit check can never fail.
constexpr size_t kAny = static_cast<size_t>(-1);

// The counts leave out the command word and guard the arguments that commands index directly:
// Restore and Clone read a[1], so both have a min of 2. Each row also needs a non-null alias,
// because main compares it with a std::string without a null test.
const Command kCommands[] = {
    {"create", "c", 1, kAny, Create},
    {"delete", "d", 1, kAny, Delete},
    {"restore", "r", 2, kAny, Restore},
    {"clone", "o", 2, 2, Clone},
    {"repair", "p", 1, 1, Repair},
    {"delete_all", "da", 1, 1, DeleteAll},
    {"list", "l", 1, 1, List},
    {"get", "g", 1, 1, Get},
    {"set", "s", 1, kAny, Set},
    {"test_create", "tc", 1, 1, Test<CreateCheck>},
    {"test_restore", "tr", 1, 1, Test<UlvoQXC::GuestSnapRestore>},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '\0') {
    Usage();
    return 0;
  }
  const std::string word = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& c : kCommands) {
    if (word != c.name && word != c.alias) continue;
    if (args.size() < c.min || args.size() > c.max) {
      fprintf(stderr, "invalid parameter\n");
      Usage();
      return 255;
    }
    time_t start = time(nullptr);
    int rc = c.run(args);
    time_t end = time(nullptr);
    // Timing goes to stderr, which keeps the stdout of list and get to their data alone.
    fprintf(stderr, "cost time: [%g] sec\n", difftime(end, start));
    return rc;
  }
  Usage();
  return 255;
}
