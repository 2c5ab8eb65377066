// Disk growth, loads (through the disk export) and vNIC network changes touching this host's
// running guests (guestlib/instance/vdisk_live.h).
#include "guestlib/instance/vdisk_live.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "guestlib/instance/guest_instance.h"
#include "guestlib/instance/guest_nic.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/locks/filelock.h"
#include "qxc/services/instance.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/migration/migrate.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "qxc/services/qemu_tls.h"
#include "qxc/export/disk_export.h"
#include "qxc/export/local_disk.h"
#include "qxc/storage/disk_format.h"
#include "qxc/export/export_proxy.h"
#include "qxc/local/run.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::Dashboard;
using DB::DashCate;
namespace _k = DB::_k;

namespace {

constexpr const char* kFile = "vdisk_live.cc";
// Host file lock of one disk's resize (key: the disk id).
constexpr int kResizeLock = 31;
// The vDisk part in which a host asks for a disk's export.
constexpr char kExportWantPart[] = "export_want";

bool Fault(const char* fn, int* rc) { return FaultTake(fn, rc, nullptr); }

// Reads a record's object: 0, -ENOENT, or -EIO.
int GetObject(const DashCate& cate, const std::string& id, Json::Value& obj) {
  if (!Utils::isUUID(id)) return -ENOENT;
  int rc = Dashboard(cate, id).Get(obj, _k::object);
  if (rc == 2) return -ENOENT;
  if (rc != 0 || !obj.isObject()) return -EIO;
  return 0;
}

// Changes a record's object in one store transaction (UpdateRecordObject);
// an id that is not a UUID names no record.
int UpdateObject(const DashCate& cate, const std::string& id,
                 const std::function<int(Json::Value&)>& change) {
  if (!Utils::isUUID(id)) return -ENOENT;
  return UpdateRecordObject(cate, id, change);
}

// True for a regular file (not a link) at `path`.
bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  talvenor::ScopedRootIds root;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True while the disk's guest has a QEMU process on this host.
bool GuestRunsHere(const std::string& guest_id) {
  return Utils::isUUID(guest_id) && vgInstPid(guest_id) > 0;
}

// The value of the first attribute `key` ("<target dev='") in element text
// `el` ("" when absent).
std::string AttrAfter(const std::string& el, const std::string& key) {
  const size_t t = el.find(key);
  const size_t te = t == std::string::npos ? t : el.find('\'', t + key.size());
  return te == std::string::npos ? "" : el.substr(t + key.size(), te - t - key.size());
}

// The <disk> element of the guest's disk reached over NBD by export name
// `disk` ("" when the domain here has none).
std::string ExportDiskElement(const std::string& guest_id, const std::string& disk) {
  std::string xml;
  if (VirshRun({"dumpxml", guest_id}, &xml) != 0) return "";
  const std::string mark = "<source protocol='nbd' name='" + disk + "'";
  for (size_t b = xml.find("<disk "); b != std::string::npos; b = xml.find("<disk ", b + 1)) {
    const size_t e = xml.find("</disk>", b);
    if (e == std::string::npos) break;
    std::string el = xml.substr(b, e - b);
    if (el.find(mark) != std::string::npos) return el;
  }
  return "";
}

// The target of the guest's disk reached over NBD by export name `disk`
// ("" when the domain here has none).
std::string ExportTarget(const std::string& guest_id, const std::string& disk) {
  return AttrAfter(ExportDiskElement(guest_id, disk), "<target dev='");
}

}  // namespace

// Grows the disk under its host lock (read, check, grow, record).
static int ResizeLocked(const std::string& id, unsigned long long size);

int vDiskResize(const std::string& id, unsigned long long size) {
  int rc = 0;
  if (Fault("vDiskResize", &rc)) return rc;
  if (!Utils::isUUID(id)) return -ENOENT;
  // Two grows of one disk on this host run one after the other, so a
  // smaller one never lands after a larger one.
  if (QXCFileLock(kResizeLock, id, 120) != 0) return -EBUSY;
  rc = ResizeLocked(id, size);
  QXCFileUnlock(kResizeLock, id);
  return rc;
}

namespace {

// -EBUSY when guest `guest_id` of disk `id` runs on another host: it
// writes the file through the disk export, and growing it under that
// writer would corrupt it, while the export's size is fixed as it serves.
// It grows once stopped.
int RunsElsewhere(const std::string& id, const std::string& guest_id) {
  if (!Utils::isUUID(guest_id)) return 0;
  Json::Value g;
  if (GetObject(DashCate::Guest, guest_id, g) == 0 && g.isObject()) {
    const int state = g[_k::state].isInt() ? g[_k::state].asInt() : kGuestOff;
    if (state == kGuestRunning || state == kGuestMigrating) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not grown: its guest [%s] runs on another host",
                    kFile, __LINE__, id.c_str(), guest_id.c_str());
      return -EBUSY;
    }
  }
  return 0;
}

// The command that grows disk `id` (file `path`, record `o`) to `size`
// bytes in *argv: the guest's running QEMU when it runs `here` (through
// its export when `via_export`), else qemu-img on the file.
int GrowCommand(const std::string& id, const Json::Value& o, const std::string& guest_id,
                const std::string& path, unsigned long long size, bool here, bool via_export,
                std::vector<std::string>* argv) {
  if (here) {
    // The running QEMU grows the disk: through its export, the image
    // inside the exported file (within the file's room; the file then gets
    // room for the new size and the export follows), else the file itself.
    const std::string target = via_export ? ExportTarget(guest_id, id) : path;
    if (target.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not found in guest [%s]", kFile, __LINE__,
                    id.c_str(), guest_id.c_str());
      return -EIO;
    }
    *argv = {HostSetting("virsh_bin", "/usr/bin/virsh"),
             "-q",
             "-c",
             LibvirtURI(),
             "blockresize",
             "--domain",
             guest_id,
             "--path",
             target,
             "--size",
             std::to_string(size) + "B"};
    return 0;
  }
  // In the format the disk is recorded in, never the one its bytes
  // suggest.
  const std::string format = vDiskRecordedFormat(o);
  if (format.empty()) return -EINVAL;
  *argv = {HostSetting("qemu_img_bin", "/usr/bin/qemu-img"),
           "resize",
           "-q",
           "-f",
           format,
           path,
           std::to_string(size)};
  return 0;
}

// Runs the grow command `argv` of disk `id`, again after the passing
// failures it may meet; 0 or -EIO.
int RunGrow(const std::string& id, const std::vector<std::string>& argv, bool here,
            bool via_export) {
  std::string err;
  // An export that just ended may hold the file's lock a moment longer.
  int run = QXCRunArgv(argv, nullptr, &err);
  for (int i = 0; run != 0 && !here && i < 5 && err.find("lock") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run = QXCRunArgv(argv, nullptr, &err);
  }
  // The first request of QEMU's NBD client after its export was cut (an
  // earlier grow) fails and makes it connect again: the grow, which
  // changed nothing, is tried again.
  for (int i = 0; run != 0 && via_export && i < 3 &&
                  err.find("Input/output error") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run = QXCRunArgv(argv, nullptr, &err);
  }
  if (run != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to grow disk [%s]: %s", kFile, __LINE__, id.c_str(),
                  talvenor::LogText(talvenor::ChildErrorLine(err)).c_str());
    return -EIO;
  }
  return 0;
}

// How long the guest's QEMU is given to connect again to its proxy after
// the proxy's refresh cut it. QEMU 7.2's NBD client (no reconnect delay)
// answers the first request after a cut with an error and connects in a
// thread of its own; a later request takes that connection. An attempt
// that fails (the proxy's export name missing for the moment of its
// refresh) is tried again 1, 2, 4, 8, 16 s later, whatever happens
// meanwhile. The refresh keeps that gap short, so the client is back at
// the second read, about a second later when its first attempt met the
// gap; 20 s still covers its fourth attempt (15 s after the first) on a
// busy host.
constexpr std::chrono::seconds kClientBack{20};

// The block node the guest's QEMU opens for its device `alias` (the top
// of the disk's nodes, e.g. its format node), from query-block, which
// names each device by its QOM path ("/machine/peripheral/<alias>" or a
// child of it, a virtio disk's "virtio-backend"); "" when none is found.
std::string DeviceNode(const std::string& guest_id, const std::string& alias) {
  std::string out;
  Json::Value v;
  if (VirshRun({"qemu-monitor-command", guest_id, "{\"execute\":\"query-block\"}"}, &out) != 0 ||
      !talvenor::JsonParse(out, &v) || !v["return"].isArray())
    return "";
  const std::string path = "/machine/peripheral/" + alias;
  for (const auto& b : v["return"]) {
    const std::string qdev = b["qdev"].asString();
    if (qdev != path && qdev.rfind(path + "/", 0) != 0) continue;
    return b["inserted"]["node-name"].asString();
  }
  return "";
}

// Grows disk `id` of guest `guest_id`, reached through its proxy that just
// served it anew at the export's new size (its connection cut), in the
// guest's QEMU (`argv`: its blockresize). QEMU's NBD client learns an
// export's size only when it connects, and it connects only for a
// request: until then its node refuses to grow a raw disk ("Cannot grow
// NBD nodes") and a qcow2 image's new metadata fails ("Input/output
// error"). The guest makes no request while the cut keeps it paused (its
// host resumes it after 6 s, 12 s, ... when it paused again soon after a
// resume). So the guest's QEMU reads the disk's first sector on its node
// (HMP qemu-io on the node: a virtio disk's device name does not reach its
// backend, and qemu-io's answer goes to QEMU's log, not the monitor)
// before each try, 0.2 s apart: the first read after the cut makes the
// client connect, the next one takes the connection, and the grow then
// succeeds. `start`: when the proxy's refresh began (the times logged
// count from it). 0 or -EIO.
int GrowThroughProxy(const std::string& id, const std::string& guest_id,
                     const std::vector<std::string>& argv,
                     std::chrono::steady_clock::time_point start) {
  const std::string alias = AttrAfter(ExportDiskElement(guest_id, id), "<alias name='");
  const std::string node = alias.empty() ? "" : DeviceNode(guest_id, alias);
  if (node.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: no block node of it found in guest [%s]", kFile,
                  __LINE__, id.c_str(), guest_id.c_str());
    return -EIO;
  }
  auto ms = [&] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
  };
  const auto until = std::chrono::steady_clock::now() + kClientBack;
  std::string err, read;
  int tries = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++tries;
    read.clear();
    // Empty when the read ran (failed or not); else the monitor's error.
    VirshRun({"qemu-monitor-command", "--hmp", guest_id, "qemu-io " + node + " \"read 0 512\""},
             &read);
    err.clear();
    if (QXCRunArgv(argv, nullptr, &err) == 0) {
      talvenor::Log(LOG_INFO,
                    "%s:%d Disk [%s] grown live at try %d, %lld ms after the refresh began", kFile,
                    __LINE__, id.c_str(), tries, ms());
      return 0;
    }
    if (err.find("Cannot grow") == std::string::npos &&
        err.find("Input/output error") == std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to grow disk [%s] (%d tries, %lld ms): %s%s%s", kFile,
                __LINE__, id.c_str(), tries, ms(),
                talvenor::LogText(talvenor::ChildErrorLine(err)).c_str(),
                read.empty() ? "" : "; its read: ",
                talvenor::LogText(talvenor::ChildErrorLine(read)).c_str());
  return -EIO;
}

// Extends the raw disk file `path` (sparse) to `size` bytes; 0 or -EIO.
int RawFileGrow(const std::string& path, unsigned long long size) {
  talvenor::ScopedRootIds root;
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -EIO;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && static_cast<unsigned long long>(st.st_size) < size)
    ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  return ok ? 0 : -EIO;
}

// Whether the guest runs (not migrates) on another host than this one.
bool RunsOnAnotherHost(const std::string& guest_id) {
  Json::Value g;
  if (!Utils::isUUID(guest_id) || GetObject(DashCate::Guest, guest_id, g) != 0 || !g.isObject())
    return false;
  const int state = g[_k::state].isInt() ? g[_k::state].asInt() : kGuestOff;
  const std::string host = g[_k::host_id].asString();
  return state == kGuestRunning && Utils::isUUID(host) && host != DB::DBLocalhostID();
}

// Room in the exported file for `size` bytes, and the export serving it;
// 0 or -EIO.
int ServeRoom(const std::string& id, unsigned long long size) {
  if (!DiskExportMakeRoom(id, size)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: no room made for %llu bytes", kFile, __LINE__,
                  id.c_str(), size);
    return -EIO;
  }
  const uint64_t bytes = DiskExportFileSize(id);
  for (int i = 0; i < 100; ++i) {
    if (DiskExportServes(id, bytes)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: its export does not serve its new room", kFile,
                __LINE__, id.c_str());
  return -EIO;
}

// After an image grown through its export: room in the exported file for
// `size` bytes, served by the export and the guest's proxy; 0 or -EIO.
int ExportRoom(const std::string& id, const std::string& guest_id, unsigned long long size) {
  // Room for the new size; the export takes it within a second or so
  // (its clients are cut once: the guest, paused at its next request,
  // is resumed by its host once the export answers again).
  // Without that room the image still grew (it is recorded), but its
  // new clusters would not fit: the call fails.
  if (!DiskExportMakeRoom(id, size)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: no room made for %llu bytes", kFile, __LINE__,
                  id.c_str(), size);
    return -EIO;
  }
  const uint64_t bytes = DiskExportFileSize(id);
  bool served = false;
  for (int i = 0; i < 100 && !(served = DiskExportServes(id, bytes)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!served)
    talvenor::Log(LOG_WARNING, "%s:%d Disk [%s]: its export does not serve its new room yet",
                  kFile, __LINE__, id.c_str());
  // The guest's proxy serves the new room too (its guest is cut once and
  // resumed, as by the export).
  if (served && ExportProxyRefresh(guest_id, id) != 0)
    talvenor::Log(LOG_WARNING, "%s:%d Disk [%s]: its guest's proxy does not serve its new room",
                  kFile, __LINE__, id.c_str());
  return 0;
}

}  // namespace

static int ResizeLocked(const std::string& id, unsigned long long size) {
  Json::Value o;
  if (int r = GetObject(DashCate::vDisk, id, o); r != 0) return r;
  const std::string guest_id = o[_k::guest_id].asString();
  const unsigned long long current = o[_k::size].isUInt64() ? o[_k::size].asLargestUInt() : 0;
  if (size < current) return -ERANGE;
  if (size == current) return 0;
  std::string path = vDiskPath(id);
  if (!FileExists(path)) return -ENOENT;
  const bool here = GuestRunsHere(guest_id);
  if (!here && RunsOnAnotherHost(guest_id)) {
    // Its QEMU there reaches the disk through this host's export: only
    // that QEMU grows the disk (vDiskGrowLive on its host); here the file
    // gets room for the new size first (a qcow2 image's sparse room, a raw
    // file its new size: bytes past its old end read as zeros, and the
    // guest cannot reach them before its QEMU grew the disk), served by
    // the export.
    // The size is recorded first (what the export sizes its room by),
    // and put back when the room is not served (a raw file keeps its new
    // end: zeros nobody reaches, taken again by the next grow).
    auto record = [&](unsigned long long bytes) {
      return UpdateObject(DashCate::vDisk, id, [&](Json::Value& obj) {
        obj[_k::size] = static_cast<Json::UInt64>(bytes);
        return 0;
      });
    };
    if (int r = record(size); r != 0) return r;
    if (vDiskRecordedFormat(o) != "qcow2" && RawFileGrow(path, size) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not grown: its file does not take %llu bytes",
                    kFile, __LINE__, id.c_str(), size);
      record(current);
      return -EIO;
    }
    if (int r = ServeRoom(id, size); r != 0) {
      record(current);
      return r;
    }
    return 0;
  }
  if (!here) {
    if (int r = RunsElsewhere(id, guest_id); r != 0) return r;
  }
  DiskPlace place;
  const bool via_export =
      here && DiskExportPlace(id, DB::DBLocalhostID(), &place) == 0 && place.network;
  if (via_export && vDiskRecordedFormat(o) != "qcow2") {
    // The export's size is fixed while the guest is connected: a raw disk
    // reached through it grows once its guest is stopped.
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not grown: raw, and its guest [%s] runs on its export",
                  kFile, __LINE__, id.c_str(), guest_id.c_str());
    return -EBUSY;
  }
  // Its QEMU here on the file's loop device: the file grows first (a raw
  // disk to its new size, a qcow2 image gets room for it) and the device
  // takes the file's size, then the QEMU grows the disk on the device.
  const bool via_loop = here && !via_export && place.local;
  if (via_loop) {
    const int grown = vDiskRecordedFormat(o) == "qcow2" ? (DiskExportMakeRoom(id, size) ? 0 : -EIO)
                                                        : RawFileGrow(path, size);
    if (grown != 0 || LocalDiskRefresh(path) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: its loop device does not take %llu bytes", kFile,
                    __LINE__, id.c_str(), size);
      return -EIO;
    }
  }
  std::vector<std::string> argv;
  if (int r = GrowCommand(id, o, guest_id, via_loop ? place.dev : path, size, here, via_export,
                          &argv);
      r != 0)
    return r;
  if (int r = RunGrow(id, argv, here, via_export); r != 0) return r;
  const int room = via_export ? ExportRoom(id, guest_id, size) : 0;
  const int recorded = UpdateObject(DashCate::vDisk, id, [&](Json::Value& obj) {
    obj[_k::size] = static_cast<Json::UInt64>(size);
    return 0;
  });
  return room != 0 ? room : recorded;
}

int vDiskGrowLive(const std::string& guest_id, const std::string& id, unsigned long long size) {
  int rc = 0;
  if (Fault("vDiskGrowLive", &rc)) return rc;
  if (!GuestRunsHere(guest_id)) return 0;
  Json::Value o, repo;
  if (GetObject(DashCate::vDisk, id, o) != 0 || o[_k::guest_id].asString() != guest_id) return -EIO;
  // A disk of this host's repository was grown whole by vDiskResize here.
  if (GetObject(DashCate::Repository, o[_k::repository_id].asString(), repo) == 0 &&
      repo[_k::host_id].asString() == DB::DBLocalhostID())
    return 0;
  // The proxy first takes the export's new room (its guest is cut once and
  // resumed), then the guest's QEMU grows the image within it.
  const auto start = std::chrono::steady_clock::now();
  if (int r = ExportProxyRefresh(guest_id, id); r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: its guest's proxy does not serve its new room: %d",
                  kFile, __LINE__, id.c_str(), r);
    return -EIO;
  }
  talvenor::Log(LOG_INFO, "%s:%d Disk [%s]: its guest's proxy serves it anew (%lld ms)", kFile,
                __LINE__, id.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
  std::vector<std::string> argv;
  if (GrowCommand(id, o, guest_id, "", size, true, true, &argv) != 0) return -EIO;
  return GrowThroughProxy(id, guest_id, argv, start);
}

int vDiskLoad(const std::string& id) {
  int rc = 0;
  if (Fault("vDiskLoad", &rc)) return rc;
  Json::Value o;
  if (int r = GetObject(DashCate::vDisk, id, o); r != 0) return r;
  const std::string self = DB::DBLocalhostID();
  if (!Utils::isUUID(self)) return -EIO;
  DiskPlace place;
  if (int r = DiskExportPlace(id, self, &place); r != 0) return r;
  // In a repository of this host the disk is its file here, whether or
  // not this host's guests reach it through its export: nothing to ask for.
  Json::Value repo;
  const bool own = GetObject(DashCate::Repository, o[_k::repository_id].asString(), repo) == 0 &&
                   repo[_k::host_id].asString() == self;
  if (own || !place.network)
    return FileExists(own ? talvenor::RootPath(place.rel_file) : place.file) ? 0 : -ENOENT;
  // Elsewhere it is reached through the export of the repository's host,
  // which admits one writer: not while its guest runs or migrates on
  // another host, nor while another host asked for it.
  const std::string guest_id = o[_k::guest_id].asString();
  Json::Value g;
  if (GetObject(DashCate::Guest, guest_id, g) == 0) {
    const int state = g[_k::state].isInt() ? g[_k::state].asInt() : kGuestOff;
    if ((state == kGuestRunning || state == kGuestMigrating) &&
        g[_k::host_id].asString() != self) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not loaded: its guest [%s] runs on another host",
                    kFile, __LINE__, id.c_str(), guest_id.c_str());
      return -EBUSY;
    }
  }
  Json::Value want;
  if (Dashboard(DashCate::vDisk, id).Get(want, kExportWantPart) == 0 && want.isObject() &&
      want["host"].asString() != self) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not loaded: host [%s] asked for it",
                  kFile, __LINE__, id.c_str(), talvenor::LogText(want["host"].asString()).c_str());
    return -EBUSY;
  }
  if (int r = DiskExportRequest(guest_id, {id}, true); r != 0) {
    DiskExportRelease({id});
    return r;
  }
  return 0;
}

int vDiskUnload(const std::string& id) {
  int rc = 0;
  if (Fault("vDiskUnload", &rc)) return rc;
  Json::Value o;
  if (int r = GetObject(DashCate::vDisk, id, o); r != 0) return r;
  if (GuestRunsHere(o[_k::guest_id].asString())) return -EBUSY;
  // This host's request for the export goes; the repository's host then
  // stops admitting it (and ends the export when nobody else needs it).
  DiskExportRelease({id});
  return 0;
}

int VNicDoChangeNetwork(const std::string& vnic_id, const std::string& network_id) {
  int rc = 0;
  if (Fault("VNicDoChangeNetwork", &rc)) return rc;
  if (!Utils::isUUID(vnic_id)) return -EINVAL;
  if (!network_id.empty() && !Utils::isUUID(network_id)) return -EINVAL;
  Json::Value changed;
  rc = UpdateObject(DashCate::vNic, vnic_id, [&](Json::Value& o) {
    o["network_group_id"] = network_id;
    changed = o;
    return 0;
  });
  if (rc != 0) return rc;
  // A guest running here moves its NIC at once where the daemon can; else
  // the change takes effect at its next start.
  const std::string guest = changed[_k::guest_id].asString();
  if (Utils::isUUID(guest)) GuestNicUpdateLive(guest, changed);
  return 0;
}

}  // namespace UlvoQXC
