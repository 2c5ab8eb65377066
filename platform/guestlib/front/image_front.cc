/*
 * Spreads guest images over the cluster's hosts and answers questions about their records.
 * Creation groups the target repositories by owning host, then for each host uploads the source
 * once, waits for that host's create task and merges its codes into one result with an entry per
 * repository. Upload, create and cleanup must run in that order, because the create task works
 * from the uploaded file. Progress reaches other threads only through ImageProgress, under its
 * mutex. The record calls read the dashboard store afresh and change image and guest records
 * through UpdateRecordObject. The NXO part keeps task records as JSON files, handled under root
 * ids.
 */
#include "guestlib/front/image_front.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "guestlib/front/ova.h"
#include "guestlib/records/guest.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/store/faults.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

constexpr char kSrc[] = "image_front.cc";
constexpr int kCreateFailed = 1302;

// The failure switch of a call that may fail for some keys only: true when
// the call fails for `key` now (result in `rc`).
bool KeyedFault(const char* function, const std::string& key, int* rc) {
  // The shape of `out` decides who fails: an array fails just the keys it lists, with the code
  // already in `rc`; an object gives each key its own code; anything else fails every key. With
  // {"r1": -5}, r1 fails with -5 and r2 runs normally.
  Json::Value out;
  if (!FaultTake(function, rc, &out)) return false;
  if (out.isArray()) {
    for (const auto& v : out)
      if (v.isString() && v.asString() == key) return true;
    return false;
  }
  // The comma expression stores the key's code and then yields true. A listed code of 0 therefore
  // still returns true, and the caller answers 0 without doing its work.
  if (out.isObject()) return out.isMember(key) && out[key].isInt() ? (*rc = out[key].asInt(), true)
                                                                    : false;
  return true;
}

// Version numbers of a Pelmo file name "..._<major>.<minor>[.<x>][-<build>].pat".
void PelmoVersion(const std::string& file_name, int& major, int& minor, int& build) {
  // Zeroed first, so that each early return below leaves the documented 0 for an absent version.
  major = minor = build = 0;
  // Searching from the end lets the name itself hold underscores. "My_Box_7.2.1-69057.pat" gives
  // `v` = "7.2.1-69057", then `ver` = "7.2.1" and `bld` = "69057", and so major 7, minor 2, build
  // 69057; the third number is dropped.
  size_t us = file_name.rfind('_');
  size_t dot = file_name.rfind(".pat");
  if (us == std::string::npos || dot == std::string::npos || dot <= us) return;
  std::string v = file_name.substr(us + 1, dot - us - 1);
  std::string ver = v, bld;
  if (size_t dash = v.find('-'); dash != std::string::npos) {
    ver = v.substr(0, dash);
    bld = v.substr(dash + 1);
  }
  auto num = [](const std::string& t, int& out) {
    // At most nine digits keeps the value within 999999999, which fits an int, so std::stoi cannot
    // throw. The digits-only test also refuses signs and blanks.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out = std::stoi(t);
    return true;
  };
  size_t d1 = ver.find('.');
  if (d1 == std::string::npos) return;
  size_t d2 = ver.find('.', d1 + 1);
  // Parsed into locals so that a bad minor number does not leave a lone major in the caller's
  // variables.
  int a = 0, b = 0, c = 0;
  if (!num(ver.substr(0, d1), a) ||
      !num(ver.substr(d1 + 1, d2 == std::string::npos ? std::string::npos : d2 - d1 - 1), b))
    return;
  // An unreadable build costs only the build number: "7.2-beta" still gives 7, 2 and 0.
  if (!bld.empty() && !num(bld, c)) c = 0;
  major = a;
  minor = b;
  build = c;
}

// Limits the value to 0..100 before storing it, so 130 is kept as 100 and -1 as 0. A null
// `progress` is accepted, which spares the callbacks a test of their own.
void SetCounter(ImageProgress* progress, const char* map, const std::string& key, int pct) {
  if (progress == nullptr) return;
  std::lock_guard<std::mutex> g(progress->mu);
  progress->record[map][key] = pct < 0 ? 0 : (pct > 100 ? 100 : pct);
}

// Runs the host's image creation for its repositories from the file
// registered there under `upload_id`. The remote task's per-repository
// results go into `ret` ({repository id: code}); a host-wide failure code
// otherwise.
int CreateOnHost(const std::string& host, const std::string& upload_id, const std::string& id,
                 const std::string& type, const std::string& name, const std::string& file_name,
                 const std::vector<std::string>& repos, const std::function<void(int)>& on_create,
                 std::map<std::string, int>& ret) {
  UlvoDRCore::Request req;
  req.setAPI("ULVO.QXC.Guest.Image");
  req.setVersion(1);
  req.setMethod("create");
  // This "task_id" names the upload. The "task_id" in the response below is another one, that of
  // the create task, and is the one polled.
  req.addParam("task_id", upload_id);
  req.addParam("id", id);
  req.addParam("type", type);
  req.addParam("name", name);
  req.addParam("file_name", file_name);
  Json::Value list(Json::arrayValue);
  for (const auto& r : repos) list.append(r);
  req.addParam("image_repos", list);
  Sender sender(host);
  UlvoDRCore::Response resp = sender.process(req);
  // A successful answer without a task id counts as a failure too, since there would be nothing to
  // wait for.
  if (!resp.isSuccess() || !resp.hasDataField("task_id")) {
    int code = resp.getErrCode();
    talvenor::Log(LOG_ERR, "%s:%d Failed to start image create on host %s [%d]", kSrc, __LINE__,
                  host.c_str(), code);
    // Codes of 0 or below become kCreateFailed, so a failed start can never be read as success by
    // the caller.
    return code > 0 ? code : kCreateFailed;
  }
  Json::Value result;
  int rc = Utils::PollTaskWait(
      host, resp.getDataField("task_id").asString(), &result, 1,
      [&](Json::Value& status) {
        // Calling an empty std::function throws, hence the test of `on_create`. Statuses without a
        // whole-number progress are passed over.
        if (on_create && status.isObject() && status["progress"].isIntegral())
          on_create(status["progress"].asInt());
        return 0;
      },
      Utils::PollTaskErrHandler);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Image create on host %s failed [%d]", kSrc, __LINE__,
                  host.c_str(), rc);
    return rc > 0 ? rc : kCreateFailed;
  }
  // Malformed entries are skipped, not reported. Their repositories stay missing from `ret`, and
  // GuestImageCreate then gives them kCreateFailed.
  for (const auto& e : result["image_repos"])
    if (e.isObject() && e["repo_id"].isString() && e["ret"].isIntegral())
      ret[e["repo_id"].asString()] = e["ret"].asInt();
  return 0;
}

// Forgets (this host) or cleans (another host) an upload made for a host.
void CleanUpload(const std::string& host, const std::string& upload_id) {
  // On this host it is enough to drop the upload's id directly; another host has to be asked by
  // request. Either failure is only logged, so the outcome of the create stands.
  if (host == DB::DBLocalhostID()) {
    if (Utils::UploadTaskIdDestroy(upload_id) < 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to forget upload %s", kSrc, __LINE__,
                    upload_id.c_str());
    return;
  }
  UlvoDRCore::Request req;
  req.setAPI("ULVO.QXC.Utils");
  req.setVersion(1);
  req.setMethod("upload_clean");
  req.addParam("task_id", upload_id);
  if (!Sender(host).process(req).isSuccess())
    talvenor::Log(LOG_ERR, "%s:%d Failed to clean upload %s on host %s", kSrc, __LINE__,
                  upload_id.c_str(), host.c_str());
}

// A guest without the list reads as null here, which iterates like an empty array, so it simply
// does not name the image.
bool GuestNamesImage(const Json::Value& guest, const std::string& image_id) {
  for (const auto& v : guest[_k::iso_images])
    if (v.isString() && v.asString() == image_id) return true;
  return false;
}

// Guests of `ids` that name the image, split by whether they run.
int SplitUse(const std::string& image_id, const std::vector<std::string>& ids,
             std::vector<std::string>& in_use, std::vector<std::string>& in_conf) {
  in_use.clear();
  in_conf.clear();
  for (const auto& g : ids) {
    Json::Value o;
    int rc = Dashboard(DashCate::Guest, g).Get(o, _k::object);
    // 2 is the store's answer for a missing entry: a guest deleted after its id was listed is no
    // error. Other failures end the call, because an unread guest might be using the image.
    if (rc == 2) continue;  // gone meanwhile
    if (rc != 0) return -EIO;
    if (!GuestNamesImage(o, image_id)) continue;
    std::string state;
    // The state is a part of its own beside the object. If it cannot be read, `state` stays empty
    // and the object's own state number decides alone.
    Dashboard(DashCate::Guest, g).Get(state, _k::state);
    // Either sign is enough: the state part saying "running", or a recorded state number other
    // than kGuestOff. A guest with neither goes to `in_conf`.
    const bool running =
        state == "running" || (o[_k::state].isInt() && o[_k::state].asInt() != kGuestOff);
    (running ? in_use : in_conf).push_back(g);
  }
  return 0;
}

}  // namespace

// Flattens the nested records into one row per copy: an image with repos {h1: {a, b}, h2: {c}}
// gives three rows that differ only in host and repository.
int GuestImageList(const std::string& host_id, const std::string& filter,
                   std::vector<GuestImageRepoInfo>& images) {
  int rc = 0;
  if (FaultTake("GuestImageList", &rc)) return rc;
  Json::Value all;
  if (GuestImageList(all) != 0) return -EIO;
  // Cleared only once the records are read, so a failed listing leaves the caller's vector as it
  // was.
  images.clear();
  for (const auto& e : all) {
    if (!filter.empty() && e["type"].asString() != filter) continue;
    const Json::Value& repos = e[_k::repos];
    if (!repos.isObject()) continue;
    for (const auto& host : repos.getMemberNames()) {
      if (!host_id.empty() && host != host_id) continue;
      if (!repos[host].isObject()) continue;
      for (const auto& repo : repos[host].getMemberNames()) {
        GuestImageRepoInfo i;
        i.id = e["image_id"].asString();
        i.type = e["type"].asString();
        i.name = e["name"].asString();
        i.repo_id = repo;
        i.host_id = host;
        // The optional figures are tested for their type before conversion, as jsoncpp throws on a
        // value it cannot convert. A missing figure is reported as 0 or "".
        i.used_size = e["size"].isUInt64() ? e["size"].asUInt64() : 0;
        i.vdisk_id = e["vdisk_id"].isString() ? e["vdisk_id"].asString() : "";
        i.virtual_size = e["virtual_size"].isUInt64() ? e["virtual_size"].asUInt64() : 0;
        i.major = e["major"].isInt() ? e["major"].asInt() : 0;
        i.minor = e["minor"].isInt() ? e["minor"].asInt() : 0;
        i.buildnum = e["buildnum"].isInt() ? e["buildnum"].asInt() : 0;
        images.push_back(i);
      }
    }
  }
  return 0;
}

int GuestImagePatchIsValid(const std::string& type, const std::string& path, bool& valid) {
  int rc = 0;
  if (FaultTake("GuestImagePatchIsValid", &rc)) return rc;
  valid = false;
  // Only an unknown type is an error. A file that cannot be opened, or is not a regular one, is a
  // normal answer: 0 with `valid` false.
  if (type != "iso" && type != "disk" && type != "pelmo") return -EINVAL;
  talvenor::ScopedRootIds root;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked
  // with fstat on the descriptor, so the file judged is the very one that was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  if (type == "pelmo") {
    valid = st.st_size > 0;
  } else if (type == "iso") {
    char id[5];
    // The descriptors start at sector 16 of 2048 bytes, which is byte 32768; one type byte comes
    // first, so the identifier lies at 32769. A shorter file returns fewer than five bytes and
    // stays invalid.
    valid = ::pread(fd, id, sizeof(id), 32769) == static_cast<ssize_t>(sizeof(id)) &&
            std::equal(id, id + 5, "CD001");
  } else {
    // qemu-img reads the open file, so a link put in place meanwhile is not
    // followed.
    Json::Value info;
    // The path carries this process's own pid because "/proc/self" would mean whichever process
    // opens it. The descriptor has to stay open until the call returns.
    valid = Utils::GetDiskImageInfo(
                "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd), info) == 0 &&
            info["format"].isString() && !info["format"].asString().empty() &&
            info["virtual-size"].isUInt64() && info["virtual-size"].asUInt64() > 0;
  }
  ::close(fd);
  return 0;
}

int GuestImageSendToHost(const std::string& host, const std::string& path, const std::string& id,
                         const std::string& type, const std::string& name,
                         const std::string& file_name, const std::vector<std::string>& repos,
                         const std::function<void(int)>& on_upload,
                         const std::function<void(int)>& on_create,
                         std::map<std::string, int>& ret) {
  std::string upload_id;
  if (Utils::UploadFileToTargetHost(host, path, upload_id, [&](int pct) {
        if (on_upload) on_upload(pct);
      }) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to upload image file to host %s", kSrc, __LINE__,
                  host.c_str());
    return kCreateFailed;
  }
  // Reports the full upload even if the last callback stopped short of 100.
  if (on_upload) on_upload(100);
  // The code is held back so that the upload is cleaned after a failed create as well.
  // CreateOnHost returns after waiting for the task, so the file is not taken away before that
  // wait ends.
  const int code = CreateOnHost(host, upload_id, id, type, name, file_name, repos, on_create, ret);
  CleanUpload(host, upload_id);
  return code;
}

namespace {

// The repositories grouped by their host, each once; a repository whose
// host cannot be read gets kCreateFailed in `ret`.
std::map<std::string, std::vector<std::string>> ReposByHost(const std::vector<std::string>& repos,
                                                            std::map<std::string, int>& ret) {
  std::map<std::string, std::vector<std::string>> by_host;
  for (const auto& r : repos) {
    std::string host;
    if (RepoHostGet(r, host) < 0 || host.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host id by repo id %s", kSrc, __LINE__,
                    talvenor::LogText(r).c_str());
      // The failure is noted at once and the repository left out of the groups, so the remaining
      // ones still get their copy.
      ret[r] = kCreateFailed;
      continue;
    }
    auto& list = by_host[host];
    // Keeps a repository listed twice from being sent twice: [a, b, a] on one host becomes [a, b].
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
  }
  return by_host;
}

// The figures of an image file for the image list: "size" (bytes), and for
// "disk" its "virtual_size", for "pelmo" the version in its file name.
Json::Value ImageFigures(const std::string& type, const std::string& file_name,
                         const std::string& path) {
  Json::Value figures(Json::objectValue);
  {
    talvenor::ScopedRootIds root;
    struct stat st;
    // When stat fails, "size" is left out altogether, so the record does not claim a size of 0.
    // The virtual size below is treated the same way.
    if (::stat(path.c_str(), &st) == 0) figures["size"] = static_cast<Json::UInt64>(st.st_size);
  }
  if (type == "disk") {
    Json::Value info;
    talvenor::ScopedRootIds root;
    if (Utils::GetDiskImageInfo(path, info) == 0 && info["virtual-size"].isUInt64())
      figures["virtual_size"] = info["virtual-size"].asUInt64();
  } else if (type == "pelmo") {
    int major, minor, build;
    // Unlike the sizes, the three version numbers are always written, as 0 when the file name does
    // not parse.
    PelmoVersion(file_name, major, minor, build);
    figures["major"] = major;
    figures["minor"] = minor;
    figures["buildnum"] = build;
  }
  return figures;
}

}  // namespace

Json::Value GuestImageCreate(const std::string& type, const std::string& name,
                             const std::string& file_name, const std::string& path,
                             const std::vector<std::string>& repos, ImageProgress* progress) {
  // One id is shared by all hosts, which makes their copies entries of a single image record.
  const std::string id = talvenor::NewUuid();
  Json::Value result(Json::objectValue);
  result["id"] = id;
  std::map<std::string, int> ret;
  const std::map<std::string, std::vector<std::string>> by_host = ReposByHost(repos, ret);
  if (progress != nullptr) {
    std::lock_guard<std::mutex> g(progress->mu);
    // Totals and zero entries are in place before the first transfer, so a reader sees the full
    // scale from the start: three hosts give totals of 300.
    progress->record["upload_total"] = static_cast<Json::Int>(100 * by_host.size());
    progress->record["create_total"] = static_cast<Json::Int>(100 * by_host.size());
    for (const auto& [host, list] : by_host) {
      progress->record["upload"][host] = 0;
      progress->record["create"][host] = 0;
    }
  }
  bool any = false;
  for (const auto& [host, list] : by_host) {
    const int code = GuestImageSendToHost(
        host, path, id, type, name, file_name, list,
        [&, h = host](int pct) { SetCounter(progress, "upload", h, pct); },
        [&, h = host](int pct) { SetCounter(progress, "create", h, pct); }, ret);
    // Set to 100 after a failure too, so the counters reach their totals once every host is
    // handled. Success or failure is told by the codes in `ret` alone.
    SetCounter(progress, "upload", host, 100);
    SetCounter(progress, "create", host, 100);
    for (const auto& r : list) {
      // A host-wide code overrides whatever the task reported for single repositories. Without
      // one, a repository the task did not mention counts as failed, so silence is never taken for
      // success.
      if (code != 0) ret[r] = code;
      else if (!ret.count(r)) ret[r] = kCreateFailed;
      if (ret[r] == 0) any = true;
    }
  }
  if (any) {
    // The file's figures for the image list.
    const Json::Value figures = ImageFigures(type, file_name, path);
    // Done once, after all hosts, and only if at least one repository took the image. A failure is
    // just logged, since the copies themselves are in place.
    int u = UpdateRecordObject(DashCate::Image, id, [&](Json::Value& o) {
      for (const auto& k : figures.getMemberNames()) o[k] = figures[k];
      return 0;
    });
    if (u != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to record the figures of image %s [%d]", kSrc,
                    __LINE__, id.c_str(), u);
  }
  result["image_repos"] = Json::Value(Json::arrayValue);
  std::set<std::string> seen;
  for (const auto& r : repos) {
    // A repeated repository is reported once, at its first position.
    if (!seen.insert(r).second) continue;
    Json::Value e(Json::objectValue);
    e["repo_id"] = r;
    e["ret"] = ret.count(r) ? ret[r] : kCreateFailed;
    result["image_repos"].append(e);
  }
  return result;
}

int GuestImageCheckISOInUse(const std::string& image_id, std::vector<std::string>& in_use,
                            std::vector<std::string>& in_conf) {
  int rc = 0;
  if (FaultTake("GuestImageCheckISOInUse", &rc)) return rc;
  std::vector<std::string> ids;
  int l = DashCate::Guest.List(ids);
  // 2 from the listing means there are no guests, which leaves both result lists empty and is a
  // success.
  if (l != 0 && l != 2) return -EIO;
  return SplitUse(image_id, ids, in_use, in_conf);
}

int GuestImageCheckISOInUse(const std::string& image_id, const std::vector<std::string>& guests,
                            std::vector<std::string>& in_use, std::vector<std::string>& in_conf) {
  int rc = 0;
  if (FaultTake("GuestImageCheckISOInUse", &rc)) return rc;
  return SplitUse(image_id, guests, in_use, in_conf);
}

int GuestImageRemoveISOGuestConf(const std::string& image_id,
                                 const std::vector<std::string>& guests) {
  int rc = 0;
  if (FaultTake("GuestImageRemoveISOGuestConf", &rc)) return rc;
  for (const auto& g : guests) {
    // The callback returns 1 for a guest that does not name the image. The test below lets that
    // pass, together with -ENOENT for a guest that is gone.
    int u = UpdateRecordObject(DashCate::Guest, g, [&](Json::Value& o) {
      if (!GuestNamesImage(o, image_id)) return 1;
      // The slot is overwritten instead of erased, so the other entries keep their positions:
      // ["a", "x"] without x becomes ["a", "unmounted"].
      for (auto& v : o[_k::iso_images])
        if (v.isString() && v.asString() == image_id) v = "unmounted";
      return 0;
    });
    // Stops at the first real error; guests earlier in the list keep their change.
    if (u < 0 && u != -ENOENT) return u;
  }
  return 0;
}

int GuestImageConfDelete(const std::string& image_id) {
  int rc = 0;
  if (FaultTake("GuestImageConfDelete", &rc)) return rc;
  // The id selects what RmDirForce removes, so a malformed one is refused before the store is
  // touched.
  if (!Utils::isUUID(image_id)) return -EINVAL;
  Dashboard rec(DashCate::Image, image_id);
  int e = rec.Exist(_k::object);
  // A record that is already gone counts as deleted, so repeating the call answers 0.
  if (e == 2) return 0;
  if (e != 0) return -EIO;
  return rec.RmDirForce() == 0 ? 0 : -EIO;
}

int GuestImageConfDelete(const std::string& image_id, const std::string& host_id,
                         const std::string& repo_id, bool update) {
  int rc = 0;
  if (KeyedFault("GuestImageConfDelete", repo_id, &rc)) return rc;
  if (!update) return 0;
  bool empty = false;
  int u = UpdateRecordObject(DashCate::Image, image_id, [&](Json::Value& o) {
    Json::Value& repos = o[_k::repos];
    if (!repos.isObject() || !repos[host_id].isObject()) return 1;
    repos[host_id].removeMember(repo_id);
    if (repos[host_id].empty()) repos.removeMember(host_id);
    // Only noted here; the record is deleted after the update has returned, not from inside its
    // callback.
    empty = repos.empty();
    return 0;
  });
  if (u == -ENOENT || u == 1) return 0;
  if (u != 0) return u;
  // The other overload asks the failure switch of the same name again, this time without regard to
  // the repository.
  return empty ? GuestImageConfDelete(image_id) : 0;
}

int GuestImageNameSet(const std::string& image_id, const std::string& name) {
  int rc = 0;
  if (FaultTake("GuestImageNameSet", &rc)) return rc;
  return UpdateRecordObject(DashCate::Image, image_id, [&](Json::Value& o) {
    o["name"] = name;
    return 0;
  });
}

int vgConfEnumOnHost(const std::string& host_id, std::vector<std::string>& ids) {
  int rc = 0;
  if (KeyedFault("vgConfEnumOnHost", host_id, &rc)) return rc;
  ids.clear();
  std::vector<std::string> all;
  int l = DashCate::Guest.List(all);
  if (l != 0 && l != 2) return -EIO;
  for (const auto& g : all) {
    Json::Value o;
    int r = Dashboard(DashCate::Guest, g).Get(o, _k::object);
    if (r == 2) continue;
    // One unreadable guest fails the whole call, so a partial list is not passed off as complete.
    // `ids` may by then hold the guests found earlier.
    if (r != 0) return -EIO;
    if (o[_k::host_id].isString() && o[_k::host_id].asString() == host_id) ids.push_back(g);
  }
  return 0;
}

}  // namespace UlvoQXC

namespace NXO {
namespace {

// Without "/" and the two dot names, the result is always a single path component. The cast
// matters because isalnum is undefined for negative char values.
bool PlainName(const std::string& n) {
  if (n.empty() || n == "." || n == ".." || n.size() > 200) return false;
  for (char c : n)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '@' || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

// <root>/tmp/NXOTaskMgr/<group>, made root's own (0700) when missing; ""
// when it cannot be had or is not a plain folder.
std::string GroupDir(const std::string& group) {
  const std::string top = talvenor::RootPath("/tmp/NXOTaskMgr");
  const std::string dir = top + "/" + group;
  // Works from the top down, since mkdir makes one level only. A level that exists is accepted
  // with the mode it has, but lstat then refuses a link or file standing in its place.
  for (const auto& d : {talvenor::RootPath("/tmp"), top, dir}) {
    if (::mkdir(d.c_str(), d == talvenor::RootPath("/tmp") ? 01777 : 0700) != 0 && errno != EEXIST)
      return "";
    struct stat st;
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  }
  return dir;
}

}  // namespace

Task::Task(const std::string& group, const std::string& task_id) : group_(group), id_(task_id) {}

std::string Task::path() const {
  // The constructor stores any names, so the check is made here. setProperty and remove rely on
  // the empty path to refuse a bad group or id.
  if (!PlainName(group_) || !PlainName(id_)) return "";
  return talvenor::RootPath("/tmp/NXOTaskMgr/" + group_ + "/" + id_);
}

bool Task::setProperty(const std::string& name, const Json::Value& value) {
  if (path().empty() || name.empty()) return false;
  talvenor::ScopedRootIds root;
  const std::string dir = GroupDir(group_);
  if (dir.empty()) return false;
  Json::Value rec;
  struct stat st;
  // A missing record starts as an empty object. One that exists but is a link, or does not hold a
  // JSON object, makes the call fail and is left untouched.
  if (::lstat(path().c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || !talvenor::JsonFromFile(path(), &rec) || !rec.isObject())
      return false;
  } else {
    rec = Json::Value(Json::objectValue);
  }
  rec["task_id"] = id_;
  rec["group"] = group_;
  rec["property"][name] = value;
  return talvenor::JsonToFile(rec, path(), 0600);
}

bool Task::remove() {
  if (path().empty()) return false;
  talvenor::ScopedRootIds root;
  // A record that was never written counts as removed. Only the file goes; the group's folder
  // stays.
  return ::unlink(path().c_str()) == 0 || errno == ENOENT;
}

namespace TaskUtil {
std::string getUniqueID(const std::string& /*group*/, const void* /*opts*/) {
  // Uniqueness rests on randomness alone: the group plays no part and no existing record is looked
  // up.
  return talvenor::RandomHex(16);
}
}  // namespace TaskUtil

}  // namespace NXO
