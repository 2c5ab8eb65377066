#include "qxc/services/qemu_tls.h"

#include <fcntl.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "qxc/ca/cluster_ca.h"
#include "qxc/services/libvirt_env.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

namespace {

bool CopyFile(const std::string& from, const std::string& to, mode_t mode, gid_t gid) {
  std::string data;
  {
    int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0 || data.empty()) return false;
  }
  if (!talvenor::WriteFileAtomic(to, data, 0600)) return false;
  if (gid != static_cast<gid_t>(-1) && chown(to.c_str(), 0, gid) != 0) return false;
  return chmod(to.c_str(), mode) == 0;
}

std::string ReadAll(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return data;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return n < 0 ? std::string() : data;
}

// Writes `data` to `to` as root:`gid` with `mode`; the file never has a
// wider mode than 0600 before its owner and mode are set.
bool WriteShared(const std::string& to, const std::string& data, mode_t mode, gid_t gid) {
  if (!talvenor::WriteFileAtomic(to, data, 0600)) return false;
  return chown(to.c_str(), 0, gid) == 0 && chmod(to.c_str(), mode) == 0;
}

}  // namespace

// The folder and its files as the header says; the revocation list beside
// the CA when this host has one, else none.
bool QemuTlsDirWrite(const std::string& dir, const std::string& role, gid_t gid) {
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  const bool shared = gid != static_cast<gid_t>(-1);
  if (shared && chown(dir.c_str(), 0, gid) != 0) return false;
  if (chmod(dir.c_str(), shared ? 0750 : 0700) != 0) return false;
  const std::string pki = ClusterCaPkiDir();
  if (!CopyFile(pki + "/cacert.pem", dir + "/ca-cert.pem", 0644, gid) ||
      !CopyFile(pki + "/" + role + "cert.pem", dir + "/" + role + "-cert.pem", 0644, gid) ||
      !CopyFile(pki + "/" + role + "key.pem", dir + "/" + role + "-key.pem", shared ? 0640 : 0600,
                gid))
    return false;
  // The revocation list, when the cluster has one, is read beside the CA:
  // the cluster's own copy, which every new list reaches first.
  const std::string crl = ClusterCaDir() + "/crl.pem";
  if (access(crl.c_str(), R_OK) == 0) {
    if (!CopyFile(crl, dir + "/ca-crl.pem", 0644, gid)) return false;
  } else {
    unlink((dir + "/ca-crl.pem").c_str());
  }
  return true;
}

bool QemuTlsClusterCa(std::string* ca, std::string* crl) {
  talvenor::ScopedRootIds root;
  *ca = ReadAll(ClusterCaDir() + "/ca.pem");
  *crl = ReadAll(ClusterCaDir() + "/crl.pem");
  return !ca->empty();
}

bool QemuTlsSharedDirWrite(const std::string& dir, gid_t gid, const std::string& ca,
                           const std::string& crl,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || chown(dir.c_str(), 0, gid) != 0 || chmod(dir.c_str(), 0750) != 0) return false;
  auto is_key = [](const std::string& name) {
    return name.size() >= 7 && name.compare(name.size() - 7, 7, "key.pem") == 0;
  };
  for (const auto& [name, text] : files)
    if (!WriteShared(dir + "/" + name, text, is_key(name) ? 0640 : 0644, gid)) return false;
  if (!WriteShared(dir + "/ca-cert.pem", ca, 0644, gid)) return false;
  if (!crl.empty()) return WriteShared(dir + "/ca-crl.pem", crl, 0644, gid);
  unlink((dir + "/ca-crl.pem").c_str());
  return true;
}

std::string DiskExportClientDir() { return talvenor::RootPath("/etc/talvenor/nbd/client"); }

bool DiskExportClientCertsWrite(gid_t gid) {
  if (gid == 0 || gid == static_cast<gid_t>(-1)) return false;
  // No QEMU's group: a guest's QEMU never holds this host's identity.
  uid_t qemu_uid;
  gid_t qemu_gid;
  if (QemuUserIds(&qemu_uid, &qemu_gid) && qemu_gid == gid) return false;
  CertPair client;
  if (!ClusterCaExportClientReady(&client)) {
    talvenor::Log(LOG_WARNING, "%s:%d No client certificate for disk exports", __FILE__, __LINE__);
    return false;
  }
  std::string ca, crl;
  if (!QemuTlsClusterCa(&ca, &crl)) return false;
  // The key first: never a certificate beside a key it does not match
  // for longer than one file's write.
  return QemuTlsSharedDirWrite(DiskExportClientDir(), gid, ca, crl,
                               {{"client-key.pem", client.key}, {"client-cert.pem", client.cert}});
}

}  // namespace UlvoQXC
