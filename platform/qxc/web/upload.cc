/*
 * Answers whether an upload fits, parses sizes strictly and filters the stored tasks by group. The
 * helpers write their output argument only on success, so a caller's earlier value survives a
 * refusal.
 */
#include "qxc/web/upload.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <vector>

#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace Utils {

int GetUploadTmpDir(unsigned long long bytes, std::string& dir) {
  const std::string folder = talvenor::RootPath("/var/run/talvenor/upload");
  struct statvfs vfs;
  if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
  // f_bavail counts in units of f_frsize; f_bsize stands in when that is zero.
  unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  unsigned long long blocks = vfs.f_bavail;
  // Free bytes, saturating rather than wrapping on a huge file system.
  unsigned long long room = unit != 0 && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
  if (room < bytes) return 0;
  dir = folder;
  return 1;
}

bool stoull(const std::string& text, unsigned long long& out) {
  if (text.empty() || text.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned long long d = static_cast<unsigned long long>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161, the digit 5 gives
    // exactly the largest value and passes; for 6 the limit drops to 1844674407370955160 and the
    // text is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

long long getFileSize(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

}  // namespace Utils

int TaskQueueListByGroup(const std::string& group, Json::Value& list) {
  using DB::DashCate;
  std::vector<std::string> ids;
  int rc = DashCate::Task.List(ids);
  if (rc != 0 && rc != 2) return rc < 0 ? rc : -EIO;
  Json::Value out(Json::arrayValue);
  for (const auto& id : ids) {
    Json::Value obj;
    int g = DB::Dashboard(DashCate::Task, id).Get(obj, DB::_k::object);
    if (g == 2) continue;  // removed meanwhile
    if (g != 0) return g < 0 ? g : -EIO;
    // Records without a textual group id are skipped rather than failing the whole listing.
    if (!obj.isObject() || !obj["task_group_id"].isString() ||
        obj["task_group_id"].asString() != group)
      continue;
    obj["task_id"] = id;
    out.append(obj);
  }
  list = out;
  return 0;
}

}  // namespace UlvoQXC
