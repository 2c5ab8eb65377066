// Self-fencing of this host's guests (qxc/failover/guest_fence.h).
#include "qxc/failover/guest_fence.h"

#include <fcntl.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "qxc/failover/lease_fence.h"
#include "qxc/failover/ha.h"
#include "qxc/services/cluster_log.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "guest_fence.cc";
constexpr auto kTick = std::chrono::milliseconds(250);
// Seconds between two readings of the HA guests while the lease is held.
constexpr int kRefreshSec = 5;
// Rounds a cluster-log line waits for its names.
constexpr int kNameTries = 6;

std::string GuestsFile() { return talvenor::RootPath("/run/talvenor/liveness/fence-guests"); }

// What the two threads share.
struct Shared {
  std::mutex mu;
  std::set<std::string> ha_guests;
  std::vector<std::string> fenced;  // ids destroyed, for the cluster log
};

std::set<std::string> LoadGuests() {
  std::set<std::string> ids;
  std::ifstream in(GuestsFile());
  std::string line;
  while (std::getline(in, line))
    if (Utils::isUUID(line)) ids.insert(line);
  return ids;
}

// Reads the HA guests (store) and writes their list for a later start.
bool RefreshGuests(Shared* sh) {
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
  talvenor::WriteFileAtomic(GuestsFile(), text, 0644);
  std::lock_guard<std::mutex> lk(sh->mu);
  sh->ha_guests = std::move(ids);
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

// Destroys every active domain here that must not outlive the lease. True
// when none is left running.
bool FencePass(virConnectPtr* conn, Shared* sh) {
  if (!*conn) *conn = virConnectOpen(LibvirtURI().c_str());
  if (!*conn) return false;
  virDomainPtr* doms = nullptr;
  const int n = virConnectListAllDomains(*conn, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
  if (n < 0) {
    virConnectClose(*conn);
    *conn = nullptr;
    return false;
  }
  std::set<std::string> ha;
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    ha = sh->ha_guests;
  }
  bool clean = true;
  for (int i = 0; i < n; ++i) {
    const char* name = virDomainGetName(doms[i]);
    const std::string id = name ? name : "";
    bool fence = Utils::isUUID(id) && ha.count(id);
    if (!fence && Utils::isUUID(id)) {
      char* xml = virDomainGetXMLDesc(doms[i], 0);
      fence = xml && GuestFenceXmlRemoteDisk(xml);
      free(xml);
    }
    if (fence) {
      if (virDomainDestroy(doms[i]) == 0) {
        talvenor::Log(LOG_WARNING, "%s:%d Lease lost: guest [%s] stopped", kFile, __LINE__,
                      id.c_str());
        std::lock_guard<std::mutex> lk(sh->mu);
        sh->fenced.push_back(id);
      } else {
        talvenor::Log(LOG_ERR, "%s:%d Lease lost: guest [%s] not stopped", kFile, __LINE__,
                      id.c_str());
        clean = false;
      }
    }
    virDomainFree(doms[i]);
  }
  free(doms);
  return clean;
}

// The store side: the HA guests while the lease is held, and the cluster
// log of what was fenced.
void StoreSide(const std::atomic<bool>& stop, Shared* sh) {
  std::map<std::string, int> pending;  // guest id -> rounds its line waited
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(kRefreshSec);
  while (!stop.load()) {
    const bool held = LeaseVerdictNow() == LeaseVerdict::kHeld;
    if (held && std::chrono::steady_clock::now() - last >= std::chrono::seconds(kRefreshSec)) {
      last = std::chrono::steady_clock::now();
      if (!RefreshGuests(sh))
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
}

}  // namespace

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
  std::thread store([&] { StoreSide(stop, &sh); });
  virConnectPtr conn = nullptr;
  Watchdog dog;
  LeaseVerdict before = LeaseVerdict::kNoLease;
  while (!stop.load()) {
    const LeaseTimes t = LeaseTimesGet();
    const LeaseVerdict v = LeaseVerdictNow();
    if (v == LeaseVerdict::kLapsed) {
      if (before != LeaseVerdict::kLapsed)
        talvenor::Log(LOG_WARNING, "%s:%d Lease not renewed for %d s: fencing", kFile, __LINE__,
                      t.fence_sec);
      // Fed only once nothing is left to fence: a fencing that hangs lets
      // the watchdog reset the host.
      if (FencePass(&conn, &sh)) dog.Feed();
    } else {
      if (before == LeaseVerdict::kLapsed && v == LeaseVerdict::kHeld) {
        talvenor::Log(LOG_NOTICE, "%s:%d Lease held again", kFile, __LINE__);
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
  if (conn) virConnectClose(conn);
  store.join();
}

}  // namespace UlvoQXC
