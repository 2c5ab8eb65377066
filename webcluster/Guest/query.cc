// Guest queries of "ULVO.QXC.Guest": guest lists and summaries, instance
// information, the cached cluster lists, CPU and memory use read from
// /proc, and the host and repository checks.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Guest/guest.h"
#include "Guest/handler_util.h"
#include "guestlib/instance/guest_instance.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/store/dashboard.h"
#include "qxc/failover/ha.h"
#include "qxc/services/instance.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {

using namespace guest_util;
using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
namespace _k = UlvoQXC::DB::_k;
using UlvoQXC::Utils::isUUID;

constexpr const char* kFile = "guest.cc";

// One usage sample of a process: CPU ticks and resident pages.
struct ProcSample {
  bool valid = false;
  unsigned long long cpu = 0;
  long rss = 0;
};

// Takes one sample through ReadProcessSample. When pid is 0 or less, or the read fails, valid
// stays false and both counters stay 0, so callers must look at valid before they use the numbers.
ProcSample SampleProcess(int pid) {
  ProcSample s;
  if (pid > 0) s.valid = ReadProcessSample(pid, s.cpu, s.rss);
  return s;
}

// Turns a page count into KiB. The count is widened before the multiplication, so the byte total
// does not overflow a 32-bit long. With 4096-byte pages, 256 pages give 256 * 4096 / 1024 = 1024.
long long KiB(long pages) {
  return static_cast<long long>(pages) * getpagesize() / 1024;
}

}  // namespace

// ---- usage readers ----

int ReadGuestPid(const std::string& guest_id) {
  // The id becomes part of a path that is opened with root ids, so anything but a UUID is turned
  // away before the path is built.
  if (!isUUID(guest_id)) return 0;
  // The daemon's /var/run/libvirt is /run/libvirt under the host root.
  std::string path = UlvoQXC::LibvirtRunDir() + "/qemu/" + guest_id + ".pid";
  talvenor::ScopedRootIds root;
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    // A missing pid file is the ordinary case of a guest that does not run on this host, so it
    // gives 0 without a log line. Other open errors are logged but give the same 0.
    if (errno != ENOENT)
      talvenor::Log(LOG_ERR, "%s:%d Failed to open file. (%s)", kFile, __LINE__, path.c_str());
    return 0;
  }
  int pid = 0;
  // Text that is not a number and a negative number both end as 0, so callers have a single value
  // to test for "no process".
  if (fscanf(f, "%d", &pid) != 1 || pid < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to read file. (%s)", kFile, __LINE__, path.c_str());
    pid = 0;
  }
  fclose(f);
  return pid;
}

// Reads user plus system ticks and resident pages from /proc/<pid>/stat. The ticks are cumulative
// since the process started, so one sample says nothing about load; callers take two and use the
// difference. The output arguments are written only on success.
bool ReadProcessSample(int pid, unsigned long long& cpu_ticks, long& rss_pages) {
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* f = fopen(path, "re");
  if (!f) {
    // The process may exit between the reading of its pid file and this open, so a missing entry
    // is no error worth logging.
    if (errno != ENOENT)
      talvenor::Log(LOG_ERR, "%s:%d Fail to open file [%s], errno=[%d/%m]", kFile, __LINE__, path,
                    errno);
    return false;
  }
  char buf[2048];
  // One byte is held back for the terminator, which strrchr and sscanf need because fread does not
  // add one.
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces or parentheses: the fields that
  // count follow its last ')'.
  const char* rest = strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  long rss = 0;
  // Conversions marked with * are skipped and not counted, so a result of 3 means that utime,
  // stime and rss were all read. A missing ')' is caught first, before rest is used as a pointer.
  if (!rest ||
      sscanf(rest + 1, " %*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %*s %*s %*s %*s "
                       "%*s %*s %*s %*s %ld",
             &utime, &stime, &rss) != 3) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to read input from file [%s], errno=[%d/%m]", kFile,
                  __LINE__, path, errno);
    return false;
  }
  cpu_ticks = utime + stime;
  rss_pages = rss;
  return true;
}

// Adds up the first line of /proc/stat, which covers all CPUs together. The sum includes idle
// time, so the difference of two calls is the host's whole CPU capacity over that span. On failure
// total is left as the caller set it.
bool ReadHostCpuTotal(unsigned long long& total) {
  const char* path = "/proc/stat";
  FILE* f = fopen(path, "re");
  if (!f) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to open file [%s], errno=[%d/%m]", kFile, __LINE__, path,
                  errno);
    return false;
  }
  // Eight columns are enough: the guest columns that follow them are already contained in the user
  // and nice times, and adding them would count that time twice.
  unsigned long long v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int got = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                   &v[4], &v[5], &v[6], &v[7]);
  fclose(f);
  if (got == EOF) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to read input from file [%s], errno=[%d/%m]", kFile,
                  __LINE__, path, errno);
    return false;
  }
  // At least the first four columns must be there; fewer later columns are accepted. A line that
  // does not begin with "cpu" matches nothing and gives 0, which also lands here.
  if (got < 4) {
    talvenor::Log(LOG_ERR, "%s:%d The file [%s] format is invalid, ret=[%d]", kFile, __LINE__,
                  path, got);
    return false;
  }
  total = 0;
  for (int i = 0; i < got; ++i) total += v[i];
  return true;
}

// Share of the host's total CPU time that a process used between two samples, in thousandths: p1
// and p2 are process ticks, t1 and t2 host ticks. With p1=100, p2=200, t1=1000 and t2=1400 the
// result is 100 * 1000 / 400 = 250, which is one full CPU of a four-CPU host.
int VcpuPerMille(unsigned long long p1, unsigned long long p2, unsigned long long t1,
                 unsigned long long t2) {
  // The values are unsigned, so a counter that went backwards, as when the pid now belongs to
  // another process, would wrap to a huge difference. It counts as no use instead.
  if (p2 <= p1) return 0;
  // A host total that did not advance would divide by zero or wrap, so the divisor becomes 1.
  unsigned long long d = t2 > t1 ? t2 - t1 : 1;
  unsigned long long v = (p2 - p1) * 1000 / d;
  // More than the whole host is impossible, so such a result is taken as a bad sample and reported
  // as 0, not capped at 1000.
  return v > 1000 ? 0 : static_cast<int>(v);
}

// ---- lists ----

void GuestAPI::List(ULVO::APIRequest*, ULVO::APIResponse* response) {
  std::vector<std::string> ids;
  if (UlvoQXC::vgConfEnumAll(ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum guests", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  // With no guests the answer is null, not an empty array.
  response->SetSuccess(ids.empty() ? Json::Value() : ToArray(ids));
}

void GuestAPI::ListDetail(ULVO::APIRequest*, ULVO::APIResponse* response) {
  std::vector<std::string> ids;
  if (UlvoQXC::vgConfEnumAll(ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum guests", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  for (const auto& id : ids) {
    Json::Value conf;
    // A guest whose configuration cannot be read (deleted meanwhile, or
    // damaged) is left out; the others are still listed.
    if (UlvoQXC::vgConfGet(id, conf) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest [%s] conf", kFile, __LINE__, id.c_str());
      continue;
    }
    std::vector<std::string> nics, disks;
    // A failed NIC or disk read costs the guest only that one field; clear() drops whatever part
    // of the list was already filled in.
    if (UlvoQXC::vgConfNicGet(id, nics) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest nic info", kFile, __LINE__);
      nics.clear();
    }
    if (UlvoQXC::vgConfDiskGet(id, disks) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest disk info", kFile, __LINE__);
      disks.clear();
    }
    Json::Value e(Json::objectValue);
    e["guest_id"] = id;
    // Each value is checked for its type and replaced by a default, so a client gets the same
    // types even from an incomplete configuration.
    e["name"] = conf[_k::name].isString() ? conf[_k::name] : Json::Value("");
    e["vcpu_num"] = conf[_k::vcpu_num].isInt() ? conf[_k::vcpu_num] : Json::Value(0);
    e["cpu_passthru"] = conf[_k::cpu_passthru].isBool() && conf[_k::cpu_passthru].asBool();
    e["vram_size"] = conf[_k::vram_size].isInt() ? conf[_k::vram_size] : Json::Value(0);
    // The field is left out both when the guest has no NICs and when they could not be read; the
    // answer does not tell the two apart.
    if (!nics.empty()) e["vnics"] = ToArray(nics);
    if (!disks.empty()) e["vdisks"] = ToArray(disks);
    list.append(e);
  }
  response->SetSuccess(list.empty() ? Json::Value() : list);
}

void GuestAPI::StatusAll(ULVO::APIRequest*, ULVO::APIResponse* response) {
  Json::Value statuses;
  // Only a negative result is a failure here, unlike the enumeration calls above, where anything
  // but 0 is.
  if (UlvoQXC::vgInstStatusAll(statuses) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guests status", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  response->SetSuccess(statuses);
}

void GuestAPI::Get(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Declared before the first return and outside any inner block, so the lock object lives until
  // the answer has been filled in.
  GuestLock lock(Tag(kFile, "Get", __LINE__));
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  if (guest_id.IsInvalid()) return WrongParameters(response, kFile, __LINE__);
  const std::string& id = guest_id.Get();
  if (LockGuest(lock, id, false) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock guest [%s]", kFile, __LINE__, id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  Json::Value conf;
  std::vector<std::string> nics;
  // Unlike in ListDetail, a failed NIC read fails the whole request, as there are no other guests
  // to list.
  if (UlvoQXC::vgConfGet(id, conf) != 0 || UlvoQXC::vgConfNicGet(id, nics) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest [%s] conf", kFile, __LINE__, id.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value r(Json::objectValue);
  r["guest_id"] = id;
  r["name"] = conf[_k::name].isString() ? conf[_k::name] : Json::Value("");
  r["vcpu_num"] = conf[_k::vcpu_num].isInt() ? conf[_k::vcpu_num] : Json::Value(0);
  r["vram_size"] = conf[_k::vram_size].isInt() ? conf[_k::vram_size] : Json::Value(0);
  r["desc"] = conf[_k::desc].isString() ? conf[_k::desc] : Json::Value("");
  if (!nics.empty()) r["vnics"] = ToArray(nics);
  response->SetSuccess(r);
}

void GuestAPI::GetInformation(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  if (guest_id.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid parameters", kFile, __LINE__);
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value info;
  // The library call takes a list of ids, so one id is passed and the first element is the answer.
  // A failed call and an empty result both give 913.
  if (UlvoQXC::vgInstInfoGet({guest_id.Get()}, info) != 0 || !info["guests"].isArray() ||
      info["guests"].empty()) {
    talvenor::Log(LOG_ERR, "%s:%d No information of guest [%s] on this host", kFile, __LINE__,
                  guest_id.Get().c_str());
    response->SetError(913, Json::Value());
    return;
  }
  response->SetSuccess(info["guests"][0]);
}

// Serves three API methods, choosing the cache by the method name of the request. Nothing is
// measured here, so the data is as old as the cache's last update.
void GuestAPI::GetInformationList(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  const std::string& method = request->GetAPIMethod();
  Json::Value data;
  if (method == "get_info_list") {
    data = UlvoQXC::GuestInfoListCache().BlockedRead();
  } else if (method == "get_network_usage_list") {
    data = UlvoQXC::GuestNetUsageListCache().BlockedRead();
  } else if (method == "get_extra_list") {
    data = UlvoQXC::GuestExtraListCache().BlockedRead();
  } else {
    response->SetSuccess(Json::Value(Json::objectValue));
    return;
  }
  // Null means that the cache could not be read. An empty array or object is a valid answer and
  // passes through.
  if (data.isNull()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to read cache of [%s]", kFile, __LINE__,
                  method.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  response->SetSuccess(data);
}

// ---- usage ----

void GuestAPI::GetUsage(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  if (guest_id.IsInvalid()) return WrongParameters(response, kFile, __LINE__);
  int pid = ReadGuestPid(guest_id.Get());
  // 0 covers both a guest without a process here and a pid file that could not be read.
  if (pid == 0) {
    response->SetError(911, Json::Value());
    return;
  }
  unsigned long long t1 = 0, t2 = 0;
  ProcSample p1;
  // The host total is read before the first process sample and again after the second, so the host
  // span encloses the process span and the share is not overstated by the time the reads take.
  bool first = ReadHostCpuTotal(t1);
  if (first) {
    p1 = SampleProcess(pid);
    first = p1.valid;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ProcSample p2;
  if (first) p2 = SampleProcess(pid);
  if (!first || !p2.valid || !ReadHostCpuTotal(t2)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to sample usage of guest [%s]", kFile, __LINE__,
                  guest_id.Get().c_str());
    response->SetError(914, Json::Value());
    return;
  }
  Json::Value r(Json::objectValue);
  r["vcpu_usage"] = VcpuPerMille(p1.cpu, p2.cpu, t1, t2);
  // Memory is a momentary value, so only the later sample counts; it is the resident memory of the
  // guest's process in KiB.
  r["vmem_used"] = static_cast<Json::Int64>(KiB(p2.rss));
  r["pid"] = pid;
  response->SetSuccess(r);
}

void GuestAPI::GetUsageList(ULVO::APIRequest*, ULVO::APIResponse* response) {
  std::vector<std::string> ids;
  if (UlvoQXC::vgConfEnumLocal(ids) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum local guests", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  struct Entry {
    std::string id;
    int pid;
    ProcSample first;
  };
  std::vector<Entry> entries;
  for (const auto& id : ids) {
    Json::Value rec;
    if (Dashboard(DashCate::Guest, id).Get(rec, _k::object) != 0 || !rec.isObject()) continue;
    // Only guests recorded as running are sampled. One whose pid file is missing stays in the list
    // with pid 0 and zero usage.
    if (!rec[_k::state].isInt() || rec[_k::state].asInt() != UlvoQXC::kGuestRunning) continue;
    entries.push_back({id, ReadGuestPid(id), {}});
  }
  Json::Value out(Json::objectValue);
  out["guests"] = Json::Value(Json::arrayValue);
  if (entries.empty()) {
    response->SetSuccess(out);
    return;
  }
  // All first samples, one sleep, all second samples: one second however
  // many guests run, and one host-time difference for all.
  unsigned long long t1 = 0, t2 = 0;
  if (!ReadHostCpuTotal(t1)) t1 = 0;
  for (auto& e : entries) e.first = SampleProcess(e.pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // second[i] belongs to entries[i], so both must keep the same order and length; a failed sample
  // still takes its place.
  std::vector<ProcSample> second;
  second.reserve(entries.size());
  for (auto& e : entries) second.push_back(SampleProcess(e.pid));
  if (!ReadHostCpuTotal(t2)) t2 = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // A guest that stopped during the second is reported with zeros, where GetUsage would answer
    // 914, so one guest cannot spoil the list for the others.
    bool valid = e.first.valid && second[i].valid;
    Json::Value g(Json::objectValue);
    g["pid"] = e.pid;
    g["guest_id"] = e.id;
    g["vmem_used"] = static_cast<Json::Int64>(valid ? KiB(second[i].rss) : 0);
    g["vcpu_usage"] = valid ? VcpuPerMille(e.first.cpu, second[i].cpu, t1, t2) : 0;
    out["guests"].append(g);
  }
  response->SetSuccess(out);
}

// ---- checks ----

void GuestAPI::CheckHost(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  auto check_type = request->GetAndCheckString("check_type");
  if (guest_id.IsInvalid() || check_type.IsInvalid())
    return WrongParameters(response, kFile, __LINE__);
  const std::string& type = check_type.Get();
  using CheckFn = int (*)(const std::string&, const std::string&, std::vector<int>&);
  // The three checks share one signature, so the loop over the hosts is written once and
  // check_type only selects the function.
  CheckFn check = nullptr;
  if (type == "spec") {
    check = UlvoQXC::vgCheckCapability;
  } else if (type == "boot") {
    check = UlvoQXC::vgCheckResource;
  } else if (type == "migrate") {
    check = UlvoQXC::vgCheckMigration;
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Unknown type [%s]", kFile, __LINE__,
                  talvenor::LogText(type).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  std::vector<std::string> hosts;
  int rc = DashCate::Host.List(hosts);
  if (rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum host", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  for (const auto& host : hosts) {
    std::vector<int> failed;
    // A nonzero result means that the check itself could not be done, and the whole request fails
    // with 999. A host that does not fit is no error: its codes come back in failed, and an empty
    // failed_check means that nothing was objected to.
    if (check(guest_id.Get(), host, failed) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to check [%s] guest [%s] host [%s]", kFile, __LINE__,
                    type.c_str(), guest_id.Get().c_str(), host.c_str());
      response->SetError(999, Json::Value());
      return;
    }
    Json::Value e(Json::objectValue);
    e["host_id"] = host;
    e["failed_check"] = Json::Value(Json::arrayValue);
    for (int c : failed) e["failed_check"].append(c);
    list.append(e);
  }
  response->SetSuccess(list);
}

void GuestAPI::CheckRepoCap(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  if (guest_id.IsInvalid()) return WrongParameters(response, kFile, __LINE__);
  int failed = 0;
  int rc = UlvoQXC::vgCheckGuestRepoHostCapable(guest_id.Get(), failed);
  // Negative is an error, 1 means usable, and any other value means not usable, with the code in
  // failed passed on to the client.
  if (rc < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check repo of guest [%s]", kFile, __LINE__,
                  guest_id.Get().c_str());
    response->SetError(999, Json::Value());
    return;
  }
  Json::Value r(Json::objectValue);
  r["repo_usable"] = rc == 1;
  if (rc != 1) r["failed_check"] = failed;
  response->SetSuccess(r);
}

}  // namespace UlvoQXCWebAPI
