// Guests stopped to keep one writer run again (qxc/failover/guest_run_again.h).
#include "qxc/failover/guest_run_again.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "qxc/failover/guest_qemu_procs.h"
#include "qxc/failover/liveness.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/guest/guest_move.h"
#include "qxc/guest/guest_shutdown.h"
#include "qxc/peer/sender.h"
#include "qxc/services/service.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/small_file.h"

namespace UlvoQXC {
namespace {

namespace K = DB::_k;

constexpr const char* kRaFile = "guest_run_again.cc";
// Guest states of the Guest object (guestlib/records/guest.h).
constexpr int kRaOff = 0;
constexpr int kRaRunning = 1;

std::string RaNotesPath() { return talvenor::RootPath("/var/lib/talvenor/qxc/run-again"); }

struct RaNote {
  std::string id, gen, by;  // gen "" when unknown
  int64_t at = 0;           // epoch seconds when noted; 0 unknown (not compared)
  bool operator<(const RaNote& o) const {
    return std::tie(id, gen, by) < std::tie(o.id, o.gen, o.by);
  }
};

// The notes file under an exclusive lock of its own, for one change.
class RaNotesLock {
 public:
  RaNotesLock() {
    const std::string path = RaNotesPath() + ".lock";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~RaNotesLock() {
    if (fd_ >= 0) close(fd_);
  }
  RaNotesLock(const RaNotesLock&) = delete;
  RaNotesLock& operator=(const RaNotesLock&) = delete;

 private:
  int fd_ = -1;
};

std::set<RaNote> RaLoadNotes() {
  std::set<RaNote> notes;
  std::ifstream in(RaNotesPath());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    RaNote n;
    if (!(f >> n.id >> n.gen >> n.by) || !Utils::isUUID(n.id)) continue;
    if (n.gen == "-") n.gen.clear();
    if (!(f >> n.at)) n.at = 0;
    notes.insert(n);
  }
  return notes;
}

bool RaSaveNotes(const std::set<RaNote>& notes) {
  std::string text;
  for (const auto& n : notes)
    text += n.id + " " + (n.gen.empty() ? "-" : n.gen) + " " + n.by + " " +
            std::to_string(n.at) + "\n";
  return talvenor::WriteFileAtomic(RaNotesPath(), text, 0600);
}

std::string RaText(const Json::Value& o, const char* key) {
  return o.isObject() && o[key].isString() ? o[key].asString() : "";
}

// Who a line of the notes file names when it is no note but an
// administrator's stop of the instance, asked while the store was out of
// reach: a note of that instance written after it (the fencer's, in a race
// with that stop) is dropped.
constexpr char kRaByAdmin[] = "admin";

// Whether a note written at `noted` falls within the stop an administrator
// asked at `stopped`: the fencer's stop raced it (a note written before the
// stop went with it). One written later than a stop can take (a shutdown
// the guest ignored, and a fence long after) is a stop of its own. Unknown
// times count as within.
bool RaWithinStop(int64_t noted, int64_t stopped) {
  if (noted <= 0 || stopped <= 0) return true;
  return noted <= stopped + GuestShutdownTimeout() + 60;
}

// True when `notes` holds an administrator's stop of the instance a note
// names (of any instance when the note names none) that the note raced.
bool RaStoppedByAdmin(const std::set<RaNote>& notes, const RaNote& n) {
  for (const auto& t : notes)
    if (t.by == kRaByAdmin && t.id == n.id &&
        (n.gen.empty() || t.gen.empty() || t.gen == n.gen) && RaWithinStop(n.at, t.at))
      return true;
  return false;
}

// Drops the guest's mark while it is the one read (`seen`). 0 when
// dropped or already gone.
int RaDropMark(const std::string& id, const Json::Value& seen) {
  const int rc = UpdateRecordObject(DB::DashCate::Guest, id, [&](Json::Value& o) {
    if (!o.isObject() || o[kRunAgainMark] != seen) return 1;
    o.removeMember(kRunAgainMark);
    return 0;
  });
  return rc == 1 || rc == -ENOENT ? 0 : rc;
}

// Turns a note into the mark of its guest's record. True when the note is
// settled (marked, or no longer this host's to start), with `marked` set
// when the record carries the mark now.
bool RaMarkFromNote(const RaNote& n, const std::string& self, bool* marked) {
  *marked = false;
  // Noted before its stop, and it runs on here (the stop never came, or
  // failed): nothing to start again.
  for (const auto& q : GuestQemusRunning())
    if (q.name == n.id && (n.gen.empty() || GuestGenerationOfXml(q.definition) == n.gen)) {
      talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] noted by the %s still runs here", kRaFile,
                    __LINE__, n.id.c_str(), n.by.c_str());
      return true;
    }
  const int rc = UpdateRecordObject(DB::DashCate::Guest, n.id, [&](Json::Value& o) {
    if (!o.isObject() || RaText(o, K::host_id) != self || !RaText(o, "migrate_dest").empty())
      return 1;
    const std::string gen = RaText(o, kGuestGenMember);
    if (!n.gen.empty() && gen != n.gen) return 1;
    // An administrator stopped this instance, and the note was written in
    // a race with that stop: the stop wins.
    const Json::Value refused = o.get(kRunAgainRefused, Json::Value());
    if (!gen.empty() && RaText(refused, "gen") == gen) {
      // The two times compare only when this host's clock wrote both: a
      // stop of this instance that another host recorded wins whenever it
      // came.
      const std::string by_host = RaText(refused, "host");
      if (!by_host.empty() && by_host != self) return 1;
      const Json::Value at = refused.get("at", Json::Value());
      if (RaWithinStop(n.at, at.isIntegral() ? at.asInt64() : 0)) return 1;
    }
    // Stopped while its start was still being recorded, or the record
    // says it is off already by someone's hand: nothing to start again.
    if (!o[K::state].isInt() ||
        (o[K::state].asInt() != kRaRunning && o[K::state].asInt() != kRaOff))
      return 1;
    o[kRunAgainMark] = GuestRunAgainMarkMake(self, gen, n.by);
    return 0;
  });
  if (rc == 0) {
    *marked = true;
    talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] stopped by the %s is marked to run again", kRaFile,
                  __LINE__, n.id.c_str(), n.by.c_str());
    return true;
  }
  if (rc == 1 || rc == -ENOENT || rc == -EINVAL) {
    talvenor::Log(LOG_NOTICE,
                  "%s:%d Guest [%s] stopped by the %s is not started again here: its record "
                  "names another host, instance or state now, or an administrator stopped it",
                  kRaFile, __LINE__, n.id.c_str(), n.by.c_str());
    return true;
  }
  return false;
}

// Why a guest was stopped, as the cluster log says it.
const char* RaWhy(const std::string& by) {
  if (by == kRunAgainByStop) return "by the stop of its host, as its live migration away failed";
  if (by == kRunAgainByMove) return "by a live migration that failed";
  return "to keep one writer of its disks";
}

// Asks this host's own power-on for the marked instance `gen` of guest
// `id`. True when it answered success.
bool RaPowerOnHere(const std::string& self, const std::string& id, const std::string& gen,
                 int* code) {
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("poweron");
  Json::Value p;
  p["guest_id"] = id;
  p[kRunAgainMark] = gen;
  rq.addParam(p);
  rq.setTimeout(300);
  Sender sender(self);
  UlvoDRCore::Response r = sender.process(rq);
  *code = r.getErrCode();
  return r.isSuccess();
}

// Failures already logged ("id gen"): a pass every few seconds logs each once.
bool RaFirstFailure(const std::string& key) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lk(mu);
  return seen.insert(key).second;
}

// A start that failed is tried again after a wait that doubles from 2 s
// up to a minute (its disks' host may be down for a while): guest id ->
// (next try, last wait).
using RaClock = std::chrono::steady_clock;
std::mutex g_ra_wait_mu;
std::map<std::string, std::pair<RaClock::time_point, std::chrono::seconds>> g_ra_wait;

bool RaDue(const std::string& id) {
  std::lock_guard<std::mutex> lk(g_ra_wait_mu);
  auto it = g_ra_wait.find(id);
  return it == g_ra_wait.end() || RaClock::now() >= it->second.first;
}

void RaFailed(const std::string& id) {
  std::lock_guard<std::mutex> lk(g_ra_wait_mu);
  auto& w = g_ra_wait[id];
  w.second = std::min(std::chrono::seconds(60), std::max(std::chrono::seconds(2), w.second * 2));
  w.first = RaClock::now() + w.second;
}

void RaSettled(const std::string& id) {
  std::lock_guard<std::mutex> lk(g_ra_wait_mu);
  g_ra_wait.erase(id);
}

// Starts guest `id` again here when its record still asks for it. True
// when it was started.
bool RaStartMarked(const std::string& self, const std::string& id) {
  Json::Value o;
  if (vgConfGet(id, o) != 0 || !o.isObject()) return false;
  const Json::Value mark = o[kRunAgainMark];
  if (!GuestRunAgainMarkedFor(o, self)) return false;
  const std::string gen = RaText(o, kGuestGenMember);
  if (RaText(o, K::host_id) != self) {
    // Recovered elsewhere: the mark is not this host's to act on.
    RaDropMark(id, mark);
    return false;
  }
  const int state = o[K::state].isInt() ? o[K::state].asInt() : -1;
  if (state == kRaRunning) {
    // Runs as a newer instance: someone started it.
    const std::string marked = RaText(mark, "gen");
    if (gen != marked) {
      RaDropMark(id, mark);
      return false;
    }
    // The marked instance runs on here: it was marked while this host was
    // cut off but alive (a live move from it ended off by another member),
    // and its record says running again since this host is back. Nothing
    // to start again, now or after its next stop.
    for (const auto& q : GuestQemusRunning())
      if (q.name == id && (marked.empty() || GuestGenerationOfXml(q.definition) == marked)) {
        if (RaDropMark(id, mark) == 0)
          talvenor::Log(LOG_NOTICE,
                        "%s:%d Guest [%s] marked to run again by the %s runs on here: its mark "
                        "is dropped",
                        kRaFile, __LINE__, id.c_str(), RaText(mark, "by").c_str());
        return false;
      }
    // Else a stop not recorded yet: left for later.
    return false;
  }
  if (state != kRaOff) return false;
  for (const auto& q : GuestQemusRunning())
    if (q.name == id) return false;
  if (!RaDue(id)) return false;
  int code = 0;
  const std::string name = GuestNameOrId(id);
  if (!RaPowerOnHere(self, id, RaText(mark, "gen"), &code)) {
    RaFailed(id);
    if (RaFirstFailure(id + " " + RaText(mark, "gen")))
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] stopped by the %s did not start again here: %d",
                    kRaFile, __LINE__, id.c_str(), RaText(mark, "by").c_str(), code);
    return false;
  }
  RaSettled(id);
  RaDropMark(id, mark);
  talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] stopped by the %s started again here", kRaFile,
                __LINE__, id.c_str(), RaText(mark, "by").c_str());
  ClusterLogAdd("SYSTEM", kClusterLogInfo,
                "The virtual machine [%s] was started again on the host [%s]: it had been "
                "stopped %s.",
                name.c_str(), Utils::HostNameOrId(self).c_str(), RaWhy(RaText(mark, "by")));
  return true;
}

// True while this host is recorded in maintenance (a host stop): its
// guests start again only after its next start.
bool RaInMaintenance(const std::string& self) {
  Json::Value state;
  return DB::Dashboard(DB::DashCate::Host, self).Get(state, K::state) == 0 && state.isString() &&
         state.asString() == kHostStateMaintenance;
}

}  // namespace

bool GuestRunAgainNote(const std::string& id, const std::string& gen, const std::string& by) {
  if (!Utils::isUUID(id) || by.empty() || by.find_first_of(" \n\t") != std::string::npos ||
      gen.find_first_of(" \n\t") != std::string::npos)
    return false;
  RaNotesLock lock;
  std::set<RaNote> notes = RaLoadNotes();
  // An administrator stopped that instance already, while the store was out
  // of reach: the stop wins.
  const RaNote note{id, gen, by, static_cast<int64_t>(time(nullptr))};
  if (RaStoppedByAdmin(notes, note)) return true;
  if (!notes.insert(note).second) return true;
  const bool ok = RaSaveNotes(notes);
  if (!ok)
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] stopped by the %s: its note to run again was not "
                  "written",
                  kRaFile, __LINE__, id.c_str(), by.c_str());
  return ok;
}

std::vector<std::string> GuestRunAgainNoted() {
  std::set<std::string> ids;
  for (const auto& n : RaLoadNotes()) ids.insert(n.id);
  return {ids.begin(), ids.end()};
}

int GuestRunAgainForgetNote(const std::string& id) {
  if (!Utils::isUUID(id)) return -EINVAL;
  // The instance that runs here now is the one stopped: a note of it that
  // a fencer writes after this (a race with the stop) is refused. With no
  // instance here, any note of the guest is.
  std::string gen;
  for (const auto& q : GuestQemusRunning())
    if (q.name == id) gen = GuestGenerationOfXml(q.definition);
  RaNotesLock lock;
  std::set<RaNote> notes = RaLoadNotes();
  std::erase_if(notes, [&](const RaNote& n) { return n.id == id; });
  notes.insert({id, gen, kRaByAdmin, static_cast<int64_t>(time(nullptr))});
  return RaSaveNotes(notes) ? 0 : -EIO;
}

int GuestRunAgainForget(const std::string& id) {
  if (!Utils::isUUID(id)) return -EINVAL;
  {
    RaNotesLock lock;
    std::set<RaNote> notes = RaLoadNotes();
    const size_t before = notes.size();
    std::erase_if(notes, [&](const RaNote& n) { return n.id == id && n.by != kRaByAdmin; });
    if (notes.size() != before && !RaSaveNotes(notes)) return -EIO;
  }
  // The mark goes, and the record keeps the instance stopped: a note of it
  // that a fencer writes after this (a race with the stop) marks nothing.
  const std::string self = DB::DBLocalhostID();
  const int rc = UpdateRecordObject(DB::DashCate::Guest, id, [&](Json::Value& o) {
    if (!o.isObject()) return 1;
    const std::string gen = RaText(o, kGuestGenMember);
    if (!o.isMember(kRunAgainMark) && gen.empty()) return 1;
    o.removeMember(kRunAgainMark);
    if (!gen.empty()) {
      Json::Value refused(Json::objectValue);
      refused["gen"] = gen;
      refused["at"] = static_cast<Json::Int64>(time(nullptr));
      if (self != DB::kErrorPath && !self.empty()) refused["host"] = self;
      o[kRunAgainRefused] = refused;
    }
    return 0;
  });
  return rc == 0 || rc == 1 || rc == -ENOENT ? 0 : rc;
}

Json::Value GuestRunAgainMarkMake(const std::string& host, const std::string& gen,
                                  const std::string& by) {
  Json::Value mark(Json::objectValue);
  mark["host"] = host;
  mark["gen"] = gen;
  mark["by"] = by;
  mark["at"] = static_cast<Json::Int64>(time(nullptr));
  return mark;
}

bool GuestRunAgainMarkedFor(const Json::Value& o, const std::string& host) {
  return o.isObject() && o[kRunAgainMark].isObject() && !host.empty() &&
         RaText(o[kRunAgainMark], "host") == host;
}

std::vector<std::string> GuestRunAgainMarkedHere() {
  std::vector<std::string> out;
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath) return out;
  std::vector<std::string> ids;
  if (DB::DashCate::Guest.List(ids) != 0) return out;
  for (const auto& id : ids) {
    Json::Value o;
    if (DB::Dashboard(DB::DashCate::Guest, id).Get(o, K::object) == 0 &&
        GuestRunAgainMarkedFor(o, self))
      out.push_back(id);
  }
  return out;
}

int GuestRunAgainPass(const std::vector<std::string>& marked) {
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath || self.empty()) return 0;
  // A host stop is under way (or the host has not started since): its
  // notes wait, as the guests it shuts down still run while it waits for
  // them, and nothing starts.
  if (HostStopping() || RaInMaintenance(self)) return 0;
  std::set<std::string> todo(marked.begin(), marked.end());
  {
    RaNotesLock lock;
    std::set<RaNote> notes = RaLoadNotes();
    const size_t before = notes.size();
    for (auto it = notes.begin(); it != notes.end();) {
      bool now_marked = false;
      // An administrator's stop (and the notes of its instance) is settled
      // here: the store takes its record's part now (GuestRunAgainForget).
      if (it->by == kRaByAdmin || RaStoppedByAdmin(notes, *it)) {
        if (it->by != kRaByAdmin)
          talvenor::Log(LOG_NOTICE,
                        "%s:%d Guest [%s] stopped by the %s is not started again: an "
                        "administrator stopped it",
                        kRaFile, __LINE__, it->id.c_str(), it->by.c_str());
        ++it;
        continue;
      }
      if (RaMarkFromNote(*it, self, &now_marked)) {
        if (now_marked) todo.insert(it->id);
        it = notes.erase(it);
      } else {
        ++it;
      }
    }
    // Every administrator's stop and the notes it refused go.
    std::erase_if(notes, [&](const RaNote& n) {
      return n.by == kRaByAdmin || RaStoppedByAdmin(notes, n);
    });
    if (notes.size() != before) RaSaveNotes(notes);
  }
  int started = 0;
  for (const auto& id : todo)
    if (RaStartMarked(self, id)) ++started;
  return started;
}

}  // namespace UlvoQXC
