/*
 * Grants guests memory, vCPUs, pinned cores and a CPU weight, and reports what is held or free.
 * Two stores are kept apart: guest reservations are rows of an SQLite database, while resource
 * paths such as "/host" have entries in a JSON record handled by CpuCoreManager. Alloc and Edit
 * both end in Put, which sums the existing rows, decides item by item and writes one row within a
 * single transaction; the getters run their own sums through the same Sum helper.
 * ReservationManageGetCpuCore picks the store by the first character of its argument.
 */
#include "qxc/host/reservation.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qxc/host/cpu_weight.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

// Widened to 64 bits before adding, so large inputs do not wrap. 2048 MiB with 4 vCPUs needs 2048
// + 64 + 32 = 2144 MiB.
uint64_t GuestMemoryRequirementCalc(uint32_t vram_mib, uint32_t vcpu_num) {
  return static_cast<uint64_t>(vram_mib) + 64 + 8 * static_cast<uint64_t>(vcpu_num);
}

int haHostResReserveLocalAll() { return 0; }

namespace Utils {
namespace {

namespace K = DB::_k;

struct Item {
  int64_t mem = 0, vcpu = 0, pins = 0, weight = 0;
};

// A setting as a non-negative number, else `def`.
int64_t SettingOr(const char* key, int64_t def) {
  std::string v = HostSetting(key);
  if (v.empty()) return def;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole text must be a number, so "8 cores" or "-1" falls back to `def`. An explicit 0
  // stands and leaves nothing of that item to grant.
  return (end && *end == '\0' && n >= 0) ? n : def;
}

int64_t MachineMemMib() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix "MemTotal:" is nine characters long, and the figure after it is in kB: 16384000
    // becomes 16000 MiB.
    if (line.rfind("MemTotal:", 0) == 0) {
      std::istringstream is(line.substr(9));
      int64_t kb = 0;
      is >> kb;
      return kb / 1024;
    }
  }
  // With no figure the default capacity is 0, and any request for memory is then refused unless
  // reserve_memory_mib is set.
  return 0;
}

Item Capacity() {
  // hardware_concurrency() may return 0 when the count is unknown. With 8 CPUs the defaults are 8
  // vCPUs and 7 pins; with one CPU no pin is left to grant.
  int64_t cpus = std::max(1u, std::thread::hardware_concurrency());
  Item c;
  c.mem = SettingOr("reserve_memory_mib", MachineMemMib());
  c.vcpu = SettingOr("reserve_cpu_cores", cpus);
  c.pins = SettingOr("reserve_cpu_pins", std::max<int64_t>(0, cpus - 1));
  return c;
}

// One open database; closes on destruction.
class Db {
 public:
  Db() {
    std::string path = ReservationDBPath();
    std::error_code ec;
    // An error here is not looked at, since the open below fails when the folder is missing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The umask makes a new database file private from its creation; the chmod below does the same
    // for a file that was already there with a wider mode.
    mode_t old = umask(077);
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                                 SQLITE_OPEN_NOMUTEX,
                             nullptr);
    umask(old);
    if (rc != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and it has to be closed. The
      // null handle then makes ok() false.
      Close();
      return;
    }
    chmod(path.c_str(), 0600);
    // Another thread or process may hold the lock, so a statement waits up to 10 seconds for it
    // before it fails.
    sqlite3_busy_timeout(db_, 10000);
    if (!Exec("CREATE TABLE IF NOT EXISTS reservation (guest TEXT NOT NULL, app INTEGER NOT NULL,"
              " mem INTEGER NOT NULL, vcpu INTEGER NOT NULL, pins INTEGER NOT NULL,"
              " weight INTEGER NOT NULL, PRIMARY KEY (guest, app))")) {
      Close();
    }
  }
  // The body runs before the members are destroyed, so the database closes while root_ is still
  // held.
  ~Db() { Close(); }
  bool ok() const { return db_ != nullptr; }
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  sqlite3* get() { return db_; }

 private:
  void Close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  // The database and its journal are root's: root for the whole use.
  talvenor::ScopedRootIds root_;
  sqlite3* db_ = nullptr;
};

// Prepared statement bound to its database; finalised on destruction.
class Stmt {
 public:
  // A failed prepare leaves st_ null, which ok() reports. Declare a Stmt after its Db, so that it
  // is finalised first: sqlite3_close refuses a database that still has statements.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  sqlite3_stmt* get() { return st_; }
  bool ok() const { return st_ != nullptr; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// Sum of the rows matching `where` (bound with guest/app as given). 0 on
// success.
int Sum(Db& db, const char* sql, const std::string& guest, int app, Item* out) {
  Stmt st(db.get(), sql);
  if (!st.ok()) return -EIO;
  sqlite3_bind_text(st.get(), 1, guest.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st.get(), 2, app);
  // These queries aggregate without GROUP BY and so yield one row even when nothing matches.
  // IFNULL turns the empty sum into 0, which is why a guest without reservation reads as zeros and
  // not as an error.
  if (sqlite3_step(st.get()) != SQLITE_ROW) return -EIO;
  out->mem = sqlite3_column_int64(st.get(), 0);
  out->vcpu = sqlite3_column_int64(st.get(), 1);
  out->pins = sqlite3_column_int64(st.get(), 2);
  out->weight = sqlite3_column_int64(st.get(), 3);
  return 0;
}

// Reads a request member as a non-negative integer.
bool Member(const Json::Value& obj, const char* key, int64_t* out) {
  if (!obj.isObject() || !obj[key].isIntegral()) return false;
  // Such a value does not fit int64_t, so it is turned away before the conversion.
  if (obj[key].isUInt64() && obj[key].asUInt64() > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = obj[key].asInt64();
  return *out >= 0;
}

// All four members must be present and non-negative, or nothing is touched. The row is found by
// (guest, app), so Alloc on an existing pair changes it and Edit on a new pair creates it.
int Put(const std::string& guest, int app, const Json::Value& mem, const Json::Value& cpu) {
  Item want;
  if (guest.empty() || !Member(mem, K::vram_size, &want.mem) || !Member(cpu, K::vcpu_num, &want.vcpu) ||
      !Member(cpu, K::cpu_pin_num, &want.pins) || !Member(cpu, K::cpu_weight, &want.weight)) {
    return -EINVAL;
  }
  Db db;
  // IMMEDIATE takes the write lock before the sums are read. With a plain BEGIN two callers could
  // see the same free memory and both be granted it.
  if (!db.ok() || !db.Exec("BEGIN IMMEDIATE")) return -EIO;
  Item others, mine;
  int rc = Sum(db,
               "SELECT IFNULL(SUM(mem),0), IFNULL(SUM(vcpu),0), IFNULL(SUM(pins),0), 0 FROM reservation"
               " WHERE NOT (guest = ?1 AND app = ?2)",
               guest, app, &others);
  if (rc == 0) {
    rc = Sum(db,
             "SELECT IFNULL(SUM(mem),0), IFNULL(SUM(vcpu),0), IFNULL(SUM(pins),0), IFNULL(MAX(weight),0)"
             " FROM reservation WHERE guest = ?1 AND app = ?2",
             guest, app, &mine);
  }
  if (rc != 0) {
    db.Exec("ROLLBACK");
    return rc;
  }
  const Item cap = Capacity();
  // Starts from what the guest holds, so a refused item keeps its old value.
  Item got = mine;
  bool all = true;
  // `used` leaves out this row, so a guest can grow over its own share. With a capacity of 16000,
  // others at 12000 and 2000 held, asking for 4000 fits exactly; asking for 5000 leaves the 2000
  // and makes the result 1. Zero is granted even when the others already exceed the capacity, so
  // an item can be given back at any time.
  auto grant = [&all](int64_t asked, int64_t used, int64_t capacity, int64_t* held) {
    if (asked == 0 || used + asked <= capacity) {
      *held = asked;
    } else {
      all = false;
    }
  };
  grant(want.mem, others.mem, cap.mem, &got.mem);
  grant(want.vcpu, others.vcpu, cap.vcpu, &got.vcpu);
  grant(want.pins, others.pins, cap.pins, &got.pins);
  got.weight = want.weight;
  // The row is written after a partial or full refusal too, with the old values of the refused
  // items and the new weight.
  Stmt st(db.get(),
          "INSERT OR REPLACE INTO reservation (guest, app, mem, vcpu, pins, weight)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  bool ok = st.ok();
  if (ok) {
    sqlite3_bind_text(st.get(), 1, guest.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st.get(), 2, app);
    sqlite3_bind_int64(st.get(), 3, got.mem);
    sqlite3_bind_int64(st.get(), 4, got.vcpu);
    sqlite3_bind_int64(st.get(), 5, got.pins);
    sqlite3_bind_int64(st.get(), 6, got.weight);
    ok = sqlite3_step(st.get()) == SQLITE_DONE;
  }
  if (!ok || !db.Exec("COMMIT")) {
    // A failed COMMIT can leave the transaction open; this ends it.
    db.Exec("ROLLBACK");
    return -EIO;
  }
  return all ? 0 : 1;
}

int Read(const std::string& guest, Item* out) {
  Db db;
  if (!db.ok()) return -EIO;
  // "?2 = ?2" is true for the bound 0. It gives Sum's second parameter a place without filtering
  // by application.
  return Sum(db,
             "SELECT IFNULL(SUM(mem),0), IFNULL(SUM(vcpu),0), IFNULL(SUM(pins),0), IFNULL(MAX(weight),0)"
             " FROM reservation WHERE guest = ?1 AND ?2 = ?2",
             guest, 0, out);
}

}  // namespace

std::string ReservationDBPath() { return talvenor::RootPath("/var/lib/talvenor/qxc/reservation.db"); }

int ReservationManageFree(const std::string& guest, RESERVATION_MANAGE_APP app) {
  Db db;
  if (!db.ok()) return -EIO;
  Stmt st(db.get(), "DELETE FROM reservation WHERE guest = ?1 AND app = ?2");
  if (!st.ok()) return -EIO;
  sqlite3_bind_text(st.get(), 1, guest.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st.get(), 2, app);
  return sqlite3_step(st.get()) == SQLITE_DONE ? 0 : -EIO;
}

int ReservationManageAlloc(const std::string& guest, RESERVATION_MANAGE_APP app,
                           const Json::Value& mem, const Json::Value& cpu) {
  return Put(guest, app, mem, cpu);
}

int ReservationManageEdit(const std::string& guest, RESERVATION_MANAGE_APP app,
                          const Json::Value& mem, const Json::Value& cpu) {
  return Put(guest, app, mem, cpu);
}

int ReservationManageFreeGet(const std::string& guest, Json::Value& free) {
  Db db;
  if (!db.ok()) return -EIO;
  Item others;
  int rc = Sum(db,
               "SELECT IFNULL(SUM(mem),0), IFNULL(SUM(vcpu),0), IFNULL(SUM(pins),0), 0 FROM reservation"
               " WHERE guest <> ?1 AND ?2 = ?2",
               guest, 0, &others);
  if (rc != 0) return rc;
  const Item cap = Capacity();
  free = Json::Value(Json::objectValue);
  // The others can exceed the capacity after a setting was lowered: 8000 less 9000 is reported as
  // 0. The figures hold nothing for the caller; Put checks again under its lock.
  free[K::vram_size] = static_cast<Json::Int64>(std::max<int64_t>(0, cap.mem - others.mem));
  free[K::vcpu_num] = static_cast<Json::Int64>(std::max<int64_t>(0, cap.vcpu - others.vcpu));
  free[K::cpu_pin_num] = static_cast<Json::Int64>(std::max<int64_t>(0, cap.pins - others.pins));
  return 0;
}

int ReservationManageGetMemSize(const std::string& guest, uint64_t& mib) {
  Item it;
  int rc = Read(guest, &it);
  if (rc != 0) return rc;
  mib = static_cast<uint64_t>(it.mem);
  return 0;
}

int ReservationManageTotalMemMB(int64_t& mib) {
  Db db;
  if (!db.ok()) return -EIO;
  Item all;
  int rc = Sum(db,
               "SELECT IFNULL(SUM(mem),0), 0, 0, 0 FROM reservation",
               "", 0, &all);
  if (rc != 0) return rc;
  mib = all.mem;
  return 0;
}

int ReservationManageGetMemSizeMB(const std::string& guest, int& mib) {
  Item it;
  int rc = Read(guest, &it);
  if (rc != 0) return rc;
  // Held to the largest int, so a huge sum does not turn negative.
  mib = static_cast<int>(std::min<int64_t>(it.mem, INT32_MAX));
  return 0;
}

int ReservationManageGetGuestCpuCore(const std::string& guest, Json::Value& cpu) {
  Item it;
  int rc = Read(guest, &it);
  if (rc != 0) return rc;
  cpu = Json::Value(Json::objectValue);
  cpu[K::vcpu_num] = static_cast<Json::Int64>(it.vcpu);
  cpu[K::cpu_pin_num] = static_cast<Json::Int64>(it.pins);
  cpu[K::cpu_weight] = static_cast<Json::Int64>(it.weight);
  return 0;
}



CpuCoreManager::CpuCoreManager(std::string path, std::string name)
    : path_(std::move(path)), name_(std::move(name)) {}

std::string CpuCoreManager::RecordPath() {
  return talvenor::RootPath("/tmp/qxc.cpucore.allocation.record");
}

namespace {

// Reads the allocation record without following a link: a link in its
// place holds no record (the next write replaces it).
bool ReadRecord(Json::Value* rec) {
  *rec = Json::Value(Json::objectValue);
  int fd = open(CpuCoreManager::RecordPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file or a link counts as an empty record. Other errors must fail, or Reserve
  // would write a new record over entries it could not read.
  if (fd < 0) return errno == ENOENT || errno == ELOOP;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (text.empty()) return true;
  return talvenor::JsonParse(text, rec) && rec->isObject();
}

bool WriteRecord(const Json::Value& rec) {
  std::string path = CpuCoreManager::RecordPath();
  struct stat st;
  // The record is replaced by a rename: a link in its place is replaced,
  // never followed.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) unlink(path.c_str());
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  return talvenor::JsonToFile(rec, path, 0600);
}

// The setting wins over the detected count. Text that is no number becomes 0 and then 1, which
// leaves Reserve no core to grant.
int HostCores() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  std::string setting = HostSetting("cpu_cores");
  if (!setting.empty()) cores = std::atoi(setting.c_str());
  return cores > 0 ? cores : 1;
}

}  // namespace

int CpuCoreManager::Reserve(const Json::Value& reservation) {
  if (!reservation.isObject() || !reservation[DB::_k::cpu_pin_num].isIntegral()) return -EINVAL;
  int asked = reservation[DB::_k::cpu_pin_num].asInt();
  if (asked < 0) return -EINVAL;
  talvenor::ScopedRootIds root;
  Json::Value rec;
  if (!ReadRecord(&rec)) return -EIO;
  // One core always stays with the host.
  int cap = std::max(0, HostCores() - 1);
  Json::Value entry = reservation;
  // With 8 cores the cap is 7, so a request for 10 is stored as 7 and still returns 0; Get shows
  // what was granted.
  entry[DB::_k::cpu_pin_num] = std::min(asked, cap);
  // Replaces this path's entry alone; the entries of other paths were read above and are written
  // back with it.
  rec[path_] = entry;
  return WriteRecord(rec) ? 0 : -EIO;
}

int CpuCoreManager::Get(Json::Value& reservation) const {
  talvenor::ScopedRootIds root;
  Json::Value rec;
  if (!ReadRecord(&rec)) return -EIO;
  reservation = rec.isMember(path_) ? rec[path_] : Json::Value(Json::objectValue);
  // A path without an entry thus reads as 0 pins, and callers find the member in either case.
  if (!reservation.isMember(DB::_k::cpu_pin_num)) reservation[DB::_k::cpu_pin_num] = 0;
  return 0;
}

int ResourceManagerDo(int application, const Json::Value& reservation, int action) {
  if (application != 1 || action != 3) return -EINVAL;
  // A non-zero fault code ends the call before anything is stored; abs makes the result negative
  // whatever the sign of the code.
  if (int code = FaultCode("cpu_reserve"); code != 0) return -std::abs(code);
  return CpuCoreManager("/host", "CpuCore").Reserve(reservation);
}

int ReservationManageGetCpuCore(const std::string& path, Json::Value& reservation) {
  // A guest id (not a resource path) names a guest's reservation.
  if (!path.empty() && path[0] != '/') return ReservationManageGetGuestCpuCore(path, reservation);
  return CpuCoreManager(path, "CpuCore").Get(reservation);
}

int IPCCpuCgroupRebalance() {
  if (int code = FaultCode("cgroup_rebalance"); code != 0) return -std::abs(code);
  return RebalanceGuestCpuWeights();
}

}  // namespace Utils

}  // namespace UlvoQXC
