#include "qxc/services/libvirt_env.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <utility>

#include "qxc/ca/cluster_ca.h"
#include "qxc/services/cpu_weight.h"
#include "qxc/local/host_addr.h"
#include "qxc/local/posix_acl.h"
#include "qxc/services/qemu_tls.h"
#include "qxc/store/etcd_client.h"
#include "qxc/local/run.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

namespace {

// The QEMU user's account as Debian's libvirt packages make it.
constexpr char kQemuUser[] = "libvirt-qemu";

// The daemon's configuration of its QEMU guests. The DAC driver is always
// on in a privileged daemon, stacked under whatever security_driver names
// (this daemon refuses "dac" there: no such driver to look up); "none"
// says that no SELinux or AppArmor layer comes on top. Each domain the
// product defines carries a static DAC label of its guest's own ids
// (qxc/guest/guest_ids.h) with relabel='no': its QEMU runs as them, and the
// daemon changes the owner of no file (what QEMU opens is granted to those
// ids by qxc/guest/guest_grants.h); the daemon still hands the domain's
// private folders and sockets to them. The QEMU user below is what a
// domain without a label would run as. Of the cgroup controllers only the
// CPU controller: the daemon holds each guest's QEMU in a group of its own
// there, whose shares are the guest's CPU weight (qxc/services/cpu_weight.h). No
// namespaces (the host's own daemon, in a mount namespace of its own); the
// console output of each guest goes to a file of its own.
std::string QemuConf(const std::string& user, const std::string& group) {
  return "user = \"" + user + "\"\n" + "group = \"" + group + "\"\n" +
         "dynamic_ownership = 1\n"
         "remember_owner = 0\n"
         "security_driver = \"none\"\n"
         "security_default_confined = 1\n"
         "cgroup_controllers = [ \"cpu\" ]\n"
         "namespaces = [ ]\n"
         "stdio_handler = \"file\"\n"
         // Disks of other hosts' repositories are reached through each
         // guest's export proxy on a local socket, with no TLS in QEMU
         // (qxc/export/export_proxy.h).
         // Live migration streams go over TLS with the members' migration
         // pair, both ends checked against the cluster's CA.
         "migrate_tls_x509_cert_dir = \"" + MigrateTlsDir() + "\"\n"
         "migrate_tls_x509_verify = 1\n";
}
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
// clients with a certificate of the cluster's CA (qxc/ca/cluster_ca.h) are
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
// certificate, else local clients only; its network listener on `addr`
// (a numeric address, "" for all addresses).
std::string LibvirtdConf(const std::string& addr) {
  std::string conf = kLibvirtdConf;
  if (!addr.empty()) conf += "listen_addr = \"" + addr + "\"\n";
  std::vector<std::string> dn;
  if (ClusterCaHostCertReady()) dn = ClusterCaAllowedDn();
  if (dn.empty()) {
    talvenor::Log(LOG_WARNING, "%s:%d No cluster certificate: libvirtd takes no migrations",
                  __FILE__, __LINE__);
    return conf + "listen_tls = 0\n";
  }
  conf += kLibvirtdTls;
  // Certificates of departed hosts are revoked (qxc/ca/cluster_ca.h): the list
  // lies beside the CA certificate from the first issue on, and a new list
  // is loaded into the running daemon by LibvirtdReloadTls.
  {
    talvenor::ScopedRootIds root;
    if (access((ClusterCaPkiDir() + "/cacrl.pem").c_str(), R_OK) == 0)
      conf += "crl_file = \"/etc/libvirt/pki/cacrl.pem\"\n";
  }
  conf += "tls_allowed_dn_list = [";
  for (size_t i = 0; i < dn.size(); ++i) conf += (i ? ", \"" : " \"") + dn[i] + "\"";
  return conf + " ]\n";
}

// The daemon's hook of its QEMU guests ($1 the guest, $2 the operation).
// Migration: an incoming domain's files are written relative to the root
// mark (qxc/migration/migrate.h); this host's root (a file beside the hook,
// already escaped for sed) takes its place. A guest started, found again
// by a restarted daemon or gone: the daemon's partition for guests weighs
// what its running guests weigh together, held to the bounds given beside
// the hook (qxc/services/cpu_weight.h); a partition not written never fails the
// guest.
constexpr char kQemuHook[] =
    "#!/bin/sh\n"
    "case \"$2\" in\n"
    "  migrate)\n"
    "    root=$(cat /etc/libvirt/hooks/talvenor_root) || exit 1\n"
    "    exec /bin/sed -e \"s|@@TALVENOR_ROOT@@|$root|g\" ;;\n"
    "  started|reconnect|release) ;;\n"
    "  *) exit 0 ;;\n"
    "esac\n"
    "{ read -r dir && read -r file && read -r least && read -r most; } \\\n"
    "  < /etc/libvirt/hooks/talvenor_cpu 2>/dev/null || exit 0\n"
    "sum=0\n"
    "for g in \"$dir\"/*/; do\n"
    "  [ -r \"$g$file\" ] || continue\n"
    // A group left by a guest that stopped holds no process, in it or in
    // its subgroups. The shell's own read asks: a hook runs for every guest
    // that starts or stops, and a program started per group costs more
    // than the weighing.
    "  busy=\n"
    "  for p in \"$g\"cgroup.procs \"$g\"*/cgroup.procs; do\n"
    "    read -r _ 2>/dev/null < \"$p\" && { busy=1; break; }\n"
    "  done\n"
    "  [ -n \"$busy\" ] || continue\n"
    "  read -r w < \"$g$file\" 2>/dev/null || continue\n"
    "  case \"$w\" in ''|*[!0-9]*) continue ;; esac\n"
    "  sum=$((sum + w))\n"
    "done\n"
    "[ \"$sum\" -ge \"$least\" ] || sum=$least\n"
    "[ \"$sum\" -le \"$most\" ] || sum=$most\n"
    "now=\n"
    "read -r now 2>/dev/null < \"$dir/$file\"\n"
    "[ \"$now\" = \"$sum\" ] || echo \"$sum\" > \"$dir/$file\" 2>/dev/null\n"
    "exit 0\n";

// Binds the folders given as arguments ($1: the host root) and runs the
// daemon; the root comes in as an argument, never inside the script text.
// The namespace's mounts are slaves of the system's: a volume unmounted on
// the system (another host's too) goes from the daemon's view as well, so
// its device is free, while the binds below stay the daemon's own (a slave
// sends no mount back to the system).
constexpr char kLaunch[] =
    "set -e\n"
    "mount --make-rslave /\n"
    "dirs='/run/libvirt /var/lib/libvirt /var/log/libvirt /var/cache/libvirt /etc/libvirt \n"
    "      /etc/pki'\n"
    // One mkdir for them all: none lies inside another.
    "mkdir -p $dirs\n"
    "for d in $dirs; do\n"
    "  mount --bind \"$1$d\" \"$d\"\n"
    "done\n"
    // libvirt runs ovs-vsctl for guest NICs on Open vSwitch bridges; it
    // finds this host's database at the default socket folder.
    "mkdir -p \"$1/run/talvenor/ovs\" /run/openvswitch\n"
    "mount --bind \"$1/run/talvenor/ovs\" /run/openvswitch\n"
    // A cgroup2 mount without the CPU controller (a hybrid cgroup layout's)
    // is hidden from the daemon, which would fail the guests' CPU groups on it.
    "while read -r _ m t _; do\n"
    "  [ \"$t\" = cgroup2 ] || continue\n"
    "  ctl=\n"
    "  read -r ctl 2>/dev/null < \"$m/cgroup.controllers\" || true\n"
    "  case \" $ctl \" in\n"
    "    *\" cpu \"*) ;;\n"
    "    *) umount -l \"$m\" || true ;;\n"
    "  esac\n"
    "done < /proc/mounts\n"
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

// The daemon's hook (ours, written at every start) and beside it the root it
// puts in (escaped for a sed replacement between "|", written when missing)
// and the bounds of the guests' partition (none where it is not ours to
// weigh).
bool WriteQemuHook(const std::string& root_dir) {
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
      !talvenor::WriteFileAtomic(dir + "/qemu", kQemuHook, 0700))
    return false;
  CpuPartition p;
  if (!GuestCpuPartition(&p) || p.dir.find('\n') != std::string::npos) {
    unlink((dir + "/talvenor_cpu").c_str());
    return true;
  }
  return talvenor::WriteFileAtomic(dir + "/talvenor_cpu",
                                   p.dir + "\n" + p.file + "\n" + std::to_string(p.least) +
                                       "\n" + std::to_string(p.most) + "\n",
                                   0600);
}

// A user or group name as the system's tools accept it.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// Lets `uid` (group `gid`) search the open folder `fd`; true when it
// already could or now can. Where the file system keeps no ACLs, others
// may search it.
bool GrantSearchFd(int fd, uid_t uid, gid_t gid, const std::string& shown) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  bool done = PosixAclGrant(fd, uid, gid, 1, true);
  if (!done && errno == EOPNOTSUPP) done = fchmod(fd, (st.st_mode & 07777) | S_IXOTH) == 0;
  if (!done)
    talvenor::Log(LOG_ERR, "%s:%d Cannot let the QEMU user search [%s]: %s", "libvirt_env.cc",
                  __LINE__, shown.c_str(), strerror(errno));
  return done;
}

// Grants search on each folder of the absolute path `dir`, from "/" down,
// without following links; stops quietly at the first link when
// `stop_at_link`, else fails there.
bool GrantSearchWalk(const std::string& dir, uid_t uid, gid_t gid, bool stop_at_link,
                     std::vector<std::string>* folders) {
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = GrantSearchFd(fd, uid, gid, "/");
  if (folders) folders->push_back("/");
  std::string shown;
  size_t pos = 0;
  while (ok && pos < dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string part = dir.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    shown += "/" + part;
    if (part == "..") {
      ok = false;
      break;
    }
    int child = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      ok = stop_at_link && (errno == ELOOP || errno == ENOTDIR);
      break;
    }
    close(fd);
    fd = child;
    ok = GrantSearchFd(fd, uid, gid, shown);
    if (folders) folders->push_back(shown);
  }
  close(fd);
  return ok;
}

}  // namespace

std::string LibvirtRunDir() { return talvenor::RootPath("/run/libvirt"); }

std::string LibvirtURI() {
  return "qemu:///system?socket=" + LibvirtRunDir() + "/libvirt-sock";
}

std::string MigrateTlsDir() { return talvenor::RootPath("/etc/talvenor/migrate"); }

bool MigrateTlsFilesWrite() {
  uid_t uid;
  gid_t gid;
  if (!QemuUserIds(&uid, &gid)) return false;
  const std::string pki = ClusterCaPkiDir();
  const std::string dir = MigrateTlsDir();
  {
    talvenor::ScopedRootIds root;
    auto read = [](const std::string& path) {
      std::ifstream in(path);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    const std::string ca = read(pki + "/cacert.pem"), cert = read(pki + "/migratecert.pem"),
                      key = read(pki + "/migratekey.pem"), crl = read(pki + "/cacrl.pem");
    if (ca.empty() || cert.empty() || key.empty()) {
      talvenor::Log(LOG_WARNING, "%s:%d No migration certificate: migrations cannot run here",
                    __FILE__, __LINE__);
      return false;
    }
    if (!QemuTlsSharedDirWrite(dir, gid, ca, crl,
                               {{"server-key.pem", key},
                                {"client-key.pem", key},
                                {"server-cert.pem", cert},
                                {"client-cert.pem", cert}}))
      return false;
  }
  return QemuSearchGrant(dir + "/ca-cert.pem");
}

int LibvirtdReloadTls() {
  const std::string sock = LibvirtRunDir() + "/libvirt-admin-sock";
  struct stat st;
  {
    talvenor::ScopedRootIds root;
    if (lstat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  }
  std::string out;
  int rc = QXCRunArgv({"/usr/bin/virt-admin", "-c", "libvirtd:///system?socket=" + sock,
                       "server-update-tls", "libvirtd"},
                      nullptr, &out);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d libvirtd did not reload its TLS files: %s", __FILE__, __LINE__,
                  talvenor::LogText(out).c_str());
    return -EIO;
  }
  return 0;
}

namespace {

// In the daemon's view libvirt's default TLS places are links to the files
// of /etc/libvirt/pki; a file of another origin there is left alone. False
// when a link cannot be made.
bool LinkDefaultTlsPlaces() {
  // A running daemon reloads its TLS files (LibvirtdReloadTls) only from
  // libvirt's default places, never from the configured ones: in the
  // daemon's view those are links to the files of /etc/libvirt/pki, so a
  // reload reads the current certificates and revocation list.
  for (const auto& [link, target] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/etc/pki/CA/cacert.pem", "/etc/libvirt/pki/cacert.pem"},
           {"/etc/pki/CA/cacrl.pem", "/etc/libvirt/pki/cacrl.pem"},
           {"/etc/pki/libvirt/servercert.pem", "/etc/libvirt/pki/servercert.pem"},
           {"/etc/pki/libvirt/private/serverkey.pem", "/etc/libvirt/pki/serverkey.pem"},
           {"/etc/pki/libvirt/clientcert.pem", "/etc/libvirt/pki/clientcert.pem"},
           {"/etc/pki/libvirt/private/clientkey.pem", "/etc/libvirt/pki/clientkey.pem"}}) {
    // A file of another origin there is left alone.
    const std::string path = talvenor::RootPath(link);
    struct stat lst;
    if (lstat(path.c_str(), &lst) == 0) {
      if (!S_ISLNK(lst.st_mode)) {
        talvenor::Log(LOG_WARNING, "%s:%d %s is not ours: left as it is", __FILE__, __LINE__,
                      path.c_str());
        continue;
      }
      unlink(path.c_str());
    }
    if (symlink(target, path.c_str()) != 0) return false;
  }
  return true;
}

// Lets the QEMU user (`uid`, `gid`) pass through the daemon's stand-in
// folders. False when one cannot be opened or granted.
bool OpenNamespaceFolders(uid_t uid, gid_t gid) {
  // Inside the daemon's namespace these folders stand in for the system's
  // own: the QEMU user must pass through them to its sockets, logs and
  // NVRAM (libvirt owns the folders below). /etc/libvirt stays closed.
  for (const char* d : {"/run/libvirt", "/var/lib/libvirt", "/var/log/libvirt",
                        "/var/cache/libvirt"}) {
    int fd = open(talvenor::RootPath(d).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool granted = fd >= 0 && GrantSearchFd(fd, uid, gid, talvenor::RootPath(d));
    if (fd >= 0) close(fd);
    if (!granted) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> LibvirtdLaunchArgv() {
  std::string bin = HostSetting("libvirtd_bin", "/usr/sbin/libvirtd");
  const char* unshare = "/usr/bin/unshare";
  if (access(bin.c_str(), X_OK) != 0 || access(unshare, X_OK) != 0) return {};
  uid_t uid;
  gid_t gid;
  std::string user, group;
  if (!QemuUserIds(&uid, &gid, &user, &group)) {
    talvenor::Log(LOG_ERR, "%s:%d Unknown QEMU user or group [%s:%s]: libvirtd not started",
                  __FILE__, __LINE__,
                  talvenor::LogText(HostSetting("qemu_user", kQemuUser)).c_str(),
                  talvenor::LogText(HostSetting("qemu_group", kQemuUser)).c_str());
    return {};
  }
  talvenor::ScopedRootIds root;
  std::error_code ec;
  for (const char* d : {"/run/libvirt", "/var/lib/libvirt", "/var/log/libvirt",
                        "/var/cache/libvirt", "/etc/libvirt", "/etc/pki/CA",
                        "/etc/pki/libvirt/private"}) {
    fs::create_directories(talvenor::RootPath(d), ec);
    if (ec) return {};
  }
  if (!LinkDefaultTlsPlaces() || !OpenNamespaceFolders(uid, gid)) return {};
  // The TLS port listens on the host's address, as its web API does.
  std::string addr;
  if (!Utils::HostListenAddr(&addr)) return {};
  if (!talvenor::WriteFileAtomic(talvenor::RootPath("/etc/libvirt/libvirtd.conf"),
                                 LibvirtdConf(addr), 0600))
    return {};
  // The migration pair likewise (an empty folder outside a cluster).
  if (!MigrateTlsFilesWrite()) {
    std::error_code mk;
    fs::create_directories(MigrateTlsDir(), mk);
  }
  if (!talvenor::WriteFileAtomic(talvenor::RootPath("/etc/libvirt/qemu.conf"),
                                 QemuConf(user, group), 0600))
    return {};
  std::string root_dir = talvenor::RootPath("/");
  while (root_dir.size() > 1 && root_dir.back() == '/') root_dir.pop_back();
  if (root_dir == "/") root_dir.clear();
  if (!WriteQemuHook(root_dir)) return {};
  // The daemon runs with real ids root as well (it refuses to run setuid),
  // its pid file in its own /run/libvirt. unshare stays as the service's
  // process; the daemon gets SIGTERM when it ends. The new namespace's
  // mounts follow the system's from the start (kLaunch).
  return {unshare, "-m", "--propagation", "slave", "-S", "0", "-G", "0", "--fork",
          "--kill-child=SIGTERM", "/bin/sh", "-c", kLaunch, "libvirtd-launch", root_dir, bin};
}

bool QemuUserIds(uid_t* uid, gid_t* gid, std::string* user, std::string* group) {
  std::string u = HostSetting("qemu_user", kQemuUser);
  std::string g = HostSetting("qemu_group", kQemuUser);
  if (!PlainName(u) || !PlainName(g)) return false;
  std::vector<char> buf(16384);
  struct passwd pw, *pwp = nullptr;
  struct group gr, *grp = nullptr;
  if (getpwnam_r(u.c_str(), &pw, buf.data(), buf.size(), &pwp) != 0 || !pwp) return false;
  *uid = pwp->pw_uid;
  if (getgrnam_r(g.c_str(), &gr, buf.data(), buf.size(), &grp) != 0 || !grp) return false;
  *gid = grp->gr_gid;
  // Never root: that would undo the point of the account.
  if (*uid == 0 || *gid == 0) return false;
  if (user) *user = u;
  if (group) *group = g;
  return true;
}

bool QemuSearchGrant(const std::string& file) {
  uid_t uid;
  gid_t gid;
  if (!QemuUserIds(&uid, &gid)) return false;
  return SearchGrantFor(uid, gid, file, nullptr);
}

bool SearchGrantFor(uid_t uid, gid_t gid, const std::string& file,
                    std::vector<std::string>* folders) {
  if (file.empty() || file[0] != '/' || uid == 0) return false;
  std::string dir = fs::path(file).parent_path().string();
  talvenor::ScopedRootIds root;
  // The path as named up to its first link, then its resolved form.
  if (!GrantSearchWalk(dir, uid, gid, true, folders)) return false;
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return false;
  std::string resolved = real;
  free(real);
  return resolved == dir || GrantSearchWalk(resolved, uid, gid, false, folders);
}

namespace {

// A running libvirtd keeps its loaded revocation list until told to read it
// again; one that cannot reload it reads it at its next start (logged).
// QEMU reads its migration folder at each migration: a new list goes there
// too when this host has that folder.
const bool kCrlHookSet = [] {
  ClusterCaOnCrlWritten([] {
    LibvirtdReloadTls();
    std::error_code ec;
    if (fs::is_directory(MigrateTlsDir(), ec)) MigrateTlsFilesWrite();
  });
  return true;
}();

}  // namespace

}  // namespace UlvoQXC
