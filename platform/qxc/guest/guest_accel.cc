// The accelerator of this host's guests (qxc/guest/guest_accel.h).
#include "qxc/guest/guest_accel.h"

#include <fcntl.h>
#include <grp.h>
#include <json/json.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "qxc/guest/guest_ids.h"
#include "qxc/local/posix_acl.h"
#include "qxc/services/service.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
namespace {

constexpr char kFile[] = "guest_accel.cc";
constexpr char kDevice[] = "/dev/kvm";
// The firmware's exit port (QEMU's isa-debug-exit) and the value it writes:
// QEMU then exits with (value << 1) | 1.
constexpr int kExitPort = 0xf4;
constexpr int kExitValue = 0x31;

std::mutex g_mu;  // one choice at a time in this process

std::string ChoiceFile() { return talvenor::RootPath("/run/talvenor/guest-accel.json"); }

std::string Setting() {
  std::string s = HostSetting("guest_accel", "auto");
  if (s == "auto" || s == "kvm" || s == "tcg") return s;
  talvenor::Log(LOG_ERR,
                "%s:%d Host setting guest_accel [%s] is none of auto, kvm and tcg: "
                "auto is used",
                kFile, __LINE__, talvenor::LogText(s).c_str());
  return "auto";
}

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// What the choice depends on: the machine's boot, the daemon's instance,
// the setting.
std::string ChoiceKey(const std::string& setting) {
  return BootId() + "/" + std::to_string(QXCServicePid("libvirtd")) + "/" + setting;
}

// 64 KiB of firmware: at the reset vector (its last 16 bytes) it writes
// kExitValue to kExitPort and halts.
std::string ProbeFirmware() {
  std::string rom(64 * 1024, '\xff');
  const unsigned char code[] = {0xb0, kExitValue,  // mov al, kExitValue
                                0xe6, kExitPort,   // out kExitPort, al
                                0xf4,              // hlt
                                0xeb, 0xfd};       // jmp back to hlt
  std::copy(code, code + sizeof(code), rom.begin() + (rom.size() - 16));
  return rom;
}

// The kernel the second stage boots: setting accel_probe_kernel ("none"
// for none), by default the newest /boot/vmlinuz-*.
std::string ProbeKernel() {
  const std::string set = HostSetting("accel_probe_kernel", "");
  if (set == "none") return "";
  if (!set.empty()) return set;
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/boot", ec)) {
    const std::string name = e.path().filename().string();
    std::error_code sec;
    if (name.rfind("vmlinuz-", 0) == 0 && e.is_regular_file(sec)) found.push_back(e.path());
  }
  if (found.empty()) return "";
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    std::error_code x, y;
    return fs::last_write_time(a, x) < fs::last_write_time(b, y);
  });
  return found.back();
}

// Writes `data` to `path` (0400), owned by `uid`:`gid`.
bool WriteOwned(const std::string& path, const std::string& data, uid_t uid, gid_t gid) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            fchown(fd, uid, gid) == 0;
  close(fd);
  return ok;
}

// The first line of `text` that says something ("" none).
std::string FirstLine(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) return line.substr(0, 300);
  }
  return "";
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  if (t.size() > 64 * 1024) t.resize(64 * 1024);
  return t;
}

// Runs QEMU `args` as `uid`:`gid` in `dir`, its error output into
// `dir`/err, for at most `timeout_ms`. The exit status (wait status) in
// *status; false when it did not end in time (it is killed) or did not
// start. *err gets its error output.
bool RunProbeQemu(const std::vector<std::string>& args, const std::string& dir, uid_t uid,
                  gid_t gid, int timeout_ms, int* status, std::string* err) {
  const std::string err_file = dir + "/err";
  const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) return false;
  if (fchown(err_fd, uid, gid) != 0) {
    close(err_fd);
    return false;
  }
  std::vector<std::string> own = args;
  std::vector<char*> argv;
  for (auto& s : own) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string path_env = "PATH=/usr/bin:/bin";
  char* env[] = {path_env.data(), nullptr};
  const pid_t pid = fork();
  if (pid < 0) {
    close(err_fd);
    return false;
  }
  if (pid == 0) {
    // Only calls that are safe after a fork of a threaded process.
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(err_fd, 2) != 2) _exit(126);
    close_range(3, ~0u, 0);
    if (chdir(dir.c_str()) != 0 || setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0 || getuid() == 0 || geteuid() == 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
      _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    execve(argv[0], argv.data(), env);
    _exit(127);
  }
  close(err_fd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool ended = false;
  while (true) {
    const pid_t w = waitpid(pid, status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    // A guest that KVM stopped on an internal error never ends by itself.
    *err = ReadSmall(err_file);
    if (err->find("KVM internal error") != std::string::npos) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
  }
  *err = ReadSmall(err_file);
  return ended;
}

// The common part of both stages' QEMU command lines.
std::vector<std::string> ProbeArgs() {
  return {HostSetting("qemu_system_bin", "/usr/bin/qemu-system-x86_64"),
          "-nodefaults",
          "-no-user-config",
          "-display",
          "none",
          "-serial",
          "none",
          "-monitor",
          "none",
          "-machine",
          "pc,accel=kvm",
          "-no-reboot"};
}

// The firmware stage: QEMU under KVM runs the firmware to its exit port.
bool FirmwareStage(const std::string& dir, uid_t uid, gid_t gid, std::string* why) {
  const std::string rom = dir + "/probe.rom";
  if (!WriteOwned(rom, ProbeFirmware(), uid, gid)) {
    *why = "its firmware could not be written under " + dir;
    return false;
  }
  std::vector<std::string> args = ProbeArgs();
  for (const char* a : {"-m", "16", "-bios", "probe.rom", "-device"}) args.push_back(a);
  args.push_back("isa-debug-exit,iobase=0x" + [] {
    char b[8];
    snprintf(b, sizeof(b), "%x", kExitPort);
    return std::string(b);
  }() + ",iosize=0x01");
  int status = 0;
  std::string err;
  const bool ended = RunProbeQemu(args, dir, uid, gid, 10000, &status, &err);
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) == ((kExitValue << 1) | 1)) return true;
  const std::string said = FirstLine(err);
  *why = std::string("its firmware ") +
         (!ended ? "did not finish within 10 s"
                 : "ended with status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)) +
         (said.empty() ? "" : " (QEMU: " + said + ")");
  return false;
}

// The kernel stage: QEMU under KVM boots the kernel to its panic (no root
// file system) and its reboot, which ends QEMU.
bool KernelStage(const std::string& dir, const std::string& kernel, uid_t uid, gid_t gid,
                 std::string* why) {
  std::string image;
  {
    std::ifstream in(kernel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    image = s.str();
  }
  if (image.empty() || !WriteOwned(dir + "/kernel", image, uid, gid)) {
    *why = "its kernel " + kernel + " could not be read";
    return false;
  }
  std::vector<std::string> args = ProbeArgs();
  for (const char* a : {"-m", "256", "-kernel", "kernel", "-append",
                        "console=ttyS0 panic=-1 loglevel=1 root=/dev/null"})
    args.push_back(a);
  int status = 0;
  std::string err;
  const bool ended = RunProbeQemu(args, dir, uid, gid, 30000, &status, &err);
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  const std::string said = FirstLine(err);
  *why = "the kernel " + kernel + " " +
         (!ended ? "did not boot to its end within 30 s" : "ended QEMU with a failure") +
         (said.empty() ? "" : " (QEMU: " + said + ")");
  return false;
}

// Grants (or, with `grant` false, takes back) read and write of the open
// device `fd` to `uid`.
bool DeviceGrant(int fd, uid_t uid, gid_t gid, bool grant) {
  return grant ? PosixAclGrant(fd, uid, gid, 6, false) : PosixAclRevoke(fd, uid);
}

GuestAccelChoice Decide(const std::string& setting) {
  GuestAccelChoice c;
  c.setting = setting;
  if (setting == "tcg") {
    c.reason = "guests run emulated: host setting guest_accel is tcg";
    return c;
  }
  std::string why;
  const bool runs = GuestAccelProbe(kDevice, &why);
  if (runs) {
    c.kvm = true;
    c.reason = "KVM: a probe guest ran under /dev/kvm; guests run with KVM";
    return c;
  }
  if (setting == "kvm") {
    c.kvm = true;
    c.ok = false;
    c.reason = "KVM: " + why + "; host setting guest_accel is kvm, so no guest can start here";
    return c;
  }
  c.reason = "KVM: " + why + "; guests run emulated";
  return c;
}

}  // namespace

bool GuestAccelProbeIds(uid_t* uid, gid_t* gid) {
  uint64_t base = 0, count = 0;
  std::string error;
  if (!GuestUidRange(&base, &count, &error) || count < 2) return false;
  *uid = static_cast<uid_t>(base + count - 1);
  *gid = static_cast<gid_t>(base + count - 1);
  return true;
}

bool GuestAccelProbe(const std::string& device, std::string* why) {
  talvenor::ScopedRootIds root;
  const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ENOENT ? device + " does not exist"
                           : device + " does not open (" + strerror(errno) + ")";
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    *why = device + " is no character device";
    close(fd);
    return false;
  }
  uid_t uid = 0;
  gid_t gid = 0;
  if (!GuestAccelProbeIds(&uid, &gid)) {
    *why = device +
           " opens but the probe has no id (host settings guest_uid_base, "
           "guest_uid_count)";
    close(fd);
    return false;
  }
  // Hosts on one machine share the device and the probe's id: one probe at
  // a time.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const std::string dir = talvenor::RootPath("/run/talvenor/accel-probe");
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  bool ok = false;
  if (ec || chmod(dir.c_str(), 0700) != 0 || chown(dir.c_str(), uid, gid) != 0) {
    *why = device + " opens but the probe's folder " + dir + " cannot be made";
  } else if (!DeviceGrant(fd, uid, gid, true)) {
    *why = device + " opens but takes no entry for the probe's id (" + strerror(errno) + ")";
  } else {
    std::string stage;
    ok = FirmwareStage(dir, uid, gid, &stage);
    const std::string kernel = ok ? ProbeKernel() : "";
    if (ok && !kernel.empty()) ok = KernelStage(dir, kernel, uid, gid, &stage);
    if (!ok) *why = device + " opens but a probe guest did not run under it: " + stage;
    DeviceGrant(fd, uid, gid, false);
  }
  fs::remove_all(dir, ec);
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

GuestAccelChoice GuestAccelNow() {
  std::lock_guard<std::mutex> lock(g_mu);
  const std::string setting = Setting();
  const std::string key = ChoiceKey(setting);
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(fs::path(ChoiceFile()).parent_path(), ec);
  // One chooser among the host's processes.
  const std::string lock_file = ChoiceFile() + ".lock";
  const int lfd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lfd >= 0) {
    while (flock(lfd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  GuestAccelChoice c;
  Json::Value kept;
  if (talvenor::JsonFromFile(ChoiceFile(), &kept) && kept.isObject() &&
      kept["key"].asString() == key && kept["accel"].isString()) {
    c.kvm = kept["accel"].asString() == "kvm";
    c.ok = kept.get("ok", true).asBool();
    c.setting = setting;
    c.reason = kept["reason"].asString();
  } else {
    c = Decide(setting);
    talvenor::Log(c.ok ? LOG_INFO : LOG_ERR, "%s:%d %s", kFile, __LINE__, c.reason.c_str());
    Json::Value v(Json::objectValue);
    v["key"] = key;
    v["accel"] = c.kvm ? "kvm" : "tcg";
    v["ok"] = c.ok;
    v["setting"] = setting;
    v["reason"] = c.reason;
    if (!talvenor::WriteFileAtomic(ChoiceFile(), talvenor::JsonToString(v), 0644))
      talvenor::Log(LOG_WARNING, "%s:%d %s not written: the next caller chooses again", kFile,
                    __LINE__, ChoiceFile().c_str());
  }
  if (lfd >= 0) close(lfd);
  return c;
}

}  // namespace UlvoQXC
