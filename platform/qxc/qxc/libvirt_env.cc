#include "qxc/libvirt_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "qxc/cluster_ca.h"
#include "qxc/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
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
    "auth_unix_ro = \"none\"\n"
    // No plain TCP listener: anyone reaching it would control the daemon.
    "listen_tcp = 0\n";
// Live migration: the source host's daemon reaches this one over TLS
// (peer to peer, port 16514) inside this host's network namespace; only
// clients with a certificate of the cluster's CA (qxc/cluster_ca.h) are
// let in. The files are the daemon's view of <root>/etc/libvirt/pki.
constexpr char kLibvirtdTls[] =
    "listen_tls = 1\n"
    "auth_tls = \"none\"\n"
    "key_file = \"/etc/libvirt/pki/serverkey.pem\"\n"
    "cert_file = \"/etc/libvirt/pki/servercert.pem\"\n"
    "ca_file = \"/etc/libvirt/pki/cacert.pem\"\n"
    "tls_no_verify_certificate = 0\n"
    "tls_no_sanity_certificate = 0\n";

// The daemon's configuration: TLS only when this host holds its cluster
// certificate, else local clients only.
std::string LibvirtdConf() {
  std::string conf = kLibvirtdConf;
  std::vector<std::string> dn;
  if (ClusterCaHostCertReady()) dn = ClusterCaAllowedDn();
  if (dn.empty()) {
    talvenor::Log(LOG_WARNING, "%s:%d No cluster certificate: libvirtd takes no migrations",
                  __FILE__, __LINE__);
    return conf + "listen_tls = 0\n";
  }
  conf += kLibvirtdTls;
  conf += "tls_allowed_dn_list = [";
  for (size_t i = 0; i < dn.size(); ++i) conf += (i ? ", \"" : " \"") + dn[i] + "\"";
  return conf + " ]\n";
}

// The migration hook: an incoming domain's files are written relative to
// the root mark (qxc/migrate.h); this host's root (a file beside the hook,
// already escaped for sed) takes its place.
constexpr char kQemuHook[] =
    "#!/bin/sh\n"
    "[ \"$2\" = migrate ] || exit 0\n"
    "root=$(cat /etc/libvirt/hooks/talvenor_root) || exit 1\n"
    "exec /bin/sed -e \"s|@@TALVENOR_ROOT@@|$root|g\"\n";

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
    "exec \"$@\" --listen -f /etc/libvirt/libvirtd.conf -p /run/libvirt/libvirtd.pid\n";

bool WriteIfMissing(const std::string& path, const char* text) {
  if (access(path.c_str(), F_OK) == 0) return true;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t len = strlen(text);
  bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
  close(fd);
  return ok;
}

// The migration hook and the root it puts in (escaped for a sed
// replacement between "|"), both written when missing.
bool WriteMigrateHook(const std::string& root_dir) {
  std::error_code ec;
  std::string dir = talvenor::RootPath("/etc/libvirt/hooks");
  fs::create_directories(dir, ec);
  if (ec) return false;
  std::string escaped;
  for (char c : root_dir) {
    if (c == '\\' || c == '|' || c == '&') escaped += '\\';
    escaped += c;
  }
  escaped += "\n";
  if (!WriteIfMissing(dir + "/talvenor_root", escaped.c_str()) ||
      !WriteIfMissing(dir + "/qemu", kQemuHook))
    return false;
  return chmod((dir + "/qemu").c_str(), 0700) == 0;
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
      !talvenor::WriteFileAtomic(talvenor::RootPath("/etc/libvirt/libvirtd.conf"),
                                 LibvirtdConf(), 0600))
    return {};
  std::string root_dir = talvenor::RootPath("/");
  while (root_dir.size() > 1 && root_dir.back() == '/') root_dir.pop_back();
  if (root_dir == "/") root_dir.clear();
  if (!WriteMigrateHook(root_dir)) return {};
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
