// Guest queries, devices and removal of the guest core (guestlib/instance/guest_ops.h).
#include "guestlib/instance/guest_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "guestlib/instance/guest_instance.h"
#include "guestlib/instance/guest_media.h"
#include "qxc/cluster/membership.h"
#include "qxc/guest/guest_grants.h"
#include "qxc/guest/guest_proxy.h"
#include "qxc/failover/ha_claim.h"
#include "qxc/failover/standby_reserve.h"
#include "qxc/store/dashboard.h"
#include "qxc/export/disk_export.h"
#include "qxc/export/local_disk.h"
#include "qxc/storage/disk_files.h"
#include "qxc/export/export_proxy.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/failover/ha.h"
#include "qxc/services/instance.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/reason.h"
#include "qxc/services/libvirt_uri.h"
#include "qxc/local/run.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

namespace {

constexpr const char* kFile = "guest_ops.cc";

bool Fault(const char* fn, int* rc, Json::Value* out = nullptr) { return FaultTake(fn, rc, out); }

int GetObject(const DashCate& cate, const std::string& id, Json::Value& obj) {
  if (!Utils::isUUID(id)) return -EINVAL;
  int rc = Dashboard(cate, id).Get(obj, _k::object);
  if (rc == 2) return -ENOENT;
  if (rc != 0 || !obj.isObject()) return -EIO;
  return 0;
}

std::vector<std::string> Strings(const Json::Value& v) {
  std::vector<std::string> out;
  if (v.isArray() || v.isObject())
    for (const auto& s : v)
      if (s.isString()) out.push_back(s.asString());
  return out;
}

// The live definition of the guest's domain ("" when the daemon has none).
std::string LiveXml(const std::string& id) {
  std::string out;
  if (VirshRun({"dumpxml", id}, &out) != 0) return "";
  return out;
}

// Rewrites the host's kept definition of the guest from the daemon's
// persistent one.
void KeepDefinition(const std::string& id) {
  std::string xml;
  if (VirshRun({"dumpxml", "--inactive", id}, &xml) != 0) return;
  std::string dir = talvenor::RootPath("/var/lib/talvenor/qxc/domains");
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(dir, ec);
  talvenor::WriteFileAtomic(dir + "/" + id + ".xml", xml, 0600);
}

// Writes a device definition to a temporary file for virsh; "" on failure.
std::string DeviceFile(const std::string& id, const std::string& xml) {
  std::string dir = talvenor::RootPath("/var/lib/talvenor/qxc/domains");
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string path = dir + "/." + id + "." + Utils::GenerateUUID() + ".dev.xml";
  return talvenor::WriteFileAtomic(path, xml, 0600) ? path : "";
}

void RemoveFile(const std::string& path) {
  talvenor::ScopedRootIds root;
  unlink(path.c_str());
}

// True when the guest has an active domain on this host.
bool ActiveDomain(const std::string& id) {
  return vgInstDefined(id) && vgInstStatus(id) == 1 && LibvirtDaemonUp();
}

std::string Quoted(const std::string& xml, const std::string& attr_prefix) {
  size_t p = xml.find(attr_prefix);
  if (p == std::string::npos) return "";
  p += attr_prefix.size();
  size_t e = xml.find('\'', p);
  return e == std::string::npos ? "" : xml.substr(p, e - p);
}

// The <disk> elements of a domain definition.
std::vector<std::string> DiskElements(const std::string& xml) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t b = xml.find("<disk ", pos);
    if (b == std::string::npos) break;
    size_t e = xml.find("</disk>", b);
    if (e == std::string::npos) break;
    out.push_back(xml.substr(b, e + 7 - b));
    pos = e + 7;
  }
  return out;
}

// virsh dumpxml writes attributes with single quotes.
std::string SourceFile(const std::string& disk) { return Quoted(disk, "<source file='"); }
// The device (a local disk's link) a block disk names ("" for others).
std::string SourceDev(const std::string& disk) { return Quoted(disk, "<source dev='"); }
std::string TargetDev(const std::string& disk) { return Quoted(disk, "<target dev='"); }
// The disk id of a disk reached over NBD ("" for others).
std::string ExportName(const std::string& disk) {
  return Quoted(disk, "<source protocol='nbd' name='");
}

std::string SelfId() { return DB::DBLocalhostID(); }

}  // namespace

// ---- configuration lists ----

int vgConfEnumAll(std::vector<std::string>& ids) {
  ids.clear();
  int rc = DashCate::Guest.List(ids);
  if (rc == 2) return 0;
  return rc == 0 ? 0 : -1;
}

int vgConfEnumLocal(std::vector<std::string>& ids) {
  const std::string self = SelfId();
  if (self == DB::kErrorPath) return -1;
  DashboardGetter getter;
  return getter.Filter(DashCate::Guest, _k::object,
                       [&](const Json::Value& g, std::string& gid) {
                         gid = g[_k::guest_id].asString();
                         return g.isObject() && !gid.empty() &&
                                g[_k::host_id].asString() == self;
                       },
                       ids);
}

int vgConfNicGet(const std::string& id, std::vector<std::string>& nics) {
  Json::Value o;
  if (GetObject(DashCate::Guest, id, o) != 0) return -1;
  nics = Strings(o[_k::vnics]);
  return 0;
}

int vgConfDiskGet(const std::string& id, std::vector<std::string>& disks) {
  Json::Value o;
  if (GetObject(DashCate::Guest, id, o) != 0) return -1;
  disks = Strings(o[_k::vdisks]);
  return 0;
}

// ---- instance information ----

int vgInstInfoGet(const std::vector<std::string>& ids, Json::Value& out) {
  out = Json::Value(Json::objectValue);
  out["guests"] = Json::Value(Json::arrayValue);
  const std::map<std::string, int> statuses = vgInstStatusOf(ids);
  for (const auto& id : ids) {
    const int status = statuses.at(id);
    if (status == -2) return -1;
    if (status != 1) continue;
    Json::Value o;
    GetObject(DashCate::Guest, id, o);
    Json::Value e(Json::objectValue);
    e["guest_id"] = id;
    e["name"] = o[_k::name].isString() ? o[_k::name] : Json::Value("");
    e["status"] = status;
    e["vcpu_num"] = o[_k::vcpu_num].isInt() ? o[_k::vcpu_num] : Json::Value(0);
    e["vram_size"] = o[_k::vram_size].isInt() ? o[_k::vram_size] : Json::Value(0);
    e["pid"] = std::max(vgInstPid(id), 0);
    Json::Value ip(Json::arrayValue);
    for (const auto& nic_id : Strings(o[_k::vnics])) {
      Json::Value nic;
      if (GetObject(DashCate::vNic, nic_id, nic) != 0) continue;
      const Json::Value& a = nic["network_setting"]["ip"];
      if (a.isString() && !a.asString().empty()) ip.append(a);
      for (const auto& s : Strings(a.isArray() ? a : Json::Value())) ip.append(s);
    }
    e["ip"] = ip;
    out["guests"].append(e);
  }
  return 0;
}

namespace {
int CacheLifetime() {
  std::string v = HostSetting("guest_cache_lifetime", "5");
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  return end && *end == '\0' && n >= 0 && n < 3600 ? static_cast<int>(n) : 5;
}

// Guest ids with an active instance on this host; false when the daemon
// cannot be asked.
bool ActiveIds(std::vector<std::string>* ids) {
  Json::Value st;
  if (vgInstStatusAll(st) != 0) return false;
  for (const auto& id : st.getMemberNames())
    if (st[id].asInt() == 1) ids->push_back(id);
  return true;
}
}  // namespace

GuestListCache::GuestListCache(const std::string& key)
    : UlvoDRCore::Cache(talvenor::RootPath("/var/lib/talvenor/qxc/cache"), key, CacheLifetime(),
                        true, 1) {}

Json::Value GuestListCache::BlockedRead() const {
  std::string lock_path = GetStorePath() + "/." + GetKey() + ".lock";
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(GetStorePath(), ec);
  chmod(GetStorePath().c_str(), 0700);
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  Json::Value v = Read();
  if (fd >= 0) close(fd);
  return v;
}

bool GuestInfoListCache::GetUpdatedData(Json::Value& out) const {
  std::vector<std::string> ids;
  if (!ActiveIds(&ids)) return false;
  return vgInstInfoGet(ids, out) == 0;
}

bool GuestNetUsageListCache::GetUpdatedData(Json::Value& out) const {
  std::vector<std::string> ids;
  if (!ActiveIds(&ids)) return false;
  out = Json::Value(Json::objectValue);
  out["guests"] = Json::Value(Json::arrayValue);
  for (const auto& id : ids) {
    std::vector<std::string> nics;
    vgConfNicGet(id, nics);
    std::string stats;
    VirshRun({"domstats", "--interface", id}, &stats);
    Json::Value e(Json::objectValue);
    e["guest_id"] = id;
    e["vnics"] = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < nics.size(); ++i) {
      auto counter = [&](const std::string& name) -> Json::UInt64 {
        std::string key = "net." + std::to_string(i) + "." + name + "=";
        size_t p = stats.find(key);
        return p == std::string::npos ? 0 : std::strtoull(stats.c_str() + p + key.size(),
                                                          nullptr, 10);
      };
      Json::Value n(Json::objectValue);
      n["vnic_id"] = nics[i];
      n["rx_bytes"] = counter("rx.bytes");
      n["tx_bytes"] = counter("tx.bytes");
      e["vnics"].append(n);
    }
    out["guests"].append(e);
  }
  return true;
}

bool GuestExtraListCache::GetUpdatedData(Json::Value& out) const {
  std::vector<std::string> ids;
  if (!ActiveIds(&ids)) return false;
  out = Json::Value(Json::objectValue);
  out["guests"] = Json::Value(Json::arrayValue);
  for (const auto& id : ids) {
    Json::Value e(Json::objectValue);
    e["guest_id"] = id;
    e["pid"] = std::max(vgInstPid(id), 0);
    std::string display;
    int port = -1;
    if (VirshRun({"vncdisplay", id}, &display) == 0) {
      size_t colon = display.rfind(':');
      if (colon != std::string::npos) port = 5900 + atoi(display.c_str() + colon + 1);
    }
    e["vnc_port"] = port;
    out["guests"].append(e);
  }
  return true;
}

// ---- checks ----

namespace {

// What a host's platform offers guests, as its own libvirt daemon reports
// it (`virsh domcapabilities` and `virsh capabilities`); kept in the
// host's record (part "capabilities") for when the daemon cannot be asked.
constexpr char kCapsPart[] = "capabilities";

// The text of every element `<tag ...>text</tag>` inside `xml`.
std::vector<std::string> ElementTexts(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag, close = "</" + tag + ">";
  for (size_t pos = 0; (pos = xml.find(open, pos)) != std::string::npos;) {
    size_t gt = xml.find('>', pos);
    if (gt == std::string::npos) break;
    const char after = xml[pos + open.size()];
    if ((after != ' ' && after != '>') || xml[gt - 1] == '/') {
      pos = gt;
      continue;
    }
    size_t end = xml.find(close, gt);
    if (end == std::string::npos) break;
    out.push_back(xml.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

// The element `<tag ... key='value' ...>...</tag>` (whole) or "".
std::string ElementWith(const std::string& xml, const std::string& tag, const std::string& attr) {
  for (size_t pos = 0; (pos = xml.find("<" + tag + " ", pos)) != std::string::npos; ++pos) {
    size_t gt = xml.find('>', pos);
    if (gt == std::string::npos) return "";
    if (xml.substr(pos, gt - pos).find(attr) == std::string::npos) continue;
    size_t end = xml.find("</" + tag + ">", gt);
    return end == std::string::npos ? "" : xml.substr(pos, end + tag.size() + 3 - pos);
  }
  return "";
}

// The value of attribute `name` inside one start tag, or "".
std::string Attr(const std::string& tag, const std::string& name) {
  for (char q : {'\'', '"'}) {
    const std::string key = " " + name + "=" + q;
    size_t p = tag.find(key);
    if (p == std::string::npos) continue;
    size_t e = tag.find(q, p + key.size());
    if (e != std::string::npos) return tag.substr(p + key.size(), e - p - key.size());
  }
  return "";
}

// The summary {"cpu_model", "cpu_features", "cpu_models", "machines",
// "uefi"} of a daemon's reports.
Json::Value CapsFromXml(const std::string& dom, const std::string& caps) {
  Json::Value c(Json::objectValue);
  const std::string host_model = ElementWith(dom, "mode", "name='host-model'");
  std::vector<std::string> model = ElementTexts(host_model, "model");
  c["cpu_model"] = model.empty() ? "" : model[0];
  c["cpu_features"] = Json::Value(Json::arrayValue);
  for (size_t pos = 0; (pos = host_model.find("<feature ", pos)) != std::string::npos; ++pos) {
    const std::string tag = host_model.substr(pos, host_model.find('>', pos) - pos);
    if (Attr(tag, "policy") != "disable") c["cpu_features"].append(Attr(tag, "name"));
  }
  c["cpu_models"] = Json::Value(Json::arrayValue);
  const std::string custom = ElementWith(dom, "mode", "name='custom'");
  for (size_t pos = 0; (pos = custom.find("<model ", pos)) != std::string::npos; ++pos) {
    size_t gt = custom.find('>', pos), end = custom.find("</model>", pos);
    if (gt == std::string::npos || end == std::string::npos) break;
    if (Attr(custom.substr(pos, gt - pos), "usable") == "yes")
      c["cpu_models"].append(custom.substr(gt + 1, end - gt - 1));
  }
  c["machines"] = Json::Value(Json::arrayValue);
  for (const auto& m : ElementTexts(caps, "machine")) c["machines"].append(m);
  // UEFI: a pflash loader with firmware files the daemon knows.
  const std::string loader = ElementWith(dom, "loader", "supported='yes'");
  c["uefi"] = loader.find(">pflash<") != std::string::npos &&
              !ElementTexts(loader.substr(0, loader.find("<enum")), "value").empty();
  return c;
}

// The capabilities of `host_id` (`host` its record): asked of its daemon,
// this host's own or another member's over TLS (as migration reaches it),
// else the summary kept in its record. False when none is known.
bool HostCaps(const std::string& host_id, const Json::Value& host, Json::Value* caps) {
  std::vector<std::string> virsh;
  if (host_id == SelfId()) {
    virsh = {"domcapabilities"};
  } else {
    const std::string addr = LibvirtUriHost(host[_k::ip].asString());
    if (!addr.empty())
      virsh = {HostSetting("timeout_bin", "/usr/bin/timeout"), "20",
               HostSetting("virsh_bin", "/usr/bin/virsh"), "-q", "-c", LibvirtTlsUri(addr)};
  }
  auto run = [&](const std::string& what, std::string* out) {
    if (virsh.size() == 1) return VirshRun({what}, out);
    std::vector<std::string> argv = virsh;
    argv.push_back(what);
    return QXCRunArgv(argv, out);
  };
  std::string dom, all;
  Dashboard rec(DashCate::Host, host_id);
  Json::Value kept;
  const bool have_kept = rec.Get(kept, kCapsPart) == 0 && kept.isObject();
  if (!virsh.empty() && run("domcapabilities", &dom) == 0 && run("capabilities", &all) == 0 &&
      dom.find("<domainCapabilities") != std::string::npos) {
    *caps = CapsFromXml(dom, all);
    if (!have_kept || kept != *caps) rec.Set(*caps, kCapsPart);
    return true;
  }
  if (have_kept) {
    *caps = kept;
    return true;
  }
  talvenor::Log(LOG_WARNING, "%s:%d Capabilities of host [%s] unknown: %s", kFile, __LINE__,
                host_id.c_str(), talvenor::LogText(dom, 512).c_str());
  return false;
}

bool Lists(const Json::Value& list, const std::string& item) {
  for (const auto& v : list)
    if (v.isString() && v.asString() == item) return true;
  return false;
}

}  // namespace

int vgCheckCapability(const std::string& id, const std::string& host_id,
                      std::vector<int>& checks) {
  checks.clear();
  int rc = 0;
  Json::Value out;
  if (Fault("vgCheckCapability", &rc, &out)) {
    for (const auto& v : out)
      if (v.isInt()) checks.push_back(v.asInt());
    return rc;
  }
  Json::Value g, h;
  if (GetObject(DashCate::Guest, id, g) != 0 || GetObject(DashCate::Host, host_id, h) != 0)
    return -1;
  Json::Value caps;
  if (!HostCaps(host_id, h, &caps)) return 0;  // nothing known against the guest
  // CPU: a named model the host can run; a guest that sees its host's CPU
  // keeps it only on a host with the same model and every feature of the
  // host it runs on (or is assigned to).
  bool cpu_ok = true;
  const std::string model = g["cpu_model"].isString() ? g["cpu_model"].asString() : "";
  if (!model.empty() && model != caps["cpu_model"].asString() && !Lists(caps["cpu_models"], model))
    cpu_ok = false;
  const std::string from = g[_k::host_id].isString() ? g[_k::host_id].asString() : "";
  Json::Value fh, fcaps;
  if (cpu_ok && g[_k::cpu_passthru].isBool() && g[_k::cpu_passthru].asBool() && !from.empty() &&
      from != host_id && GetObject(DashCate::Host, from, fh) == 0 && HostCaps(from, fh, &fcaps)) {
    if (fcaps["cpu_model"].asString() != caps["cpu_model"].asString()) cpu_ok = false;
    for (const auto& f : fcaps["cpu_features"])
      if (!Lists(caps["cpu_features"], f.asString())) cpu_ok = false;
  }
  if (!cpu_ok) checks.push_back(kCheckCpuModel);
  // Machine type: the record's, else the one every domain is made with.
  const std::string machine =
      g["machine_type"].isString() && !g["machine_type"].asString().empty() ? g["machine_type"].asString()
                                                                           : "pc";
  if (!Lists(caps["machines"], machine)) checks.push_back(kCheckMachineType);
  // Firmware: a UEFI guest needs a UEFI loader.
  if (g[_k::use_ovmf].isBool() && g[_k::use_ovmf].asBool() && !caps["uefi"].asBool())
    checks.push_back(kCheckFirmware);
  return 0;
}

int vgCheckGuestRepoHostCapable(const std::string& id, int& failed) {
  int rc = 0;
  Json::Value out;
  if (Fault("vgCheckGuestRepoHostCapable", &rc, &out)) {
    failed = out.isInt() ? out.asInt() : kCheckRepoHost;
    return rc;
  }
  Json::Value g, repo, host;
  if (GetObject(DashCate::Guest, id, g) != 0) return -1;
  if (GetObject(DashCate::Repository, g[_k::repository_id].asString(), repo) != 0 ||
      GetObject(DashCate::Host, repo[_k::host_id].asString(), host) != 0) {
    failed = kCheckRepoHost;
    return 0;
  }
  return 1;
}

// ---- devices ----

namespace {

// The first of vda..vdz not in `targets`; "" when all are taken.
std::string FreeDiskTarget(const std::set<std::string>& targets) {
  std::string dev;
  for (char c = 'a'; c <= 'z' && dev.empty(); ++c)
    if (!targets.count(std::string("vd") + c)) dev = std::string("vd") + c;
  return dev;
}

// The <source> of a disk being plugged into running guest `id`: another
// host's export (asked for, and kept by the guest's record), or the disk's
// own file at `path` (a regular file, not a link). False when neither can
// be had; `place` is the disk's place after the export's request.
bool HotplugSource(const std::string& id, const std::string& disk, const std::string& path,
                   DiskPlace* place, std::string* source, LocalDiskHolds* holds) {
  if (place->network) {
    // Another host's repository: its export, kept by the running guest's
    // record once asked for.
    int asked = DiskExportRequest(id, {disk});
    DiskExportRelease({disk});
    // The guest's proxy serves it (started when the guest had none).
    if (asked != 0 || DiskExportPlace(disk, SelfId(), place) != 0 ||
        GuestProxyReady(id, {disk}) != 0)
      return false;
    *source = GuestProxySourceXml(id, disk);
    return true;
  }
  if (place->local) {
    // This host's repository: admitted as its holder (the running guest's
    // record keeps it), then a loop device of the guest's own.
    int asked = DiskExportRequest(id, {disk});
    DiskExportRelease({disk});
    const std::string file = vDiskPath(disk);
    if (asked != 0 || file.empty() || !DiskExportMakeRoom(disk, 0)) return false;
    DiskFileNarrow(file);
    if (!GuestGrantLoopDisk(id, disk, file, holds)) return false;
    *source = DiskLocalSourceXml(place->dev);
    return true;
  }
  struct stat st;
  {
    // The domain names the disk's own file, never what a link points at.
    talvenor::ScopedRootIds root;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  DiskFileNarrow(path);
  GuestGrantReadWrite(id, path);
  *source = "<source file='" + GuestXmlEscape(path) + "'/>";
  return true;
}

// Attaches the device `xml` (disk `disk`) to running guest `id`, live and
// in its definition: 0 or -1.
int AttachDisk(const std::string& id, const std::string& disk, const std::string& xml) {
  std::string file = DeviceFile(id, xml);
  if (file.empty()) return -1;
  std::string out;
  int v = VirshRun({"attach-device", id, file, "--live", "--config"}, nullptr, &out);
  RemoveFile(file);
  if (v != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to attach disk [%s] to guest [%s]: %s", kFile,
                  __LINE__, disk.c_str(), id.c_str(), talvenor::LogText(out, 512).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int vgInstDiskHotplug(const std::string& id, const std::vector<std::string>& disks) {
  int rc = 0;
  if (Fault("vgInstDiskHotplug", &rc)) return rc;
  if (!ActiveDomain(id)) return -1;
  std::string live = LiveXml(id);
  if (live.empty()) return -1;
  std::set<std::string> files, targets;
  for (const auto& d : DiskElements(live)) {
    files.insert(SourceFile(d));
    files.insert(SourceDev(d));
    files.insert(ExportName(d));
    targets.insert(TargetDev(d));
  }
  for (const auto& disk : disks) {
    Json::Value rec;
    if (GetObject(DashCate::vDisk, disk, rec) != 0 || rec[_k::guest_id].asString() != id) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s] is not a disk of guest [%s]", kFile, __LINE__,
                    talvenor::LogText(disk).c_str(), id.c_str());
      return -1;
    }
    DiskPlace place;
    if (DiskExportPlace(disk, SelfId(), &place) != 0) return -1;
    std::string path = place.network ? disk : place.local ? place.dev : vDiskPath(disk);
    if (path.empty()) return -1;
    if (files.count(path)) continue;
    std::string dev = FreeDiskTarget(targets);
    if (dev.empty()) return -1;
    std::string source;
    // A loop device is held here until the guest's QEMU has it.
    LocalDiskHolds holds;
    if (!HotplugSource(id, disk, path, &place, &source, &holds)) return -1;
    std::string format = vDiskImageFormat(disk);
    if (format.empty()) return -1;
    const std::string driver =
        place.local ? DiskDriverLocalXml(format) : DiskDriverXml(format, place.network);
    std::string xml = std::string("<disk type='") +
                      (place.network ? "network" : place.local ? "block" : "file") +
                      "' device='disk'>" + driver + source +
                      "<backingStore/><target dev='" + dev + "' bus='virtio'/><serial>" +
                      disk.substr(0, 20) + "</serial></disk>\n";
    if (holds.Confirm() != 0 || AttachDisk(id, disk, xml) != 0) return -1;
    holds.Release();
    files.insert(path);
    targets.insert(dev);
  }
  KeepDefinition(id);
  return 0;
}

int vgInstDiskHotUnplug(const std::string& id, const std::vector<std::string>& disks) {
  int rc = 0;
  if (Fault("vgInstDiskHotUnplug", &rc)) return rc;
  if (!ActiveDomain(id)) return -1;
  for (const auto& disk : disks) {
    Json::Value rec;
    if (GetObject(DashCate::vDisk, disk, rec) != 0 || rec[_k::guest_id].asString() != id)
      return -1;
    std::string path = vDiskPath(disk);
    const std::string link = LocalDiskLink(disk);
    auto names = [&](const std::string& d) {
      return (!path.empty() && SourceFile(d) == path) || SourceDev(d) == link ||
             ExportName(d) == disk;
    };
    std::string target;
    for (const auto& d : DiskElements(LiveXml(id)))
      if (names(d)) target = TargetDev(d);
    if (target.empty()) continue;
    std::string out;
    if (VirshRun({"detach-disk", id, target, "--live", "--config"}, nullptr, &out) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to detach disk [%s] from guest [%s]: %s", kFile,
                    __LINE__, disk.c_str(), id.c_str(), talvenor::LogText(out, 512).c_str());
      return out.find("timed out") != std::string::npos ? -2 : -1;
    }
    // The daemon waits a few seconds for the guest to release the disk; a
    // guest that did not is still holding it (the request stays pending).
    for (const auto& d : DiskElements(LiveXml(id))) {
      if (names(d)) {
        KeepDefinition(id);
        talvenor::Log(LOG_ERR, "%s:%d Guest [%s] did not release disk [%s]", kFile, __LINE__,
                      id.c_str(), disk.c_str());
        return -2;
      }
    }
    // Released: the guest's proxy no longer serves it, and its loop
    // device goes once nothing holds it.
    ExportProxyRemove(id, disk);
    if (!path.empty()) LocalDiskDetachAll(path, false);
  }
  KeepDefinition(id);
  return 0;
}

int vgInstUpdateIsoImages(const std::string& id, const Json::Value& isos) {
  int rc = 0;
  if (Fault("vgInstUpdateIsoImages", &rc)) return rc;
  if (!ActiveDomain(id)) return -1;
  // The domain's CD-ROM drives, by target.
  std::set<std::string> drives;
  for (const auto& d : DiskElements(LiveXml(id)))
    if (d.find("device='cdrom'") != std::string::npos) drives.insert(TargetDev(d));
  const Json::Value entries = GuestIsoList(isos);
  if (!isos.isArray() && !isos.isObject()) return -1;
  auto failed = [](unsigned k) { return k == 0 ? -1 : static_cast<int>(k) + 1; };
  Json::Value list(Json::arrayValue);
  unsigned k = 0;
  for (const auto& entry : entries) {
    // A drive gets its own copy of a user's file; a slot without a drive
    // is only checked (its copy is made at the next start).
    const std::string target = GuestCdromTarget(k);
    const bool drive = k < kGuestCdromMax && drives.count(target) != 0;
    std::string file;
    if (!entry.isString() ||
        !(drive ? GuestIsoMedium(id, entry, &file) : GuestIsoFile(entry, &file))) {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: ISO slot %u names no usable file", kFile,
                    __LINE__, id.c_str(), k);
      GuestUserFileCopiesDrop(id, LiveXml(id));
      return failed(k);
    }
    if (drive) {
      if (!file.empty() && !GuestGrantOwn(id, file)) file.clear();
      // The drive's new medium (none ejects), live and in the definition.
      std::string dev = DeviceFile(id, GuestCdromXml(k, file) + "\n");
      std::string out;
      int r = dev.empty() ? -1
                          : VirshRun({"update-device", id, dev, "--live", "--config", "--force"},
                                     nullptr, &out);
      if (!dev.empty()) RemoveFile(dev);
      if (r != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: medium of drive %s not changed: %s", kFile,
                      __LINE__, id.c_str(), target.c_str(), talvenor::LogText(out, 512).c_str());
        GuestUserFileCopiesDrop(id, LiveXml(id));
        return failed(k);
      }
    } else {
      talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] has no drive %s: ISO slot %u is kept for its "
                    "next start", kFile, __LINE__, id.c_str(), target.c_str(), k);
    }
    list.append(entry.asString());
    ++k;
  }
  KeepDefinition(id);
  // Copies no drive holds any more go.
  GuestUserFileCopiesDrop(id, LiveXml(id));
  // Into the record as it is when written (one transaction that compares
  // what it read).
  UpdateRecordObject(DashCate::Guest, id, [&](Json::Value& o) {
    o[_k::iso_images] = list;
    return 0;
  });
  return 0;
}

namespace {
std::string FreezeFile(const std::string& id) {
  return talvenor::RootPath("/var/lib/talvenor/qxc/freeze/" + id + ".json");
}

bool HasAgentChannel(const std::string& id) {
  return LiveXml(id).find("org.qemu.guest_agent.0") != std::string::npos;
}

// The guest agent's answer to one command, with `timeout` seconds to
// answer: 0 done; -5 no agent answers on the guest's channel; -1 the agent
// answered with an error.
int AgentCommand(const std::string& id, const char* command, unsigned timeout,
                 std::string* answer = nullptr) {
  std::string out;
  const std::string cmd = std::string("{\"execute\":\"") + command + "\"}";
  std::string err;
  if (VirshRun({"qemu-agent-command", "--timeout", std::to_string(timeout == 0 ? 1 : timeout), id,
                cmd},
               &out, &err) == 0 &&
      out.find("\"return\"") != std::string::npos) {
    if (answer) *answer = out;
    return 0;
  }
  talvenor::Log(LOG_ERR, "%s:%d %s on guest [%s]: %s", kFile, __LINE__, command, id.c_str(),
                talvenor::LogText(err.empty() ? out : err, 512).c_str());
  // The daemon's words for an agent that is not connected, late, or in a
  // guest that does not run (paused).
  for (const char* absent :
       {"not connected", "not responding", "timed out", "timeout", "domain is not running"})
    if (err.find(absent) != std::string::npos || out.find(absent) != std::string::npos)
      return -5;
  return -1;
}

// Freezes (thaws) the guest's file systems through its agent: 0, or the
// failure of AgentCommand (-5 also for a domain without an agent channel).
int AgentFreeze(const std::string& id, bool freeze, unsigned timeout) {
  if (!HasAgentChannel(id)) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] has no guest agent channel", kFile, __LINE__,
                  id.c_str());
    return -5;
  }
  if (freeze) {
    // A freeze that answered too late to count (its guest was paused, say)
    // may have frozen the guest since: the agent's own state tells, and
    // such a freeze is undone before a new one.
    std::string state;
    if (int rc = AgentCommand(id, "guest-fsfreeze-status", timeout, &state); rc != 0) return rc;
    if (state.find("\"frozen\"") != std::string::npos) {
      talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] was left frozen; thawing it first", kFile,
                    __LINE__, id.c_str());
      if (int rc = AgentCommand(id, "guest-fsfreeze-thaw", timeout); rc != 0) return rc;
    }
  }
  int rc = AgentCommand(id, freeze ? "guest-fsfreeze-freeze" : "guest-fsfreeze-thaw", timeout);
  // A freeze that did not answer success may still have frozen (late, or
  // in part): it is thawed, since nobody would thaw it otherwise.
  if (rc != 0 && freeze) AgentCommand(id, "guest-fsfreeze-thaw", timeout);
  return rc;
}

// Freeze and thaw share the steps; `freeze` selects which.
int FreezeAction(const std::string& id, int reason, unsigned timeout, int& current, bool freeze) {
  if (!Utils::isUUID(id)) return -4;
  Json::Value conf;
  if (GetObject(DashCate::Guest, id, conf) != 0) return -4;
  if (!ActiveDomain(id)) return -3;
  int pid = vgInstPid(id);
  talvenor::ScopedRootIds root;
  std::string path = FreezeFile(id);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string lock_path = path + ".lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  Json::Value st;
  bool frozen = talvenor::JsonFromFile(path, &st) && st.isObject() && st["pid"].asInt() == pid &&
                st["reason"].isInt();
  if (frozen && st["reason"].asInt() != reason) {
    current = st["reason"].asInt();
    return -2;
  }
  if (frozen == freeze) {
    current = freeze ? reason : 0;
    return 0;
  }
  // The guest agent freezes; without one nothing is frozen and nothing is
  // recorded.
  if (int rc = AgentFreeze(id, freeze, timeout); rc != 0) return rc;
  if (freeze) {
    st = Json::Value(Json::objectValue);
    st["reason"] = reason;
    st["pid"] = pid;
    if (!talvenor::JsonToFile(st, path, 0600)) {
      AgentFreeze(id, false, timeout);
      return -1;
    }
    current = reason;
  } else {
    unlink(path.c_str());
    current = 0;
  }
  return 0;
}
}  // namespace

int vgInstFsFreeze(const std::string& id, int reason, unsigned timeout, int& current) {
  int rc = 0;
  Json::Value out;
  if (Fault("vgInstFsFreeze", &rc, &out)) {
    current = out.asInt();
    return rc;
  }
  return FreezeAction(id, reason, timeout, current, true);
}

int vgConfAgentStateGet(const std::string& id, bool& has_agent) {
  has_agent = false;
  int rc = 0;
  Json::Value out;
  if (Fault("vgConfAgentStateGet", &rc, &out)) {
    has_agent = out.asBool();
    return rc;
  }
  if (!Utils::isUUID(id)) return -1;
  // The daemon marks the channel connected while the agent holds its port.
  has_agent = ActiveDomain(id) &&
              LiveXml(id).find("name='org.qemu.guest_agent.0' state='connected'") !=
                  std::string::npos;
  return 0;
}

int vgInstFsUnfreeze(const std::string& id, int reason, unsigned timeout, int& current) {
  int rc = 0;
  Json::Value out;
  if (Fault("vgInstFsUnfreeze", &rc, &out)) {
    current = out.asInt();
    return rc;
  }
  return FreezeAction(id, reason, timeout, current, false);
}

// ---- USB ----

namespace {

// A sysfs attribute of a USB device, trimmed ("" when unreadable).
std::string UsbAttr(const fs::path& dev, const char* name) {
  std::ifstream in(dev / name);
  std::string v;
  std::getline(in, v);
  const size_t a = v.find_first_not_of(" \t");
  const size_t b = v.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : v.substr(a, b - a + 1);
}

bool Hex4(const std::string& v) {
  return v.size() == 4 && std::all_of(v.begin(), v.end(), [](char c) { return isxdigit(c); });
}

// A device of the bus ("1-1", "2-1.4"), not a root hub ("usb1") or an
// interface ("1-1:1.0").
bool UsbDeviceName(const std::string& n) {
  static const std::regex kName("[0-9]+-[0-9]+(\\.[0-9]+)*");
  return std::regex_match(n, kName);
}

}  // namespace

int UsbListFromSDK(Json::Value& out) {
  int rc = 0;
  if (Fault("UsbListFromSDK", &rc)) return rc;
  out = Json::Value(Json::arrayValue);
  const fs::path dir = talvenor::RootPath("/sys/bus/usb/devices");
  talvenor::ScopedRootIds root;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;  // no USB bus: no devices
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (UsbDeviceName(it->path().filename().string())) names.push_back(it->path().filename());
  if (ec) return -1;
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const fs::path dev = dir / n;
    const std::string vendor = UsbAttr(dev, "idVendor"), product = UsbAttr(dev, "idProduct");
    // Hubs carry other devices and are not handed to a guest.
    if (!Hex4(vendor) || !Hex4(product) || UsbAttr(dev, "bDeviceClass") == "09") continue;
    Json::Value d(Json::objectValue);
    d["usb_id"] = n + ":" + vendor + "/" + product;
    std::string name = UsbAttr(dev, "product");
    if (name.empty()) name = vendor + ":" + product;
    d["product_name"] = name;
    d["manufacturer"] = UsbAttr(dev, "manufacturer");
    d[_k::version] = UsbAttr(dev, "version");
    d["vendor_id"] = vendor;
    d["product_id"] = product;
    d["busnum"] = UsbAttr(dev, "busnum");
    d["devnum"] = UsbAttr(dev, "devnum");
    out.append(d);
  }
  return 0;
}

int vgInstUsbAction(const std::string& id, const std::vector<std::string>& old_ids,
                    const std::vector<std::string>& new_ids) {
  int rc = 0;
  if (Fault("vgInstUsbAction", &rc)) return rc;
  (void)old_ids;
  Json::Value conf, devices;
  if (GetObject(DashCate::Guest, id, conf) != 0 || UsbListFromSDK(devices) != 0) return -1;
  for (const auto& want : new_ids) {
    if (want == "unmounted") continue;  // an empty slot
    bool known = false;
    for (const auto& d : devices) known = known || d["usb_id"].asString() == want;
    if (!known) return -1;
  }
  int set = vgConfUsbAtomicSet(id, new_ids);
  return set == -2 ? -2 : set == 0 ? 0 : -1;
}

// ---- repositories ----

int GuestOnRepos(const std::vector<std::string>& repos, std::vector<std::string>& guests,
                 int type) {
  int rc = 0;
  if (Fault("GuestOnRepos", &rc)) return rc;
  (void)type;
  guests.clear();
  DashboardGetter getter;
  return getter.Filter(DashCate::Guest, _k::object,
                       [&](const Json::Value& g, std::string& gid) {
                         gid = g[_k::guest_id].asString();
                         return std::find(repos.begin(), repos.end(),
                                          g[_k::repository_id].asString()) != repos.end();
                       },
                       guests);
}

int vgCtrlAutoStart(const std::string& id) {
  int rc = 0;
  if (Fault("vgCtrlAutoStart", &rc)) return rc;
  Json::Value o;
  if (GetObject(DashCate::Guest, id, o) != 0) return -1;
  const Json::Value& a = o[_k::autorun];
  bool autorun = a.isBool() ? a.asBool() : a.isInt() && a.asInt() != 0;
  if (!autorun || o[_k::state].asInt() != kGuestOff || o[_k::host_id].asString() != SelfId())
    return 0;
  return vgInstCreate(id);
}

// ---- delete ----

std::string GuestNvramPath(const std::string& id) {
  if (!Utils::isUUID(id)) return "";
  return talvenor::RootPath("/var/lib/libvirt/qemu/nvram/" + id + "_VARS.fd");
}

// How many groups one disable takes a guest out of at most.
constexpr int kHADisableMostGroups = 16;

int haDisable(const std::string& id, bool /*lock*/) {
  int rc = 0;
  if (Fault("haDisable", &rc)) return rc;
  // Out of every group that lists the guest: data stored before enables
  // claimed their guest may list it in more than one, and a group left
  // listing it would go on protecting it.
  bool was_protected = false;
  for (int pass = 0;; ++pass) {
    HAInfo info;
    info.guest_id = id;
    const int got = haGet(info);
    if (got == 1) break;
    if (got != 0) return -1;
    if (pass == kHADisableMostGroups) {
      talvenor::SetReason("HA of guest [" + id + "] was not fully disabled: it is still listed " +
                          "in HA group [" + info.ha_group_id + "] after " +
                          std::to_string(kHADisableMostGroups) + " were left");
      return -1;
    }
    was_protected = true;
    // Taken out of the group's list as it is when written (one transaction
    // that compares what it read): a guest added or removed meanwhile stays
    // so. The guest's claim on the group goes in the same transaction; a
    // claim that names another group (or none) is not this one's to drop.
    // The claim changes under the write only when another disable took the
    // guest out first: read again, it is then gone.
    constexpr int kClaimMoved = 1;
    int u = kClaimMoved;
    for (int attempt = 0; attempt < 3 && u == kClaimMoved; ++attempt) {
      HAClaim claim;
      if (HAClaimRead(id, claim) != 0) return -1;
      Json::Value also(Json::arrayValue), ops(Json::arrayValue);
      if (claim.group == info.ha_group_id) {
        also.append(HAClaimUnchanged(id, claim));
        ops.append(HAClaimDrop(id));
      }
      u = UpdateNamedRecordObject(
          DashCate::HAGroup, info.ha_group_id,
          [&](Json::Value& o) {
            Json::Value kept(Json::arrayValue);
            for (const auto& g : o[_k::guests])
              if (g.asString() != id) kept.append(g);
            o[_k::guests] = kept;
            return 0;
          },
          also, kClaimMoved, ops);
    }
    if (u != 0 && u != -ENOENT) return -1;
  }
  if (!was_protected) return 0;
  // Out of HA: no host keeps standby room for it any more.
  return haStandbyRelease(id) == 0 ? 0 : -1;
}

static std::function<bool(const std::string&, int)>& SnapshotsDeleter() {
  static std::function<bool(const std::string&, int)> deleter;
  return deleter;
}

void SetGuestSnapshotsDeleter(std::function<bool(const std::string&, int)> deleter) {
  SnapshotsDeleter() = std::move(deleter);
}

bool DeleteGuestSnapshots(const std::string& id, int key_type) {
  int rc = 0;
  if (Fault("DeleteGuestSnapshots", &rc)) return rc == 0;
  if (!Utils::isUUID(id)) return false;
  if (SnapshotsDeleter() && !SnapshotsDeleter()(id, key_type)) return false;
  talvenor::ScopedRootIds root;
  std::string path = talvenor::RootPath("/var/lib/talvenor/qxc/guestsnap/" + id + ".db");
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

int DashboardGetter::Filter(const DashCate& category, const std::string& part,
                            const Predicate& pred, std::vector<std::string>& ids) const {
  ids.clear();
  // One range read of the category: each record's part is a stored value
  // (read here) or made of sub-parts (read through its record).
  const std::string prefix = std::string(DB::kDashboardPrefix) + category.name() + "/";
  std::vector<EtcdKv> kvs;
  int rc = EtcdClient().GetPrefix(prefix, &kvs);
  if (rc == kEtcdNotFound) return 0;
  if (rc != kEtcdOk) return -1;
  std::map<std::string, Json::Value> stored;
  std::set<std::string> composed;
  for (const auto& kv : kvs) {
    std::string rest = kv.key.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) continue;
    std::string key = rest.substr(0, slash);
    std::string sub = rest.substr(slash + 1);
    if (sub == part) {
      Json::Value v;
      stored[key] = talvenor::JsonParse(kv.value, &v) ? v : Json::Value(kv.value);
    } else if (sub.compare(0, part.size() + 1, part + "/") == 0) {
      composed.insert(key);
    }
  }
  std::set<std::string> keys(composed);
  for (const auto& [key, v] : stored) keys.insert(key);
  for (const auto& key : keys) {
    Json::Value rec;
    auto it = stored.find(key);
    if (it != stored.end()) {
      rec = it->second;
    } else {
      int got = Dashboard(category, key).Get(rec, part);
      if (got == 2) continue;  // gone meanwhile
      if (got != 0) return -1;
    }
    std::string id;
    if (pred(rec, id)) ids.push_back(id);
  }
  return 0;
}

}  // namespace UlvoQXC
