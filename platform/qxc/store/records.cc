/*
 * Reads and edits JSON records of the cluster store, and reads a few version and type files of the
 * host. The listing calls load a whole category through ListObjects and then filter it in memory,
 * mostly by this host's id or its repositories. The Update calls check the key, choose options and
 * meet in UpdateValueAt, which reads a value, lets a callback change it and writes it back in a
 * transaction that fails if the value moved meanwhile. Guest edits take that path too, which keeps
 * the separate "state" key in step with the object. Dashboard reads answer 2 for a value that is
 * not there, which callers here turn into an empty result, a default or a negative code.
 */
#include "qxc/store/records.h"

#include <fcntl.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
using DB::Dashboard;
using DB::DashCate;

// Every object of a category, in key order; 0 (also when empty) or the
// store's failure.
int ListObjects(const DashCate& cate, std::vector<std::pair<std::string, Json::Value>>* out) {
  out->clear();
  std::vector<std::string> ids;
  int rc = cate.List(ids);
  // 2 means that nothing is listed, which counts as an empty category and not as a failure.
  if (rc != 0 && rc != 2) return rc;
  for (const auto& id : ids) {
    Json::Value obj;
    if (Dashboard(cate, id).Get(obj, DB::_k::object) == 0 && obj.isObject()) {
      out->emplace_back(id, obj);
    }
  }
  return 0;
}

// The kernel makes a new random UUID for each read of this file; getline drops the line end.
std::string NewId() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string id;
  std::getline(in, id);
  return id;
}

}  // namespace

int RepoListInHost(Json::Value& repos) {
  repos = Json::Value(Json::arrayValue);
  std::string self = DB::DBLocalhostID();
  std::vector<std::pair<std::string, Json::Value>> all;
  int rc = ListObjects(DashCate::Repository, &all);
  if (rc != 0) return rc;
  for (auto& [id, obj] : all) {
    if (obj[DB::_k::host_id].asString() != self) continue;
    // An object without its own id gets the one from its key, in the returned copy. The overload
    // for ids relies on this member.
    if (!obj.isMember(DB::_k::repository_id)) obj[DB::_k::repository_id] = id;
    repos.append(obj);
  }
  return 0;
}

int RepoListInHost(std::vector<std::string>& ids) {
  ids.clear();
  Json::Value repos;
  // The Json::Value argument selects the overload above, so this is no recursion.
  int rc = RepoListInHost(repos);
  if (rc != 0) return rc;
  for (const auto& r : repos) ids.push_back(r[DB::_k::repository_id].asString());
  return 0;
}

int QXCHostMgtIPGet(const std::string& host_id, std::string& ip) {
  Json::Value obj;
  // The tests run in this order because indexing a value that is not an object by name is an error
  // in jsoncpp. `ip` is left untouched on failure.
  if (!Utils::isUUID(host_id) || DB::Dashboard(DB::DashCate::Host, host_id).Get(obj, DB::_k::object) != 0 ||
      !obj.isObject() || !obj[DB::_k::management_ip].isString() ||
      obj[DB::_k::management_ip].asString().empty())
    return -1;
  ip = obj[DB::_k::management_ip].asString();
  return 0;
}

// The name of this host's repository `i` (from 0) when none is given:
// "<host name>-repo<i + 1>", so that the repositories that each member
// makes at cluster create and join do not all bear one name.
static std::string DefaultRepoName(size_t i) {
  std::string host = HostSetting("hostname");
  if (host.empty()) {
    // The buffer is zeroed and its last byte withheld from gethostname, so a name that is cut
    // short still ends in a null.
    char buf[256] = {0};
    if (gethostname(buf, sizeof(buf) - 1) == 0) host = buf;
  }
  const std::string n = "repo" + std::to_string(i + 1);
  // With host name "node1", i = 0 gives "node1-repo1"; with no name to be had it gives "repo1".
  return host.empty() ? n : host + "-" + n;
}

int RepoCreate(const std::vector<std::string>& volume_paths, const std::vector<std::string>& names,
               const Json::Value& /*settings*/, bool /*flag*/, std::vector<std::string>& created) {
  created.clear();
  // The fault code may have either sign; the caller gets a negative value in both cases.
  if (int code = Utils::FaultCode("repo_create"); code != 0) return -std::abs(code);
  std::string self = DB::DBLocalhostID();
  // Without a real host id the repositories would be stored under an owner that no host matches,
  // so nothing is created.
  if (self == DB::kErrorPath) return -EINVAL;
  for (size_t i = 0; i < volume_paths.size(); ++i) {
    const std::string& vol = volume_paths[i];
    // Paths must be absolute. The ".." test is on the plain text, so a harmless name such as
    // "/vol..1" is refused as well. Paths are checked one at a time, after the earlier ones were
    // already created.
    if (vol.empty() || vol[0] != '/' || vol.find("..") != std::string::npos) return -EINVAL;
    Json::Value obj(Json::objectValue);
    std::string id = NewId();
    obj[DB::_k::repository_id] = id;
    obj[DB::_k::host_id] = self;
    obj[DB::_k::location_volume] = vol;
    // With two paths and names {"a"}, the first repository is "a" and the second gets
    // DefaultRepoName(1), which ends in "repo2".
    obj[DB::_k::name] = i < names.size() ? names[i] : DefaultRepoName(i);
    if (Dashboard(DashCate::Repository, id).Set(obj, DB::_k::object) != 0) return -EIO;
    // A new repository is usable at once, and linked under its host.
    if (Dashboard(DashCate::Repository, id).Set("online", DB::_k::state) != 0 ||
        Dashboard(DashCate::Host, self).Set(id, std::string(DB::_k::repositories) + "/" + id) != 0)
      return -EIO;
    // An id is reported once its object, state and host link are all written. After a failure
    // `created` therefore holds the repositories finished before it.
    created.push_back(id);
  }
  return 0;
}

int ULVOFSTypeGetFromDisk(const std::string& volume) {
  if (volume.empty() || volume[0] != '/' || !talvenor::PathWithin("/", volume)) return 1;
  std::ifstream in(talvenor::RootPath(talvenor::NormalizePath(volume) + "/.fstype"));
  int type = 1;
  // A failed number extraction can set `type` to 0, so the default of 1 has to be returned
  // explicitly.
  if (!(in >> type)) return 1;
  return type;
}

int vgConfEnum(std::vector<std::string>& ids) {
  ids.clear();
  std::string self = DB::DBLocalhostID();
  std::vector<std::string> repos;
  int rc = RepoListInHost(repos);
  if (rc != 0) return rc;
  std::vector<std::pair<std::string, Json::Value>> all;
  rc = ListObjects(DashCate::Guest, &all);
  if (rc != 0) return rc;
  for (const auto& [id, obj] : all) {
    std::string repo = obj[DB::_k::repository_id].asString();
    // Either condition is enough: a guest whose host_id names another host still counts when its
    // repository is here.
    if (obj[DB::_k::host_id].asString() == self ||
        std::find(repos.begin(), repos.end(), repo) != repos.end()) {
      ids.push_back(id);
    }
  }
  return 0;
}

int vgConfGet(const std::string& id, Json::Value& conf) {
  int rc = Dashboard(DashCate::Guest, id).Get(conf, DB::_k::object);
  // Positive store codes are negated to keep the sign rule: 2, no such value, becomes -2, which
  // equals -ENOENT on Linux.
  if (rc != 0) return rc < 0 ? rc : -rc;
  return conf.isObject() ? 0 : -EINVAL;
}

bool vgIsGeneralVM(const Json::Value& conf) {
  // Records without the flag count as general VMs; a stored false is what excludes one.
  return !conf.isMember(DB::_k::is_general_vm) || conf[DB::_k::is_general_vm].asBool();
}

int vgConfSerialNumberGet(const std::string& id, std::string& serial) {
  Json::Value conf;
  int rc = vgConfGet(id, conf);
  if (rc != 0) return rc;
  // A guest with no serial number gives the same code as a missing guest, so callers cannot tell
  // the two apart by it.
  if (!conf[DB::_k::serial_number].isString()) return -ENOENT;
  serial = conf[DB::_k::serial_number].asString();
  return 0;
}

int vgConfSet(const std::string& id, const Json::Value& members) {
  if (!members.isObject()) return -EINVAL;
  // The merge runs inside the compared write, so on a lost race it is applied again to the newly
  // read object and the other writer's members survive. It works on top-level members: a nested
  // object is replaced whole.
  return UpdateRecordObject(DashCate::Guest, id, [&](Json::Value& conf) {
    if (!conf.isObject()) return -EINVAL;
    for (const auto& name : members.getMemberNames()) conf[name] = members[name];
    return 0;
  });
}

int vgConfSerialNumberSet(const std::string& id, const std::string& serial) {
  Json::Value m(Json::objectValue);
  m[DB::_k::serial_number] = serial;
  return vgConfSet(id, m);
}

int vgConfRepoIdGet(const std::string& id, std::string& repo_id) {
  Json::Value conf;
  int rc = vgConfGet(id, conf);
  if (rc != 0) return rc;
  repo_id = conf[DB::_k::repository_id].asString();
  // An empty repository id, or none, is answered as -ENOENT although the guest itself was read.
  return repo_id.empty() ? -ENOENT : 0;
}

int vgConfIsGuestOnline(const std::string& id, bool& online) {
  int fault = 0;
  // An armed fault with code 0 is answered as -EIO, so it cannot pass for a successful read that
  // left `online` unset.
  if (FaultTake("vgConfIsGuestOnline", &fault)) return fault == 0 ? -EIO : fault;
  std::string state;
  int rc = Dashboard(DashCate::Guest, id).Get(state, DB::_k::state);
  // No state part means offline. A guest that does not exist at all reads the same way, as its
  // object is not looked at.
  if (rc == 2) {
    online = false;
    return 0;
  }
  if (rc != 0) return rc;
  online = state == "running";
  return 0;
}

int vgConfHostGet(const std::string& id, std::string& host_id) {
  Json::Value conf;
  // All read failures become -1, because vgConfGet can itself answer -2, which here is reserved
  // for a guest that names no host.
  if (vgConfGet(id, conf) != 0) return -1;
  host_id = conf[DB::_k::host_id].asString();
  return host_id.empty() ? -2 : 0;
}

int vDiskListGetinHost(Json::Value& disks) {
  disks = Json::Value(Json::arrayValue);
  std::vector<std::string> repos;
  int rc = RepoListInHost(repos);
  if (rc != 0) return rc;
  std::vector<std::pair<std::string, Json::Value>> all;
  rc = ListObjects(DashCate::vDisk, &all);
  if (rc != 0) return rc;
  for (auto& [id, obj] : all) {
    // A disk belongs to this host through its repository alone; a disk that names no repository,
    // or one elsewhere, is left out.
    if (std::find(repos.begin(), repos.end(), obj[DB::_k::repository_id].asString()) ==
        repos.end()) {
      continue;
    }
    // As with repositories, the id from the key fills a missing member, and the overload for ids
    // reads it from there.
    if (!obj.isMember("vdisk_id")) obj["vdisk_id"] = id;
    disks.append(obj);
  }
  return 0;
}

int vDiskListGetinHost(std::vector<std::string>& ids) {
  ids.clear();
  Json::Value disks;
  int rc = vDiskListGetinHost(disks);
  if (rc != 0) return rc;
  for (const auto& d : disks) ids.push_back(d["vdisk_id"].asString());
  return 0;
}

int NetworkList(Json::Value& networks) {
  networks = Json::Value(Json::arrayValue);
  std::vector<std::pair<std::string, Json::Value>> all;
  int rc = ListObjects(DashCate::NetworkGroup, &all);
  if (rc != 0) return rc;
  for (auto& [id, obj] : all) {
    // The group id from the key is added to the returned copy when the stored object lacks it.
    if (!obj.isMember(DB::_k::network_group_id)) obj[DB::_k::network_group_id] = id;
    networks.append(obj);
  }
  return 0;
}

int ReplicaConfRepair(const std::string& id, int status, Json::Value& conf) {
  Json::Value obj;
  int rc = Dashboard(DashCate::GuestReplica, id).Get(obj, DB::_k::object);
  if (rc != 0) return rc < 0 ? rc : -rc;
  if (!obj.isObject()) return -EINVAL;
  // The status goes into the answer alone; the stored object is not written. `conf` is assigned
  // last, so a failure leaves it as it was.
  obj[DB::_k::status] = status;
  conf = obj;
  return 0;
}

int QXCHostConfGet(const std::string& host_id, Json::Value& conf) {
  if (!DB::IsValidKeySegment(host_id)) return -EINVAL;
  Dashboard host(DashCate::Host, host_id);
  // The host's object is checked first, so that an unknown host gives -ENOENT and is not mistaken
  // for a known one without configuration.
  if (host.Exist(DB::_k::object) != 0) return -ENOENT;
  int rc = host.Get(conf, "conf");
  // A known host that has stored no configuration yet answers an empty object, which lets
  // QXCHostConfSet merge its first changes into it.
  if (rc == 2) {
    conf = Json::Value(Json::objectValue);
    return 0;
  }
  return rc == 0 && conf.isObject() ? 0 : -EIO;
}

int QXCHostConfSet(const std::string& host_id, const Json::Value& changes) {
  if (int code = Utils::FaultCode("host_conf_set"); code != 0) return -std::abs(code);
  Json::Value conf;
  int rc = QXCHostConfGet(host_id, conf);
  if (rc != 0) return rc;
  // Members named in `changes` replace the stored ones whole; the others are kept.
  for (const auto& name : changes.getMemberNames()) conf[name] = changes[name];
  return Dashboard(DashCate::Host, host_id).Set(conf, "conf") == 0 ? 0 : -EIO;
}

NXInfo NXInfo::local() {
  NXInfo info;
  // These defaults hold for each member the file does not give: a file with just "vernum": 5100
  // yields 5100 and still 4000 for the compatible version.
  info.vernum = 5000;
  info.critnum = 0;
  info.compatible_vernum = 4000;
  info.compatible_critnum = 0;
  Json::Value v;
  if (talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/version.json"), &v) &&
      v.isObject()) {
    info.vernum = v.get("vernum", info.vernum).asInt();
    info.critnum = v.get("critnum", info.critnum).asInt();
    info.compatible_vernum = v.get("compatible_vernum", info.compatible_vernum).asInt();
    info.compatible_critnum = v.get("compatible_critnum", info.compatible_critnum).asInt();
  }
  return info;
}

bool NXInfo::compatible(const NXInfo& other) const {
  // The critical-update number matters between equal versions alone. With a compatible pair of
  // 4000 and 2, 4000/1 fails, 4000/2 passes and 4100/0 passes.
  if (other.vernum != compatible_vernum) return other.vernum > compatible_vernum;
  return other.critnum >= compatible_critnum;
}

// Splits the text at dots and dashes into numbers, so that "1.10" orders above "1.9". Each early
// return leaves valid_ false, and parts_ may then hold the numbers read so far, so check isValid()
// before comparing.
PkgVersion::PkgVersion(const std::string& text) : text_(text) {
  if (text.empty() || text.size() > 64) return;
  std::string cur;
  for (size_t i = 0; i <= text.size(); ++i) {
    // One step past the end a dot is supplied, so the last number is stored by the same branch as
    // the others: "1.2-3" gives 1, 2, 3.
    char c = i < text.size() ? text[i] : '.';
    if (c >= '0' && c <= '9') {
      cur.push_back(c);
      // At most nine digits, so std::stol cannot overflow even where long has 32 bits.
      if (cur.size() > 9) return;
    } else if (c == '.' || c == '-') {
      // An empty number is refused, as in "1..2", ".1" or "1.".
      if (cur.empty()) return;
      parts_.push_back(std::stol(cur));
      cur.clear();
    } else {
      return;
    }
  }
  valid_ = !parts_.empty();
}

int PkgCompatRecordGet(PkgCompatRecord& rec) {
  const std::string kOwn = "1.0.0";
  std::string path = talvenor::RootPath("/etc/talvenor/package.json");
  Json::Value v(Json::objectValue);
  // A missing file leaves `v` an empty object and so gives the defaults; a file that is there but
  // unreadable as a JSON object is an error.
  if (access(path.c_str(), F_OK) == 0 && (!talvenor::JsonFromFile(path, &v) || !v.isObject())) {
    return -EINVAL;
  }
  rec.installed = PkgVersion(v.get("version", kOwn).asString());
  // The latest versions fall back to the values just read: a file with just "version": "1.2.0"
  // gives 1.2.0 for installed and latest, and 1.0.0 for both compatible ones.
  rec.latest = PkgVersion(v.get("latest", rec.installed.str()).asString());
  rec.compatible = PkgVersion(v.get("compatible", kOwn).asString());
  rec.latest_compatible = PkgVersion(v.get("latest_compatible", rec.compatible.str()).asString());
  // The two latest versions are not checked here, so a malformed one does not fail the call and
  // shows in its own isValid().
  if (!rec.installed.isValid() || !rec.compatible.isValid()) return -EINVAL;
  return 0;
}

namespace {
// Holds a function and not a number, so each compared write asks for the window afresh. Atomic
// because it may be set while other threads write records.
std::atomic<int (*)()> g_retry_window{nullptr};
}  // namespace

void RecordRetryWindowSet(int (*window_sec)()) { g_retry_window.store(window_sec); }

int RecordRetryWindowSec() {
  int (*f)() = g_retry_window.load();
  const int sec = f ? f() : 10;
  // A window of zero or less would end the retries at once, so it falls back to 10 seconds.
  return sec > 0 ? sec : 10;
}

int UpdateRecordObject(const DB::DashCate& cate, const std::string& id,
                       const std::function<int(Json::Value&)>& change) {
  return UpdateRecordObject(cate, id, change, Json::Value(Json::arrayValue), 0);
}

namespace {

// What one compared write changes: the record's object, or another part
// of it; `create`: a value that does not exist is made from a null value,
// written only while it still does not exist; `whole_record`: a part is
// written only while the record's object exists.
struct CompareWrite {
  // Not owned: the string must outlive the write that uses it.
  const char* part = DB::_k::object;
  bool create = false;
  bool whole_record = false;
};

// The body of the compared writes.
int UpdateValueAt(const DB::DashCate& cate, const std::string& id, const CompareWrite& how,
                  const std::function<int(Json::Value&)>& change, const Json::Value& also,
                  int also_failed, const Json::Value& also_ops = Json::Value(Json::arrayValue));

}  // namespace

int UpdateRecordObject(const DB::DashCate& cate, const std::string& id,
                       const std::function<int(Json::Value&)>& change, const Json::Value& also,
                       int also_failed) {
  // The one difference from UpdateNamedRecordObject is this check, which holds ids to UUIDs where
  // that call takes any key segment.
  if (!Utils::isUUID(id)) return -EINVAL;
  return UpdateValueAt(cate, id, CompareWrite{}, change, also, also_failed);
}

int UpdateNamedRecordObject(const DB::DashCate& cate, const std::string& key,
                            const std::function<int(Json::Value&)>& change) {
  if (!DB::IsValidKeySegment(key)) return -EINVAL;
  return UpdateValueAt(cate, key, CompareWrite{}, change, Json::Value(Json::arrayValue), 0);
}

int UpdateNamedRecordObject(const DB::DashCate& cate, const std::string& key,
                            const std::function<int(Json::Value&)>& change,
                            const Json::Value& also, int also_failed, const Json::Value& also_ops) {
  if (!DB::IsValidKeySegment(key)) return -EINVAL;
  return UpdateValueAt(cate, key, CompareWrite{}, change, also, also_failed, also_ops);
}

int UpdateOrCreateRecordObject(const DB::DashCate& cate, const std::string& key,
                               const std::function<int(Json::Value&)>& change) {
  return UpdateOrCreateRecordObject(cate, key, change, Json::Value(Json::arrayValue), 0);
}

int UpdateOrCreateRecordObject(const DB::DashCate& cate, const std::string& key,
                               const std::function<int(Json::Value&)>& change,
                               const Json::Value& also, int also_failed,
                               const Json::Value& also_ops) {
  if (!DB::IsValidKeySegment(key)) return -EINVAL;
  CompareWrite how;
  how.create = true;
  return UpdateValueAt(cate, key, how, change, also, also_failed, also_ops);
}

int UpdateRecordPart(const DB::DashCate& cate, const std::string& id, const std::string& part,
                     const std::function<int(Json::Value&)>& change) {
  // The object has its own calls, and a guest's state part is written along with its object, so
  // neither may be changed here on its own.
  if (!DB::IsValidKeySegment(id) || !DB::IsValidKeySegment(part) || part == DB::_k::object ||
      part == DB::_k::state)
    return -EINVAL;
  CompareWrite how;
  // Points into the caller's string, which lives until UpdateValueAt returns.
  how.part = part.c_str();
  how.create = true;
  how.whole_record = true;
  return UpdateValueAt(cate, id, how, change, Json::Value(Json::arrayValue), 0);
}

namespace {

// Optimistic update: read the value with its revision, change a copy, and commit if the revision
// still stands. A lost race starts over from the read, so what is written derives from the value
// it replaces.
int UpdateValueAt(const DB::DashCate& cate, const std::string& id, const CompareWrite& how,
                  const std::function<int(Json::Value&)>& change, const Json::Value& also,
                  int also_failed, const Json::Value& also_ops) {
  std::string key = Dashboard(cate, id).PathOf(how.part);
  if (key.empty()) return -EINVAL;
  const std::string object_key = Dashboard(cate, id).PathOf(DB::_k::object);
  // Tells a record's object, which must be a JSON object, from another part, which may be any JSON
  // value.
  const bool object = key == object_key;
  // A guest's state is mirrored in its record's "state" key ("running" or
  // "off"): written in the same transaction whenever the state changes.
  const bool guest = cate == DashCate::Guest && object;
  const std::string mirror_key = guest ? Dashboard(cate, id).PathOf(DB::_k::state) : "";
  EtcdClient etcd;
  // Lost races are tried again, after a short wait that grows, for at most
  // the retry window.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(RecordRetryWindowSec());
  // The waits run 5, 10, 20, 40 and then 50 ms each.
  auto wait = std::chrono::milliseconds(5);
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // Gives up before a sleep that would reach the deadline. The first attempt runs without this
      // test, so even a short window allows one try.
      if (std::chrono::steady_clock::now() + wait >= give_up) return -EAGAIN;
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, std::chrono::milliseconds(50));
    }
    // Looked up before `change` runs, so a missing record is answered as -ENOENT without calling
    // it. The compare below covers a record deleted after this read.
    if (how.whole_record) {
      EtcdKv rec;
      const int rrc = etcd.GetKv(object_key, &rec);
      if (rrc == kEtcdNotFound) return -ENOENT;
      if (rrc != kEtcdOk) return -EIO;
    }
    EtcdKv kv;
    int rc = etcd.GetKv(key, &kv);
    if (rc == kEtcdNotFound && !how.create) return -ENOENT;
    if (rc != kEtcdOk && rc != kEtcdNotFound) return -EIO;
    const bool absent = rc == kEtcdNotFound;
    Json::Value obj;
    if (!absent && (!talvenor::JsonParse(kv.value, &obj) || (object && !obj.isObject())))
      return -EIO;
    // Taken before `change`, which edits `obj` in place. A new value is still null here and has no
    // state to remember.
    const Json::Value state_before = obj.isObject() ? obj[DB::_k::state] : Json::Value();
    // Runs once per attempt, each time on a newly read value, so it must not carry results over
    // from an earlier attempt. A nonzero answer leaves the store unwritten.
    if (int c = change(obj); c != 0) return c;
    Json::Value txn;
    // Nothing wrote the value since it was read (or made it meanwhile).
    txn["compare"].append(absent ? EtcdCompareKeyAbsent(key)
                                 : EtcdCompareModRevision(key, kv.mod_revision));
    // A part belongs to a record that still exists.
    if (how.whole_record) txn["compare"].append(EtcdCompareKeyExists(object_key));
    for (const auto& c : also) txn["compare"].append(c);
    Json::Value op;
    op["request_put"]["key"] = key;
    op["request_put"]["value"] = talvenor::JsonToString(obj);
    txn["success"].append(op);
    // An edit that leaves the state alone does not touch the mirror key.
    if (guest && !mirror_key.empty() && obj[DB::_k::state] != state_before) {
      Json::Value m;
      m["request_put"]["key"] = mirror_key;
      m["request_put"]["value"] =
          obj[DB::_k::state].isInt() && obj[DB::_k::state].asInt() == 1 ? "running" : "off";
      txn["success"].append(m);
    }
    // Being in the success branch, these operations take effect together with the write or not at
    // all.
    for (const auto& o : also_ops) txn["success"].append(o);
    // Failed, the answer carries the value as it is now.
    Json::Value now;
    now["request_range"]["key"] = key;
    txn["failure"].append(now);
    bool ok = false;
    Json::Value answer;
    rc = etcd.Txn(txn, &ok, &answer);
    // A lost lock cannot be won back by trying again, so this ends the loop where a lost race
    // would repeat it.
    if (rc == kEtcdLockLost) return -ENOLCK;
    if (rc != kEtcdOk) return -EIO;
    if (ok) return 0;
    // Without extra compares the failure means that the value changed or the record went away. The
    // next attempt reads again and finds out which.
    if (also.empty()) continue;
    // The value is as read (still absent, or at the revision read): one of
    // `also` failed.
    const Json::Value& kvs = answer["responses"][0]["response_range"]["kvs"];
    // Read at revision 40 and answered with 40, the value did not move, so an extra compare
    // failed; answered with 41, another writer got in and the loop goes on. For an absent value
    // the same test is that the range is still empty. The revision arrives as decimal text, hence
    // the conversion.
    const bool as_read =
        absent ? !kvs.isArray() || kvs.empty()
               : kvs.isArray() && kvs.size() == 1 &&
                     std::strtoll(kvs[0]["mod_revision"].asString().c_str(), nullptr, 10) ==
                         kv.mod_revision;
    if (as_read) return also_failed;
  }
}

}  // namespace

}  // namespace UlvoQXC
