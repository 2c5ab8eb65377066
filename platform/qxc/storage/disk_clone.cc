// Disk clones, image information, disks from image files and the import
// limit (qxc/storage/disk_clone.h).
#include "qxc/storage/disk_clone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/storage/disk_files.h"
#include "qxc/storage/disk_format.h"
#include "qxc/storage/image_probe.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

#ifndef BTRFS_SUPER_MAGIC
#define BTRFS_SUPER_MAGIC 0x9123683E
#endif

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

namespace {

constexpr char kFile[] = "disk_clone.cc";

std::string QemuImg() { return HostSetting("qemu_img_bin", "/usr/bin/qemu-img"); }

std::string JobDir() { return talvenor::RootPath("/var/lib/talvenor/qxc/disk_jobs"); }

std::string NewUUID() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  uint64_t a = gen(), b = gen();
  a = (a & ~0xF000ull) | 0x4000ull;
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char buf[40];
  snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
           static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
           static_cast<unsigned>(b >> 48),
           static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

int GetObject(const DashCate& cate, const std::string& id, Json::Value& o) {
  if (!Utils::isUUID(id)) return -EINVAL;
  int rc = Dashboard(cate, id).Get(o, _k::object);
  if (rc == 2) return -ENOENT;
  return rc == 0 && o.isObject() ? 0 : -EIO;
}

// The repository's volume under this host's root ("" when bad).
std::string VolumeDir(const std::string& repo_id) {
  Json::Value repo;
  if (GetObject(DashCate::Repository, repo_id, repo) != 0) return "";
  std::string vol = repo[_k::location_volume].asString();
  if (vol.empty() || vol[0] != '/' || !talvenor::PathWithin("/", vol)) return "";
  return talvenor::RootPath(talvenor::NormalizePath(vol));
}

// The repository's disk folder (made when missing; "" on failure).
std::string RepoDir(const std::string& repo_id) {
  std::string vol = VolumeDir(repo_id);
  if (vol.empty()) return "";
  std::string dir = vol + "/@talvenor/" + repo_id;
  return RepoDiskFolderMake(dir) ? dir : "";
}

// -2 when the repository holds its limit of disks, -1 when the records
// cannot be read, 0 otherwise.
int LunRoom(const std::string& repo_id) {
  long limit = std::strtol(HostSetting("vdisk_lun_limit", "256").c_str(), nullptr, 10);
  if (limit <= 0) limit = 256;
  std::vector<std::string> ids;
  if (int l = DashCate::vDisk.List(ids); l != 0 && l != 2) return -1;
  long n = 0;
  for (const auto& id : ids) {
    Json::Value d;
    if (GetObject(DashCate::vDisk, id, d) == 0 && d[_k::repository_id].asString() == repo_id) ++n;
  }
  return n >= limit ? -2 : 0;
}

// Reflinks `from` into a new file `to` (never replacing one). 0 or -1 (no
// file left).
// Reflinks the open file `in` into a new file `to` (never replacing one). 0
// or -1 (no file left).
int ReflinkFd(int in, const std::string& to) {
  talvenor::ScopedRootIds root;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return -1;
  bool ok = ioctl(out, FICLONE, in) == 0;
  close(out);
  if (!ok) unlink(to.c_str());
  return ok ? 0 : -1;
}

int Reflink(const std::string& from, const std::string& to) {
  talvenor::ScopedRootIds root;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return -1;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    close(in);
    return -1;
  }
  bool ok = ioctl(out, FICLONE, in) == 0;
  close(in);
  close(out);
  if (!ok) unlink(to.c_str());
  return ok ? 0 : -1;
}

// Copies `from` into a new file `to` (0600, never replacing one): a reflink
// when the file system takes one, else the bytes. 0 or -1 (no file left).
int CopyFile(const std::string& from, const std::string& to) {
  if (Reflink(from, to) == 0) return 0;
  talvenor::ScopedRootIds root;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return -1;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    close(in);
    return -1;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t r = read(in, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    for (ssize_t w = 0; w < r;) {
      ssize_t n = write(out, buf + w, static_cast<size_t>(r - w));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      w += n;
    }
    if (!ok) break;
  }
  close(in);
  close(out);
  if (!ok) unlink(to.c_str());
  return ok ? 0 : -1;
}

bool WriteJob(const std::string& id, const Json::Value& job) {
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(JobDir(), ec);
  return talvenor::JsonToFile(job, JobDir() + "/" + id + ".json", 0600);
}

// The last "(x/100%)" of a progress file, 0..100 (0 when none).
double LastPercent(const std::string& path) {
  talvenor::ScopedRootIds root;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind("/100%)");
  if (end == std::string::npos) return 0;
  size_t open_paren = text.rfind('(', end);
  if (open_paren == std::string::npos) return 0;
  double v = std::strtod(text.substr(open_paren + 1, end - open_paren - 1).c_str(), nullptr);
  return v < 0 ? 0 : v > 100 ? 100 : v;
}

// Starts `argv` with stdout and stderr into `log` (created 0600); its pid
// or -1.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  talvenor::ScopedRootIds root;
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(a[0], a.data());
    _exit(127);
  }
  close(fd);
  return pid;
}

// Whether the qcow2 image open as `fd` holds nothing yet (every extent
// unallocated and reading as zeros, as in a disk just made), asked of
// `qemu-img map` as the converter account. False when unsure.
bool ReadsAsZeros(int fd, uid_t uid, gid_t gid) {
  std::string out;
  if (RunConverter({QemuImg(), "map", "--output=json", "-f", "qcow2", "/dev/fd/3"}, {fd}, uid, gid,
                   &out) != 0)
    return false;
  const size_t start = out.find('[');
  Json::Value map;
  if (start == std::string::npos || !talvenor::JsonParse(out.substr(start), &map) ||
      !map.isArray() || map.empty())
    return false;
  for (const auto& e : map)
    if (!e.isObject() || e["data"].asBool() || !e["zero"].asBool() || e["depth"].asInt() != 0)
      return false;
  return true;
}

}  // namespace

int vDiskCloneNonBlocking(const std::string& src_id, const std::string& guest_id,
                          std::string& new_id) {
  int rc = 0;
  if (FaultTake("vDiskCloneNonBlocking", &rc)) return rc;
  Json::Value src;
  if (GetObject(DashCate::vDisk, src_id, src) != 0 || !Utils::isUUID(guest_id)) return -1;
  const std::string repo_id = src[_k::repository_id].asString();
  if (int room = LunRoom(repo_id); room != 0) return room;
  std::string dir = RepoDir(repo_id);
  if (dir.empty()) return -1;
  const std::string from = dir + "/" + src_id + ".qcow2";
  const std::string id = NewUUID();
  const std::string to = dir + "/" + id + ".qcow2";
  Json::Value obj = src;
  obj["vdisk_id"] = id;
  obj[_k::guest_id] = guest_id;
  obj["file"] = id + ".qcow2";
  if (Dashboard(DashCate::vDisk, id).Set(obj, _k::object) != 0) return -1;
  auto undo = [&] {
    talvenor::ScopedRootIds root;
    unlink(to.c_str());
    unlink((JobDir() + "/" + id + ".progress").c_str());
    unlink((JobDir() + "/" + id + ".json").c_str());
    Dashboard(DashCate::vDisk, id).RmDirForce();
    return -1;
  };
  const uint64_t total = src[_k::size].asUInt64();
  Json::Value job(Json::objectValue);
  job["total"] = static_cast<Json::UInt64>(total);
  job["status"] = 0;
  if (Reflink(from, to) == 0) {
    job["copied"] = static_cast<Json::UInt64>(total);
    job["locked"] = false;
    job["pid"] = 0;
    return WriteJob(id, job) ? (new_id = id, 0) : undo();
  }
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::create_directories(JobDir(), ec);
  }
  // The source may be open in its running guest: read it shared, in the
  // format the disk is recorded in (a guest's raw disk may hold any bytes).
  const std::string fmt = vDiskRecordedFormat(src);
  if (fmt.empty()) return undo();
  // The copy writes into a file that is root's and 0600 from its start.
  if (DiskFileCreate(to) != 0) return undo();
  pid_t pid = SpawnLogged({QemuImg(), "convert", "-p", "-U", "-f", fmt, "-O", fmt, from, to},
                          JobDir() + "/" + id + ".progress");
  if (pid < 0) return undo();
  job["copied"] = 0;
  job["locked"] = true;
  job["pid"] = static_cast<Json::Int64>(pid);
  if (!WriteJob(id, job)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return undo();
  }
  new_id = id;
  return 0;
}

int vDiskAsyncJobProgressGet(const std::string& id, int& status, int& job, uint64_t& progress,
                             bool reap) {
  int rc = 0;
  if (FaultTake("vDiskAsyncJobProgressGet", &rc)) return rc;
  if (!Utils::isUUID(id)) return -EINVAL;
  Json::Value rec;
  {
    talvenor::ScopedRootIds root;
    if (!talvenor::JsonFromFile(JobDir() + "/" + id + ".json", &rec) || !rec.isObject())
      return -ENOENT;
  }
  const uint64_t total = rec["total"].asUInt64();
  pid_t pid = static_cast<pid_t>(rec["pid"].asInt64());
  if (pid > 0) {
    int ws = 0;
    pid_t r = reap ? waitpid(pid, &ws, WNOHANG) : 0;
    bool ended = false;
    if (r == pid) {
      ended = true;
      rec["status"] = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
    } else if (r < 0 || (r == 0 && !reap)) {
      // Not our child: it runs while it exists.
      if (kill(pid, 0) != 0 && errno == ESRCH) {
        ended = true;
        if (r < 0 && reap) rec["status"] = rec["status"].asInt() != 0 ? rec["status"].asInt() : 1;
      }
    }
    if (ended) {
      rec["pid"] = 0;
      rec["locked"] = false;
      if (rec["status"].asInt() == 0) rec["copied"] = static_cast<Json::UInt64>(total);
      WriteJob(id, rec);
    } else {
      double pct = LastPercent(JobDir() + "/" + id + ".progress");
      rec["copied"] = static_cast<Json::UInt64>(static_cast<double>(total) * pct / 100.0);
    }
  }
  status = rec["status"].asInt();
  job = rec["locked"].asBool() ? 1 : 0;
  progress = rec["copied"].asUInt64();
  return 0;
}

bool vDiskCheckAsyncJobDone(int job, uint64_t /*progress*/, bool /*reap*/) { return job == 0; }

namespace Utils {
int GetDiskImageInfo(const std::string& path, Json::Value& info) {
  int rc = 0;
  if (FaultTake("GetDiskImageInfo", &rc, &info)) return rc;
  if (path.empty() || path[0] != '/') return -EINVAL;
  int fd = OpenUserImage(path);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot open image [%s]", kFile, __LINE__,
                  talvenor::LogText(path, 256).c_str());
    return -EINVAL;
  }
  std::string format, why;
  rc = CheckUserImage(fd, 0, 0, UserImageFormats(), format, info, why);
  close(fd);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Refused image [%s]: %s", kFile, __LINE__,
                  talvenor::LogText(path, 256).c_str(), talvenor::LogText(why, 512).c_str());
    return rc == -EINVAL ? -EINVAL : -EIO;
  }
  return 0;
}
}  // namespace Utils

int vDiskLunIsCloneAbleReqSend(const std::string& image, const std::string& volume_path) {
  int rc = 0;
  if (FaultTake("vDiskLunIsCloneAbleReqSend", &rc)) return rc;
  if (volume_path.empty() || volume_path[0] != '/' || !talvenor::PathWithin("/", volume_path))
    return -1;
  std::string vol = talvenor::RootPath(talvenor::NormalizePath(volume_path));
  struct statfs a;
  struct stat sa, sb;
  // The file as opened once (no link on the way), never its name again.
  int fd = OpenUserImage(image);
  if (fd < 0) return -7;
  talvenor::ScopedRootIds root;
  const bool plain = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
  close(fd);
  if (!plain) return -7;
  if (statfs(vol.c_str(), &a) != 0 || stat(vol.c_str(), &sa) != 0) return -1;
  const bool by_fd = image.rfind("/proc/", 0) == 0;
  if ((!by_fd && !talvenor::PathWithin(vol, image)) || sa.st_dev != sb.st_dev) return -3;
  return static_cast<unsigned long>(a.f_type) == BTRFS_SUPER_MAGIC ? 0 : -4;
}

int vDiskCreateFromFile(const std::string& repo_id, const std::string& guest_id,
                        const std::string& image, unsigned minor, int mode, bool unmap,
                        std::string& id) {
  int rc = 0;
  if (FaultTake("vDiskCreateFromFile", &rc)) return rc;
  if (!Utils::isUUID(repo_id) || !Utils::isUUID(guest_id)) return -1;
  if (int room = LunRoom(repo_id); room != 0) return room;
  std::string dir = RepoDir(repo_id);
  if (dir.empty()) return -1;
  // Opened once beneath its volume without links; the reflink takes what
  // that descriptor holds.
  int in = OpenUserImage(image);
  if (in < 0) return -1;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return -1;
  }
  const std::string new_id = NewUUID();
  const std::string to = dir + "/" + new_id + ".qcow2";
  rc = ReflinkFd(in, to);
  close(in);
  if (rc != 0) return -1;
  Json::Value obj(Json::objectValue);
  obj["vdisk_id"] = new_id;
  obj[_k::repository_id] = repo_id;
  obj[_k::guest_id] = guest_id;
  obj[_k::size] = static_cast<Json::UInt64>(st.st_size);
  obj[_k::vdisk_mode] = mode;
  obj[_k::unmap] = unmap;
  obj["minor"] = minor;
  obj[_k::format] = 1;  // raw
  obj["file_format"] = "raw";  // the file holds the image's bytes as they are
  obj[_k::type] = 2;
  obj["file"] = new_id + ".qcow2";
  if (Dashboard(DashCate::vDisk, new_id).Set(obj, _k::object) != 0) {
    talvenor::ScopedRootIds root;
    unlink(to.c_str());
    return -1;
  }
  id = new_id;
  return 0;
}

namespace {

// The byte range of an image file given as decimal texts (`offset` empty
// = 0); both empty = the whole file (0, 0). 0, or -EINVAL for a text that
// is not a number or a zero length.
int ImageRangeParse(const std::string& offset, const std::string& length, uint64_t* off,
                    uint64_t* len) {
  *off = 0;
  *len = 0;
  if (offset.empty() && length.empty()) return 0;
  // A byte range of the file, read as a raw image.
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(offset.empty() ? "0" : offset) || !digits(length)) return -EINVAL;
  *off = std::strtoull(offset.empty() ? "0" : offset.c_str(), nullptr, 10);
  *len = std::strtoull(length.c_str(), nullptr, 10);
  if (*len == 0) return -EINVAL;
  return 0;
}

// As root: 0 with `disk` copied to `tmp` in `staging` (0700), *dst it open or -1; -EIO: no folder.
int StagingCopyOpen(const std::string& disk, const std::string& staging, const std::string& tmp,
                    int src, int* dst) {
  talvenor::ScopedRootIds root;
  if (mkdir(staging.c_str(), 0700) != 0) {
    close(src);
    return -EIO;
  }
  if (CopyFile(disk, tmp) == 0) *dst = open(tmp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  return 0;
}

// 0 with *run_rc the converter's run from `src` (format `fmt`) into `dst` (written as
// `target`; lent, then given back), or -EIO.
int ConvertAsReader(int src, int dst, const std::string& fmt, const std::string& target,
                    uint64_t off, uint64_t len, std::string* out, int* run_rc) {
  ConverterReader reader;
  if (reader.Prepare(src) != 0) return -EIO;
  {
    talvenor::ScopedRootIds root;
    if (fchown(dst, reader.uid(), reader.gid()) != 0) {
      reader.Restore();
      return -EIO;
    }
  }
  // Into a disk that holds nothing yet the converter writes no zeros: on a
  // large disk those would allocate the tables of its whole size.
  std::vector<std::string> argv = {QemuImg(), "convert", "-n", ImageSourceName(fmt, 3, off, len),
                                   "-O", target, "/dev/fd/4"};
  if (target == "qcow2" && ReadsAsZeros(dst, reader.uid(), reader.gid()))
    argv.insert(argv.begin() + 3, "--target-is-zero");
  *run_rc = RunConverter(argv, {src, dst}, reader.uid(), reader.gid(), out, ConverterLimitsFor(true));
  reader.Restore();
  return 0;
}

}  // namespace

int vDiskConvertFrom(const std::string& id, const std::string& image, const std::string& offset,
                     Json::Value* /*progress*/, const std::string& length, bool /*in_place*/,
                     const std::string& format) {
  int rc = 0;
  if (FaultTake("vDiskConvertFrom", &rc)) return rc;
  Json::Value d;
  if (GetObject(DashCate::vDisk, id, d) != 0 || image.empty() || image[0] != '/') return -1;
  std::string dir = RepoDir(d[_k::repository_id].asString());
  if (dir.empty()) return -1;
  const std::string disk = dir + "/" + id + ".qcow2";
  // The disk is written in the format it is recorded in.
  const std::string target = vDiskRecordedFormat(d);
  if (target.empty()) return -EINVAL;
  uint64_t off = 0, len = 0;
  if (ImageRangeParse(offset, length, &off, &len) != 0) return -EINVAL;
  const std::vector<std::string> allowed =
      format.empty() ? UserImageFormats() : std::vector<std::string>{format};
  int src = OpenUserImage(image);
  if (src < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot open image for disk [%s]", kFile, __LINE__, id.c_str());
    return -EINVAL;
  }
  std::string fmt, why;
  Json::Value info;
  rc = CheckUserImage(src, off, len, allowed, fmt, info, why);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Refused image for disk [%s]: %s", kFile, __LINE__, id.c_str(),
                  talvenor::LogText(why, 512).c_str());
    close(src);
    return rc == -EINVAL ? -EINVAL : -EIO;
  }
  // The converter writes into a copy of the disk in a folder of root's
  // alone, lent to it for the run; the disk is replaced only on success.
  const std::string staging = dir + "/.convert-" + NewUUID();
  const std::string tmp = staging + "/disk.qcow2";
  int dst = -1;
  auto cleanup = [&] {
    talvenor::ScopedRootIds root;
    if (dst >= 0) close(dst);
    close(src);
    unlink(tmp.c_str());
    rmdir(staging.c_str());
  };
  if (StagingCopyOpen(disk, staging, tmp, src, &dst) != 0) return -EIO;
  std::string out;
  if (dst < 0 || ConvertAsReader(src, dst, fmt, target, off, len, &out, &rc) != 0) {
    cleanup();
    return -EIO;
  }
  bool ok = rc == 0;
  {
    talvenor::ScopedRootIds root;
    ok = fchown(dst, 0, 0) == 0 && ok && fsync(dst) == 0 && rename(tmp.c_str(), disk.c_str()) == 0;
  }
  cleanup();
  if (!ok) {
    talvenor::Log(LOG_ERR, "%s:%d qemu-img convert into [%s]: %s", kFile, __LINE__, id.c_str(),
                  talvenor::LogText(out, 512).c_str());
    return -EIO;
  }
  return 0;
}

int RepoVolumePathGetByID(const std::string& repo_id, std::string& path) {
  int rc = 0;
  if (FaultTake("RepoVolumePathGetByID", &rc)) return rc;
  Json::Value repo;
  if (GetObject(DashCate::Repository, repo_id, repo) != 0) return -1;
  std::string vol = repo[_k::location_volume].asString();
  if (vol.empty() || vol[0] != '/' || !talvenor::PathWithin("/", vol)) return -1;
  path = talvenor::NormalizePath(vol);
  return 0;
}

int vgInstImportLimitCheck(bool& allowed) {
  int rc = 0;
  Json::Value out;
  if (FaultTake("vgInstImportLimitCheck", &rc, &out)) {
    if (out.isBool()) allowed = out.asBool();
    return rc;
  }
  long max = std::strtol(HostSetting("import_limit", "4").c_str(), nullptr, 10);
  if (max <= 0) max = 4;
  std::string self = DB::DBLocalhostID();
  std::vector<std::string> ids;
  if (int l = DashCate::Guest.List(ids); l != 0 && l != 2) return -1;
  long n = 0;
  for (const auto& id : ids) {
    Json::Value o;
    if (GetObject(DashCate::Guest, id, o) != 0) continue;
    if (o[_k::state].isInt() && o[_k::state].asInt() == 8 &&
        o["creating_host"].asString() == self)
      ++n;
  }
  allowed = n < max;
  return 0;
}

}  // namespace UlvoQXC
