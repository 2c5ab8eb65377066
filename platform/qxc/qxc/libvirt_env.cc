#include "qxc/libvirt_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "qxc/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

namespace {

// The daemon's configuration. Guests run as root without a security
// driver or cgroups (the host's own daemon, in a namespace of its own);
// the console output of each guest goes to a file of its own.
constexpr char kQemuConf[] =
    "user = \"root\"\n"
    "group = \"root\"\n"
    "dynamic_ownership = 0\n"
    "remember_owner = 0\n"
    "security_driver = \"none\"\n"
    "cgroup_controllers = [ ]\n"
    "namespaces = [ ]\n"
    "stdio_handler = \"file\"\n";
constexpr char kLibvirtdConf[] =
    "unix_sock_group = \"root\"\n"
    "unix_sock_ro_perms = \"0700\"\n"
    "unix_sock_rw_perms = \"0700\"\n"
    "auth_unix_rw = \"none\"\n"
    "auth_unix_ro = \"none\"\n";

// Binds the folders given as arguments ($1: the host root) and runs the
// daemon; the root comes in as an argument, never inside the script text.
constexpr char kLaunch[] =
    "set -e\n"
    "mount --make-rprivate /\n"
    "for d in /run/libvirt /var/lib/libvirt /var/log/libvirt /var/cache/libvirt /etc/libvirt; do\n"
    "  mkdir -p \"$d\"\n"
    "  mount --bind \"$1$d\" \"$d\"\n"
    "done\n"
    "shift\n"
    "exec \"$@\" -f /etc/libvirt/libvirtd.conf -p /run/libvirt/libvirtd.pid\n";

bool WriteIfMissing(const std::string& path, const char* text) {
  if (access(path.c_str(), F_OK) == 0) return true;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t len = strlen(text);
  bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
  close(fd);
  return ok;
}

}  // namespace

std::string LibvirtRunDir() { return talvenor::RootPath("/run/libvirt"); }

std::string LibvirtURI() {
  return "qemu:///system?socket=" + LibvirtRunDir() + "/libvirt-sock";
}

std::vector<std::string> LibvirtdLaunchArgv() {
  std::string bin = HostSetting("libvirtd_bin", "/usr/sbin/libvirtd");
  const char* unshare = "/usr/bin/unshare";
  if (access(bin.c_str(), X_OK) != 0 || access(unshare, X_OK) != 0) return {};
  talvenor::ScopedRootIds root;
  std::error_code ec;
  for (const char* d : {"/run/libvirt", "/var/lib/libvirt", "/var/log/libvirt",
                        "/var/cache/libvirt", "/etc/libvirt"}) {
    fs::create_directories(talvenor::RootPath(d), ec);
    if (ec) return {};
  }
  if (!WriteIfMissing(talvenor::RootPath("/etc/libvirt/qemu.conf"), kQemuConf) ||
      !WriteIfMissing(talvenor::RootPath("/etc/libvirt/libvirtd.conf"), kLibvirtdConf))
    return {};
  std::string root_dir = talvenor::RootPath("/");
  while (root_dir.size() > 1 && root_dir.back() == '/') root_dir.pop_back();
  if (root_dir == "/") root_dir.clear();
  // The daemon runs with real ids root as well (it refuses to run setuid),
  // its pid file in its own /run/libvirt. unshare stays as the service's
  // process; the daemon gets SIGTERM when it ends.
  return {unshare, "-m", "-S", "0", "-G", "0", "--fork", "--kill-child=SIGTERM", "/bin/sh", "-c",
          kLaunch, "libvirtd-launch", root_dir, bin};
}

bool KvmUsable() {
  int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace UlvoQXC
