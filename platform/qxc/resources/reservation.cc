#include "qxc/resources/reservation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "qxc/services/cpu_weight.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

uint64_t GuestMemoryRequirementCalc(uint32_t vram_mib, uint32_t vcpu_num) {
  return static_cast<uint64_t>(vram_mib) + 64 + 8 * static_cast<uint64_t>(vcpu_num);
}

namespace Utils {
namespace {

namespace K = DB::_k;

constexpr char kReservationPrefix[] = "/talvenor/reservation/";
// Bumped by every change of a host's rows: a change is granted against the
// rows it read, or tried again.
constexpr char kSeqKey[] = ".seq";
constexpr int kPutTries = 20;

struct Item {
  int64_t mem = 0, vcpu = 0, pins = 0, weight = 0;
};

// A setting as a non-negative number, else `def`.
int64_t SettingOr(const char* key, int64_t def) {
  std::string v = HostSetting(key);
  if (v.empty()) return def;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  return (end && *end == '\0' && n >= 0) ? n : def;
}

int64_t MachineMemMib() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) == 0) {
      std::istringstream is(line.substr(9));
      int64_t kb = 0;
      is >> kb;
      return kb / 1024;
    }
  }
  return 0;
}

bool ReadRecord(Json::Value* rec);

// The cores the member's own setting (ULVO.QXC.Cluster.Member set) reserved
// for pinning, -1 when it never set any.
int64_t MemberPinReservation() {
  talvenor::ScopedRootIds root;
  Json::Value rec;
  if (!ReadRecord(&rec) || !rec["/host"].isObject() || !rec["/host"][K::cpu_pin_num].isIntegral())
    return -1;
  return std::max<int64_t>(0, rec["/host"][K::cpu_pin_num].asInt64());
}

Item LocalCapacity() {
  int64_t cpus = std::max(1u, std::thread::hardware_concurrency());
  Item c;
  c.mem = SettingOr("reserve_memory_mib", MachineMemMib());
  c.vcpu = SettingOr("reserve_cpu_cores", kVcpuPerCpu * cpus);
  // Pinned cores: what the member set aside, else the setting, else every
  // CPU but one.
  const int64_t member = MemberPinReservation();
  c.pins = member >= 0 ? member : SettingOr("reserve_cpu_pins", std::max<int64_t>(0, cpus - 1));
  return c;
}

std::string LocalHost() { return DB::DBLocalhostID(); }

bool ValidHost(const std::string& host) { return host != DB::kErrorPath && DB::IsValidKeySegment(host); }

std::string HostPrefix(const std::string& host) { return std::string(kReservationPrefix) + host + "/"; }

std::string RowKey(const std::string& host, const std::string& guest, int app) {
  return HostPrefix(host) + guest + "/" + std::to_string(app);
}

// Capacity of a host: this host's from its settings, another member's from
// the figures it publishes. 0; -ENOENT when the member published none.
int Capacity(const std::string& host, Item* cap) {
  if (host == LocalHost()) {
    *cap = LocalCapacity();
    return 0;
  }
  std::string text;
  int rc = EtcdClient().Get(DB::Dashboard(DB::DashCate::Host, host).PathOf("figures"), &text);
  if (rc == kEtcdNotFound) return -ENOENT;
  if (rc != kEtcdOk) return -EIO;
  Json::Value fig;
  if (!talvenor::JsonParse(text, &fig) || !fig.isObject() || !fig["capacity_ram_mib"].isIntegral() ||
      !fig["capacity_cpu_core"].isIntegral() || !fig["capacity_cpu_pin"].isIntegral())
    return -ENOENT;
  cap->mem = fig["capacity_ram_mib"].asInt64();
  cap->vcpu = fig["capacity_cpu_core"].asInt64();
  cap->pins = fig["capacity_cpu_pin"].asInt64();
  return 0;
}

struct Row {
  std::string guest;
  int app = 0;
  Item item;
};

// Every row of a host and the revision of its sequence key (0 when none).
int Rows(const std::string& host, std::vector<Row>* rows, int64_t* seq_rev) {
  rows->clear();
  *seq_rev = 0;
  // The failure switch's code "reservation_read" makes them unreadable.
  if (FaultCode("reservation_read") != 0) return -EIO;
  std::vector<EtcdKv> kvs;
  const std::string prefix = HostPrefix(host);
  if (EtcdClient().GetPrefix(prefix, &kvs) != kEtcdOk) return -EIO;
  for (const auto& kv : kvs) {
    std::string rest = kv.key.substr(prefix.size());
    if (rest == kSeqKey) {
      *seq_rev = kv.mod_revision;
      continue;
    }
    size_t slash = rest.find('/');
    Json::Value v;
    if (slash == std::string::npos || !talvenor::JsonParse(kv.value, &v) || !v.isObject()) continue;
    Row r;
    r.guest = rest.substr(0, slash);
    r.app = std::atoi(rest.c_str() + slash + 1);
    r.item.mem = v.get("mem", 0).asInt64();
    r.item.vcpu = v.get("vcpu", 0).asInt64();
    r.item.pins = v.get("pins", 0).asInt64();
    r.item.weight = v.get("weight", 0).asInt64();
    rows->push_back(r);
  }
  return 0;
}

// Sum of the rows that `pick` selects (weight: the largest).
template <typename Pick>
Item Sum(const std::vector<Row>& rows, Pick pick) {
  Item s;
  for (const auto& r : rows) {
    if (!pick(r)) continue;
    s.mem += r.item.mem;
    s.vcpu += r.item.vcpu;
    s.pins += r.item.pins;
    s.weight = std::max(s.weight, r.item.weight);
  }
  return s;
}

// Reads a request member as a non-negative integer.
bool Member(const Json::Value& obj, const char* key, int64_t* out) {
  if (!obj.isObject() || !obj[key].isIntegral()) return false;
  if (obj[key].isUInt64() && obj[key].asUInt64() > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = obj[key].asInt64();
  return *out >= 0;
}

// Writes `ops` if the host's rows are still those read at `seq_rev`.
// 1 written, 0 lost to another change, negative on a store failure.
int Commit(const std::string& host, int64_t seq_rev, Json::Value ops) {
  const std::string seq = HostPrefix(host) + kSeqKey;
  Json::Value txn;
  Json::Value cmp;
  cmp["key"] = seq;
  cmp["target"] = "MOD";
  cmp["result"] = "EQUAL";
  cmp["mod_revision"] = std::to_string(seq_rev);
  txn["compare"].append(cmp);
  Json::Value bump;
  bump["request_put"]["key"] = seq;
  bump["request_put"]["value"] = "1";
  ops.append(bump);
  txn["success"] = ops;
  bool won = false;
  if (EtcdClient().Txn(txn, &won) != kEtcdOk) return -EIO;
  return won ? 1 : 0;
}

int Put(const std::string& host, const std::string& guest, int app, const Json::Value& mem,
        const Json::Value& cpu) {
  Item want;
  if (!DB::IsValidKeySegment(guest) || !ValidHost(host) || !Member(mem, K::vram_size, &want.mem) ||
      !Member(cpu, K::vcpu_num, &want.vcpu) || !Member(cpu, K::cpu_pin_num, &want.pins) ||
      !Member(cpu, K::cpu_weight, &want.weight)) {
    return -EINVAL;
  }
  for (int t = 0; t < kPutTries; ++t) {
    std::vector<Row> rows;
    int64_t seq_rev = 0;
    if (Rows(host, &rows, &seq_rev) != 0) return -EIO;
    // The capacity after the rows: a change of this host's pin figure is
    // written before it bumps the rows' sequence (CpuCoreManager::Reserve).
    Item cap;
    if (int rc = Capacity(host, &cap); rc != 0) return rc;
    // A guest starting where it had standby room runs in that room.
    auto replaced = [&](const Row& r) {
      return r.guest == guest && (r.app == app || (app == kResAppGuest && r.app == kResAppHa));
    };
    Item others = Sum(rows, [&](const Row& r) { return !replaced(r); });
    Item mine = Sum(rows, [&](const Row& r) { return r.guest == guest && r.app == app; });
    Item got = mine;
    bool all = true;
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
    Json::Value v(Json::objectValue);
    v["mem"] = static_cast<Json::Int64>(got.mem);
    v["vcpu"] = static_cast<Json::Int64>(got.vcpu);
    v["pins"] = static_cast<Json::Int64>(got.pins);
    v["weight"] = static_cast<Json::Int64>(got.weight);
    Json::Value op;
    op["request_put"]["key"] = RowKey(host, guest, app);
    op["request_put"]["value"] = talvenor::JsonToString(v);
    Json::Value ops(Json::arrayValue);
    ops.append(op);
    if (app == kResAppGuest && all) {
      Json::Value del;
      del["request_delete_range"]["key"] = RowKey(host, guest, kResAppHa);
      ops.append(del);
    }
    int rc = Commit(host, seq_rev, ops);
    if (rc < 0) return rc;
    if (rc == 1) return all ? 0 : 1;
  }
  return -EBUSY;
}

// The sum of a guest's rows on a host.
int Read(const std::string& host, const std::string& guest, Item* out) {
  if (!ValidHost(host)) return -EINVAL;
  std::vector<Row> rows;
  int64_t seq = 0;
  if (Rows(host, &rows, &seq) != 0) return -EIO;
  *out = Sum(rows, [&](const Row& r) { return r.guest == guest; });
  return 0;
}

}  // namespace

int ReservationManageFreeOn(const std::string& host, const std::string& guest,
                            RESERVATION_MANAGE_APP app) {
  if (!ValidHost(host) || !DB::IsValidKeySegment(guest)) return -EINVAL;
  return EtcdClient().Delete(RowKey(host, guest, app)) == kEtcdOk ? 0 : -EIO;
}

int ReservationManageFree(const std::string& guest, RESERVATION_MANAGE_APP app) {
  return ReservationManageFreeOn(LocalHost(), guest, app);
}

int ReservationManageAllocOn(const std::string& host, const std::string& guest,
                             RESERVATION_MANAGE_APP app, const Json::Value& mem,
                             const Json::Value& cpu) {
  return Put(host, guest, app, mem, cpu);
}

int ReservationManageAlloc(const std::string& guest, RESERVATION_MANAGE_APP app,
                           const Json::Value& mem, const Json::Value& cpu) {
  return Put(LocalHost(), guest, app, mem, cpu);
}

int ReservationManageEdit(const std::string& guest, RESERVATION_MANAGE_APP app,
                          const Json::Value& mem, const Json::Value& cpu) {
  return Put(LocalHost(), guest, app, mem, cpu);
}

int ReservationCapacityGet(const std::string& host, Json::Value& capacity) {
  if (!ValidHost(host)) return -EINVAL;
  Item cap;
  if (int rc = Capacity(host, &cap); rc != 0) return rc;
  capacity = Json::Value(Json::objectValue);
  capacity[K::vram_size] = static_cast<Json::Int64>(cap.mem);
  capacity[K::vcpu_num] = static_cast<Json::Int64>(cap.vcpu);
  capacity[K::cpu_pin_num] = static_cast<Json::Int64>(cap.pins);
  return 0;
}

int ReservationManageUsedOn(const std::string& host, const std::string& except_guest,
                            Json::Value& used) {
  if (!ValidHost(host)) return -EINVAL;
  std::vector<Row> rows;
  int64_t seq = 0;
  if (Rows(host, &rows, &seq) != 0) return -EIO;
  Item s = Sum(rows, [&](const Row& r) { return r.guest != except_guest; });
  used = Json::Value(Json::objectValue);
  used[K::vram_size] = static_cast<Json::Int64>(s.mem);
  used[K::vcpu_num] = static_cast<Json::Int64>(s.vcpu);
  used[K::cpu_pin_num] = static_cast<Json::Int64>(s.pins);
  return 0;
}

int ReservationManageFreeGetOn(const std::string& host, const std::string& guest, Json::Value& free) {
  Json::Value cap, used;
  if (int rc = ReservationCapacityGet(host, cap); rc != 0) return rc;
  if (int rc = ReservationManageUsedOn(host, guest, used); rc != 0) return rc;
  free = Json::Value(Json::objectValue);
  for (const char* k : {K::vram_size, K::vcpu_num, K::cpu_pin_num})
    free[k] = static_cast<Json::Int64>(std::max<int64_t>(0, cap[k].asInt64() - used[k].asInt64()));
  return 0;
}

int ReservationManageFreeGet(const std::string& guest, Json::Value& free) {
  return ReservationManageFreeGetOn(LocalHost(), guest, free);
}

int ReservationManageGetMemSize(const std::string& guest, uint64_t& mib) {
  Item it;
  int rc = Read(LocalHost(), guest, &it);
  if (rc != 0) return rc;
  mib = static_cast<uint64_t>(it.mem);
  return 0;
}

int ReservationManageTotalMemMBOn(const std::string& host, int64_t& mib) {
  Json::Value used;
  if (int rc = ReservationManageUsedOn(host, "", used); rc != 0) return rc;
  mib = used[K::vram_size].asInt64();
  return 0;
}

int ReservationManageTotalMemMB(int64_t& mib) { return ReservationManageTotalMemMBOn(LocalHost(), mib); }

int ReservationManageGetMemSizeMB(const std::string& guest, int& mib) {
  Item it;
  int rc = Read(LocalHost(), guest, &it);
  if (rc != 0) return rc;
  mib = static_cast<int>(std::min<int64_t>(it.mem, INT32_MAX));
  return 0;
}

int ReservationManageGetGuestCpuCore(const std::string& guest, Json::Value& cpu) {
  Item it;
  int rc = Read(LocalHost(), guest, &it);
  if (rc != 0) return rc;
  cpu = Json::Value(Json::objectValue);
  cpu[K::vcpu_num] = static_cast<Json::Int64>(it.vcpu);
  cpu[K::cpu_pin_num] = static_cast<Json::Int64>(it.pins);
  cpu[K::cpu_weight] = static_cast<Json::Int64>(it.weight);
  return 0;
}

int ReservationHostDrop(const std::string& host) {
  if (!ValidHost(host)) return -EINVAL;
  return EtcdClient().Delete(HostPrefix(host), true) == kEtcdOk ? 0 : -EIO;
}

int ReservationManageHolders(const std::string& host, std::vector<std::string>& guests) {
  guests.clear();
  if (!ValidHost(host)) return -EINVAL;
  std::vector<Row> rows;
  int64_t seq = 0;
  if (Rows(host, &rows, &seq) != 0) return -EIO;
  for (const auto& r : rows)
    if (std::find(guests.begin(), guests.end(), r.guest) == guests.end()) guests.push_back(r.guest);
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
  const Json::Value before = rec;
  // One core always stays with the host.
  int cap = std::max(0, HostCores() - 1);
  Json::Value entry = reservation;
  entry[DB::_k::cpu_pin_num] = std::min(asked, cap);
  rec[path_] = entry;
  const std::string host = LocalHost();
  // Only the host's own figure is its pin capacity, and only a member's
  // guests hold pins.
  if (path_ != "/host" || !ValidHost(host)) return WriteRecord(rec) ? 0 : -EIO;
  // The figure never drops below the pins this host's reservations hold.
  // A grant reads the host's rows before its capacity and commits against
  // the rows it read; the new figure is written before the rows' sequence
  // is bumped against the rows checked here, so a grant either sees the new
  // figure or is made again, and a grant that came first is checked here
  // on the next round.
  for (int t = 0; t < kPutTries; ++t) {
    std::vector<Row> rows;
    int64_t seq_rev = 0;
    if (Rows(host, &rows, &seq_rev) != 0) {
      if (t > 0) WriteRecord(before);
      return -EIO;
    }
    const int64_t held = Sum(rows, [](const Row&) { return true; }).pins;
    if (entry[DB::_k::cpu_pin_num].asInt64() < held) {
      talvenor::Log(LOG_ERR,
                    "reservation.cc:%d The guests of this host hold [%lld] pinned cores: the host "
                    "cannot set aside fewer than that for pinning, [%d] asked",
                    __LINE__, static_cast<long long>(held), asked);
      if (t > 0) WriteRecord(before);
      return -EBUSY;
    }
    if (!WriteRecord(rec)) {
      WriteRecord(before);
      return -EIO;
    }
    const int rc = Commit(host, seq_rev, Json::Value(Json::arrayValue));
    if (rc == 1) return 0;
    if (rc < 0) {
      WriteRecord(before);
      return rc;
    }
  }
  WriteRecord(before);
  return -EBUSY;
}

int CpuCoreManager::Get(Json::Value& reservation) const {
  talvenor::ScopedRootIds root;
  Json::Value rec;
  if (!ReadRecord(&rec)) return -EIO;
  reservation = rec.isMember(path_) ? rec[path_] : Json::Value(Json::objectValue);
  if (!reservation.isMember(DB::_k::cpu_pin_num)) reservation[DB::_k::cpu_pin_num] = 0;
  return 0;
}

int ResourceManagerDo(int application, const Json::Value& reservation, int action) {
  if (application != 1 || action != 3) return -EINVAL;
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
