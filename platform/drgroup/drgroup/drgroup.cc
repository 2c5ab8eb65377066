/*
 * Takes, restores, clones, deletes and lists guest snapshots. A snapshot is a btrfs subvolume with
 * reflinked copies of the guest's disk files and its records as JSON, registered as a row in its
 * group's SQLite database; snapshots taken here use the guest's id as group id. Creation writes
 * the files before the row, and GsnapSync registers a received snapshot once its subvolume exists.
 * The operation classes check the guest and snapshot first and report problems through Fail. A
 * restore holds the guest's lock from its off check until the records are back.
 */
#include "drgroup/drgroup.h"

#include <btrfsutil.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "btrfsvol/btrfsvol.h"
#include "drcore/sqlite.h"
#include "guestlib/records/dr_vdisk.h"
#include "guestlib/front/ova.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/failover/guest_pause_cause.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/store/records.h"
#include "qxc/storage/disk_format.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"
#include "talvenor/privileges.h"

namespace fs = std::filesystem;
using UlvoDRCore::SqliteDB;
using UlvoDRCore::SqliteEqual;
using UlvoDRCore::SqliteTableHandler;
using UlvoDRCore::SqliteValueList;
using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
namespace _k = UlvoQXC::DB::_k;

namespace UlvoDRGroup {
namespace {

constexpr const char* kFile = "drgroup.cc";
constexpr const char* kGroupRoot = "/var/packages/Talvenor/etc/drgroup";

// conf, disks, nics and targets hold JSON text. Restore and clone read the guest's records from
// these columns, not from the JSON files inside the subvolume. The group has no column; it is
// known from the folder the database lies in.
const SqliteTableHandler kTable(
    "gsnap",
    "gsnap_id TEXT PRIMARY KEY, guest_id TEXT, name TEXT, description TEXT, "
    "is_user_locked INTEGER, cwtype INTEGER, create_time INTEGER, volume TEXT, "
    "is_received INTEGER, is_pending INTEGER, conf TEXT, disks TEXT, nics TEXT, targets TEXT");

// Ids become path components below, so they are tested before a path is built from them.
bool IsId(const std::string& id) { return UlvoQXC::Utils::isUUID(id); }

// Opens (creating) the group's database; null when the id is bad.
std::unique_ptr<SqliteDB> OpenGroup(const std::string& group_id, bool create) {
  if (!IsId(group_id)) return nullptr;
  std::string path = GroupDir(group_id) + "/gsnap.db";
  std::error_code ec;
  // Without create, a group that has no database yet gives null, so a mere lookup leaves no new
  // folder or file behind.
  if (!create && !fs::exists(path, ec)) return nullptr;
  if (create) {
    fs::create_directories(GroupDir(group_id), ec);
    // Closes the folder to other users, whatever the umask or an earlier mode left open.
    chmod(GroupDir(group_id).c_str(), 0700);
  }
  auto db = std::make_unique<SqliteDB>(path, 50, "");
  // The table is requested on every open, also for an existing file, so CreateTable has to succeed
  // when the table is already there.
  if (!db->IsOpen() || !db->CreateTable(kTable)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to open group db [%s]", kFile, __LINE__, path.c_str());
    return nullptr;
  }
  return db;
}

// The group comes from the caller because the table does not store it. A row without a valid
// gsnap_id is rejected, while gaps in the other columns are tolerated.
bool RowToSnap(const SqliteValueList& row, const std::string& group, Gsnapshot& s) {
  int v = 0;
  int64_t t = 0;
  s = Gsnapshot();
  s.group_id = group;
  row.GetValue("gsnap_id", s.gsnap_id);
  row.GetValue("guest_id", s.guest_id);
  row.GetValue("name", s.name);
  row.GetValue("description", s.desc);
  // v is reused from column to column, so it is copied only after a successful read; otherwise the
  // value of the previous column could slip into this field.
  if (row.GetValue("is_user_locked", v)) s.is_user_locked = v != 0;
  if (row.GetValue("cwtype", v)) s.cwtype = v;
  if (row.GetValue("create_time", t)) s.create_time = t;
  row.GetValue("volume", s.volume);
  if (row.GetValue("is_received", v)) s.is_received = v != 0;
  return IsId(s.gsnap_id);
}

// The groups of this host (folder names that are ids).
std::vector<std::string> Groups() {
  std::vector<std::string> out;
  std::error_code ec;
  // If the folder cannot be opened, ec takes the error and the loop runs over nothing, which
  // callers see as a host without groups.
  for (const auto& e : fs::directory_iterator(talvenor::RootPath(kGroupRoot), ec))
    if (IsId(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// The row of a snapshot and its group; false when no group holds it.
bool FindRow(const std::string& gsnap_id, SqliteValueList& row, std::string& group) {
  // A snapshot id does not tell its group, so the databases are opened one after another until one
  // has the row. One that does not open is skipped and the search goes on.
  if (!IsId(gsnap_id)) return false;
  for (const auto& g : Groups()) {
    auto db = OpenGroup(g, false);
    if (!db) continue;
    UlvoDRCore::SelectCommand sel;
    sel.SetTable(kTable).SetCondition(SqliteEqual("gsnap_id", gsnap_id));
    row.Clear();
    // A select that matches nothing still succeeds, so a hit is told by a row that is not empty.
    // Clearing the row first keeps content of an earlier group out of this test.
    if (db->SelectRecord(sel, row) && !row.empty()) {
      group = g;
      return true;
    }
  }
  return false;
}

}  // namespace

// Keys differ from the column names in two places: name goes out as gsnap_name and description as
// desc. GsnapSync reads those same keys, so a change here has to be made there too. The group id
// is not part of the output.
Json::Value Gsnapshot::ToJson() const {
  Json::Value o(Json::objectValue);
  o["gsnap_id"] = gsnap_id;
  o["guest_id"] = guest_id;
  o["gsnap_name"] = name;
  o["desc"] = desc;
  o["is_user_locked"] = is_user_locked;
  o["cwtype"] = cwtype;
  o["create_time"] = static_cast<Json::Int64>(create_time);
  o["volume"] = volume;
  o["is_received"] = is_received;
  return o;
}

// Builds a version 7 UUID: 48 bits of Unix milliseconds, then a 12-bit sequence, then random bits.
// Ids made by one process therefore sort as text in the order they were made, which GsnapshotList
// uses for its order and the rotation in GuestSnapCreate::Run uses to find the oldest.
std::string NewGsnapId() {
  static std::mutex mu;
  static uint64_t last_ms = 0, last_seq = 0;
  uint64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  uint8_t rnd[10];
  // A short or failed read falls back to rand(); time and sequence still keep the ids of one
  // process apart.
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
    for (auto& b : rnd) b = static_cast<uint8_t>(rand());
  uint64_t seq;
  {
    std::lock_guard<std::mutex> l(mu);
    // A clock that stands still or runs back must not lower the id, so the last millisecond stays
    // in use and the sequence counts on. After sequence 0x020 comes 0x021; after 0xfff the
    // millisecond moves up by one and the sequence restarts at 0.
    if (ms <= last_ms) {
      ms = last_ms;
      seq = ++last_seq;
      if (seq > 0xfff) {  // sequence used up: borrow the next millisecond
        ms = ++last_ms;
        seq = last_seq = 0;
      }
    } else {
      last_ms = ms;
      // Three random bits shifted by four start the sequence between 0 and 0x70, which leaves at
      // least 3983 further ids in this millisecond.
      seq = last_seq = (rnd[0] & 0x07) << 4;  // room left for later ids of this ms
    }
  }
  uint8_t b[16];
  // Writes the most significant byte first, with shifts of 40, 32 and so on down to 0; text order
  // would not follow time otherwise.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  // The high nibble 7 is the UUID version and the low nibble takes the top four sequence bits. In
  // b[8] the bits 10 on top are the variant, above six random bits.
  b[6] = static_cast<uint8_t>(0x70 | ((seq >> 8) & 0x0f));
  b[7] = static_cast<uint8_t>(seq & 0xff);
  b[8] = static_cast<uint8_t>(0x80 | (rnd[1] & 0x3f));
  // Uses rnd[2] to rnd[8], as rnd[0] went into the sequence and rnd[1] into b[8].
  for (int i = 9; i < 16; ++i) b[i] = rnd[i - 7];
  char out[37];
  snprintf(out, sizeof out,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
  return out;
}

std::string GroupDir(const std::string& group_id) {
  if (!IsId(group_id)) return "";
  return talvenor::RootPath(std::string(kGroupRoot) + "/" + group_id);
}

// An empty string means that an id or the volume is not valid, and callers have to test for it
// before they append a file name. Otherwise the path is the volume, @GuestSnap, the group and the
// snapshot, below the host root.
std::string GsnapPath(const std::string& volume, const std::string& group_id,
                      const std::string& gsnap_id) {
  if (!IsId(group_id) || !IsId(gsnap_id) || !UlvoQXC::Utils::IsHostVolume(volume)) return "";
  return talvenor::RootPath(volume) + "/@GuestSnap/" + group_id + "/" + gsnap_id;
}

// A group whose database is absent or does not open counts as empty: the result is true with no
// entries. False stands for a bad group id or a failed select.
bool Operation::GsnapshotList(const std::string& group_id, std::vector<Gsnapshot>& out,
                              bool latest_only) {
  talvenor::ScopedRootIds root;
  out.clear();
  if (!IsId(group_id)) return false;
  auto db = OpenGroup(group_id, false);
  if (!db) return true;
  UlvoDRCore::SelectCommand sel;
  // Leaves out the JSON columns, which can be large; GsnapRecord reads them for one snapshot at a
  // time.
  sel.SetTable(kTable).SetFields({"gsnap_id", "guest_id", "name", "description", "is_user_locked",
                                  "cwtype", "create_time", "volume", "is_received"});
  std::vector<SqliteValueList> rows;
  if (!db->SelectRecords(sel, rows)) return false;
  for (const auto& r : rows) {
    Gsnapshot s;
    if (RowToSnap(r, group_id, s)) out.push_back(s);
  }
  // Ids from NewGsnapId begin with their time, so ascending order puts the oldest first and the
  // newest last. latest_only then keeps just the last entry.
  std::sort(out.begin(), out.end(),
            [](const Gsnapshot& a, const Gsnapshot& b) { return a.gsnap_id < b.gsnap_id; });
  if (latest_only && out.size() > 1) out.erase(out.begin(), out.end() - 1);
  return true;
}

bool Operation::GsnapshotGet(const std::string& gsnap_id, Gsnapshot& out) {
  talvenor::ScopedRootIds root;
  SqliteValueList row;
  std::string group;
  return FindRow(gsnap_id, row, group) && RowToSnap(row, group, out);
}

bool Operation::GsnapRecord(const std::string& gsnap_id, const std::string& which,
                            Json::Value& out) {
  talvenor::ScopedRootIds root;
  // Maps the accepted record names to columns, so the caller's text does not reach the statement
  // as a column name. Another name leaves null, and the function returns false before it searches
  // for the snapshot.
  const char* column = which == "guest"         ? "conf"
                       : which == "guest_disks" ? "disks"
                       : which == "guest_nics"  ? "nics"
                                                : nullptr;
  SqliteValueList row;
  std::string group, text;
  if (!column || !FindRow(gsnap_id, row, group) || !row.GetValue(column, text)) return false;
  return talvenor::JsonParse(text, &out);
}

bool Operation::TargetReplicaList(const std::string& gsnap_id, std::vector<TargetReplica>& out) {
  talvenor::ScopedRootIds root;
  out.clear();
  SqliteValueList row;
  std::string group, text;
  if (!FindRow(gsnap_id, row, group)) return false;
  Json::Value targets;
  // A missing or malformed targets value still gives true with an empty list; false is kept for a
  // snapshot that is not found.
  if (row.GetValue("targets", text) && talvenor::JsonParse(text, &targets) && targets.isArray())
    for (const auto& t : targets) out.push_back(TargetReplica{t});
  return true;
}

int Operation::AddGsnapToPendingSnap(const std::string& gsnap_id) {
  talvenor::ScopedRootIds root;
  SqliteValueList row;
  std::string group;
  if (!FindRow(gsnap_id, row, group)) return -1;
  // FindRow hands back the group but not the handle it used, so the database is opened a second
  // time for the update.
  auto db = OpenGroup(group, false);
  UlvoDRCore::UpdateCommand up;
  up.SetTable(kTable).AddField("is_pending", 1).SetCondition(SqliteEqual("gsnap_id", gsnap_id));
  return db && db->UpdateRecord(up) ? 0 : -1;
}

// Registers a snapshot that was received from elsewhere. The record has the keys of
// Gsnapshot::ToJson plus guest, guest_disks and guest_nics. The row is written only once a
// subvolume is found at the path that GsnapPath derives, so a replica without data does not get
// listed.
int Operation::GsnapSync(const std::string& group_id, const std::string& volume,
                         const Json::Value& record, const Json::Value& targets) {
  talvenor::ScopedRootIds root;
  if (!record.isObject() || !record["gsnap_id"].isString()) return -1;
  const std::string id = record["gsnap_id"].asString();
  std::string path = GsnapPath(volume, group_id, id);
  if (path.empty() || UlvoQXC::Utils::isUUID(id) == false) return -1;
  if (ULVOBtrfsIsSubVol(path.c_str()) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d No received subvolume [%s]", kFile, __LINE__, path.c_str());
    return -1;
  }
  auto db = OpenGroup(group_id, true);
  if (!db) return -1;
  UlvoDRCore::InsertCommand ins;
  // The received mark keeps this snapshot out of the rotation in GuestSnapCreate::Run. Targets
  // that are not an array are stored as an empty one, the form that TargetReplicaList expects.
  ins.SetTable(kTable)
      .AddField("gsnap_id", id)
      .AddField("guest_id", record["guest_id"].asString())
      .AddField("name", record["gsnap_name"].asString())
      .AddField("description", record["desc"].asString())
      .AddField("is_user_locked", record["is_user_locked"].asBool() ? 1 : 0)
      .AddField("cwtype", record["cwtype"].asInt())
      .AddField("create_time", static_cast<int64_t>(record["create_time"].asInt64()))
      .AddField("volume", volume)
      .AddField("is_received", 1)
      .AddField("is_pending", 0)
      .AddField("conf", talvenor::JsonToString(record["guest"]))
      .AddField("disks", talvenor::JsonToString(record["guest_disks"]))
      .AddField("nics", talvenor::JsonToString(record["guest_nics"]))
      .AddField("targets", talvenor::JsonToString(targets.isArray() ? targets
                                                                    : Json::Value(Json::arrayValue)));
  if (!db->InsertRecord(ins)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to register snapshot [%s]", kFile, __LINE__, id.c_str());
    return -1;
  }
  return 0;
}

// Clones src by sharing its extents, so the copy needs no new data blocks until one side is
// written; both files must lie on the same filesystem. With replace, the clone is built next to
// dst and renamed over it, so dst has either its old content or the complete new one. Without
// replace, an existing dst makes the call fail.
bool ReflinkFile(const std::string& src, const std::string& dst, bool replace) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  std::string tmp = replace ? dst + ".restoring" : dst;
  // A leftover of an interrupted run would make the O_EXCL open below fail.
  if (replace) unlink(tmp.c_str());
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  // The fsync precedes the rename, so that a crash does not leave the final name on content that
  // had not reached the disk.
  bool ok = ioctl(out, FICLONE, in) == 0 && fsync(out) == 0;
  if (!ok)
    talvenor::Log(LOG_ERR, "%s:%d Failed to reflink [%s] to [%s]: %m", kFile, __LINE__,
                  src.c_str(), dst.c_str());
  close(in);
  close(out);
  if (ok && replace) ok = rename(tmp.c_str(), dst.c_str()) == 0;
  // Without replace, tmp is dst itself. Removing it is right in that case too, because O_EXCL
  // proves that this call created the file.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

int Operation::ReplicaPlanIdGet(const std::string& uuid, std::string& plan_id) {
  int rc = 0;
  Json::Value out;
  // An injected fault answers in place of the record lookup: its own code when that is not 0, else
  // the mapped plan id, or -ENOENT for a uuid that is not in the map.
  if (UlvoQXC::FaultTake("ReplicaPlanIdGet", &rc, &out)) {
    // The switch's "out" maps storage uuids to plan ids.
    if (rc != 0 || !out.isObject() || !out[uuid].isString()) return rc != 0 ? rc : -ENOENT;
    plan_id = out[uuid].asString();
    return 0;
  }
  plan_id.clear();
  return UlvoQXC::DrTargetPlanIdGet(uuid, plan_id);
}

}  // namespace UlvoDRGroup

namespace UlvoQXC {
namespace {

using UlvoDRGroup::Gsnapshot;
using UlvoDRGroup::Operation;
constexpr const char* kFile = "drgroup.cc";
// Freeze reason of a snapshot (the freeze state's owner).
constexpr int kFreezeReason = 3;

bool Faulted(const char* name, int* rc) { return FaultTake(name, rc); }

// How long a restore waits for the guest's lock (as long as a power call).
constexpr int kRestoreLockWaitSec = 60;

// A bad id, a failed read and a value that is not an object all give null. Callers either test for
// null or read a member of it, which then comes out as an empty string.
Json::Value Obj(const DashCate& cate, const std::string& id) {
  Json::Value v;
  if (!Utils::isUUID(id) || Dashboard(cate, id).Get(v, _k::object) != 0 || !v.isObject())
    return Json::Value();
  return v;
}

// The volume (NAS path) of the guest's repository; "" when unknown.
std::string GuestVolume(const Json::Value& conf) {
  Json::Value repo = Obj(DashCate::Repository, conf[_k::repository_id].asString());
  std::string vol = repo[_k::location_volume].asString();
  return Utils::IsHostVolume(vol) ? vol : "";
}

// A directory at the volume's path is not enough: subvolumes and reflinks need btrfs, so a path on
// another filesystem counts as offline.
bool RepoOnline(const Json::Value& conf) {
  std::string vol = GuestVolume(conf);
  if (vol.empty()) return false;
  std::error_code ec;
  return fs::is_directory(talvenor::RootPath(vol), ec) &&
         ULVOGetFSType(talvenor::RootPath(vol).c_str(), 0) == ULVO_FSTYPE_BTRFS;
}

using UlvoDRGroup::ReflinkFile;

// The time is written in UTC, so the name does not depend on the host's time zone. Time 0 gives
// GuestSnap-19700101-000000.
std::string NameAt(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "GuestSnap-%Y%m%d-%H%M%S", &tm);
  return buf;
}

void DeleteSnapFiles(const Gsnapshot& s) {
  std::string path = UlvoDRGroup::GsnapPath(s.volume, s.group_id, s.gsnap_id);
  if (path.empty()) return;
  std::error_code ec;
  // A subvolume that is already gone is no error, so its row can still be deleted afterwards.
  if (!fs::exists(path, ec)) return;
  // GuestSnapCreate::Run leaves a finished snapshot read-only, so the flag is lifted before the
  // delete.
  btrfs_util_set_subvolume_read_only(path.c_str(), false);
  if (ULVOBtrfsDeleteSubvolFaultTolerant(path.c_str()) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete subvolume [%s]", kFile, __LINE__, path.c_str());
}

// Files go before the row: if the work stops in between, the row is still listed and a second
// delete can finish it. The result speaks for the row alone, as a subvolume that could not be
// deleted is just logged.
bool DeleteOne(const Gsnapshot& s) {
  DeleteSnapFiles(s);
  auto db = UlvoDRGroup::OpenGroup(s.group_id, false);
  return db && db->DeleteRecord(SqliteEqual("gsnap_id", s.gsnap_id), UlvoDRGroup::kTable);
}

// The records of the key's group, keyed by id, column `which`.
bool ListRecords(const std::string& key, int key_type, const std::string& which,
                 std::map<std::string, Json::Value>& out) {
  // One unreadable record fails the whole list, and out may then hold the entries read before it,
  // so callers should use it only on true.
  out.clear();
  std::string guest = GuestIdGetByAccessKey(key, key_type);
  std::vector<Gsnapshot> snaps;
  if (guest.empty() || !Operation::GsnapshotList(guest, snaps, false)) return false;
  for (const auto& s : snaps) {
    Json::Value v;
    if (!Operation::GsnapRecord(s.gsnap_id, which, v)) return false;
    out[s.gsnap_id] = v;
  }
  return true;
}

// The snapshot's group has to equal the guest the key stands for, so a key opens the records of
// its own guest and not those of another.
bool GetRecord(const std::string& gsnap_id, const std::string& key, int key_type,
               const std::string& which, Json::Value& out) {
  std::string guest = GuestIdGetByAccessKey(key, key_type);
  Gsnapshot s;
  if (guest.empty() || !Operation::GsnapshotGet(gsnap_id, s) || s.group_id != guest) return false;
  return Operation::GsnapRecord(gsnap_id, which, out);
}

}  // namespace

// A guest key is its own answer once a record of that guest is found. A protect key names a
// replica plan and gives the guest id stored there, without a look at whether that guest has a
// record. An empty string means no guest, and callers treat it as a refusal.
std::string GuestIdGetByAccessKey(const std::string& key, int key_type) {
  if (!Utils::isUUID(key)) return "";
  if (key_type == kKeyGuest) return Obj(DashCate::Guest, key).isNull() ? "" : key;
  if (key_type == kKeyProtect) {
    Json::Value plan = Obj(DashCate::GuestReplica, key);
    std::string g = plan[_k::guest_id].asString();
    return Utils::isUUID(g) ? g : "";
  }
  return "";
}

// Fail puts this text in front of its message. Codes without a case, among them the 403 and 500
// used below, read as an internal error.
std::string GuestSnapOperation::GetErrCodeStr(int code) const {
  switch (code) {
    case 0: return "";
    case 103: return "Guest or snapshot not found";
    case 310: return "Guest state not allowed";
    case 316: return "Repository is not online";
    case 321: return "Too many snapshots";
    case kErrNoRoom: return "No space left on the repository's volume";
    default: return "Internal error";
  }
}

// Records the error in the object, in the noted reason and in the log, and returns false so that a
// check can end with a single return statement.
bool GuestSnapOperation::Fail(int code, const std::string& msg) {
  SetErr(code, Json::Value(msg));
  talvenor::NoteReason(GetErrCodeStr(code) + ": " + msg);
  talvenor::Log(LOG_ERR, "%s:%d %s", kFile, __LINE__, msg.c_str());
  return false;
}

// Shared gate of clone and delete. guest_id is already filled when the snapshot check fails, so a
// caller must go by the result and not by a guest_id that is set.
bool GuestSnapOperation::SnapInKeyGroup(const std::string& gsnap_id, const std::string& key,
                                        int key_type, std::string& guest_id, Gsnapshot& snap) {
  guest_id = GuestIdGetByAccessKey(key, key_type);
  if (guest_id.empty()) return Fail(103, "No guest for access key [" + key + "]");
  if (!Utils::isUUID(gsnap_id) || !Operation::GsnapshotGet(gsnap_id, snap) ||
      snap.group_id != guest_id)
    return Fail(103, "Snapshot [" + gsnap_id + "] is not one of guest [" + guest_id + "]");
  return true;
}

// ---- create ----

GuestSnapCreate::GuestSnapCreate(const std::string& key, int key_type,
                                 const UlvoDRGroup::GsnapMeta& meta, bool is_retent)
    : key_(key), key_type_(key_type), meta_(meta), is_retent_(is_retent) {}

bool GuestSnapCreate::CheckGuestRunnable() {
  talvenor::ScopedRootIds root;
  int rc = 0;
  if (Faulted("GuestSnapCreate::CheckGuestRunnable", &rc)) return Fail(rc, "fault switch");
  std::string guest = GuestIdGetByAccessKey(key_, key_type_);
  if (guest.empty()) return Fail(103, "No guest for access key [" + key_ + "]");
  Json::Value conf;
  int state = 0;
  if (vgConfGet(guest, conf) != 0 || vgConfStateGet(guest, state) != 0)
    return Fail(103, "Failed to read guest [" + guest + "]");
  if (state != kGuestOff && state != kGuestRunning)
    return Fail(310, "Guest [" + guest + "] is in state " + std::to_string(state));
  if (!RepoOnline(conf)) return Fail(316, "Repository of guest [" + guest + "] is not online");
  // Run switches this check off for its first pass, because a full group is no error there as long
  // as rotation can make room.
  if (check_limit_ && GuestSnapCountGet(guest) >= UlvoDRGroup::kGsnapLimit)
    return Fail(321, "Guest [" + guest + "] holds its limit of snapshots");
  return true;
}

bool GuestSnapCreate::Run() {
  talvenor::ScopedRootIds root;
  ClearErr();
  int rc = 0;
  if (Faulted("GuestSnapCreate::Run", &rc)) return Fail(rc ? rc : 500, "fault switch");
  // The guest must be able to take one before any rotation.
  check_limit_ = false;
  const bool runnable = CheckGuestRunnable();
  // Switched back on before the early return, so that a later call on the same object applies the
  // limit again.
  check_limit_ = true;
  if (!runnable) return false;
  const std::string guest = GuestIdGetByAccessKey(key_, key_type_);
  if (guest.empty()) return Fail(103, "No guest for access key [" + key_ + "]");
  // Rotation: with retention, the oldest unlocked snapshot makes room.
  std::vector<Gsnapshot> snaps;
  if (!Operation::GsnapshotList(guest, snaps, false)) return Fail(500, "Failed to list snapshots");
  if (snaps.size() >= static_cast<size_t>(UlvoDRGroup::kGsnapLimit)) {
    const Gsnapshot* oldest = nullptr;
    // The list is sorted oldest first, so the first match is the one to drop. Snapshots locked by
    // the user and received ones are passed over.
    for (const auto& s : snaps)
      if (!s.is_user_locked && !s.is_received) {
        oldest = &s;
        break;
      }
    // At the limit the run ends here unless retention was asked for and a snapshot that may be
    // dropped was found.
    if (!is_retent_ || !oldest) return Fail(321, "Guest [" + guest + "] holds its limit of snapshots");
    if (!DeleteOne(*oldest)) return Fail(500, "Failed to rotate snapshot [" + oldest->gsnap_id + "]");
  }
  // Second pass, now with the limit. One snapshot is dropped per run, so with a limit of N a group
  // of N falls to N - 1 and passes, while a group of N + 1 falls to N and is refused. The guest's
  // state and repository are looked at afresh as well.
  if (!CheckGuestRunnable()) return false;

  Json::Value conf;
  int state = 0;
  // The checks keep nothing of what they read. The conf taken here is what the snapshot records,
  // and the state taken here decides about freezing.
  if (vgConfGet(guest, conf) != 0 || vgConfStateGet(guest, state) != 0)
    return Fail(103, "Failed to read guest [" + guest + "]");
  Json::Value disks(Json::arrayValue), nics(Json::arrayValue);
  // Disk and nic records are gathered before the subvolume is made, so an unreadable one ends the
  // run with no snapshot files to remove.
  for (const auto& d : conf[_k::vdisks]) {
    Json::Value rec = Obj(DashCate::vDisk, d.asString());
    if (rec.isNull()) return Fail(500, "Failed to read disk [" + d.asString() + "]");
    disks.append(rec);
  }
  for (const auto& n : conf[_k::vnics]) {
    Json::Value rec = Obj(DashCate::vNic, n.asString());
    if (rec.isNull()) return Fail(500, "Failed to read nic [" + n.asString() + "]");
    nics.append(rec);
  }
  const std::string volume = GuestVolume(conf);
  snap_ = Gsnapshot();
  snap_.gsnap_id = UlvoDRGroup::NewGsnapId();
  snap_.group_id = guest;
  snap_.guest_id = guest;
  snap_.desc = meta_.desc;
  snap_.is_user_locked = meta_.is_user_locked;
  snap_.volume = volume;
  snap_.create_time = time(nullptr);
  snap_.name = NameAt(snap_.create_time);
  const std::string path = UlvoDRGroup::GsnapPath(volume, guest, snap_.gsnap_id);
  if (path.empty()) return Fail(500, "Bad snapshot path of guest [" + guest + "]");
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  chmod(fs::path(path).parent_path().c_str(), 0700);
  // A step that failed for want of room says so (errno, or a volume found
  // full).
  auto no_room = [&](int err) {
    if (err == ENOSPC || err == EDQUOT) return true;
    struct statvfs vfs;
    talvenor::ScopedRootIds root;
    // Free room is f_bavail blocks times f_frsize bytes: 1000 blocks of 4096 bytes are 4096000
    // bytes. The cast makes the product at least 64 bits wide, so it does not overflow on large
    // volumes.
    return statvfs(fs::path(path).parent_path().c_str(), &vfs) == 0 &&
           static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < kPauseMinFreeBytes;
  };
  auto room_text = [&] {
    return "volume [" + volume + "] has too little room for a snapshot of guest [" + guest + "]";
  };
  if (btrfs_util_create_subvolume(path.c_str(), 0, nullptr, nullptr) != BTRFS_UTIL_OK) {
    // Saved at once, because later calls may overwrite errno before no_room looks at it.
    const int err = errno;
    if (no_room(err)) return Fail(kErrNoRoom, room_text());
    return Fail(500, "Failed to create subvolume [" + path + "]");
  }

  // Consistency: a stopped guest is consistent; a running one only while
  // frozen.
  int cw = meta_.cwtype;
  bool frozen = false;
  // A guest that is off skips the freeze and keeps the requested kind. If the freeze of a running
  // guest fails, the snapshot is still taken, but cw drops to the crash kind so that the row does
  // not promise more than was done.
  if (cw == UlvoDRGroup::kCwConsistent && state == kGuestRunning) {
    int current = 0;
    if (vgInstFsFreeze(guest, kFreezeReason, 10, current) == 0) {
      frozen = true;
    } else {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to freeze guest [%s]; taking it without", kFile,
                    __LINE__, guest.c_str());
      cw = UlvoDRGroup::kCwCrash;
    }
  }
  bool ok = true;
  // The disks are cloned within one freeze, so together they show a single moment. A failure ends
  // the loop but not the function, because a frozen guest first has to be thawed below.
  for (const auto& d : disks) {
    const std::string id = d["vdisk_id"].asString();
    std::string src = vDiskPath(id);
    if (!Utils::isUUID(id) || src.empty() || !ReflinkFile(src, path + "/" + id + ".qcow2", false)) {
      ok = false;
      break;
    }
  }
  if (frozen) {
    int current = 0;
    if (vgInstFsUnfreeze(guest, kFreezeReason, 10, current) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to thaw guest [%s]", kFile, __LINE__, guest.c_str());
  }
  snap_.cwtype = cw;
  // The read-only flag comes last, since nothing could be written into the subvolume after it. The
  // && chain skips the remaining steps once one has failed.
  ok = ok && talvenor::JsonToFile(conf, path + "/conf.json") &&
       talvenor::JsonToFile(disks, path + "/disks.json") &&
       talvenor::JsonToFile(nics, path + "/nics.json") &&
       btrfs_util_set_subvolume_read_only(path.c_str(), true) == BTRFS_UTIL_OK;
  // The database is opened only for a complete snapshot, so a run that failed earlier has files to
  // remove but no row.
  auto db = ok ? UlvoDRGroup::OpenGroup(guest, true) : nullptr;
  if (db) {
    UlvoDRCore::InsertCommand ins;
    ins.SetTable(UlvoDRGroup::kTable)
        .AddField("gsnap_id", snap_.gsnap_id)
        .AddField("guest_id", guest)
        .AddField("name", snap_.name)
        .AddField("description", snap_.desc)
        .AddField("is_user_locked", snap_.is_user_locked ? 1 : 0)
        .AddField("cwtype", cw)
        .AddField("create_time", snap_.create_time)
        .AddField("volume", volume)
        .AddField("is_received", 0)
        .AddField("is_pending", 0)
        .AddField("conf", talvenor::JsonToString(conf))
        .AddField("disks", talvenor::JsonToString(disks))
        .AddField("nics", talvenor::JsonToString(nics))
        .AddField("targets", std::string("[]"));
    ok = db->InsertRecord(ins);
  } else {
    ok = false;
  }
  if (!ok) {
    // Asked before DeleteSnapFiles, which may change errno and may free enough room to hide that
    // the volume was full.
    const bool full = no_room(errno);
    DeleteSnapFiles(snap_);
    if (full) return Fail(kErrNoRoom, room_text());
    return Fail(500, "Failed to take snapshot of guest [" + guest + "]");
  }
  talvenor::Log(LOG_INFO, "%s:%d Took snapshot [%s] of guest [%s]", kFile, __LINE__,
                snap_.gsnap_id.c_str(), guest.c_str());
  return true;
}

// ---- restore ----

GuestSnapRestore::GuestSnapRestore(const std::string& guest_id, const std::string& gsnap_id)
    : guest_id_(guest_id), gsnap_id_(gsnap_id) {}

bool GuestSnapRestore::CheckGuestRunnable() {
  talvenor::ScopedRootIds root;
  int rc = 0;
  if (Faulted("GuestSnapRestore::CheckGuestRunnable", &rc)) return Fail(rc, "fault switch");
  Json::Value conf;
  int state = 0;
  if (!Utils::isUUID(guest_id_) || vgConfGet(guest_id_, conf) != 0 ||
      vgConfStateGet(guest_id_, state) != 0)
    return Fail(103, "No guest [" + guest_id_ + "]");
  // A running guest passes here; it is CheckOff that insists on a guest that is off, right before
  // a restore.
  if (state != kGuestOff && state != kGuestRunning)
    return Fail(310, "Guest [" + guest_id_ + "] is in state " + std::to_string(state));
  if (!RepoOnline(conf)) return Fail(316, "Repository of guest [" + guest_id_ + "] is not online");
  return true;
}

bool GuestSnapRestore::LoadSnapshot(Gsnapshot& snap) {
  if (!Utils::isUUID(guest_id_) || !Utils::isUUID(gsnap_id_) ||
      !Operation::GsnapshotGet(gsnap_id_, snap) || snap.group_id != guest_id_)
    return Fail(103, "Snapshot [" + gsnap_id_ + "] is not one of guest [" + guest_id_ + "]");
  return true;
}

bool GuestSnapRestore::Load(Gsnapshot& snap) { return LoadSnapshot(snap) && CheckOff(); }

// With need_off false just the snapshot and its guest are matched, so this can be asked while the
// guest still runs.
bool GuestSnapRestore::Check(bool need_off) {
  talvenor::ScopedRootIds root;
  ClearErr();
  Gsnapshot snap;
  return LoadSnapshot(snap) && (!need_off || CheckOff());
}

bool GuestSnapRestore::CheckOff() {
  int state = 0;
  if (vgConfStateGet(guest_id_, state) != 0) return Fail(103, "No guest [" + guest_id_ + "]");
  // Never replace the disks or records of a guest that is not off.
  if (state != kGuestOff)
    return Fail(310, "Guest [" + guest_id_ + "] is not off (state " + std::to_string(state) + ")");
  return true;
}

// The caller owns the lock object, so the lock outlives this call. A result above 0 is reported as
// a guest that stayed busy for the whole wait, one below 0 as a failure of the store; both carry
// code 403.
bool GuestSnapRestore::LockGuest(UlvoQXC::DB::DashLock& lock) {
  namespace DB = UlvoQXC::DB;
  const int rc = lock.Lock(
      kRestoreLockWaitSec, DB::DashLockTable::none,
      DB::DashLockTable(Dashboard(DashCate::Guest, guest_id_), DB::DASHBOARD_LOCK_TYPE));
  if (rc == 0) return true;
  return Fail(403, rc > 0 ? "Guest [" + guest_id_ + "] is busy: another operation on it held it " +
                                "for " + std::to_string(kRestoreLockWaitSec) + " s"
                          : "Guest [" + guest_id_ + "] could not be locked: the cluster store "
                                                    "failed");
}

// Puts back the records alone and leaves the disk files as they are. Run already holds the guest's
// lock and therefore calls ConfRestore directly, not this method.
bool GuestSnapRestore::GuestConfRestore() {
  talvenor::ScopedRootIds root;
  ClearErr();
  UlvoQXC::DB::DashLockDBG<> lock(std::string(kFile) + ":GuestConfRestore");
  return LockGuest(lock) && ConfRestore();
}

// Expects the caller to hold the guest's lock. Disk records come first, then nic records, then the
// guest record, and the first failure returns at once. Records written up to then stay, so a
// repeated restore writes them again with the same content.
bool GuestSnapRestore::ConfRestore() {
  Gsnapshot snap;
  if (!Load(snap)) return false;
  Json::Value conf, disks, nics;
  if (!Operation::GsnapRecord(gsnap_id_, "guest", conf) ||
      !Operation::GsnapRecord(gsnap_id_, "guest_disks", disks) ||
      !Operation::GsnapRecord(gsnap_id_, "guest_nics", nics))
    return Fail(500, "Failed to read records of snapshot [" + gsnap_id_ + "]");
  // The guest as this restore saw it, off: its disk and nic records are
  // written only while nothing changed the guest's record since (one
  // transaction each that compares what it read, the guest's revision
  // with it), each over the record as it is then and only when it is
  // missing or still one of this guest's.
  const std::string guest_key = Dashboard(DashCate::Guest, guest_id_).PathOf(_k::object);
  // Read as a raw key and not through the record calls, because the revision is needed along with
  // the value.
  UlvoQXC::EtcdKv seen;
  Json::Value now;
  if (guest_key.empty() || UlvoQXC::EtcdClient().GetKv(guest_key, &seen) != UlvoQXC::kEtcdOk ||
      !talvenor::JsonParse(seen.value, &now) || !now.isObject())
    return Fail(103, "No guest [" + guest_id_ + "]");
  if (!now[_k::state].isInt() || now[_k::state].asInt() != kGuestOff)
    return Fail(310, "Guest [" + guest_id_ + "] is not off");
  // One comparison serves all disk and nic writes, as they go to other keys and leave the guest's
  // revision alone. Writing the guest record moves that revision, so it has to come after them.
  Json::Value guest_as_seen(Json::arrayValue);
  guest_as_seen.append(UlvoQXC::EtcdCompareModRevision(guest_key, seen.mod_revision));
  constexpr int kGuestChanged = 1, kOtherGuests = 2;
  auto restore = [&](const DashCate& cate, const Json::Value& rec, const char* id_member) {
    const std::string id = rec[id_member].asString();
    // An entry without a valid id is skipped and counts as success.
    if (!Utils::isUUID(id)) return 0;
    return UlvoQXC::UpdateOrCreateRecordObject(
        cate, id,
        [&](Json::Value& o) {
          if (o.isObject() && o.isMember(_k::guest_id) && o[_k::guest_id].asString() != guest_id_)
            return kOtherGuests;
          o = rec;
          return 0;
        },
        guest_as_seen, kGuestChanged);
  };
  auto failed = [&](int rc, const std::string& what) {
    if (rc == kGuestChanged)
      return Fail(310, "Guest [" + guest_id_ + "] changed while " + what + " was restored");
    if (rc == kOtherGuests)
      return Fail(500, "The " + what + " now belongs to another guest");
    return Fail(500, "Failed to restore " + what);
  };
  for (const auto& d : disks)
    if (int rc = restore(DashCate::vDisk, d, "vdisk_id"); rc != 0)
      return failed(rc, "disk record [" + d["vdisk_id"].asString() + "]");
  for (const auto& n : nics)
    if (int rc = restore(DashCate::vNic, n, "vnic_id"); rc != 0)
      return failed(rc, "nic record [" + n["vnic_id"].asString() + "]");
  // Written over the record as it is then, in one transaction that compares
  // what it read. What belongs to this moment (state, host, locks) stays as
  // it is, and so do the marks of the guest's instance and of unfinished
  // work (its generation, a move, a recovery, a run again), absent ones
  // included.
  constexpr int kNotOff = 3;
  const int rc = UpdateRecordObject(DashCate::Guest, guest_id_, [&](Json::Value& o) {
    // Never over a guest that was started meanwhile.
    if (!o[_k::state].isInt() || o[_k::state].asInt() != kGuestOff) return kNotOff;
    // Starts from the snapshot's conf and lays present values over it. The two loops differ for a
    // member the guest lacks now: the first keeps the snapshot's value, the second removes it. If
    // the snapshot was taken while ha_recovery was set and the guest has no such mark today, the
    // result has none either.
    Json::Value next = conf;
    for (const char* keep : {_k::state, _k::host_id, "creating_host", "ha_pause",
                             _k::shutdownreasonvalue, _k::guest_id})
      if (o.isMember(keep)) next[keep] = o[keep];
    for (const char* mark : {"instance_gen", "migrate_dest", "ha_recovery", "run_again",
                             "run_again_refused", "pause_reason", "pause_gen"}) {
      if (o.isMember(mark)) {
        next[mark] = o[mark];
      } else {
        next.removeMember(mark);
      }
    }
    o = next;
    return 0;
  });
  if (rc == kNotOff) return Fail(310, "Guest [" + guest_id_ + "] is not off");
  if (rc != 0) return Fail(500, "Failed to restore guest record");
  return true;
}

bool GuestSnapRestore::Run() {
  talvenor::ScopedRootIds root;
  ClearErr();
  int rc = 0;
  if (Faulted("GuestSnapRestore::Run", &rc)) return Fail(rc ? rc : 500, "fault switch");
  // The guest's lock, which every power call takes, is held from the check
  // that the guest is off until its records are back: a guest started
  // meanwhile would run on the disk files being replaced under it.
  UlvoQXC::DB::DashLockDBG<> lock(std::string(kFile) + ":GuestSnapRestore::Run");
  if (!LockGuest(lock)) return false;
  Gsnapshot snap;
  if (!Load(snap)) return false;
  // (Tests: the restore waits here, its checks made, for R seconds.)
  if (Faulted("GuestSnapRestore::Hold", &rc)) {
    // Keeps the wait between 0 and 30 seconds, so a value of 45 waits 30. The guest's lock stays
    // held meanwhile.
    rc = std::clamp(rc, 0, 30);
    talvenor::Log(LOG_NOTICE, "%s:%d The restore of guest [%s] is held for %d s (failpoint)", kFile,
                  __LINE__, guest_id_.c_str(), rc);
    std::this_thread::sleep_for(std::chrono::seconds(rc));
  }
  Json::Value disks;
  if (!Operation::GsnapRecord(gsnap_id_, "guest_disks", disks))
    return Fail(500, "Failed to read disks of snapshot [" + gsnap_id_ + "]");
  const std::string path = UlvoDRGroup::GsnapPath(snap.volume, snap.group_id, snap.gsnap_id);
  // Each file is swapped by a rename, but the disks are not swapped as one set. If the second disk
  // fails, the first already has its old content back while the records have not been touched;
  // running the restore again repeats both.
  for (const auto& d : disks) {
    const std::string id = d["vdisk_id"].asString();
    const std::string repo = d[_k::repository_id].asString();
    if (!Utils::isUUID(id) || !Utils::isUUID(repo)) return Fail(500, "Bad disk record");
    // The target folder follows from the repository named in the snapshot's disk record, and the
    // file keeps the disk's id as its name.
    std::string folder = RepoFolder(repo);
    if (folder.empty() || path.empty() ||
        !ReflinkFile(path + "/" + id + ".qcow2", folder + "/" + id + ".qcow2", true))
      return Fail(500, "Failed to restore disk [" + id + "]");
  }
  // Loads the snapshot and checks the off state once more, still under the lock taken above.
  // Records follow the files, so they are not put back when a disk failed.
  return ConfRestore();
}

// ---- clone ----

GuestSnapClone::GuestSnapClone(const std::string& gsnap_id, const std::string& key, int key_type,
                               const std::string& name)
    : gsnap_id_(gsnap_id), key_(key), name_(name), key_type_(key_type) {}

// Builds a new guest from the snapshot's records. The guest is created first because its disks and
// nics are created with its id, and the guest record is linked to them at the end. After the guest
// exists, each failing step calls rollback before it returns.
bool GuestSnapClone::Run() {
  talvenor::ScopedRootIds root;
  ClearErr();
  int rc = 0;
  if (Faulted("GuestSnapClone::Run", &rc)) return Fail(rc ? rc : 500, "fault switch");
  std::string guest;
  Gsnapshot snap;
  if (!SnapInKeyGroup(gsnap_id_, key_, key_type_, guest, snap)) return false;
  if (name_.empty()) return Fail(500, "Empty guest name");
  Json::Value conf, disks, nics;
  if (!Operation::GsnapRecord(gsnap_id_, "guest", conf) ||
      !Operation::GsnapRecord(gsnap_id_, "guest_disks", disks) ||
      !Operation::GsnapRecord(gsnap_id_, "guest_nics", nics))
    return Fail(500, "Failed to read records of snapshot [" + gsnap_id_ + "]");
  const std::string path = UlvoDRGroup::GsnapPath(snap.volume, snap.group_id, snap.gsnap_id);
  Json::Value c(Json::objectValue);
  // The id, state, host and serial number belong to the source guest and must not be shared. The
  // lists of disks, nics and usb devices are left out as well, since the clone gets its own below.
  for (const auto& k : conf.getMemberNames())
    if (k != _k::guest_id && k != _k::state && k != _k::host_id && k != _k::vdisks &&
        k != _k::vnics && k != _k::usbs && k != "creating_host" && k != _k::serial_number)
      c[k] = conf[k];
  c[_k::name] = name_;
  std::string id;
  if (vgConfCreate(id, c) != 0) return Fail(500, "Failed to create guest [" + name_ + "]");
  std::vector<std::string> new_disks, new_nics;
  // Removes the disks and nics made so far and then the guest. An item enters the lists only after
  // its creation succeeded, so nothing is deleted that was not made here.
  auto rollback = [&] {
    for (const auto& d : new_disks) vDiskDelete(d, false, true);
    for (const auto& n : new_nics) VNicDelete(n, true);
    vgConfDelete(id);
  };
  for (const auto& d : disks) {
    const std::string src_id = d["vdisk_id"].asString();
    std::string nd;
    int minor = d["minor"].asInt();
    if (!Utils::isUUID(src_id) ||
        vDiskCreate(d[_k::repository_id].asString(), id, d[_k::format].asInt(), minor,
                    d[_k::vdisk_mode].asInt(), d[_k::size].asUInt64(), false, d[_k::type].asInt(),
                    d[_k::unmap].asBool(), false, nd) != 0) {
      rollback();
      return Fail(500, "Failed to create disk of guest [" + id + "]");
    }
    // Noted before the copy, so that a failed copy has its new disk removed too.
    new_disks.push_back(nd);
    std::string dst = vDiskPath(nd);
    // With replace, a file already present at dst is swapped for the clone instead of making the
    // call fail.
    if (dst.empty() || !ReflinkFile(path + "/" + src_id + ".qcow2", dst, true)) {
      rollback();
      return Fail(500, "Failed to copy disk [" + src_id + "]");
    }
    // The copy is in the format the snapshot's disk was recorded in.
    const std::string format = UlvoQXC::vDiskRecordedFormat(d);
    if (format.empty() || UlvoQXC::UpdateRecordObject(DashCate::vDisk, nd, [&](Json::Value& o) {
          o["file_format"] = format;
          return 0;
        }) != 0) {
      rollback();
      return Fail(500, "Failed to record disk [" + nd + "]");
    }
  }
  for (const auto& n : nics) {
    std::string nn;
    // A record whose vnic_type is not an integer gets type 1.
    if (VNicCreate(id, n[_k::network_group_id].asString(), n[_k::prefer_sriov].asBool(),
                   n[_k::vnic_type].isInt() ? n[_k::vnic_type].asInt() : 1, "", nn) != 0) {
      rollback();
      return Fail(500, "Failed to create nic of guest [" + id + "]");
    }
    new_nics.push_back(nn);
  }
  // The state is set last, once disks, nics and the four usb slots are recorded; || stops at the
  // first step that fails.
  if (vgConfDiskSet(id, new_disks) != 0 || vgConfNicSet(id, new_nics) != 0 ||
      vgConfUsbAtomicSet(id, {"unmounted", "unmounted", "unmounted", "unmounted"}) < 0 ||
      vgConfStateSet(id, kGuestOff) != 0) {
    rollback();
    return Fail(500, "Failed to record guest [" + id + "]");
  }
  Json::Value full;
  // The result of this step is not checked, so the clone counts as made even without it. new_id_
  // is set only after that, so a failed run does not set it.
  if (vgConfGet(id, full) == 0) RepoGuestLocalConfSet(id, full);
  new_id_ = id;
  return true;
}

// ---- delete ----

GuestSnapDelete::GuestSnapDelete(const std::vector<std::string>& ids, const std::string& key,
                                 int key_type)
    : ids_(ids), key_(key), key_type_(key_type) {}

bool GuestSnapDelete::Run() {
  talvenor::ScopedRootIds root;
  ClearErr();
  int rc = 0;
  if (Faulted("GuestSnapDelete::Run", &rc)) return Fail(rc ? rc : 500, "fault switch");
  // Every id is checked first: one outside the key's group deletes nothing.
  std::vector<Gsnapshot> snaps;
  for (const auto& id : ids_) {
    std::string guest;
    Gsnapshot s;
    if (!SnapInKeyGroup(id, key_, key_type_, guest, s)) return false;
    snaps.push_back(s);
  }
  // Stops at the first failure: snapshots before it are already gone and later ones remain. An
  // empty list of ids gives true without deleting anything.
  for (const auto& s : snaps)
    if (!DeleteOne(s)) return Fail(500, "Failed to delete snapshot [" + s.gsnap_id + "]");
  return true;
}

// ---- records ----

int GuestSnapSet(const std::string& gsnap_id, const std::string& key, int key_type,
                 const UlvoDRGroup::GsnapMeta& meta) {
  talvenor::ScopedRootIds root;
  std::string guest = GuestIdGetByAccessKey(key, key_type);
  Gsnapshot s;
  if (guest.empty() || !Operation::GsnapshotGet(gsnap_id, s) || s.group_id != guest) return -1;
  auto db = UlvoDRGroup::OpenGroup(guest, false);
  UlvoDRCore::UpdateCommand up;
  // Both members of meta are written, so a caller who wants to change one has to pass the present
  // value of the other.
  up.SetTable(UlvoDRGroup::kTable)
      .AddField("description", meta.desc)
      .AddField("is_user_locked", meta.is_user_locked ? 1 : 0)
      .SetCondition(SqliteEqual("gsnap_id", gsnap_id));
  return db && db->UpdateRecord(up) ? 0 : -1;
}

// A list that cannot be read counts as 0, just like a group without snapshots.
int GuestSnapCountGet(const std::string& guest_id) {
  std::vector<Gsnapshot> snaps;
  if (!Operation::GsnapshotList(guest_id, snaps, false)) return 0;
  return static_cast<int>(snaps.size());
}

// An empty result can mean an unknown snapshot as well as one without a name.
std::string GetSnapshotNameByGsnapId(const std::string& gsnap_id) {
  Gsnapshot s;
  return Operation::GsnapshotGet(gsnap_id, s) ? s.name : "";
}

bool GuestSnapConfGet(const std::string& gsnap_id, const std::string& key, int key_type,
                      Json::Value& conf) {
  return GetRecord(gsnap_id, key, key_type, "guest", conf);
}
bool GuestSnapDisksGet(const std::string& gsnap_id, const std::string& key, int key_type,
                       Json::Value& disks) {
  return GetRecord(gsnap_id, key, key_type, "guest_disks", disks);
}
bool GuestSnapNicGet(const std::string& gsnap_id, const std::string& key, int key_type,
                     Json::Value& nics) {
  return GetRecord(gsnap_id, key, key_type, "guest_nics", nics);
}
bool GuestSnapConfList(const std::string& key, int key_type,
                       std::map<std::string, Json::Value>& out) {
  return ListRecords(key, key_type, "guest", out);
}
bool GuestSnapDiskList(const std::string& key, int key_type,
                       std::map<std::string, Json::Value>& out) {
  return ListRecords(key, key_type, "guest_disks", out);
}
bool GuestSnapNicList(const std::string& key, int key_type,
                      std::map<std::string, Json::Value>& out) {
  return ListRecords(key, key_type, "guest_nics", out);
}

// Deletes the guest's whole group, locked and received snapshots included. The folder with the
// database goes only after every row was deleted, so a failed run can be repeated from the rows
// that are left. A guest without snapshots gives true.
bool DeleteGroupSnapshots(const std::string& guest_id) {
  talvenor::ScopedRootIds root;
  if (!Utils::isUUID(guest_id)) return false;
  std::vector<Gsnapshot> snaps;
  if (!Operation::GsnapshotList(guest_id, snaps, false)) return false;
  bool ok = true;
  // DeleteOne stands left of && so that it runs for the remaining snapshots even after one has
  // failed.
  for (const auto& s : snaps) ok = DeleteOne(s) && ok;
  if (!ok) return false;
  std::error_code ec;
  fs::remove_all(UlvoDRGroup::GroupDir(guest_id), ec);
  return !ec;
}

namespace {
// Guest delete (guestlib) removes the guest's snapshots through this
// library once it is loaded.
const bool kRegistered = [] {
  // The initialiser of a constant at namespace scope runs when the library is loaded, so no
  // explicit call is needed. The key type is ignored and the id is taken as a guest id.
  SetGuestSnapshotsDeleter(
      [](const std::string& id, int /*key_type*/) { return DeleteGroupSnapshots(id); });
  return true;
}();
}  // namespace

}  // namespace UlvoQXC
