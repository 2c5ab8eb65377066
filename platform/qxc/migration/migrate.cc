// Live migration between the hosts' daemons and its record helpers
// (qxc/migration/migrate.h).
#include "qxc/migration/migrate.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "qxc/cluster/lease_fence.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/guest/guest_grants.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/guest/guest_proxy.h"
#include "qxc/failover/ha.h"
#include "qxc/failover/standby_reserve.h"
#include "qxc/services/libvirt_uri.h"
#include "qxc/local/run.h"
#include "qxc/store/dashboard.h"
#include "qxc/export/disk_export.h"
#include "qxc/export/local_disk.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/services/instance.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/xml_text.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

namespace {

constexpr char kFile[] = "migrate.cc";
constexpr char kDestMember[] = "migrate_dest";

// Reads, changes and writes back a guest's object in one store transaction.
int UpdateGuest(const std::string& id, const std::function<int(Json::Value&)>& change) {
  return UpdateRecordObject(DashCate::Guest, id, change);
}

int GuestObject(const std::string& id, Json::Value& o) {
  if (!Utils::isUUID(id)) return -EINVAL;
  int rc = Dashboard(DashCate::Guest, id).Get(o, _k::object);
  if (rc == 2) return -ENOENT;
  return rc == 0 && o.isObject() ? 0 : -EIO;
}

// The destination's address from its Host record: an IPv4 or IPv6 address
// only (it goes into URIs). "" when there is none.
std::string HostAddress(const std::string& host_id) {
  Json::Value h;
  if (!Utils::isUUID(host_id) || Dashboard(DashCate::Host, host_id).Get(h, _k::object) != 0 ||
      !h.isObject())
    return "";
  std::string ip = h[_k::ip].asString();
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return ip;
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) return "[" + ip + "]";
  return "";
}

// This host's root as it prefixes files ("" for the real root).
std::string RootPrefix() {
  std::string root = talvenor::RootPath("/");
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// The destination daemon's URI: TLS, this host's certificate files
// (qxc/ca/cluster_ca.h) presented by this host's daemon, which makes the
// connection (peer to peer). The folder is percent-encoded as a query value.
std::string DestinationUri(const std::string& addr) { return LibvirtTlsUri(addr); }

// Gives each of the guest's disks in the domain `xml` the source the
// destination reaches it by: the file (under the root mark) when the
// destination holds the disk's repository, else the repository host's
// export through guest `guest_id`'s proxy there (its socket under the root
// mark), with the driver's error policies of that kind of disk
// (DiskDriverPolicyFit). False when a disk has no element or no place. `file_here`: a
// disk is this host's file (its repository is this host's).
bool RetargetDisks(const std::string& guest_id, std::string* xml,
                   const std::vector<std::string>& disks, const std::string& dest,
                   bool* file_here) {
  *file_here = false;
  for (const auto& disk : disks) {
    DiskPlace place;
    if (DiskExportPlace(disk, dest, &place) != 0) return false;
    size_t b = 0, e = 0;
    bool found = false;
    for (size_t pos = 0; !found;) {
      b = xml->find("<disk ", pos);
      if (b == std::string::npos) break;
      e = xml->find("</disk>", b);
      if (e == std::string::npos) break;
      const std::string el = xml->substr(b, e - b);
      found = el.find("/" + disk + ".qcow2'") != std::string::npos ||
              el.find("name='" + disk + "'") != std::string::npos ||
              el.find(LocalDiskLinkRel(disk) + "'") != std::string::npos;
      pos = e + 7;
    }
    if (!found) return false;
    std::string el = xml->substr(b, e - b);
    size_t t = el.find("type='");
    size_t te = t == std::string::npos ? t : el.find('\'', t + 6);
    size_t s = el.find("<source");
    size_t se = s == std::string::npos ? s : el.find('>', s);
    if (te == std::string::npos || se == std::string::npos) return false;
    if (el[se - 1] != '/') {
      se = el.find("</source>", s);
      if (se == std::string::npos) return false;
      se += 8;
    }
    // On the repository's host the destination gives the guest's QEMU a
    // loop device before it arrives (its resources' preparation), named by
    // the disk's link there.
    const std::string source =
        place.network ? GuestProxySourceXml(guest_id, disk, kMigrateRootMark)
        : place.local ? DiskLocalSourceXml(kMigrateRootMark + place.rel_dev)
                      : "<source file='" + talvenor::XmlEscape(kMigrateRootMark + place.rel_file) + "'/>";
    *file_here = *file_here || el.compare(t, 11, "type='file'") == 0;
    el.replace(s, se + 1 - s, source);
    el.replace(t + 6, te - (t + 6), place.network ? "network" : place.local ? "block" : "file");
    DiskDriverPolicyFit(&el, place.network, place.local);
    xml->replace(b, e - b, el);
  }
  return true;
}

}  // namespace

int vgInstMigrationLimitCheck(const std::string& guest_id, const std::string& host_id,
                              MIGRATION_LIMIT& limit) {
  int rc = 0;
  Json::Value out;
  if (FaultTake("vgInstMigrationLimitCheck", &rc, &out)) {
    limit.limited = out["limited"].asInt();
    return rc;
  }
  if (!Utils::isUUID(guest_id) || !Utils::isUUID(host_id)) return -EINVAL;
  long max = std::strtol(HostSetting("migration_limit", "4").c_str(), nullptr, 10);
  if (max <= 0) max = 4;
  std::string self = DB::DBLocalhostID();
  std::vector<std::string> ids;
  if (int l = DashCate::Guest.List(ids); l != 0 && l != 2) return -EIO;
  int migrating = 0;
  for (const auto& id : ids) {
    if (id == guest_id) continue;
    Json::Value o;
    if (Dashboard(DashCate::Guest, id).Get(o, _k::object) != 0 || !o.isObject()) continue;
    if (o[_k::state].isInt() && o[_k::state].asInt() == 6 && o[_k::host_id].asString() == self)
      ++migrating;
  }
  limit.migrating = migrating;
  limit.limited = migrating >= max ? 1 : 0;
  return 0;
}

int vgConfMigrateDestSet(const std::string& guest_id, const std::string& host_id) {
  int rc = 0;
  if (FaultTake("vgConfMigrateDestSet", &rc)) return rc;
  if (!Utils::isUUID(host_id)) return -EINVAL;
  return UpdateGuest(guest_id, [&](Json::Value& o) {
    o[kDestMember] = host_id;
    return 0;
  });
}

int vgConfMigrateDestGet(const std::string& guest_id, std::string& host_id) {
  int rc = 0;
  if (FaultTake("vgConfMigrateDestGet", &rc)) return rc;
  Json::Value o;
  if (GuestObject(guest_id, o) != 0) return -1;
  if (!o[kDestMember].isString() || o[kDestMember].asString().empty()) return -2;
  host_id = o[kDestMember].asString();
  return 0;
}

int vgConfMigrateDestClear(const std::string& guest_id) {
  int rc = 0;
  if (FaultTake("vgConfMigrateDestClear", &rc)) return rc;
  return UpdateGuest(guest_id, [](Json::Value& o) {
    o.removeMember(kDestMember);
    return 0;
  });
}

bool vgConfStateLocalExist(const std::string& guest_id) {
  int rc = 0;
  if (FaultTake("vgConfStateLocalExist", &rc)) return rc != 0;
  return vgInstStatus(guest_id) != -1;
}

int haCheckInHostList(const std::string& guest_id, const std::string& host_id) {
  int rc = 0;
  if (FaultTake("haCheckInHostList", &rc)) return rc;
  if (!Utils::isUUID(guest_id) || !Utils::isUUID(host_id)) return -1;
  std::vector<std::string> groups;
  if (int l = DashCate::HAGroup.List(groups); l != 0 && l != 2) return -1;
  for (const auto& g : groups) {
    Json::Value o;
    if (Dashboard(DashCate::HAGroup, g).Get(o, _k::object) != 0 || !o.isObject()) return -1;
    bool member = false;
    for (const auto& v : o["guests"]) member = member || (v.isString() && v.asString() == guest_id);
    if (!member) continue;
    for (const auto& h : o["hosts"])
      if (h.isString() && h.asString() == host_id) return 0;
    return -2;
  }
  return 0;
}

int haHostResEdit(const std::string& guest_id, std::map<std::string, std::vector<int>>& failures) {
  failures.clear();
  int rc = 0;
  Json::Value out;
  if (FaultTake("haHostResEdit", &rc, &out)) {
    if (out.isObject())
      for (const auto& host : out.getMemberNames())
        for (const auto& c : out[host])
          if (c.isInt()) failures[host].push_back(c.asInt());
    return rc;
  }
  if (!Utils::isUUID(guest_id)) return -1;
  // The edited guest's standby room on its HA hosts, re-sized.
  HAInfo info;
  info.guest_id = guest_id;
  int got = haGet(info);
  if (got == 1) return 0;
  if (got != 0) return -1;
  return haStandbyReserve(guest_id, info.ha_hosts, failures) == 0 ? 0 : -1;
}

int UsbHotUnplug(const std::string& guest_id, const std::string& usb) {
  int rc = 0;
  if (FaultTake("UsbHotUnplug", &rc)) return rc;
  Json::Value o;
  if (usb.empty() || GuestObject(guest_id, o) != 0) return -1;
  return 0;
}

int vgMigratePrepareDisks(const std::string& guest_id) {
  int rc = 0;
  if (FaultTake("vgMigratePrepareDisks", &rc)) return rc;
  Json::Value o;
  if (GuestObject(guest_id, o) != 0) return -1;
  if (o[kDestMember].asString() != DB::DBLocalhostID()) return 0;
  // The source's daemon connects to this host's daemon: it must run.
  if (!LibvirtDaemonUp()) return -1;
  // The guest's disks stay where they are: those of other hosts'
  // repositories are reached through their exports, which must be there
  // before the incoming QEMU opens them.
  std::vector<std::string> disks;
  for (const auto& d : o["vdisks"]) {
    if (!d.isString() || !Utils::isUUID(d.asString())) return -1;
    disks.push_back(d.asString());
  }
  if (int e = DiskExportRequest(guest_id, disks); e != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its disks cannot be reached here (%d)", kFile,
                  __LINE__, guest_id.c_str(), e);
    DiskExportRelease(disks);
    return -1;
  }
  bool remote = false;
  for (const auto& d : disks) {
    DiskPlace place;
    remote = remote || (DiskExportPlace(d, DB::DBLocalhostID(), &place) == 0 && place.network);
  }
  // The guest's proxy here serves them before the incoming QEMU opens
  // them (it ends with the guest's QEMU here, or with its resources).
  if (remote && GuestProxyReady(guest_id, disks) != 0) {
    DiskExportRelease(disks);
    GuestProxyEnd(guest_id);
    return -1;
  }
  return 0;
}

namespace {

// 0 with the guest's definition for the destination (root paths marked), or -1 logged.
int MigratableXml(const std::string& guest_id, std::string* xml) {
  // With its console password: the file stays root's and goes right after.
  std::string err;
  if (VirshRun({"dumpxml", "--migratable", "--security-info", guest_id}, xml, &err) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d dumpxml [%s]: %s", kFile, __LINE__, guest_id.c_str(),
                  talvenor::LogText(err, 512).c_str());
    return -1;
  }
  // Cores pinned here are this host's: the guest runs unpinned there.
  for (size_t at; (at = xml->find("<vcpupin ")) != std::string::npos;) {
    size_t end = xml->find("/>", at);
    if (end == std::string::npos) break;
    xml->erase(at, end + 2 - at);
  }
  // Files under this host's root become files under the destination's.
  std::string root = RootPrefix();
  if (!root.empty()) *xml = ReplaceAll(*xml, root + "/", std::string(kMigrateRootMark) + "/");
  return 0;
}

// The virsh arguments of a live migration to `addr` with the definition `file`; no storage copied.
std::vector<std::string> MigrateArgs(const std::string& guest_id, const std::string& file,
                                     const std::string& addr, bool file_here) {
  // No storage is copied: each disk keeps its one file in its repository,
  // which both QEMUs reach (a file on its own host, an export elsewhere).
  // The guest's memory goes over TLS between the members' migration
  // certificates (qemu.conf migrate_tls_x509_cert_dir, both ends verified).
  std::vector<std::string> args = {"migrate", "--live", "--p2p", "--persistent", "--tls",
                                   "--undefinesource", "--xml", file, "--migrateuri",
                                   "tcp://" + addr, "--listen-address",
                                   addr.front() == '[' ? addr.substr(1, addr.size() - 2) : addr};
  // Both ends reach the disk's one file: through the export, or through a
  // loop device on the repository's host (a block disk without a host
  // cache, which the daemon counts as safe): no flag. A guest that
  // opened a file of this host's repository itself (started while the
  // export service was down) would need it, but does not get this far:
  // the export cannot open a file its QEMU holds, so the destination is
  // never admitted.
  if (file_here) args.push_back("--unsafe");
  args.push_back(guest_id);
  args.push_back(DestinationUri(addr));
  return args;
}

// Gives the guest's domain on the destination `addr` a new instance
// generation (qxc/guest/guest_generation.h), live and in its definition:
// the generation, or "" when the destination's daemon did not take it (the
// domain keeps the one it came with, the record's).
std::string DestinationGeneration(const std::string& guest_id, const std::string& addr) {
  const std::string gen = GuestGenerationNew();
  if (gen.empty()) return "";
  std::string out;
  const int rc = QXCRunArgv({HostSetting("timeout_bin", "/usr/bin/timeout"), "20",
                             HostSetting("virsh_bin", "/usr/bin/virsh"), "-q", "-c",
                             DestinationUri(addr), "metadata", guest_id, "--uri",
                             kGuestGenNamespace, "--key", kGuestGenPrefix, "--set",
                             GuestGenerationElement(gen), "--live", "--config"},
                            nullptr, &out);
  if (rc == 0) return gen;
  talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: its new generation not set at the destination: %s",
                kFile, __LINE__, guest_id.c_str(), talvenor::LogText(out, 256).c_str());
  return "";
}

// Moves the guest's record to `host_id`, running there, with generation
// `gen` ("" keeps the record's), while it names this host and the
// migration to `host_id`, in one transaction that compares the record it
// read. Tried again for at most this host's lease time: a source that
// cannot write it by then leaves the move to the destination, which runs
// the guest and takes the record itself (qxc/failover/domain_reconcile.h).
// 0 when moved; 1 when the record no longer names this migration (whoever
// changed it owns the guest now); -ENOENT without it; -ETIMEDOUT when the
// store did not take it in time.
int GuestRecordMoved(const std::string& guest_id, const std::string& host_id,
                     const std::string& gen) {
  const std::string self = DB::DBLocalhostID();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max(LeaseTimesGet().lease_sec, 1));
  for (int attempt = 0;; ++attempt) {
    int rc = UpdateGuest(guest_id, [&](Json::Value& o) {
      if (o[_k::host_id].asString() != self || o[kDestMember].asString() != host_id) return 1;
      o[_k::host_id] = host_id;
      if (!o[_k::state].isInt() || o[_k::state].asInt() == 6) o[_k::state] = 1;
      if (!gen.empty()) o[kGuestGenMember] = gen;
      o.removeMember(kDestMember);
      return 0;
    });
    if (rc == 0) {
      if (attempt > 0)
        talvenor::Log(LOG_NOTICE, "%s:%d Record of guest [%s] moved to host [%s] at last",
                      kFile, __LINE__, guest_id.c_str(), host_id.c_str());
      return 0;
    }
    if (rc == 1 || rc == -ENOENT || rc == -EINVAL) {
      talvenor::Log(LOG_ERR, "%s:%d Record of guest [%s] not moved to host [%s]: %s", kFile,
                    __LINE__, guest_id.c_str(), host_id.c_str(),
                    rc == 1 ? "it no longer names this migration" : "it is gone");
      return rc == 1 ? 1 : -ENOENT;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      talvenor::Log(LOG_ERR, "%s:%d Record of guest [%s] not moved to host [%s] within the lease "
                    "time (%d): that host, which runs it, takes it over", kFile, __LINE__,
                    guest_id.c_str(), host_id.c_str(), rc);
      return -ETIMEDOUT;
    }
    if (attempt % 30 == 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to move record of guest [%s] to host [%s] (%d): "
                    "trying again", kFile, __LINE__, guest_id.c_str(), host_id.c_str(), rc);
    sleep(1);
  }
}

// Test builds: the failpoint `name` ends this process at once (SIGKILL), as
// a source host that dies at that moment would.
void DiesHereOnFault(const char* name) {
  int rc = 0;
  if (!FaultTake(name, &rc)) return;
  talvenor::Log(LOG_WARNING, "%s:%d Failpoint %s: this migration's process ends here", kFile,
                __LINE__, name);
  raise(SIGKILL);
}

}  // namespace

int vgInstMigrate(const std::string& guest_id, const std::string& host_id) {
  int rc = 0;
  if (FaultTake("vgInstMigrate", &rc)) return rc;
  if (!Utils::isUUID(guest_id) || !Utils::isUUID(host_id)) return -EINVAL;
  std::string addr = HostAddress(host_id);
  if (addr.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d No address of host [%s]", kFile, __LINE__, host_id.c_str());
    return -EINVAL;
  }
  if (!LibvirtDaemonUp()) return -1;
  std::string xml;
  if (MigratableXml(guest_id, &xml) != 0) return -1;
  Json::Value guest;
  std::vector<std::string> disks;
  if (GuestObject(guest_id, guest) != 0) return -1;
  for (const auto& d : guest["vdisks"])
    if (d.isString()) disks.push_back(d.asString());
  bool file_here = false;
  if (!RetargetDisks(guest_id, &xml, disks, host_id, &file_here)) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: disks not found for host [%s]", kFile, __LINE__,
                  guest_id.c_str(), host_id.c_str());
    return -1;
  }
  // Its QEMU runs as the guest's own ids there too; here it reads the
  // migration TLS files as they are now (they may have been written anew
  // since it started).
  if (!GuestSeclabelSet(guest_id, &xml)) return -1;
  GuestGrantHostFiles(guest_id);
  std::string dir = talvenor::RootPath("/var/lib/talvenor/qxc/domains");
  std::string file = dir + "/" + guest_id + ".migrate.xml";
  {
    talvenor::ScopedRootIds ids;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!talvenor::WriteFileAtomic(file, xml, 0600)) return -1;
  }
  std::string out;
  DiesHereOnFault("vgInstMigrateDiesBeforeStart");
  int mrc = VirshRun(MigrateArgs(guest_id, file, addr, file_here), nullptr, &out);
  {
    talvenor::ScopedRootIds ids;
    unlink(file.c_str());
  }
  // The destination's requests for exports end here: the record keeps
  // them while the guest runs on a host other than its repository's.
  DiskExportRelease(disks, true);
  if (mrc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d virsh migrate [%s] to [%s]: %s", kFile, __LINE__,
                  guest_id.c_str(), host_id.c_str(), talvenor::LogText(out, 2048).c_str());
    return -1;
  }
  // The guest runs on the destination now.
  DiesHereOnFault("vgInstMigrateDiesAfterSwitch");
  GuestRecordMoved(guest_id, host_id, DestinationGeneration(guest_id, addr));
  vgInstSet(guest_id, false);
  // Its QEMU ended here: what it was granted here goes, and its proxy.
  GuestGrantsRevoke(guest_id);
  GuestProxyEnd(guest_id);
  return 0;
}

}  // namespace UlvoQXC
