// Self-fencing of this host's guests (qxc/failover/guest_fence.h).
#include "qxc/failover/guest_fence.h"

#include <fcntl.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "qxc/failover/guest_qemu_procs.h"
#include "qxc/failover/guest_run_again.h"
#include "qxc/services/agent_alive.h"
#include "qxc/cluster/lease_fence.h"
#include "qxc/failover/ha.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/store_mirror.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/small_file.h"
#include "talvenor/stop_signals.h"

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "guest_fence.cc";
constexpr auto kTick = std::chrono::milliseconds(250);
// Seconds between two readings of the HA guests while the lease is held.
constexpr int kRefreshSec = 5;
// Rounds a cluster-log line waits for its names.
constexpr int kNameTries = 6;
// How long a fencing pass waits for the libvirt daemon before it ends the
// guests' QEMU processes by their pids.
constexpr auto kLibvirtBound = std::chrono::milliseconds(1000);
// How long a killed QEMU may take to be gone.
constexpr int kKillWaitMs = 1000;
// A failure repeated pass after pass is logged again after this long.
constexpr auto kRelogEvery = std::chrono::seconds(5);

std::string GuestsFile() { return talvenor::RootPath("/run/talvenor/liveness/fence-guests"); }
std::string MembersFile() { return talvenor::RootPath("/run/talvenor/liveness/fence-members"); }
std::string KeptFile() { return talvenor::RootPath("/run/talvenor/liveness/fence-kept"); }

// The guest state of a record that runs (its export admits its host only).
constexpr int kKeptGuestState = 1;

// Guests here that no other member could start while this host's lease is
// lapsed: guest id -> the generation of the instance the record names.
using Kept = std::map<std::string, std::string>;

// A guest the fencer stopped: its id and the generation of the instance
// ("" when its definition could not be read).
using Stopped = std::vector<std::pair<std::string, std::string>>;

// The fencer's loop, watched for liveness (qxc/services/agent_alive.h): a
// pass waits at most kLibvirtBound, then a second per QEMU it kills.
AgentLoop g_fence_loop{"fencer", 30000};

// What the threads share.
struct Shared {
  std::mutex mu;
  std::set<std::string> ha_guests;
  int members = -1;                 // members of the cluster; -1 unknown
  Kept kept;                        // guests that run on through a lapse
  std::vector<std::string> fenced;  // ids destroyed, for the cluster log
  std::vector<std::string> marked;  // guests marked to run again here
  bool notes = false;               // guests noted to run again here
};

// Logs `text` unless the same text was logged less than kRelogEvery ago.
class FailureLog {
 public:
  void Note(int priority, int line, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    auto it = last_.find(text);
    if (it != last_.end() && now - it->second < kRelogEvery) return;
    last_[text] = now;
    talvenor::Log(priority, "%s:%d %s", kFile, line, text.c_str());
  }
  void Clear() { last_.clear(); }

 private:
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

std::set<std::string> LoadGuests() {
  std::set<std::string> ids;
  std::ifstream in(GuestsFile());
  std::string line;
  while (std::getline(in, line))
    if (Utils::isUUID(line)) ids.insert(line);
  return ids;
}

// "<guest id> <generation>" a line.
Kept LoadKept() {
  Kept kept;
  std::ifstream in(KeptFile());
  std::string id, gen;
  while (in >> id >> gen)
    if (Utils::isUUID(id) && !gen.empty()) kept[id] = gen;
  return kept;
}

// The guests whose QEMU runs here that only this host may run: not of an
// HA group (`ha`), and their record names this host, running, with no
// migration under way, and the generation of the instance here. While the
// record stays so, no export admits another host to their disks and no
// member starts them: a lapse of this host's lease pauses them (their
// export out of reach) or lets them run on. False when a record could not
// be read (the last list stays).
bool ReadKept(const std::set<std::string>& ha, Kept* kept) {
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath) return false;
  for (const auto& q : GuestQemusRunning()) {
    if (!Utils::isUUID(q.name) || ha.count(q.name)) continue;
    Json::Value o;
    const int rc = DB::Dashboard(DB::DashCate::Guest, q.name).Get(o, DB::_k::object);
    if (rc == 2) continue;
    if (rc != 0 || !o.isObject()) return false;
    auto text = [&](const char* key) { return o[key].isString() ? o[key].asString() : ""; };
    const std::string gen = text(kGuestGenMember);
    if (text(DB::_k::host_id) != self || !o[DB::_k::state].isInt() ||
        o[DB::_k::state].asInt() != kKeptGuestState || !text("migrate_dest").empty() ||
        gen.empty() || GuestGenerationOfXml(q.definition) != gen)
      continue;
    (*kept)[q.name] = gen;
  }
  return true;
}

int LoadMembers() {
  std::ifstream in(MembersFile());
  int n = -1;
  if (!(in >> n) || n < 0) return -1;
  return n;
}

// The records the HA list and the kept guests are read from.
const std::vector<DB::DashCate>& FenceCategories() {
  static const std::vector<DB::DashCate> cats = {DB::DashCate::Host, DB::DashCate::HAGroup,
                                                 DB::DashCate::Guest, DB::DashCate::Repository};
  return cats;
}

std::vector<std::string> FencePrefixes() {
  std::vector<std::string> out;
  for (const auto& c : FenceCategories())
    out.push_back(std::string(DB::kDashboardPrefix) + c.name() + "/");
  return out;
}

// The lists below are read again every few seconds and seldom change: a
// file that already says `text` is left as it is (no write, no sync).
void WriteIfChanged(const std::string& path, const std::string& text) {
  std::string now;
  if (talvenor::ReadSmallFile(path, &now) && now == text) return;
  talvenor::WriteFileAtomic(path, text, 0644);
}

// Reads the HA guests and the number of members and writes them down for a
// later start: from the watched copy while it is in step, else from the
// store (one read per category).
bool RefreshGuests(Shared* sh, const StoreMirror& mirror) {
  std::shared_ptr<const StoreMirror::Kvs> copy = mirror.Copy();
  const DB::ReadSnapshot view = copy ? DB::ReadSnapshot(FenceCategories(), std::move(copy))
                                     : DB::ReadSnapshot(FenceCategories());
  std::vector<std::string> hosts;
  const int listed = DB::DashCate::Host.List(hosts);
  if (listed == 0 || listed == 2) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(MembersFile()).parent_path(), ec);
    WriteIfChanged(MembersFile(), std::to_string(hosts.size()) + "\n");
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->members = static_cast<int>(hosts.size());
  }
  std::vector<HAInfo> list;
  if (haList(list) != 0) return false;
  std::set<std::string> ids;
  std::string text;
  for (const auto& i : list) {
    if (!Utils::isUUID(i.guest_id) || !ids.insert(i.guest_id).second) continue;
    text += i.guest_id + "\n";
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(GuestsFile()).parent_path(), ec);
  // Written before the list of guests that run on through a lapse, which
  // may name a guest only once it is known not to be of an HA group.
  WriteIfChanged(GuestsFile(), text);
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->ha_guests = ids;
  }
  {
    // Read through the same view, cheaply: the guests whose record asks
    // this host to start them again.
    std::vector<std::string> marked = GuestRunAgainMarkedHere();
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->marked = std::move(marked);
  }
  Kept kept;
  if (!ReadKept(ids, &kept)) return false;
  std::string lines;
  for (const auto& [id, gen] : kept) lines += id + " " + gen + "\n";
  WriteIfChanged(KeptFile(), lines);
  std::lock_guard<std::mutex> lk(sh->mu);
  sh->kept = std::move(kept);
  return true;
}

// The kernel watchdog, when the host's settings arm it.
class Watchdog {
 public:
  ~Watchdog() { Disarm(); }
  void Arm(int timeout_sec) {
    if (fd_ >= 0) return;
    fd_ = open("/dev/watchdog", O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      talvenor::Log(LOG_ERR, "%s:%d /dev/watchdog not opened", kFile, __LINE__);
      return;
    }
    int t = timeout_sec;
    ioctl(fd_, WDIOC_SETTIMEOUT, &t);
    talvenor::Log(LOG_NOTICE, "%s:%d Watchdog armed (%d s)", kFile, __LINE__, t);
  }
  void Feed() {
    if (fd_ >= 0) ioctl(fd_, WDIOC_KEEPALIVE, nullptr);
  }
  void Disarm() {
    if (fd_ < 0) return;
    if (write(fd_, "V", 1) != 1) talvenor::Log(LOG_ERR, "%s:%d Watchdog not disarmed", kFile, __LINE__);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Whether domain `id` must not outlive the lease: one that another member
// could start meanwhile. That is a guest of an HA group, or one whose disk
// is another host's export (`definition`, its XML) unless it is the
// instance of a guest that only this host may run (`kept`, read while the
// lease was held). In a cluster of one no other member could start it: it
// runs on.
bool MustFence(const std::string& id, const std::string& definition,
               const std::set<std::string>& ha, const Kept& kept, int members) {
  if (!Utils::isUUID(id)) return false;
  if (members == 1) return false;
  if (ha.count(id) != 0) return true;
  if (!GuestFenceXmlRemoteDisk(definition)) return false;
  const auto k = kept.find(id);
  return k == kept.end() || GuestGenerationOfXml(definition) != k->second;
}

// The fencer's talk with the libvirt daemon, on a thread of its own so that
// a daemon that does not answer holds up no fencing pass: each pass asks
// for one round and waits at most kLibvirtBound for it. Kept alive by the
// thread while a call hangs.
struct LibvirtSide {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool wanted = false;   // a round is asked for
  bool busy = false;     // a round runs
  uint64_t rounds = 0;   // rounds ended
  bool clean = false;    // the last round left nothing to fence
  std::set<std::string> ha;
  Kept kept;
  int members = -1;
  // Ids destroyed and failures of rounds not yet taken by a pass (a round
  // may end after its pass stopped waiting).
  Stopped destroyed;
  std::vector<std::string> failures;
};

// One round: destroys through libvirt every active domain that must not
// outlive the lease. True when none is left running.
bool LibvirtRound(virConnectPtr* conn, const std::set<std::string>& ha, const Kept& kept,
                  int members, Stopped* destroyed, std::vector<std::string>* failures) {
  if (!*conn) *conn = virConnectOpen(LibvirtURI().c_str());
  if (!*conn) {
    failures->push_back("libvirt daemon not reached");
    return false;
  }
  virDomainPtr* doms = nullptr;
  const int n = virConnectListAllDomains(*conn, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
  if (n < 0) {
    failures->push_back("libvirt daemon did not list its domains");
    virConnectClose(*conn);
    *conn = nullptr;
    return false;
  }
  bool clean = true;
  for (int i = 0; i < n; ++i) {
    const char* name = virDomainGetName(doms[i]);
    const std::string id = name ? name : "";
    bool fence = false;
    std::string gen;
    if (Utils::isUUID(id) && members != 1) {
      char* xml = virDomainGetXMLDesc(doms[i], 0);
      const std::string definition = xml ? xml : "";
      free(xml);
      fence = ha.count(id) != 0 ||
              (!definition.empty() && MustFence(id, definition, ha, kept, members));
      gen = GuestGenerationOfXml(definition);
    }
    if (fence) {
      // Noted before it stops: a fencer that dies right after loses no
      // guest (a note of one that still runs is dropped later).
      GuestRunAgainNote(id, gen, kRunAgainByFence);
      if (virDomainDestroy(doms[i]) == 0) {
        destroyed->emplace_back(id, gen);
      } else {
        failures->push_back("guest [" + id + "] not stopped through libvirt");
        clean = false;
      }
    }
    virDomainFree(doms[i]);
  }
  free(doms);
  return clean;
}

void LibvirtLoop(std::shared_ptr<LibvirtSide> side) {
  virConnectPtr conn = nullptr;
  std::unique_lock<std::mutex> lk(side->mu);
  while (true) {
    side->cv.wait(lk, [&] { return side->stop || side->wanted; });
    if (side->stop) break;
    side->wanted = false;
    side->busy = true;
    const std::set<std::string> ha = side->ha;
    const Kept kept = side->kept;
    const int members = side->members;
    lk.unlock();
    Stopped destroyed;
    std::vector<std::string> failures;
    const bool clean = LibvirtRound(&conn, ha, kept, members, &destroyed, &failures);
    lk.lock();
    side->busy = false;
    side->clean = clean;
    side->destroyed.insert(side->destroyed.end(), destroyed.begin(), destroyed.end());
    side->failures.insert(side->failures.end(), failures.begin(), failures.end());
    ++side->rounds;
    side->cv.notify_all();
  }
  lk.unlock();
  if (conn) virConnectClose(conn);
}

// Logs the guests the fencer stopped, for the cluster log as well (each
// was noted to run again just before its stop, qxc/failover/guest_run_again.h).
void NoteStopped(const Stopped& stopped, Shared* sh) {
  for (const auto& s : stopped)
    talvenor::Log(LOG_WARNING, "%s:%d Lease lost: guest [%s] stopped", kFile, __LINE__,
                  s.first.c_str());
  if (stopped.empty()) return;
  std::lock_guard<std::mutex> lk(sh->mu);
  sh->notes = true;
  for (const auto& s : stopped) sh->fenced.push_back(s.first);
}

// One fencing pass: a round through libvirt bounded by kLibvirtBound, then
// every QEMU of a domain that must not outlive the lease and still runs is
// killed by its pid and seen gone. True when none is left running.
bool FencePass(LibvirtSide* side, Shared* sh, FailureLog* failed) {
  std::set<std::string> ha;
  Kept kept;
  int members;
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    ha = sh->ha_guests;
    kept = sh->kept;
    members = sh->members;
  }
  Stopped stopped;
  {
    std::unique_lock<std::mutex> lk(side->mu);
    if (side->busy) {
      failed->Note(LOG_ERR, __LINE__,
                   "Lease lost: the libvirt daemon has not answered the last fencing round; "
                   "guests are ended by their pids");
    } else {
      const uint64_t before = side->rounds;
      side->ha = ha;
      side->kept = kept;
      side->members = members;
      side->wanted = true;
      side->cv.notify_all();
      if (!side->cv.wait_for(lk, kLibvirtBound, [&] { return side->rounds != before; }))
        failed->Note(LOG_ERR, __LINE__,
                     "Lease lost: the libvirt daemon did not answer within " +
                         std::to_string(kLibvirtBound.count()) +
                         " ms; guests are ended by their pids");
    }
    // What the rounds ended so far did, this pass's or an earlier one's.
    stopped.swap(side->destroyed);
    for (const auto& f : side->failures) failed->Note(LOG_ERR, __LINE__, "Lease lost: " + f);
    side->failures.clear();
  }
  bool clean = true;
  for (const auto& q : GuestQemusRunning()) {
    if (!MustFence(q.name, q.definition, ha, kept, members)) continue;
    GuestRunAgainNote(q.name, GuestGenerationOfXml(q.definition), kRunAgainByFence);
    if (GuestQemuKill(q.pid, q.name, kKillWaitMs)) {
      talvenor::Log(LOG_WARNING, "%s:%d Lease lost: QEMU %d of guest [%s] killed", kFile,
                    __LINE__, static_cast<int>(q.pid), q.name.c_str());
      if (std::none_of(stopped.begin(), stopped.end(),
                       [&](const auto& s) { return s.first == q.name; }))
        stopped.emplace_back(q.name, GuestGenerationOfXml(q.definition));
    } else {
      failed->Note(LOG_ERR, __LINE__,
                   "Lease lost: QEMU " + std::to_string(q.pid) + " of guest [" + q.name +
                       "] still runs after SIGKILL");
      clean = false;
    }
  }
  NoteStopped(stopped, sh);
  return clean;
}

// The store side: the HA guests while the lease is held (read again every
// kRefreshSec seconds, and within a second of a change of the copy), and
// the cluster log of what was fenced. The fencing passes never wait on it.
void StoreSide(const std::atomic<bool>& stop, Shared* sh) {
  StoreMirror mirror(FencePrefixes());
  mirror.Start();
  uint64_t seen = 0;
  std::map<std::string, int> pending;  // guest id -> rounds its line waited
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(kRefreshSec);
  while (!stop.load()) {
    const bool held = LeaseVerdictNow() == LeaseVerdict::kHeld;
    const auto now = std::chrono::steady_clock::now();
    const uint64_t generation = mirror.Generation();
    const bool due = now - last >= std::chrono::seconds(kRefreshSec) ||
                     (generation != seen && now - last >= std::chrono::seconds(1));
    if (held && due) {
      last = now;
      seen = generation;
      if (!RefreshGuests(sh, mirror))
        talvenor::Log(LOG_WARNING, "%s:%d HA guests unreadable; the last list stays", kFile,
                      __LINE__);
      {
        std::lock_guard<std::mutex> lk(sh->mu);
        for (const auto& id : sh->fenced) pending[id];
        sh->fenced.clear();
      }
      // Names are read from the store, which may still be catching up just
      // after the lease came back: a line waits for them a few rounds, then
      // goes with the ids.
      const std::string self = DB::DBLocalhostID();
      for (auto it = pending.begin(); it != pending.end();) {
        Json::Value conf;
        const bool named =
            DB::Dashboard(DB::DashCate::Guest, it->first).Get(conf, DB::_k::object) == 0 &&
            conf[DB::_k::name].isString() && !conf[DB::_k::name].asString().empty();
        const std::string host = self == DB::kErrorPath ? "" : Utils::HostNameOrId(self);
        const bool host_named = !host.empty() && host != self;
        if ((!named || !host_named) && ++it->second < kNameTries) {
          ++it;
          continue;
        }
        const std::string name = named ? conf[DB::_k::name].asString() : it->first;
        ClusterLogAdd("SYSTEM", kClusterLogWarning,
                      "The virtual machine [%s] was stopped on the host [%s] because the host "
                      "lost its cluster lease.",
                      name.c_str(), host.empty() ? self.c_str() : host.c_str());
        it = pending.erase(it);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  mirror.Stop();
}

// The guests stopped to keep one writer start again here once the lease
// is held (qxc/failover/guest_run_again.h): a look every 2 s while a note
// or a mark naming this host is there. Apart from the fencing passes and
// the store side, as a start may take a while.
void RunAgainSide(const std::atomic<bool>& stop, Shared* sh) {
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->notes = !GuestRunAgainNoted().empty();
  }
  while (!stop.load()) {
    if (LeaseVerdictNow() == LeaseVerdict::kHeld) {
      std::vector<std::string> marked;
      bool notes;
      {
        std::lock_guard<std::mutex> lk(sh->mu);
        marked = sh->marked;
        notes = sh->notes;
      }
      // Notes of other processes too (a host stop, a failed move).
      notes = notes || !GuestRunAgainNoted().empty();
      if (notes || !marked.empty()) {
        GuestRunAgainPass(marked);
        const bool left = !GuestRunAgainNoted().empty();
        std::lock_guard<std::mutex> lk(sh->mu);
        sh->notes = left;
      }
    }
    talvenor::SleepUnlessStopped(stop, std::chrono::seconds(2));
  }
}

}  // namespace

AgentLoop& GuestFenceLoop() { return g_fence_loop; }

int GuestFenceNow() {
  const std::set<std::string> ha = LoadGuests();
  const Kept kept = LoadKept();
  const int members = LoadMembers();
  int result = 0;
  for (const auto& q : GuestQemusRunning()) {
    if (!MustFence(q.name, q.definition, ha, kept, members)) continue;
    GuestRunAgainNote(q.name, GuestGenerationOfXml(q.definition), kRunAgainByFence);
    if (!GuestQemuKill(q.pid, q.name, kKillWaitMs)) {
      talvenor::Log(LOG_ERR, "%s:%d No fencer: QEMU %d of guest [%s] still runs after SIGKILL",
                    kFile, __LINE__, static_cast<int>(q.pid), q.name.c_str());
      result = -1;
      continue;
    }
    talvenor::Log(LOG_WARNING, "%s:%d No fencer: QEMU %d of guest [%s] killed", kFile, __LINE__,
                  static_cast<int>(q.pid), q.name.c_str());
    if (result >= 0) ++result;
  }
  return result;
}

bool GuestFenceXmlRemoteDisk(const std::string& xml) {
  size_t pos = 0;
  while ((pos = xml.find("<disk ", pos)) != std::string::npos) {
    const size_t end = xml.find("</disk>", pos);
    const std::string el = xml.substr(pos, end == std::string::npos ? end : end - pos);
    if (el.find("protocol='nbd'") != std::string::npos ||
        el.find("protocol=\"nbd\"") != std::string::npos)
      return true;
    if (end == std::string::npos) break;
    pos = end;
  }
  return false;
}

void GuestFenceRun(const std::atomic<bool>& stop, const std::function<void()>& lease_back) {
  Shared sh;
  sh.ha_guests = LoadGuests();
  sh.members = LoadMembers();
  sh.kept = LoadKept();
  std::thread store([&] { StoreSide(stop, &sh); });
  std::thread again([&] { RunAgainSide(stop, &sh); });
  auto side = std::make_shared<LibvirtSide>();
  std::thread(LibvirtLoop, side).detach();
  FailureLog failed;
  Watchdog dog;
  const int64_t started = BootClockMs();
  LeaseVerdict before = LeaseVerdict::kOutside;
  while (!stop.load()) {
    AgentLoopBeat(g_fence_loop);
    const LeaseTimes t = LeaseTimesGet();
    LeaseVerdict v = LeaseVerdictNow();
    // A member with no stamp of this boot has not shown that it holds its
    // lease: once the fence time has passed since this fencer started, it
    // fences as if the lease lapsed.
    if (v == LeaseVerdict::kNoLease &&
        BootClockMs() - started >= static_cast<int64_t>(t.fence_sec) * 1000)
      v = LeaseVerdict::kLapsed;
    if (v == LeaseVerdict::kLapsed) {
      if (before != LeaseVerdict::kLapsed)
        talvenor::Log(LOG_WARNING, "%s:%d Lease not renewed for %d s: fencing", kFile, __LINE__,
                      t.fence_sec);
      // Fed only once nothing is left to fence: a fencing that hangs lets
      // the watchdog reset the host.
      if (FencePass(side.get(), &sh, &failed)) dog.Feed();
    } else {
      if (before == LeaseVerdict::kLapsed && v == LeaseVerdict::kHeld) {
        talvenor::Log(LOG_NOTICE, "%s:%d Lease held again", kFile, __LINE__);
        failed.Clear();
        // A round that ended after the last pass stopped waiting.
        Stopped late;
        {
          std::lock_guard<std::mutex> lk(side->mu);
          late.swap(side->destroyed);
          side->failures.clear();
        }
        NoteStopped(late, &sh);
        if (lease_back) lease_back();
      }
      if (v == LeaseVerdict::kHeld && t.watchdog)
        dog.Arm(std::max(1, t.lease_sec - t.fence_sec - 1));
      dog.Feed();
    }
    before = v;
    std::this_thread::sleep_for(kTick);
  }
  dog.Disarm();
  {
    // The libvirt thread ends after its round; one stuck in a call is left
    // to the process's end.
    std::lock_guard<std::mutex> lk(side->mu);
    side->stop = true;
    side->cv.notify_all();
  }
  store.join();
  again.join();
}

}  // namespace UlvoQXC
