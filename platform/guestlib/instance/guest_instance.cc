// Guest instances on this host's libvirt daemon (guestlib/instance/guest_instance.h).
//
// Each call asks the daemon (started on first use through the service
// manager) with virsh, a program of its own: a daemon failure never reaches
// this process.
#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "guestlib/instance/guest_instance.h"
#include "guestlib/instance/guest_media.h"
#include "guestlib/instance/guest_nic.h"
#include "qxc/cluster/lease_fence.h"
#include "qxc/store/dashboard.h"
#include "qxc/export/disk_export.h"
#include "qxc/export/local_disk.h"
#include "qxc/storage/disk_files.h"
#include "qxc/storage/disk_format.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/guest/guest_accel.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/guest/guest_grants.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/guest/guest_proxy.h"
#include "qxc/migration/migrate.h"
#include "qxc/services/cpu_weight.h"
#include "qxc/services/instance.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/resources/cpu_pins.h"
#include "qxc/resources/reservation.h"
#include "qxc/services/service.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/reason.h"
#include "talvenor/random.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

namespace {

// Runs virsh against this host's daemon (qxc/services/instance.h).
int Virsh(const std::vector<std::string>& args, std::string* out = nullptr,
          std::string* err = nullptr) {
  return UlvoQXC::VirshRun(args, out, err);
}

// True once this host's daemon answers; starts it on first use.
bool DaemonUp() { return UlvoQXC::LibvirtDaemonUp(); }

// The domain's state word ("running", "shut off", ...); "" when the domain
// does not exist; false when the daemon cannot be asked.
bool DomState(const std::string& id, std::string* state) {
  if (!Utils::isUUID(id) || !DaemonUp()) return false;
  std::string out, err;
  int rc = Virsh({"domstate", id}, &out, &err);
  while (!out.empty() && isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  if (rc != 0) {
    if (err.find("failed to get domain") != std::string::npos ||
        err.find("Domain not found") != std::string::npos) {
      state->clear();
      return true;
    }
    return false;
  }
  *state = out;
  return true;
}

// Runs one domain command; 0 on success, -1 otherwise (logged).
int DomCommand(const std::string& id, std::vector<std::string> args) {
  if (!Utils::isUUID(id) || !DaemonUp()) return -1;
  std::string err;
  if (Virsh(args, nullptr, &err) == 0) return 0;
  talvenor::Log(LOG_ERR, "%s:%d virsh %s [%s]: %s", "guest_instance.cc", __LINE__,
                args[0].c_str(), id.c_str(), talvenor::LogText(err, 1024).c_str());
  return -1;
}

bool Fault(const char* fn, int* rc, Json::Value* out = nullptr) { return FaultTake(fn, rc, out); }

int GuestObject(const std::string& id, Json::Value& o) {
  if (!Utils::isUUID(id)) return -EINVAL;
  int rc = Dashboard(DashCate::Guest, id).Get(o, _k::object);
  return rc == 0 && o.isObject() ? 0 : -ENOENT;
}

// The file a boot kernel or initrd member names: a regular file on one of
// this host's volumes, outside its "@" folders, with no link on the way
// (the daemon hands it to the guest's QEMU user while the guest runs).
// "" when the member is absent; false when it names anything else.
bool BootFile(const Json::Value& v, std::string* file) {
  file->clear();
  if (v.isNull() || (v.isString() && v.asString().empty())) return true;
  if (!v.isString()) return false;
  const std::string p = v.asString();
  if (p[0] != '/' || p.find('\0') != std::string::npos || !talvenor::PathWithin("/", p) ||
      talvenor::NormalizePath(p) != p)
    return false;
  return GuestVolumeFile(p, file);
}

// The copy of a boot file the guest `id` is given (GuestUserFileCopy), made
// its QEMU's own (qxc/guest/guest_grants.h). "" when the member is absent; false
// when it names anything else or the copy cannot be made.
bool BootFileCopy(const std::string& id, const Json::Value& v, std::string* file) {
  std::string named;
  if (!BootFile(v, &named)) return false;
  file->clear();
  if (named.empty()) return true;
  if (!GuestUserFileCopy(id, v.asString(), file)) return false;
  return GuestGrantOwn(id, *file);
}

// A disk's file as the domain may name it: a regular file, not a link.
bool PlainDiskFile(const std::string& path) {
  if (path.empty()) return false;
  talvenor::ScopedRootIds root;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A fresh console password: 8 characters (what VNC authentication uses).
std::string VncPassword() {
  static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string hex = talvenor::RandomHex(8);
  if (hex.size() != 16) return "";
  std::string out;
  for (size_t i = 0; i < 8; ++i)
    out += kChars[std::stoul(hex.substr(i * 2, 2), nullptr, 16) % (sizeof(kChars) - 1)];
  return out;
}

// Appends the <os> element of a guest record: its firmware, then a direct
// kernel boot or the boot order. -2 when the firmware cannot be prepared,
// -3 for boot files that are not plain files on a volume.
int OsXml(const std::string& id, const Json::Value& o, std::string* x) {
  *x += "  <os>\n    <type arch='x86_64' machine='pc'>hvm</type>\n";
  std::string uefi;
  if (!GuestUefiPrepare(id, o, &uefi)) return -2;
  *x += uefi;
  std::string kernel, initrd;
  if (!BootFileCopy(id, o["boot_kernel"], &kernel) ||
      !BootFileCopy(id, o["boot_initrd"], &initrd)) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: boot files must be plain files on a volume",
                  "guest_instance.cc", __LINE__, id.c_str());
    return -3;
  }
  if (!kernel.empty()) {
    *x += "    <kernel>" + GuestXmlEscape(kernel) + "</kernel>\n";
    if (!initrd.empty()) *x += "    <initrd>" + GuestXmlEscape(initrd) + "</initrd>\n";
    *x += "    <cmdline>console=ttyS0 quiet</cmdline>\n";
  } else {
    // The other device follows, so that an empty drive or a blank disk
    // does not stop the boot.
    const bool iso = o[_k::boot_from].asString() == "iso";
    *x += std::string("    <boot dev='") + (iso ? "cdrom" : "hd") + "'/>\n";
    *x += std::string("    <boot dev='") + (iso ? "hd" : "cdrom") + "'/>\n";
  }
  *x += "  </os>\n";
  return 0;
}

// Appends a <disk> element for each disk of a guest record, vda onwards: a
// file of this host's repository, or another host's export of it through
// the guest's proxy. -3 when a disk is missing or its format cannot be had.
int DisksXml(const std::string& id, const Json::Value& o, std::string* x) {
  int n = 0;
  const std::string self = DB::DBLocalhostID();
  for (const auto& d : o["vdisks"]) {
    char dev[8];
    snprintf(dev, sizeof(dev), "vd%c", 'a' + (n++ % 26));
    // A disk of another host's repository is that host's export.
    DiskPlace place;
    if (!d.isString() || DiskExportPlace(d.asString(), self, &place) != 0) return -3;
    if (place.network) {
      std::string format = vDiskImageFormat(d.asString());
      if (format.empty()) return -3;
      *x += "    <disk type='network' device='disk'>" + DiskDriverXml(format, true) +
            GuestProxySourceXml(id, d.asString()) + "<backingStore/><target dev='" + dev +
            "' bus='virtio'/></disk>\n";
      continue;
    }
    std::string path = vDiskPath(d.asString());
    if (!PlainDiskFile(path)) return -3;
    std::string format = vDiskImageFormat(d.asString());
    if (format.empty()) return -3;
    if (place.local) {
      // This host's repository while its export service admits holders:
      // the loop device over the file its start gives the guest
      // (GrantGuestFiles), named by the disk's link.
      *x += "    <disk type='block' device='disk'>" + DiskDriverLocalXml(format) +
            DiskLocalSourceXml(place.dev) + "<backingStore/><target dev='" + dev +
            "' bus='virtio'/></disk>\n";
      continue;
    }
    // No backing chain is read from an image: the disk is its file alone.
    *x += "    <disk type='file' device='disk'><driver name='qemu' type='" + format +
          "'/><source file='" + GuestXmlEscape(path) + "'/><backingStore/><target dev='" + dev +
          "' bus='virtio'/></disk>\n";
  }
  return 0;
}

// Appends a CD-ROM drive for each ISO slot of a guest record (at most
// kGuestCdromMax); a slot whose file is gone (or was never usable) leaves
// its drive empty, and so does one whose file the user who named it may
// no longer read (her grant on its shared folder withdrawn, or her account
// refused): the guest starts (a power-on, an HA start) without it, and the
// file is not read for it.
int CdromsXml(const std::string& id, const Json::Value& o, std::string* x) {
  const Json::Value isos = GuestIsoList(o);
  for (Json::ArrayIndex k = 0; k < isos.size(); ++k) {
    if (k >= kGuestCdromMax) {
      talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: ISO slots beyond %u get no drive",
                    "guest_instance.cc", __LINE__, id.c_str(), kGuestCdromMax);
      break;
    }
    std::string file;
    bool refused = false;
    if (!GuestIsoMedium(id, isos[k], &file, &refused)) {
      if (refused)
        talvenor::Log(LOG_WARNING,
                      "%s:%d Guest [%s]: the user who named the file of its ISO slot %u may no "
                      "longer read it: the drive is left empty",
                      "guest_instance.cc", __LINE__, id.c_str(), k);
      else
        talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: ISO slot %u names no usable file [%s]",
                      "guest_instance.cc", __LINE__, id.c_str(), k,
                      talvenor::LogText(isos[k].toStyledString(), 256).c_str());
      file.clear();
    }
    if (!file.empty() && !GuestGrantOwn(id, file)) file.clear();
    *x += "    " + GuestCdromXml(k, file) + "\n";
  }
  return 0;
}

// Appends the interface of each vNIC of a guest record. -4 when a vNIC
// record is missing.
int NicsXml(const Json::Value& o, std::string* x) {
  for (const auto& v : o["vnics"]) {
    Json::Value nic;
    if (!v.isString() || !Utils::isUUID(v.asString()) ||
        Dashboard(DashCate::vNic, v.asString()).Get(nic, _k::object) != 0 || !nic.isObject())
      return -4;
    *x += GuestNicXml(nic);
  }
  return 0;
}

// Appends the serial console, the guest agent's channel and the VNC
// console, the latter with a fresh password. -2 when no password can be made.
int ConsolesXml(std::string* x) {
  *x += "    <serial type='pty'/>\n    <console type='pty'/>\n";
  // The guest agent's channel (file-system freeze); the daemon picks the
  // socket's path.
  *x += "    <channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/>"
        "</channel>\n";
  // The console asks for a password of its own each start; the daemon keeps
  // it in its root-only definition and leaves it out of what it shows
  // without --security-info (vgInstVNCPasswordGet).
  std::string passwd = VncPassword();
  if (passwd.empty()) return -2;
  *x += "    <graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1' passwd='" + passwd +
        "'/>\n";
  return 0;
}

// A non-negative integer member of the guest's record, else 0.
int64_t Count(const Json::Value& o, const char* key) {
  return o[key].isIntegral() && o[key].asInt64() > 0 ? o[key].asInt64() : 0;
}

// Appends the guest's CPU tuning: its CPU weight as the domain's CPU
// shares, which the daemon gives the guest's control group at the start
// (qxc/services/cpu_weight.h; none where the kernel offers no CPU
// controller, the daemon would refuse the start), and its first
// cpu_pin_num vCPUs each pinned to a core of its own
// (qxc/resources/cpu_pins.h). -7 when the cores are not free.
int CpuTuneXml(const std::string& id, const Json::Value& o, int vcpus, std::string* x) {
  std::string tune;
  std::string top;
  bool v2 = false;
  if (CpuControllerDir(&top, &v2))
    tune += "<shares>" + std::to_string(GuestCpuShares(GuestCpuWeight(o), v2)) + "</shares>";
  const int pins = static_cast<int>(std::min<int64_t>(Count(o, _k::cpu_pin_num), vcpus));
  std::vector<int> cores;
  if (GuestPinCoresTake(id, pins, cores) != 0) return -7;
  for (size_t v = 0; v < cores.size(); ++v)
    tune += "<vcpupin vcpu='" + std::to_string(v) + "' cpuset='" + std::to_string(cores[v]) + "'/>";
  if (!tune.empty()) *x += "  <cputune>" + tune + "</cputune>\n";
  return 0;
}

// The domain of a guest record, instance generation `gen`. -3 when a disk,
// -4 when a vNIC is missing, -7 when its pinned cores are not free, -2 when
// this host runs no guest (setting guest_accel kvm where KVM runs none).
int DomainXml(const std::string& id, const Json::Value& o, const std::string& gen,
              std::string* xml) {
  int vcpus = o[_k::vcpu_num].isInt() && o[_k::vcpu_num].asInt() > 0 ? o[_k::vcpu_num].asInt() : 1;
  int mem = o["vram_size"].isInt() && o["vram_size"].asInt() >= 16 ? o["vram_size"].asInt() : 256;
  static const std::set<std::string> kVideo = {"cirrus", "vga", "qxl", "virtio", "bochs"};
  std::string video = o[_k::video_card].asString();
  if (!kVideo.count(video)) video = "cirrus";
  // KVM where a guest runs under it (qxc/guest/guest_accel.h); a host
  // told to use KVM where none runs starts nothing, and says why.
  const GuestAccelChoice accel = GuestAccelNow();
  if (!accel.ok) {
    talvenor::SetReason("Guest " + id + " cannot start on this host: " + accel.reason);
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not started: %s", "guest_instance.cc", __LINE__,
                  id.c_str(), accel.reason.c_str());
    return -2;
  }
  std::string x;
  x += std::string("<domain type='") + (accel.kvm ? "kvm" : "qemu") + "'>\n";
  x += "  <name>" + id + "</name>\n  <uuid>" + id + "</uuid>\n";
  x += GuestGenerationMetadataXml(gen);
  x += "  <memory unit='MiB'>" + std::to_string(mem) + "</memory>\n";
  x += "  <vcpu>" + std::to_string(vcpus) + "</vcpu>\n";
  if (int rc = CpuTuneXml(id, o, vcpus, &x); rc != 0) return rc;
  if (int rc = OsXml(id, o, &x); rc != 0) return rc;
  x += "  <features><acpi/></features>\n";
  x += "  <on_poweroff>destroy</on_poweroff>\n  <on_reboot>restart</on_reboot>\n";
  x += "  <devices>\n";
  if (int rc = DisksXml(id, o, &x); rc != 0) return rc;
  if (int rc = CdromsXml(id, o, &x); rc != 0) return rc;
  if (int rc = NicsXml(o, &x); rc != 0) return rc;
  if (int rc = ConsolesXml(&x); rc != 0) return rc;
  x += "    <video><model type='" + video + "'/></video>\n";
  x += "  </devices>\n</domain>\n";
  // Its QEMU runs as the guest's own ids.
  if (!GuestSeclabelSet(id, &x)) return -2;
  *xml = x;
  return 0;
}

// Lets the guest's QEMU read and write the files of its local disks (or
// their loop devices) and read the files every QEMU reads here
// (qxc/guest/guest_grants.h). A local disk file made before disk files
// were born 0600 is narrowed to 0600 here (its folder was narrowed when
// its path was read), so that it is root's alone again once the guest's
// grants go. False when a loop device cannot be given. With `holds`, the
// loop devices stay held by this process until the QEMU has them.
bool GrantGuestFiles(const std::string& id, const Json::Value& o,
                     LocalDiskHolds* holds = nullptr) {
  std::vector<std::string> files;
  const std::string self = DB::DBLocalhostID();
  bool ok = true;
  for (const auto& d : o["vdisks"]) {
    DiskPlace place;
    if (!d.isString() || DiskExportPlace(d.asString(), self, &place) != 0) continue;
    if (place.local) {
      // Its QEMU opens the loop device, never the file (root's, 0600).
      const std::string file = vDiskPath(d.asString());
      if (file.empty()) {
        ok = false;
        continue;
      }
      DiskFileNarrow(file);
      // A qcow2 image allocates its new clusters inside the device's size:
      // the file gets the room of its recorded size first.
      if (!DiskExportMakeRoom(d.asString(), 0) ||
          !GuestGrantLoopDisk(id, d.asString(), file, holds))
        ok = false;
      continue;
    }
    if (place.network) {
      // A file of this host's repository that its export serves: the
      // export's daemon (root) holds it, the QEMU user never opens it;
      // it is narrowed all the same.
      const std::string local = talvenor::RootPath(place.rel_file);
      bool here = false;
      {
        talvenor::ScopedRootIds root;
        struct stat st;
        here = lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      }
      // Only a file of this host's repositories (reading its path
      // narrows its folder).
      if (here && vDiskPath(d.asString()) == local) DiskFileNarrow(local);
      continue;
    }
    const std::string file = vDiskPath(d.asString());
    if (!file.empty()) DiskFileNarrow(file);
    files.push_back(file);
  }
  // Boot files and ISO media are the guest's own copies, granted when they
  // are made (OsXml, CdromsXml); no folder of a user's is opened to it.
  for (const auto& f : files)
    if (!f.empty()) GuestGrantReadWrite(id, f);
  GuestGrantHostFiles(id);
  return ok;
}

// Marks the guest running or off: configuration state and host marker.
// 0; negative when either could not be written (logged).
int MarkRunning(const std::string& id, bool running) {
  const int conf = vgConfStateSet(id, running ? kGuestRunning : kGuestOff);
  const int marker = vgInstSet(id, running);
  if (conf != 0 || marker != 0)
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not recorded %s: state %d, marker %d",
                  "guest_instance.cc", __LINE__, id.c_str(), running ? "running" : "off", conf,
                  marker);
  return conf != 0 ? conf : marker;
}

std::string ResourceFile(const std::string& id) {
  return talvenor::RootPath("/var/lib/talvenor/qxc/resources/" + id + ".json");
}

// Reserves the room the guest's instance takes on this host (application
// kResAppGuest): its memory requirement, vCPUs, pins and CPU weight. 0 when
// all of it was granted; -8 memory or -7 CPUs that do not fit (nothing is
// then held for the guest); -2 a bad record or a store failure.
int ReserveRunning(const std::string& id, const Json::Value& o) {
  const int64_t vram = Count(o, "vram_size");
  const int64_t vcpu = Count(o, _k::vcpu_num);
  if (vram > UINT32_MAX || vcpu > UINT32_MAX) return -2;
  Json::Value mem(Json::objectValue), cpu(Json::objectValue);
  mem[_k::vram_size] = static_cast<Json::UInt64>(
      GuestMemoryRequirementCalc(static_cast<uint32_t>(vram), static_cast<uint32_t>(vcpu)));
  cpu[_k::vcpu_num] = static_cast<Json::Int64>(vcpu);
  cpu[_k::cpu_pin_num] = static_cast<Json::Int64>(Count(o, _k::cpu_pin_num));
  cpu[_k::cpu_weight] = static_cast<Json::Int64>(Count(o, _k::cpu_weight));
  int rc = Utils::ReservationManageAlloc(id, Utils::kResAppGuest, mem, cpu);
  if (rc == 0) return 0;
  if (rc < 0) return -2;
  // Granted in part: find what did not fit, and hold nothing.
  uint64_t got = 0;
  const bool mem_ok = Utils::ReservationManageGetMemSize(id, got) == 0 &&
                      got >= mem[_k::vram_size].asUInt64();
  Utils::ReservationManageFree(id, Utils::kResAppGuest);
  return mem_ok ? -7 : -8;
}

// Releases what the guest's instance holds on this host. 0; negative on a
// store failure (logged).
int ReleaseRunning(const std::string& id) {
  GuestPinCoresRelease(id);
  int rc = Utils::ReservationManageFree(id, Utils::kResAppGuest);
  if (rc != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to release the reservation of guest [%s]: %d",
                  "guest_instance.cc", __LINE__, id.c_str(), rc);
  return rc;
}

// What a start has taken so far; given back, in the reverse order, when
// the start fails. The export requests end with the start either way (the
// running guest's record keeps its exports).
struct StartUndo {
  const std::string& id;
  std::vector<std::string> disks;
  bool reserved = false;
  bool exports = false;
  bool copies = false;
  bool grants = false;
  bool kept = false;  // the guest runs: it keeps its room, copies and grants
  LocalDiskHolds holds{};  // its loop devices until its QEMU has them
  ~StartUndo() {
    holds.Release();
    if (!kept && grants) {
      GuestGrantsRevoke(id);
      GuestProxyEnd(id);
    }
    if (!kept && copies) GuestUserFileCopiesDrop(id);
    if (exports) DiskExportRelease(disks);
    if (!kept && reserved) ReleaseRunning(id);
  }
};

// A member that does not hold its lease (lapsed, or no renewal stamped
// since this boot) starts nothing: others may be taking its guests over
// (qxc/failover/guest_fence.h).
bool LeaseAllowsStart(const std::string& id) {
  if (LeaseAllowsGuests(LeaseVerdictNow())) return true;
  talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not started: this host does not hold its lease",
                "guest_instance.cc", __LINE__, id.c_str());
  return false;
}

// True for a domain state word of a domain whose QEMU runs.
bool ActiveState(const std::string& state) {
  return !state.empty() && state != "shut off" && state != "crashed";
}

// The generation the guest's active domain here carries ("" none); false
// when the daemon cannot say.
bool DomainGeneration(const std::string& id, std::string* gen) {
  std::string xml;
  if (Virsh({"dumpxml", id}, &xml) != 0) return false;
  *gen = GuestGenerationOfXml(xml);
  return true;
}

// Ends the domain here and its definition, so that no late start runs the
// guest here.
void EndDomain(const std::string& id) {
  Virsh({"destroy", id});
  DomCommand(id, {"undefine", id});
}

// A start never adopts a domain it did not make: an active domain here is
// the guest's current instance only when it carries the record's
// generation (-5, already running); any other (a paused or running
// leftover of an earlier instance) is destroyed before the fresh start.
// 0 when nothing of the guest runs here now; -2 when that cannot be told.
int ClearLeftover(const std::string& id) {
  std::string state;
  if (!DomState(id, &state)) return -2;
  if (!ActiveState(state)) return 0;
  GuestInstanceRecord rec;
  std::string gen;
  if (GuestInstanceRecordGet(id, &rec) != 0 || !DomainGeneration(id, &gen)) return -2;
  if (GuestDomainJudge(rec, DB::DBLocalhostID(), gen) == DomainVerdict::kCurrent) return -5;
  talvenor::Log(LOG_WARNING,
                "%s:%d Guest [%s]: a %s domain here of another instance (generation [%s], the "
                "record's [%s]) is destroyed before the start",
                "guest_instance.cc", __LINE__, id.c_str(), state.c_str(), gen.c_str(),
                rec.generation.c_str());
  if (DomCommand(id, {"destroy", id}) != 0) return -2;
  std::string after;
  if (!DomState(id, &after) || ActiveState(after)) return -2;
  return 0;
}

// Disks of other hosts' repositories: their exports, requested for this
// start. -3 when a disk cannot be reached here.
int ReachDisks(const std::string& id, const Json::Value& o, StartUndo* undo) {
  for (const auto& d : o["vdisks"])
    if (d.isString()) undo->disks.push_back(d.asString());
  undo->exports = true;
  if (int e = DiskExportRequest(id, undo->disks); e != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its disks cannot be reached here (%d)",
                  "guest_instance.cc", __LINE__, id.c_str(), e);
    return -3;
  }
  return 0;
}

// Defines the guest's domain, generation `gen`, with its copies of user
// files, its grants and its proxy to its exports. The codes of
// vgInstCreate.
int DefineDomain(const std::string& id, const Json::Value& o, const std::string& gen,
                 StartUndo* undo) {
  // Copies of user files made for an earlier run go; this run makes its own.
  GuestUserFileCopiesDrop(id);
  undo->copies = true;
  undo->grants = true;
  std::string xml;
  if (int x = DomainXml(id, o, gen, &xml); x != 0) return x;
  // The guest's proxy to its exports, before its QEMU opens them.
  if (GuestProxyReady(id, undo->disks) != 0) return -3;
  if (!GrantGuestFiles(id, o, &undo->holds)) return -3;
  std::string dir = talvenor::RootPath("/var/lib/talvenor/qxc/domains");
  std::string file = dir + "/" + id + ".xml";
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!talvenor::WriteFileAtomic(file, xml, 0600)) return -2;
  }
  return DomCommand(id, {"define", file}) == 0 ? 0 : -2;
}

// Starts the defined domain: 0 when its QEMU runs. A start that failed or
// timed out may still have its QEMU coming up: one the daemon runs counts
// as started (and keeps all a start keeps); anything else is ended before
// the definition goes. -2 otherwise.
int StartDomain(const std::string& id) {
  if (DomCommand(id, {"start", id}) == 0) return 0;
  std::string after;
  if (DomState(id, &after) && (after == "running" || after == "paused" || after == "idle")) {
    talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] runs after a failed start: kept",
                  "guest_instance.cc", __LINE__, id.c_str());
    return 0;
  }
  EndDomain(id);
  return -2;
}

}  // namespace

std::string vDiskImageFormat(const std::string& id) {
  Json::Value d;
  if (!Utils::isUUID(id) || Dashboard(DashCate::vDisk, id).Get(d, _k::object) != 0 ||
      !d.isObject())
    return "";
  return vDiskRecordedFormat(d);
}

int vgInstCreate(const std::string& id) {
  int rc = 0;
  if (Fault("vgInstCreate", &rc)) return rc;
  Json::Value o;
  if (GuestObject(id, o) != 0) return -2;
  if (!LeaseAllowsStart(id)) return -2;
  if (int r = ClearLeftover(id); r != 0) return r;
  // Its room on this host first; everything the start takes is given back
  // unless the guest runs.
  if (int r = ReserveRunning(id, o); r != 0) return r;
  StartUndo undo{id, {}};
  undo.reserved = true;
  if (int r = ReachDisks(id, o, &undo); r != 0) return r;
  // The generation goes into the record before the domain exists, so that
  // whoever compares the two never finds this start's domain foreign.
  std::string gen;
  if (int r = GuestGenerationRenew(id, DB::DBLocalhostID(), &gen); r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not started: its record %s (%d)",
                  "guest_instance.cc", __LINE__, id.c_str(),
                  r == -EPERM ? "names another host" : "cannot be written", r);
    return -2;
  }
  if (int r = DefineDomain(id, o, gen, &undo); r != 0) return r;
  // Its loop devices as its QEMU is to find them, whatever came by since
  // they were given.
  if (undo.holds.Confirm() != 0) return -3;
  if (int r = StartDomain(id); r != 0) return r;
  // A guest whose record cannot say it runs here does not run.
  if (MarkRunning(id, true) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not started: it cannot be recorded running",
                  "guest_instance.cc", __LINE__, id.c_str());
    EndDomain(id);
    vgInstSet(id, false);
    return -2;
  }
  undo.kept = true;
  return 0;
}

int vgInstDetailStatus(const std::string& id) {
  int rc = 0;
  if (Fault("vgInstDetailStatus", &rc)) return rc;
  std::string state;
  if (!DomState(id, &state)) return -1;
  if (state.empty() || state == "shut off") return 5;
  if (state == "running") return 1;
  if (state == "idle") return 2;
  if (state == "paused") return 7;  // suspended
  if (state == "in shutdown") return 4;
  if (state == "crashed") return 6;
  if (state == "pmsuspended") return 7;
  return 0;
}

int vgInstShutdown(const std::string& id) {
  int rc = 0;
  if (Fault("vgInstShutdown", &rc)) return rc;
  return DomCommand(id, {"shutdown", id, "--mode", "acpi"});
}

int vgInstReboot(const std::string& id) {
  int rc = 0;
  if (Fault("vgInstReboot", &rc)) return rc;
  return DomCommand(id, {"reboot", id, "--mode", "acpi"});
}

int vgInstDestroy(const std::string& id) {
  int rc = 0;
  if (Fault("vgInstDestroy", &rc)) return rc;
  std::string state;
  if (!DomState(id, &state)) return -1;
  if (!state.empty() && state != "shut off" && DomCommand(id, {"destroy", id}) != 0) return -1;
  GuestUserFileCopiesDrop(id);
  GuestGrantsRevoke(id);
  GuestProxyEnd(id);
  MarkRunning(id, false);
  ReleaseRunning(id);
  return 0;
}

int vgInstReset(const std::string& id) {
  int rc = 0;
  if (Fault("vgInstReset", &rc)) return rc;
  return DomCommand(id, {"reset", id});
}

int vgInstVMStatus(const std::string& id, int& state, int& reason) {
  int rc = 0;
  if (Fault("vgInstVMStatus", &rc)) return rc;
  std::string word;
  if (!DomState(id, &word) || word.empty() || word == "shut off") return -1;
  state = vgInstDetailStatus(id);
  reason = 0;
  return 0;
}

int vgInstPid(const std::string& id) {
  if (!Utils::isUUID(id)) return -1;
  talvenor::ScopedRootIds root;
  std::ifstream in(LibvirtRunDir() + "/qemu/" + id + ".pid");
  int pid = -1;
  if (!(in >> pid) || pid <= 0) return -1;
  return kill(pid, 0) == 0 || errno == EPERM ? pid : -1;
}

int vgCheckResource(const std::string& id, const std::string& host_id,
                    std::vector<int>& checks) {
  checks.clear();
  int rc = 0;
  Json::Value out;
  if (Fault("vgCheckResource", &rc, &out)) {
    for (const auto& v : out)
      if (v.isInt()) checks.push_back(v.asInt());
    return rc;
  }
  Json::Value o;
  if (GuestObject(id, o) != 0) return -1;
  const std::string host = host_id.empty() ? DB::DBLocalhostID() : host_id;
  // What that host's reservations leave free; the guest's own rows there
  // count as free.
  Json::Value free;
  if (!DB::IsValidKeySegment(host) || Utils::ReservationManageFreeGetOn(host, id, free) != 0)
    return -1;
  const int64_t vram = Count(o, "vram_size");
  const int64_t vcpu = Count(o, _k::vcpu_num);
  if (vram > UINT32_MAX || vcpu > UINT32_MAX) return -1;
  const int64_t need = static_cast<int64_t>(
      GuestMemoryRequirementCalc(static_cast<uint32_t>(vram), static_cast<uint32_t>(vcpu)));
  if (need > free[_k::vram_size].asInt64()) checks.push_back(kCheckMemory);
  if (vcpu > free[_k::vcpu_num].asInt64() || Count(o, _k::cpu_pin_num) > free[_k::cpu_pin_num].asInt64())
    checks.push_back(kCheckCpu);
  return 0;
}

int vgResPrepare(const std::string& id, bool, Json::Value& boot_params) {
  int rc = 0;
  if (Fault("vgResPrepare", &rc, &boot_params)) return rc;
  Json::Value o;
  if (GuestObject(id, o) != 0) return -1;
  // A guest migrating here gets its disk files to copy into, in folders its
  // QEMU user can reach.
  if (vgMigratePrepareDisks(id) != 0) return -1;
  if (!GrantGuestFiles(id, o)) {
    GuestGrantsRevoke(id);
    return -1;
  }
  // A UEFI guest's NVRAM: its own file here too.
  std::string uefi;
  if (!GuestUefiPrepare(id, o, &uefi)) return -1;
  // Its boot files: this host's own copies, under the names the domain
  // already uses (the same on every host).
  std::string kernel, initrd;
  if (!BootFileCopy(id, o["boot_kernel"], &kernel) ||
      !BootFileCopy(id, o["boot_initrd"], &initrd)) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its boot files are not here to migrate with",
                  "guest_instance.cc", __LINE__, id.c_str());
    return -1;
  }
  // Its vNICs join the bridges of their networks here.
  GuestNicBridgesPrepare(o);
  // Its room here, before it arrives.
  if (ReserveRunning(id, o) != 0) return -1;
  Json::Value res(Json::objectValue);
  res[_k::guest_id] = id;
  res[_k::vcpu_num] = o[_k::vcpu_num];
  res["vram_size"] = o["vram_size"];
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(fs::path(ResourceFile(id)).parent_path(), ec);
  if (!talvenor::JsonToFile(res, ResourceFile(id), 0600)) {
    ReleaseRunning(id);
    return -1;
  }
  boot_params = res;
  return 0;
}

int vgResDestroy(const std::string& id, bool) {
  int rc = 0;
  if (Fault("vgResDestroy", &rc)) return rc;
  if (!Utils::isUUID(id)) return -1;
  if (ReleaseRunning(id) != 0) return -1;
  // A guest that does not run here (a migration here that failed) keeps no
  // grant and no proxy here.
  if (std::string st; DomState(id, &st) && (st.empty() || st == "shut off")) {
    GuestGrantsRevoke(id);
    GuestProxyEnd(id);
  }
  talvenor::ScopedRootIds root;
  return unlink(ResourceFile(id).c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace UlvoQXC
