// Who may reach this host's store member (qxc/services/store_guard.h).
#include "qxc/services/store_guard.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "qxc/services/libvirt_env.h"
#include "qxc/local/run.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

constexpr char kTable[] = "talvenor_store";
constexpr unsigned kHyperClientPort = 2479;

// The port of a URL "scheme://host:port[/...]"; 0 when it names none.
unsigned UrlPort(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return 0;
  std::string rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || rest.find(']', colon) != std::string::npos) return 0;
  const std::string digits = rest.substr(colon + 1);
  // Five digits at most keep std::stoul from throwing on overflow. A value such as 99999 still
  // gets through here and is turned into 0 by the range check below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  unsigned port = static_cast<unsigned>(std::stoul(digits));
  return port > 0 && port < 65536 ? port : 0;
}

// The uid of account `name`; false when unknown.
bool AccountUid(const std::string& name, uid_t* uid) {
  // The strings of the passwd entry live in this buffer, so just the numeric uid is copied out
  // before it goes away. A failed lookup, even one for lack of room, counts as an unknown account
  // and leaves *uid untouched.
  std::vector<char> buf(16384);
  struct passwd pw, *pwp = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &pwp) != 0 || !pwp) return false;
  *uid = pwp->pw_uid;
  return true;
}

}  // namespace

std::vector<unsigned> StoreClientPorts() {
  const std::string client = HostSetting("etcd_client_url", "http://127.0.0.1:2379");
  std::istringstream in(HostSetting("etcd_listen_client_urls", client));
  std::vector<unsigned> ports = {kHyperClientPort};
  std::string url;
  while (std::getline(in, url, ',')) {
    if (unsigned p = UrlPort(url)) ports.push_back(p);
  }
  // The list was seeded with one port, so a size of 1 means that no URL gave a usable one. The
  // test must come before repeats are dropped: a lone URL on 2479 makes the size 2 here, and 2379
  // is then not added.
  if (ports.size() == 1) ports.push_back(2379);
  std::sort(ports.begin(), ports.end());
  // std::unique drops adjacent repeats only, hence the sort first.
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::string StoreGuardRuleset(const std::vector<unsigned>& ports, const std::vector<unsigned>& uids) {
  auto list = [](const std::vector<unsigned>& v) {
    std::string s;
    for (unsigned x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
    return s;
  };
  std::ostringstream nft;
  nft << "table inet " << kTable << " {}\n"
      << "delete table inet " << kTable << "\n"
      << "table inet " << kTable << " {\n"
      << "  chain admit {\n";
  // A matching account returns to chain "out", whose policy accepts the packet. These rules must
  // precede the reject, which catches whatever is left.
  for (unsigned uid : uids) nft << "    meta skuid " << uid << " return\n";
  // Chain "out" sends only packets with SYN set and ACK clear through "admit", so the check falls
  // on the opening of a connection. Connections already established when the table is loaded carry
  // on.
  nft << "    reject with tcp reset\n"
      << "  }\n"
      << "  chain out {\n"
      << "    type filter hook output priority 0; policy accept;\n"
      << "    oifname \"lo\" tcp dport { " << list(ports) << " } tcp flags & (syn | ack) == syn"
      << " jump admit\n"
      << "  }\n"
      << "}\n";
  return nft.str();
}

int StoreGuardInstall() {
  const std::string nft = HostSetting("nft_bin", "/usr/sbin/nft");
  if (access(nft.c_str(), X_OK) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d No nft program (%s): the store's client ports stay open to "
                  "every local account", __FILE__, __LINE__, nft.c_str());
    return -ENOENT;
  }
  std::vector<unsigned> uids = {0};
  // An account problem is kept in rc and does not stop the installation: the root-only table is
  // still loaded, and the error is returned at the end. A negative result therefore does not mean
  // that no table is in place.
  int rc = 0;
  const std::string worker = HostSetting("worker_user", "nobody");
  uid_t worker_uid = 0, qemu_uid = 0;
  gid_t qemu_gid = 0;
  if (!AccountUid(worker, &worker_uid)) {
    talvenor::Log(LOG_ERR, "%s:%d Worker account [%s] unknown: the store admits root alone",
                  __FILE__, __LINE__, worker.c_str());
    rc = -EINVAL;
  } else if (QemuUserIds(&qemu_uid, &qemu_gid) && qemu_uid == worker_uid) {
    // The guests' account never reaches the store, whatever the settings say.
    talvenor::Log(LOG_ERR, "%s:%d Worker account [%s] is the guests' account: the store admits "
                  "root alone", __FILE__, __LINE__, worker.c_str());
    rc = -EINVAL;
  }
  // The workers' account is shared with other programs (nobody by
  // default): it is never admitted. Workers reach the store with sockets
  // opened as root, their real account (qxc/store/etcd_client.h).
  // The program goes through a root-only file (nft -f reads it whole, as
  // one transaction).
  const std::string dir = talvenor::RootPath("/run/talvenor");
  std::error_code ec;
  // With ec passed, a failure here does not throw; it shows up as the failed write below.
  std::filesystem::create_directories(dir, ec);
  const std::string file = dir + "/store_guard.nft";
  if (!talvenor::WriteFileAtomic(file, StoreGuardRuleset(StoreClientPorts(), uids), 0600)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write %s", __FILE__, __LINE__, file.c_str());
    return -EIO;
  }
  std::string out;
  int exit_code = QXCRunArgv({nft, "-f", file}, nullptr, &out);
  if (exit_code != 0) {
    talvenor::Log(LOG_ERR, "%s:%d nft refused the store's guard table (%d): %s", __FILE__,
                  __LINE__, exit_code, out.c_str());
    return -EIO;
  }
  return rc;
}

int StoreGuardRemove() {
  const std::string nft = HostSetting("nft_bin", "/usr/sbin/nft");
  if (access(nft.c_str(), X_OK) != 0) return 0;
  // Absent already is fine: "list" answers non-zero then.
  if (QXCRunArgv({nft, "list", "table", "inet", kTable}) != 0) return 0;
  // Deleting the table takes both its chains with it, which ends the filtering at once.
  return QXCRunArgv({nft, "delete", "table", "inet", kTable}) == 0 ? 0 : -EIO;
}

}  // namespace UlvoQXC
