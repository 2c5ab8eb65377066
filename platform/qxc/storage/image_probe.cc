// Users' disk images: header checks and the unprivileged converter
// (qxc/storage/image_probe.h).
#include "qxc/storage/image_probe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qxc/local/system_account.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/beneath.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

constexpr char kFile[] = "image_probe.cc";
constexpr uint64_t kDescMax = 1 << 20;  // what qemu reads of a descriptor

std::string ProbeQemuImg() { return HostSetting("qemu_img_bin", "/usr/bin/qemu-img"); }

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Be64(const unsigned char* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }
uint32_t Le32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
uint64_t Le64(const unsigned char* p) { return (uint64_t{Le32(p + 4)} << 32) | Le32(p); }

// Reads up to `n` bytes at `at` of the image (bounded by its end). The
// count read, or -1.
ssize_t ReadAt(int fd, uint64_t base, uint64_t end, uint64_t at, void* buf, size_t n) {
  if (at >= end) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, end - at));
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, static_cast<char*>(buf) + got, n - got,
                      static_cast<off_t>(base + at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// qemu's test for a text VMDK descriptor: comment and blank lines, then
// "version=N".
bool LooksLikeDescriptor(const std::string& head) {
  if (head.rfind("# Disk DescriptorFile", 0) == 0) return true;
  size_t p = 0;
  while (p < head.size()) {
    if (head[p] == '#') {
      size_t nl = head.find('\n', p);
      if (nl == std::string::npos) return false;
      p = nl + 1;
      continue;
    }
    if (head[p] == ' ' || head[p] == '\r' || head[p] == '\n') {
      while (p < head.size() && head[p] == ' ') ++p;
      if (p < head.size() && head[p] == '\r') ++p;
      if (p >= head.size() || head[p] != '\n') return false;
      ++p;
      continue;
    }
    return head.compare(p, 8, "version=") == 0 && p + 8 < head.size() && head[p + 8] >= '1' &&
           head[p + 8] <= '3';
  }
  return false;
}

// The embedded descriptor of a sparse VMDK: no parent, at most one extent,
// of type SPARSE, named by a bare file name (the file itself).
bool EmbeddedDescriptorOk(const std::string& text, std::string& why) {
  if (Lower(text).find("parentfilenamehint") != std::string::npos) {
    why = "VMDK image has a parent image (parentFileNameHint)";
    return false;
  }
  int extents = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    line = line.substr(b);
    if (line.rfind("RW ", 0) != 0 && line.rfind("RDONLY ", 0) != 0 &&
        line.rfind("NOACCESS ", 0) != 0)
      continue;
    ++extents;
    size_t q1 = line.find('"');
    size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    std::string type = line.substr(0, q1 == std::string::npos ? line.size() : q1);
    std::string name = q2 == std::string::npos ? "" : line.substr(q1 + 1, q2 - q1 - 1);
    if (type.find("SPARSE") == std::string::npos || name.empty() ||
        name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        line.find('"', q2 + 1) != std::string::npos) {
      why = "VMDK image names another extent file";
      return false;
    }
  }
  if (extents > 1) {
    why = "VMDK image names more than one extent";
    return false;
  }
  return true;
}

// The C string at [at, at + max) of the image.
std::string TextAt(int fd, uint64_t base, uint64_t end, uint64_t at, uint64_t max) {
  std::string s(static_cast<size_t>(std::min<uint64_t>(max, kDescMax)), '\0');
  ssize_t n = ReadAt(fd, base, end, at, s.data(), s.size());
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

int Refuse(std::string& why, const std::string& text) {
  why = text;
  return -EINVAL;
}

}  // namespace

const std::vector<std::string>& UserImageFormats() {
  static const std::vector<std::string> formats = {"raw", "qcow2", "vmdk", "vpc", "vhdx", "vdi"};
  return formats;
}

namespace {

// A qcow2 header (`n` bytes read at `h`) qemu opens without other files:
// version 2 or 3, no backing file, no external data file. 0, or the refusal.
int Qcow2HeaderCheck(const unsigned char* h, ssize_t n, std::string& why) {
  if (n < 104) return Refuse(why, "qcow2 header is cut short");
  uint32_t version = Be32(h + 4);
  if (version != 2 && version != 3) return Refuse(why, "qcow image of an unsupported version");
  if (Be64(h + 8) != 0 || Be32(h + 16) != 0)
    return Refuse(why, "qcow2 image names a backing file");
  if (version == 3 && (Be64(h + 72) & 4) != 0)
    return Refuse(why, "qcow2 image names an external data file");
  return 0;
}

// A sparse VMDK header qemu opens without other files: its extents in the
// image, no parent named in the text at sector 1 nor in its embedded
// descriptor. 0, or the refusal (-EINVAL).
int VmdkHeaderCheck(int fd, uint64_t offset, uint64_t end, const unsigned char* h, ssize_t n,
                    std::string& why) {
  if (n < 77) return Refuse(why, "VMDK header is cut short");
  uint64_t capacity = Le64(h + 12);
  uint64_t desc_offset = Le64(h + 28), desc_size = Le64(h + 36);
  if (capacity == 0) return Refuse(why, "VMDK image takes its extents from a descriptor");
  // qemu looks for a parent in the text at sector 1 whatever the header
  // says, and in the header's descriptor.
  std::string text = TextAt(fd, offset, end, 512, kDescMax);
  if (Lower(text).find("parentfilenamehint") != std::string::npos)
    return Refuse(why, "VMDK image has a parent image (parentFileNameHint)");
  if (desc_offset != 0 && desc_size != 0) {
    if (desc_size > kDescMax / 512 || desc_offset > (UINT64_MAX >> 10))
      return Refuse(why, "VMDK descriptor is too large");
    if (!EmbeddedDescriptorOk(TextAt(fd, offset, end, desc_offset * 512, desc_size * 512), why))
      return -EINVAL;
  }
  return 0;
}

}  // namespace

int ImageHeaderFormat(int fd, uint64_t offset, uint64_t length,
                      const std::vector<std::string>& allowed, std::string& format,
                      std::string& why) {
  format.clear();
  why.clear();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -EIO;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (offset > size) return Refuse(why, "image range lies beyond the file");
  const uint64_t end = length == 0 ? size - offset : std::min<uint64_t>(length, size - offset);
  unsigned char h[512] = {};
  ssize_t n = ReadAt(fd, offset, end, 0, h, sizeof(h));
  if (n < 0) return -EIO;
  const std::string head(reinterpret_cast<const char*>(h), static_cast<size_t>(n));
  unsigned char tail[512] = {};
  bool has_tail = end >= 1024 && ReadAt(fd, offset, end, end - 512, tail, 512) == 512;

  std::string fmt;
  if (n >= 4 && std::memcmp(h, "QFI\xfb", 4) == 0) {
    if (int rc = Qcow2HeaderCheck(h, n, why); rc != 0) return rc;
    fmt = "qcow2";
  } else if (n >= 4 && std::memcmp(h, "KDMV", 4) == 0) {
    if (int rc = VmdkHeaderCheck(fd, offset, end, h, n, why); rc != 0) return rc;
    fmt = "vmdk";
  } else if (n >= 4 && std::memcmp(h, "COWD", 4) == 0) {
    return Refuse(why, "old ESX sparse VMDK images are not taken");
  } else if (n >= 64 && std::memcmp(h, "conectix", 8) == 0) {
    if (Be32(h + 60) == 4) return Refuse(why, "VHD differencing image names a parent image");
    fmt = "vpc";
  } else if (n >= 8 && std::memcmp(h, "vhdxfile", 8) == 0) {
    fmt = "vhdx";  // qemu opens no VHDX image with a parent
  } else if (n >= 68 && Le32(h + 64) == 0xbeda107f) {
    fmt = "vdi";
  } else if (LooksLikeDescriptor(head)) {
    return Refuse(why, "VMDK descriptor files (extents named by path) are not taken");
  } else if ((n >= 4 && std::memcmp(h, "QED\0", 4) == 0) ||
             (n >= 6 && std::memcmp(h, "LUKS\xba\xbe", 6) == 0) ||
             head.rfind("Bochs Virtual HD Image", 0) == 0 ||
             head.rfind("#!/bin/sh\n#V2.0 Format", 0) == 0 ||
             head.rfind("WithoutFreeSpace", 0) == 0 || head.rfind("WithouFreSpacExt", 0) == 0 ||
             (has_tail && std::memcmp(tail, "koly", 4) == 0)) {
    return Refuse(why, "image format is not taken");
  } else if (has_tail && std::memcmp(tail, "conectix", 8) == 0) {
    if (Be32(tail + 60) == 4) return Refuse(why, "VHD differencing image names a parent image");
    fmt = "vpc";
  } else {
    fmt = "raw";
  }
  if (std::find(allowed.begin(), allowed.end(), fmt) == allowed.end())
    return Refuse(why, "image format " + fmt + " is not taken here");
  format = fmt;
  return 0;
}

namespace {

constexpr char kConverterUser[] = "tvconvert";

}  // namespace

int ConverterAccount(uid_t& uid, gid_t& gid) {
  const std::string who = HostSetting("converter_user", kConverterUser);
  if (!SystemAccountIds(who, &uid, &gid)) {
    // The default account is made when it is missing; another is the
    // administrator's to make.
    if (who != kConverterUser || !SystemAccountMake(kConverterUser) ||
        !SystemAccountIds(who, &uid, &gid))
      return -EACCES;
  }
  if (uid == 0 || gid == 0) return -EACCES;
  // Files are lent to this account for a run: no other process of ours may
  // run as it (the front's workers, the guests' QEMU).
  for (const auto& [key, def] : {std::pair<const char*, const char*>{"worker_user", "nobody"},
                                 {"qemu_user", "libvirt-qemu"}}) {
    uid_t other;
    gid_t other_gid;
    if (SystemAccountIds(HostSetting(key, def), &other, &other_gid) && other == uid) {
      talvenor::Log(LOG_ERR, "%s:%d The converter account is also %s; refused", kFile, __LINE__,
                    key);
      return -EACCES;
    }
  }
  return 0;
}

ConverterLimits ConverterLimitsFor(bool conversion) {
  auto number = [](const char* key, unsigned long def) {
    const std::string v = HostSetting(key, std::to_string(def));
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos)
      return def;
    unsigned long n = std::strtoul(v.c_str(), nullptr, 10);
    return n == 0 ? def : n;
  };
  ConverterLimits l;
  l.wall_seconds = conversion ? number("converter_convert_seconds", 6 * 3600)
                              : number("converter_probe_seconds", 120);
  l.cpu_seconds = l.wall_seconds;
  l.memory_bytes = static_cast<uint64_t>(number("converter_memory_mb", 4096)) << 20;
  return l;
}

int ConverterReader::Prepare(int fd) {
  Restore();
  uid_t cu;
  gid_t cg;
  if (ConverterAccount(cu, cg) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d No converter account (converter_user)", kFile, __LINE__);
    return -EACCES;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return -EIO;
  uid_ = cu;
  gid_ = cg;
  if ((st.st_mode & S_IROTH) != 0 || (st.st_uid == cu && (st.st_mode & S_IRUSR) != 0))
    return 0;
  if (st.st_uid != 0) {
    // Another owner's file: read with that owner's rights.
    uid_ = st.st_uid;
    return 0;
  }
  // A file of ours: lent to the converter, read-only, for the run.
  talvenor::ScopedRootIds root;
  if (fchown(fd, cu, static_cast<gid_t>(-1)) != 0) return -EIO;
  fd_ = fd;
  changed_ = true;
  old_uid_ = st.st_uid;
  old_gid_ = st.st_gid;
  old_mode_ = st.st_mode & 07777;
  if (fchmod(fd, 0400) != 0) {
    Restore();
    return -EIO;
  }
  return 0;
}

void ConverterReader::Restore() {
  if (!changed_) return;
  talvenor::ScopedRootIds root;
  if (fchown(fd_, old_uid_, old_gid_) != 0 || fchmod(fd_, old_mode_) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to give an image file back to its owner", kFile,
                  __LINE__);
  changed_ = false;
  fd_ = -1;
}

namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

namespace {

// What the converter's child takes on before it runs, all made before the
// fork: the child only makes system calls.
struct ConverterChild {
  char* const* argv;
  char* const* env;
  int out_fd;  // its standard output and error
  const std::vector<int>* fds;  // its descriptors 3, 4, ...
  int dir_fd;  // its working folder, or -1
  uid_t uid;
  gid_t gid;
  struct rlimit cpu;
  struct rlimit as;
};

// In the forked child: its descriptors, folder, limits and ids, then the
// program. Never returns.
[[noreturn]] void StartConverterChild(const ConverterChild& c) {
  // A group of its own, so that a run past its time ends whole.
  setpgid(0, 0);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, 0) < 0 || dup2(c.out_fd, 1) < 0 || dup2(c.out_fd, 2) < 0)
    _exit(126);
  // Its working folder, taken while still root: no path to it is needed.
  if (c.dir_fd >= 0 && fchdir(c.dir_fd) != 0) _exit(126);
  int high[16];
  const size_t nfds = c.fds->size();
  for (size_t i = 0; i < nfds; ++i)
    if ((high[i] = fcntl((*c.fds)[i], F_DUPFD, 64)) < 0) _exit(126);
  for (size_t i = 0; i < nfds; ++i)
    if (dup2(high[i], static_cast<int>(3 + i)) < 0) _exit(126);
  closefrom(static_cast<int>(3 + nfds));
  const struct rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CPU, &c.cpu) != 0 || setrlimit(RLIMIT_AS, &c.as) != 0 ||
      setrlimit(RLIMIT_CORE, &no_core) != 0)
    _exit(126);
  if (setgroups(0, nullptr) != 0 || setresgid(c.gid, c.gid, c.gid) != 0 ||
      setresuid(c.uid, c.uid, c.uid) != 0 || getuid() == 0 || geteuid() == 0)
    _exit(126);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  execve(c.argv[0], c.argv, c.env);
  _exit(127);
}

// The child's output on `fd` (its first MiB in *text) until it closes it;
// true when `deadline` came first.
bool ReadConverterOutput(int fd, double deadline, std::string* text) {
  char buf[4096];
  for (;;) {
    const double left = deadline - Now();
    if (left <= 0) return true;
    struct pollfd p = {fd, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(std::min(left * 1000.0, 1000.0)) + 1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return false;
    if (pr == 0) continue;
    ssize_t r = read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (text->size() < (1u << 20)) text->append(buf, static_cast<size_t>(r));
  }
}

// Waits for the child `pid` (its status in *status) until `deadline`; a
// child still running then (or already `*late`) is killed with its group
// and *late set. -EIO when it cannot be waited for, else 0.
int ReapConverter(pid_t pid, double deadline, bool* late, int* status) {
  for (;;) {
    pid_t w = *late ? 0 : waitpid(pid, status, WNOHANG);
    if (w == pid) return 0;
    if (w < 0 && errno != EINTR) return -EIO;
    if (*late || Now() >= deadline) {
      *late = true;
      talvenor::ScopedRootIds root;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, status, 0) < 0)
        if (errno != EINTR) break;
      return 0;
    }
    usleep(10000);
  }
}

}  // namespace

int RunConverter(const std::vector<std::string>& argv, const std::vector<int>& fds, uid_t uid,
                 gid_t gid, std::string* out, const ConverterLimits& limits, int dir_fd) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/' || uid == 0 || gid == 0 ||
      fds.size() > 16 || limits.wall_seconds == 0 || limits.cpu_seconds == 0 ||
      limits.memory_bytes == 0)
    return -EINVAL;
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  static char path_env[] = "PATH=/usr/bin:/bin";
  static char lang_env[] = "LC_ALL=C";
  // Few malloc arenas: the address-space bound is spent on the image's
  // work, not on reservations of its threads.
  static char arena_env[] = "MALLOC_ARENA_MAX=2";
  char* env[] = {path_env, lang_env, arena_env, nullptr};
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -EIO;
  const ConverterChild child = {
      a.data(),
      env,
      pipefd[1],
      &fds,
      dir_fd,
      uid,
      gid,
      {static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds + 1)},
      {static_cast<rlim_t>(limits.memory_bytes), static_cast<rlim_t>(limits.memory_bytes)}};
  pid_t pid;
  {
    // The child needs root to take the converter's ids.
    talvenor::ScopedRootIds root;
    pid = fork();
    if (pid == 0) StartConverterChild(child);
  }
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return -EIO;
  }
  const double deadline = Now() + static_cast<double>(limits.wall_seconds);
  std::string text;
  // Its output until it closes it, or its time is up.
  bool late = ReadConverterOutput(pipefd[0], deadline, &text);
  close(pipefd[0]);
  int status = 0;
  if (ReapConverter(pid, deadline, &late, &status) != 0) return -EIO;
  if (out) *out = text;
  if (late) {
    talvenor::Log(LOG_ERR, "%s:%d %s ran past its %lu seconds; ended", kFile, __LINE__,
                  argv[0].c_str(), limits.wall_seconds);
    return -ETIMEDOUT;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
    talvenor::Log(LOG_ERR, "%s:%d %s used up its %lu processor seconds; ended", kFile, __LINE__,
                  argv[0].c_str(), limits.cpu_seconds);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string ImageSourceName(const std::string& format, int child_fd, uint64_t offset,
                            uint64_t length) {
  Json::Value file;
  file["driver"] = "file";
  file["filename"] = "/dev/fd/" + std::to_string(child_fd);
  if (length != 0) {
    Json::Value range;
    range["driver"] = "raw";
    range["offset"] = static_cast<Json::UInt64>(offset);
    range["size"] = static_cast<Json::UInt64>(length);
    range["file"] = file;
    file = range;
  }
  Json::Value spec;
  if (format == "raw" && length != 0) {
    spec = file;
  } else {
    spec["driver"] = format;
    spec["file"] = file;
    if (format == "qcow2" || format == "vmdk") spec["backing"] = Json::Value();
  }
  return "json:" + talvenor::JsonToString(spec);
}

int CheckUserImage(int fd, uint64_t offset, uint64_t length,
                   const std::vector<std::string>& allowed, std::string& format,
                   Json::Value& info, std::string& why) {
  int rc = ImageHeaderFormat(fd, offset, length, allowed, format, why);
  if (rc != 0) return rc;
  if (length == 0 && offset != 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -EIO;
    length = static_cast<uint64_t>(st.st_size) - offset;
  }
  ConverterReader reader;
  if (reader.Prepare(fd) != 0) return -EIO;
  std::string out;
  const std::string name = ImageSourceName(format, 3, offset, length);
  rc = RunConverter({ProbeQemuImg(), "info", "-U", "--output=json", name}, {fd}, reader.uid(),
                    reader.gid(), &out);
  reader.Restore();
  size_t brace = out.find('{');
  if (rc != 0 || brace == std::string::npos || !talvenor::JsonParse(out.substr(brace), &info) ||
      !info.isObject()) {
    why = "qemu-img cannot read the image as " + format + ": " + talvenor::LogText(out, 300);
    return -EIO;
  }
  if (info["format"].asString() != format) return Refuse(why, "qemu-img reads another format");
  if (info.isMember("backing-filename") || info.isMember("full-backing-filename"))
    return Refuse(why, "image names a backing file");
  const Json::Value& data = info["format-specific"]["data"];
  if (data.isObject() && data.isMember("data-file"))
    return Refuse(why, "image names an external data file");
  if (data.isObject() && data.isMember("extents")) {
    // One extent, the handed file itself (named as qemu names a node: its
    // path, or its options when it is a byte range).
    const Json::Value& ext = data["extents"];
    const std::string fn = ext.isArray() && ext.size() == 1 ? ext[0]["filename"].asString() : "";
    const bool self = fn == info["filename"].asString() ||
                      (fn.rfind("json:", 0) == 0 && fn.find("\"/dev/fd/3\"") != std::string::npos);
    if (!self) return Refuse(why, "image names another extent file");
  }
  if (!info["virtual-size"].isUInt64())
    return Refuse(why, "image has no virtual size");
  return 0;
}

int OpenUserImage(const std::string& path) {
  const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/";
  int fd = -1;
  talvenor::ScopedRootIds root;
  if (path.rfind(self, 0) == 0) {
    const std::string num = path.substr(self.size());
    if (num.empty() || num.size() > 9 || num.find_first_not_of("0123456789") != std::string::npos)
      return -EINVAL;
    fd = fcntl(std::atoi(num.c_str()), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -errno;
  } else {
    if (path.empty() || path[0] != '/') return -EINVAL;
    // Beneath the volume holding it (<root>/volumeN), else beneath the
    // host root, with no link anywhere on the way below that folder.
    std::string base = talvenor::RootPath("/");
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string rest = base == "/" ? path.substr(1) : "";
    if (base != "/") {
      if (path.compare(0, base.size() + 1, base + "/") != 0) return -EINVAL;
      rest = path.substr(base.size() + 1);
    }
    const size_t slash = rest.find('/');
    const std::string first = rest.substr(0, slash);
    if (slash != std::string::npos && first.size() > 6 && first.compare(0, 6, "volume") == 0 &&
        first.find_first_not_of("0123456789", 6) == std::string::npos) {
      base += (base == "/" ? "" : "/") + first;
      rest = rest.substr(slash + 1);
    }
    fd = talvenor::OpenBeneathPath(base, rest, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return fd;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -EINVAL;
  }
  return fd;
}

}  // namespace UlvoQXC
