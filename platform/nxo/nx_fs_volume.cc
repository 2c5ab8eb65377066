// Web-API module `nxfsvolume`: the NAS operating system's volume list of a
// host as file systems, "ULVO.Core.Storage.Volume" (version 1) "list" and
// "get", with each volume's file-system type and read-only flag.
//
// A volume is a file system mounted at <root>/volumeN (N a number): the
// host's own name of it is "/volumeN". Each entry is {"volume_path",
// "display_name", "status", "fs_type", "readonly", "size_total_byte",
// "size_free_byte"}, the sizes as decimal strings (free: the bytes an
// unprivileged writer may still use). Where several file systems are
// mounted on one point the topmost counts. The module is named to load
// before `nxoapi`, whose folder-based rows for the same methods it takes.
//
// Thread safety: handlers read /proc/self/mountinfo and statvfs afresh.
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "api_table.h"
#include "talvenor/hostroot.h"
#include "webapi/webapi.h"

namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr int kErrBadParam = 120;
constexpr int kErrRead = 117;
constexpr int kErrPermission = 105;

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(oct.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The number N of "<prefix>N", or -1.
long VolumeNumber(const std::string& path, const std::string& prefix) {
  if (path.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string n = path.substr(prefix.size());
  if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::strtol(n.c_str(), nullptr, 10);
}

// Volume number -> entry, of the volumes mounted now.
std::map<long, Json::Value> Volumes() {
  std::map<long, Json::Value> out;
  const std::string prefix = talvenor::RootPath("/volume");
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype ...
    std::istringstream f(line);
    std::string id, parent, dev, root, point, options, tok, fstype;
    if (!(f >> id >> parent >> dev >> root >> point >> options)) continue;
    while (f >> tok && tok != "-") {
    }
    if (!(f >> fstype)) continue;
    const std::string mount_point = Unescape(point);
    const long n = VolumeNumber(mount_point, prefix);
    if (n < 0) continue;
    struct statvfs st;
    if (::statvfs(mount_point.c_str(), &st) != 0) continue;
    Json::Value e(Json::objectValue);
    e["volume_path"] = "/volume" + std::to_string(n);
    e["display_name"] = "volume" + std::to_string(n);
    e["status"] = "normal";
    e["fs_type"] = fstype;
    e["readonly"] = options == "ro" || options.rfind("ro,", 0) == 0;
    e["size_total_byte"] = std::to_string(static_cast<unsigned long long>(st.f_blocks) * st.f_frsize);
    e["size_free_byte"] = std::to_string(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize);
    out[n] = e;  // a later line mounts on top of an earlier one
  }
  return out;
}

void List(APIRequest* rq, APIResponse* rs) {
  if (!rq->IsAdmin()) {
    rs->SetError(kErrPermission, Json::Value());
    return;
  }
  auto offset = rq->GetAndCheckInt("offset", ULVO::PARAM_OPTIONAL);
  auto limit = rq->GetAndCheckInt("limit", ULVO::PARAM_OPTIONAL);
  if (offset.IsInvalid() || limit.IsInvalid() || offset.Get(0) < 0) {
    rs->SetError(kErrBadParam, Json::Value());
    return;
  }
  Json::Value volumes(Json::arrayValue);
  long skip = offset.Get(0);
  const long max = limit.Get(-1);
  for (auto& [n, e] : Volumes()) {
    if (skip > 0) {
      --skip;
      continue;
    }
    if (max >= 0 && static_cast<long>(volumes.size()) >= max) break;
    volumes.append(e);
  }
  Json::Value data(Json::objectValue);
  data["total"] = volumes.size();
  data["volumes"] = volumes;
  rs->SetSuccess(data);
}

void Get(APIRequest* rq, APIResponse* rs) {
  if (!rq->IsAdmin()) {
    rs->SetError(kErrPermission, Json::Value());
    return;
  }
  auto path = rq->GetAndCheckString("volume_path");
  if (path.IsInvalid() || VolumeNumber(path.Get(), "/volume") < 0) {
    rs->SetError(kErrBadParam, "volume_path");
    return;
  }
  for (auto& [n, e] : Volumes()) {
    if (e["volume_path"].asString() == path.Get()) {
      Json::Value data(Json::objectValue);
      data["volume"] = e;
      rs->SetSuccess(data);
      return;
    }
  }
  rs->SetError(kErrRead, Json::Value());
}

APITableEntry kTable[] = {
    {"ULVO.Core.Storage.Volume", 1, "list", List},
    {"ULVO.Core.Storage.Volume", 1, "get", Get},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return kTable; }
