/*
 * Keeps the image files in this host's repositories in step with the image records. Each copy lies
 * in a folder named after the image id, beside an image.json, and the record's "repos" map tells
 * which host and repository hold one. Adding, exporting and importing share CopyInto, which writes
 * the file first and the record last, so an entry appears only after its copy is finished. For
 * other hosts, export sends the file there, while import asks a host that has the image to export
 * it here. CopyInto and GuestImageClean drop root ids before they touch the record.
 */
#include "guestlib/front/image_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "guestlib/front/image_front.h"
#include "guestlib/front/ova.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/storage/disk_files.h"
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

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

std::string DefaultsFile() {
  return talvenor::RootPath("/var/lib/talvenor/qxc/image_default_repos.json");
}

// Makes sure a recorded file name stays one path component inside the image's folder. Spaces and
// other characters are allowed.
bool BareName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

void SetProgress(Json::Value* progress, std::mutex* mu, const char* map, const std::string& key,
                 int pct) {
  // Both the record and its mutex are needed; without either the call does nothing. The value is
  // stored as given, so callers keep it within 0..100.
  if (!progress || !mu) return;
  std::lock_guard<std::mutex> g(*mu);
  (*progress)[map][key] = pct;
}

// Copies `path` into one repository as image `id`: 0, -1, or -5 (no room).
int CopyInto(const std::string& repo_id, const std::string& id, const Json::Value& obj,
             const std::string& path) {
  std::string dir = GuestImageDir(repo_id);
  const std::string file = obj["file_name"].asString();
  // Everything that forms the target path is checked before the disk is touched.
  if (dir.empty() || !BareName(file) || !Utils::isUUID(id)) return -1;
  const std::string self = DB::DBLocalhostID();
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    struct stat st;
    // lstat does not follow links, so a source that is itself a link is refused.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // An existing folder is no error, so an image can be copied again under the same id.
    fs::create_directories(dir + "/" + id, ec);
    if (ec) return -1;
    // The copy is root's and 0600 from its first byte, whatever the source.
    if (int copied = DiskFileCopy(path, dir + "/" + id + "/" + file); copied != 0)
      return copied == -ENOSPC ? -5 : -1;
    // This file describes the image by name, type and file name only. Which repositories hold it
    // is kept in the record alone.
    if (!talvenor::JsonToFile(obj, dir + "/" + id + "/image.json", 0600)) return -1;
  }
  Json::Value rec;
  // A record that is already there is extended, which preserves the entries of other hosts and the
  // recorded figures. Otherwise `obj` becomes the start of a new one.
  if (Dashboard(DashCate::Image, id).Get(rec, _k::object) != 0 || !rec.isObject()) rec = obj;
  rec[_k::repos][self][repo_id] = true;
  return Dashboard(DashCate::Image, id).Set(rec, _k::object) == 0 ? 0 : -1;
}

// Has `host` send its copy of image `image_id` into repository `repo_id`
// of this host: that host's image export uploads the file here and this
// host's image creation records the copy. 0 when the copy arrived; the
// remote code (or -1) otherwise.
int ImportFromHost(const std::string& host, const std::string& repo_id,
                   const std::string& image_id) {
  UlvoDRCore::Request req;
  req.setAPI("ULVO.QXC.Guest.Image");
  req.setVersion(1);
  req.setMethod("export");
  req.addParam("id", image_id);
  Json::Value repos(Json::arrayValue);
  repos.append(repo_id);
  req.addParam("image_repos", repos);
  // The request goes to the host that has the image, and that host then uploads to this one. The
  // task polled below is therefore the sender's export task.
  UlvoDRCore::Response resp = Sender(host).process(req);
  if (!resp.isSuccess() || !resp.hasDataField("task_id")) {
    talvenor::Log(LOG_ERR, "%s:%d Host %s refused to send image %s [%d]", __FILE__, __LINE__,
                  host.c_str(), image_id.c_str(), resp.getErrCode());
    return resp.getErrCode() > 0 ? resp.getErrCode() : -1;
  }
  Json::Value result;
  int rc = Utils::PollTaskWait(host, resp.getDataField("task_id").asString(), &result, 1,
                               Utils::PollTaskNoOp, Utils::PollTaskErrHandler);
  if (rc == 0) {
    // A finished task is not yet a copy: the code stays -1 unless the result has an entry for this
    // very repository.
    rc = -1;
    for (const auto& e : result["image_repos"])
      if (e.isObject() && e["repo_id"].asString() == repo_id && e["ret"].isIntegral())
        rc = e["ret"].asInt();
  }
  if (rc != 0)
    talvenor::Log(LOG_ERR, "%s:%d Image %s from host %s not copied into repository %s [%d]",
                  __FILE__, __LINE__, image_id.c_str(), host.c_str(), repo_id.c_str(), rc);
  return rc;
}

}  // namespace

int GuestImageDefaultRepoGet(std::set<std::string>& repos) {
  int rc = 0;
  if (FaultTake("GuestImageDefaultRepoGet", &rc)) return rc;
  repos.clear();
  talvenor::ScopedRootIds root;
  std::error_code ec;
  // No file means that no defaults were ever stored, which is a success with an empty set. A file
  // that exists but holds no array is an error.
  if (!fs::exists(DefaultsFile(), ec)) return 0;
  Json::Value a;
  if (!talvenor::JsonFromFile(DefaultsFile(), &a) || !a.isArray()) return -1;
  for (const auto& v : a)
    if (v.isString()) repos.insert(v.asString());
  return 0;
}

int GuestImageDefaultRepoSet(const std::set<std::string>& repos) {
  int rc = 0;
  if (FaultTake("GuestImageDefaultRepoSet", &rc)) return rc;
  Json::Value a(Json::arrayValue);
  for (const auto& r : repos) a.append(r);
  talvenor::ScopedRootIds root;
  std::error_code ec;
  // The error code is not looked at here, because a missing folder makes the write below fail.
  fs::create_directories(fs::path(DefaultsFile()).parent_path(), ec);
  return talvenor::JsonToFile(a, DefaultsFile(), 0600) ? 0 : -1;
}

std::vector<std::pair<std::string, int>> GuestImageAdd(
    const std::string& id, const std::string& type, const std::string& name,
    const std::string& file_name, const std::string& path, const std::vector<std::string>& repos,
    Json::Value* progress, std::mutex* mu) {
  std::vector<std::pair<std::string, int>> out;
  int rc = 0;
  Json::Value forced;
  // With an object in `forced`, only the repositories it lists get a made-up code and the rest are
  // really copied: {"r1": -5} fails r1 and copies to r2. Without an object, `rc` applies to all of
  // them.
  const bool fault = FaultTake("GuestImageAdd", &rc, &forced);
  Json::Value obj(Json::objectValue);
  obj["name"] = name;
  obj["type"] = type;
  obj["file_name"] = file_name;
  for (const auto& repo : repos) {
    int r;
    if (fault && forced.isObject() && forced[repo].isInt()) {
      r = forced[repo].asInt();
    } else if (fault && !forced.isObject()) {
      r = rc;
    } else {
      r = CopyInto(repo, id, obj, path);
    }
    // The counters jump to 100 after a successful copy; a failed repository's counters are not
    // touched.
    if (r == 0) {
      SetProgress(progress, mu, "move", repo, 100);
      SetProgress(progress, mu, "convert", repo, 100);
      // For "pelmo" a second convert counter is kept under the repository id with "_2" appended,
      // and it has to be filled as well.
      if (type == "pelmo") SetProgress(progress, mu, "convert", repo + "_2", 100);
    }
    out.emplace_back(repo, r);
  }
  return out;
}

int GuestImageList(const std::string& host_id, const std::string& filter,
                   std::vector<GuestImageInfo>& images) {
  int rc = 0;
  if (FaultTake("GuestImageList", &rc)) return rc;
  Json::Value all;
  if (GuestImageList(all) != 0) return -1;
  images.clear();
  for (const auto& e : all) {
    // Gives one row per image, however many repositories of the host hold it. An empty host id is
    // not a wildcard here, unlike in the overload that lists copies.
    if (!e[_k::repos].isMember(host_id)) continue;
    if (!filter.empty() && e["type"].asString() != filter) continue;
    images.push_back({e["image_id"].asString(), e["type"].asString(), e["name"].asString(),
                      e["file_name"].asString()});
  }
  return 0;
}

Json::Value GuestImageExport(const std::string& id, const std::string& type,
                             const std::string& name, const std::string& file_name,
                             const std::string& path, const std::vector<std::string>& repos,
                             Json::Value* progress, std::mutex* mu) {
  Json::Value obj(Json::objectValue);
  obj["name"] = name;
  obj["type"] = type;
  obj["file_name"] = file_name;
  if (progress && mu) {
    std::lock_guard<std::mutex> g(*mu);
    (*progress)["upload_total"] = static_cast<Json::UInt>(100 * repos.size());
    (*progress)["create_total"] = static_cast<Json::UInt>(100 * repos.size());
  }
  // Repositories of this host take a copy here; those of another host get
  // the file sent there, where that host's image creation adds them.
  const std::string self = DB::DBLocalhostID();
  std::map<std::string, int> ret;
  std::map<std::string, std::vector<std::string>> remote;
  for (const auto& repo : repos) {
    // Skips a repository that already has its code, so a repeated local one is not copied twice.
    if (ret.count(repo)) continue;
    std::string host;
    if (RepoInLocal(repo) == 1) {
      // Every local failure is reported as 1302, including the -5 that CopyInto gives for a full
      // volume.
      ret[repo] = CopyInto(repo, id, obj, path) == 0 ? 0 : 1302;
      if (ret[repo] == 0) {
        SetProgress(progress, mu, "upload", repo, 100);
        SetProgress(progress, mu, "create", repo, 100);
      }
    } else if (RepoHostGet(repo, host) == 0 && !host.empty() && host != self) {
      auto& list = remote[host];
      if (std::find(list.begin(), list.end(), repo) == list.end()) list.push_back(repo);
    } else {
      ret[repo] = 1302;
    }
  }
  for (const auto& [host, list] : remote) {
    // The host's per cent stands for each of its repositories.
    auto each = [&, l = list](const char* map, int pct) {
      for (const auto& r : l) SetProgress(progress, mu, map, r, std::clamp(pct, 0, 100));
    };
    // Kept apart from `ret` so that a host's answer is read only for the repositories sent to it.
    std::map<std::string, int> got;
    const int code = GuestImageSendToHost(
        host, path, id, type, name, file_name, list, [&](int pct) { each("upload", pct); },
        [&](int pct) { each("create", pct); }, got);
    // Filled after a failure too, so that the progress does not stand still; the codes tell the
    // outcome.
    each("upload", 100);
    each("create", 100);
    // The host-wide code wins, then the repository's own, then 1302 for one the host did not
    // mention. With code 0 and got {a: 0}, repositories a and b end as 0 and 1302.
    for (const auto& r : list) ret[r] = code != 0 ? code : (got.count(r) ? got[r] : 1302);
  }
  Json::Value result(Json::objectValue);
  result["has_fail"] = false;
  result["image_repos"] = Json::Value(Json::arrayValue);
  std::set<std::string> seen;
  for (const auto& repo : repos) {
    if (!seen.insert(repo).second) continue;
    // Each branch above leaves a code for its repository, so this lookup does not take a missing
    // entry for success.
    if (ret[repo] != 0) result["has_fail"] = true;
    Json::Value e(Json::objectValue);
    e["repo_id"] = repo;
    e["ret"] = ret[repo];
    result["image_repos"].append(e);
  }
  return result;
}

int GuestImageGet(const std::string& image_id, const std::string& repo_id, Json::Value& image) {
  int rc = 0;
  if (FaultTake("GuestImageGet", &rc)) return rc;
  Json::Value rec;
  // Both ids become parts of a path or a record key below, so they are checked first.
  if (!Utils::isUUID(image_id) || !Utils::isUUID(repo_id) ||
      Dashboard(DashCate::Image, image_id).Get(rec, _k::object) != 0 || !rec.isObject())
    return -1;
  const std::string file = rec["file_name"].asString();
  const std::string dir = GuestImageDir(repo_id);
  if (dir.empty() || !BareName(file)) return -1;
  const std::string self = DB::DBLocalhostID();
  const std::string path = dir + "/" + image_id + "/" + file;
  // -2 means that the image is known but this repository has no copy. The same answer follows when
  // the record lists one but the file is absent or not a regular file, while -1 stands for bad
  // input or an unreadable record.
  if (!rec[_k::repos][self][repo_id].asBool()) return -2;
  {
    talvenor::ScopedRootIds root;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -2;
  }
  // `image` is written only on success; a failed call leaves the caller's value alone.
  image = rec;
  image["path"] = path;
  return 0;
}

int GuestImageImport(const std::string& repo_id, const std::string& image_id) {
  int rc = 0;
  if (FaultTake("GuestImageImport", &rc)) return rc;
  Json::Value rec;
  if (!Utils::isUUID(image_id) || RepoInLocal(repo_id) != 1 ||
      Dashboard(DashCate::Image, image_id).Get(rec, _k::object) != 0 || !rec.isObject())
    return -1;
  GuestImageInfo info{image_id, rec["type"].asString(), rec["name"].asString(),
                      rec["file_name"].asString()};
  std::string source;
  if (GuestImageGetPatchPath(info, source, true) != 0) {
    // Only other members hold it: the first of them (in host order) that
    // sends its copy here wins.
    const std::string self = DB::DBLocalhostID();
    if (rec[_k::repos].isObject())
      for (const auto& host : rec[_k::repos].getMemberNames()) {
        // Passes over this host, which was just found to have no usable copy, and hosts whose
        // entry lists no repository.
        if (host == self || !rec[_k::repos][host].isObject() ||
            rec[_k::repos][host].empty())
          continue;
        // Nothing is recorded here on success, because the sender's export runs this host's image
        // creation, which does that. A host that fails is followed by the next one.
        if (ImportFromHost(host, repo_id, image_id) == 0) return 0;
      }
    return -2;
  }
  const std::string dir = GuestImageDir(repo_id);
  if (dir.empty() || !BareName(info.file_name)) return -1;
  // Source and target are the same path, so copying would mean writing the file onto itself.
  // Adding the repository to the record is all that is needed.
  if (source == dir + "/" + image_id + "/" + info.file_name) {
    // Another repository on the same volume holds the very file.
    return UpdateRecordObject(DashCate::Image, image_id, [&](Json::Value& o) {
             o[_k::repos][DB::DBLocalhostID()][repo_id] = true;
             return 0;
           }) == 0
               ? 0
               : -1;
  }
  Json::Value obj(Json::objectValue);
  obj["name"] = info.name;
  obj["type"] = info.type;
  obj["file_name"] = info.file_name;
  rc = CopyInto(repo_id, image_id, obj, source);
  // A full volume is reported as -2, the same value as when no host could supply the image.
  return rc == -5 ? -2 : rc;
}

int vDiskCloneFromImage(const std::string& repo_id, const std::string& guest_id,
                        const std::string& path, unsigned minor, int mode, bool unmap,
                        std::string& id) {
  int rc = 0;
  if (FaultTake("vDiskCloneFromImage", &rc)) return rc;
  Json::Value info;
  // The format is read before anything is created, so an unsupported file leaves nothing to undo.
  if (Utils::GetDiskImageInfo(path, info) != 0) return -1;
  const std::string format = info["format"].asString();
  if (format != "qcow2" && format != "raw") return -1;
  std::string new_id;
  rc = vDiskCreateFromFile(repo_id, guest_id, path, minor, mode, unmap, new_id);
  // Only -2 is passed on as it is; the other failures become -1.
  if (rc != 0) return rc == -2 ? -2 : -1;
  if (format == "qcow2") {
    // For qcow2 the size of the file is not the size of the disk: a 2 GB file may present a 20 GB
    // disk. The record must therefore carry the virtual size.
    const Json::UInt64 size = info["virtual-size"].asUInt64();
    // If the record cannot be corrected, the new file and its record are both removed, so no disk
    // is left behind with the wrong format or size.
    if (UpdateRecordObject(DashCate::vDisk, new_id, [&](Json::Value& o) {
          o[_k::format] = 2;
          o["file_format"] = "qcow2";
          o[_k::size] = size;
          return 0;
        }) != 0) {
      std::string dir;
      if (RepoVolumePathGetByID(repo_id, dir) == 0) {
        talvenor::ScopedRootIds root;
        unlink((talvenor::RootPath(dir) + "/@talvenor/" + repo_id + "/" + new_id + ".qcow2").c_str());
      }
      Dashboard(DashCate::vDisk, new_id).RmDirForce();
      return -1;
    }
  }
  // Handed out only when file and record agree; on failure the caller's `id` is unchanged.
  id = new_id;
  return 0;
}

int GuestImageClean(const std::string& repo_id, const std::string& image_id, bool update_record) {
  int rc = 0;
  if (FaultTake("GuestImageClean", &rc)) return rc;
  std::string dir = GuestImageDir(repo_id);
  // Must come before the recursive removal below: with an empty id, that path would be the folder
  // of all images.
  if (dir.empty() || !Utils::isUUID(image_id)) return -1;
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    // A folder that does not exist is no error for remove_all, so cleaning twice succeeds.
    fs::remove_all(dir + "/" + image_id, ec);
    if (ec) return -1;
  }
  if (!update_record) return 0;
  Json::Value rec;
  // With no readable record there is no entry to take out, and the files are already gone, so this
  // counts as done.
  if (Dashboard(DashCate::Image, image_id).Get(rec, _k::object) != 0 || !rec.isObject()) return 0;
  const std::string self = DB::DBLocalhostID();
  rec[_k::repos][self].removeMember(repo_id);
  // The host's entry goes with its last repository. The record itself stays even when no host is
  // left, unlike in GuestImageConfDelete.
  if (rec[_k::repos][self].empty()) rec[_k::repos].removeMember(self);
  return Dashboard(DashCate::Image, image_id).Set(rec, _k::object) == 0 ? 0 : -1;
}

int GuestImageLocalConfSet(const Json::Value& image, const std::string& dir,
                           const std::string& image_id, const std::string& /*repo_id*/,
                           const std::string& /*host_id*/) {
  int rc = 0;
  if (FaultTake("GuestImageLocalConfSet", &rc)) return rc;
  if (!Utils::isUUID(image_id)) return -1;
  talvenor::ScopedRootIds root;
  std::error_code ec;
  // Creates the image's folder if needed, so the description can be written before the image file
  // is there. `image` is stored exactly as passed.
  fs::create_directories(dir + "/" + image_id, ec);
  if (ec) return -1;
  return talvenor::JsonToFile(image, dir + "/" + image_id + "/image.json", 0600) ? 0 : -1;
}

bool GuestImageExistOnDs(const std::string& path) {
  talvenor::ScopedRootIds root;
  struct stat st;
  // RootPath is applied here, so `path` is given without the host root. A link or a folder answers
  // false.
  return lstat(talvenor::RootPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace UlvoQXC
