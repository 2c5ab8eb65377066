#include "nxo_storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <string>
#include <vector>

#include "talvenor/hostroot.h"

namespace NxoStorage {
namespace {

constexpr int kErrBadParam = 120;
constexpr int kErrRead = 117;
constexpr int kErrPermission = 105;

// True for "/volume<digits>".
bool IsVolumePath(const std::string& path) {
  const std::string prefix = "/volume";
  if (path.size() <= prefix.size() || path.size() > prefix.size() + 6 ||
      path.compare(0, prefix.size(), prefix) != 0)
    return false;
  return std::all_of(path.begin() + prefix.size(), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The volume object; false when the folder is missing or not a folder.
bool Describe(const std::string& path, Json::Value& out) {
  const std::string real = talvenor::RootPath(path);
  struct stat st;
  struct statvfs vfs;
  if (lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || statvfs(real.c_str(), &vfs) != 0)
    return false;
  out = Json::Value(Json::objectValue);
  out["volume_path"] = path;
  out["display_name"] = path.substr(1);
  out["status"] = "normal";
  out["size_total_byte"] = std::to_string(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize);
  out["size_free_byte"] = std::to_string(static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize);
  return true;
}

}  // namespace

void VolumeList(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  if (!request->IsAdmin()) {
    response->SetError(kErrPermission, Json::Value());
    return;
  }
  std::vector<std::string> paths;
  if (DIR* d = opendir(talvenor::RootPath("/").c_str())) {
    while (dirent* e = readdir(d)) {
      std::string p = std::string("/") + e->d_name;
      if (IsVolumePath(p)) paths.push_back(p);
    }
    closedir(d);
  }
  std::sort(paths.begin(), paths.end());
  Json::Value volumes(Json::arrayValue);
  for (const auto& p : paths) {
    Json::Value v;
    if (Describe(p, v)) volumes.append(v);
  }
  Json::Value data(Json::objectValue);
  data["total"] = volumes.size();
  data["volumes"] = volumes;
  response->SetSuccess(data);
}

void VolumeGet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  if (!request->IsAdmin()) {
    response->SetError(kErrPermission, Json::Value());
    return;
  }
  auto path = request->GetAndCheckString("volume_path", ULVO::PARAM_REQUIRED, IsVolumePath);
  if (path.IsInvalid()) {
    response->SetError(kErrBadParam, "volume_path");
    return;
  }
  Json::Value v;
  if (!Describe(path.Get(), v)) {
    response->SetError(kErrRead, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["volume"] = v;
  response->SetSuccess(data);
}

}  // namespace NxoStorage
