// Handlers of "ULVO.QXC.Guest" that create guests, run guest tasks and act
// on a guest's power and placement, with the disk and vNIC provisioning
// routines they share.
//
// Every handler checks its parameters first (402 before any lock or
// write), then takes the guest's cluster-wide lock where its method needs
// one (60 s, 403 with null data when not obtained), then calls the guest
// core (guestlib/records/guest.h).
//
// Handlers run in a web worker (or, for task bodies, in the task's own
// process), one request at a time per process.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class GuestAPI {
 public:
  // "ULVO.QXC.Guest.Image" (Guest/image.h).
  class Image;
  // Background tasks and their service methods.
  static void CreateStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
  static void TaskStatus(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void TaskStop(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void FileUpload(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Guest create (the body of create_start).
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Power and state.
  static void PowerOn(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void PowerOff(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Shutdown(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Reboot(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Reset(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void HostSet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ResPrepare(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ResDestroy(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void StateReset(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Live migration (Guest/migrate.cc): migrate_start starts wrapperMigrate,
  // which runs Migrate.
  static void Migrate(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void MigrateStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
  // Clone (Guest/clone.cc).
  static void Clone(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CloneStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperClone(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
  // Physical-to-virtual open (Guest/p2v.cc).
  static void P2VOpenInVm(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void P2VOpenInVmStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperP2VOpenInVmStart(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                      void* arg);
  // Edit and disk resize (Guest/edit.cc).
  static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ResizeVdisk(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Queries (Guest/query.cc).
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ListDetail(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void StatusAll(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetInformation(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetInformationList(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetUsage(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetUsageList(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CheckHost(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CheckRepoCap(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Devices and host-side operations (Guest/device.cc).
  static void HotplugVDisk(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void HotUnplugVDisk(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void UsbList(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void UsbSet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void UpdateIsoImages(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void FsFreeze(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void FsUnfreeze(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CpuCgroupRebalance(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void RemoveNvram(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void RepoReady(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Delete (Guest/delete.cc).
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // OVA export (Guest/export.cc) and import (Guest/import.cc).
  static void Export(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ExportStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperExportStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
  static void Import(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ImportStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperImportStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
  // Storage migration (Guest/stor_migrate.cc), repository shutdown
  // (Guest/repo_shutdown.cc).
  static void CheckStorMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void StorMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void StorMigrateStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperStorMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
  static void RepoShutdown(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

// Usage readers of the guest queries (Guest/query.cc), on the real /proc.
// The pid in the guest's QEMU pid file (<root>/var/run/libvirt/qemu/<id>.pid,
// the daemon's /run/libvirt); 0 when missing, unreadable or no number.
int ReadGuestPid(const std::string& guest_id);
// User plus system CPU ticks and resident pages of a process
// (/proc/<pid>/stat); false when it cannot be read.
bool ReadProcessSample(int pid, unsigned long long& cpu_ticks, long& rss_pages);
// The host's total CPU ticks (first line of /proc/stat, up to eight
// numbers); false when fewer than four could be read.
bool ReadHostCpuTotal(unsigned long long& total);
// Per mille of the host's CPU capacity used between two samples: process
// ticks p1, p2 and host ticks t1, t2; 0 when p2 <= p1 or above 1000.
int VcpuPerMille(unsigned long long p1, unsigned long long p2, unsigned long long t1,
                 unsigned long long t2);

// Asks `host_id` to prepare ("resprepare", `prepare` true) or free
// ("resdestroy") its resources for the guest. 0 on a successful answer, -1
// otherwise (transport failures included).
int RemoteGuestResource(const std::string& host_id, const std::string& guest_id, bool prepare);

// Power actions of RunLocalPowerAction.
enum PowerAction : int { kPowerOff = 1, kPowerShutdown = 2, kPowerReboot = 3 };

// One power action on this host: 0 or the guest API's error code.
int RunLocalPowerAction(const std::string& guest_id, int action, int reason, bool skip_reason);
// The same under host file lock 12 (minority mode), recording no reason.
int RunMinorityPowerAction(const std::string& guest_id, int action, int reason);

// Data disks of `disks` from index `first` on; the new ids are appended to
// `ids`. 0; -2 when the repository's disk limit was reached; -1 otherwise.
// On failure the disks made here are deleted and `ids` is as on entry.
int CreateDataDisks(const std::string& guest_id, const std::string& repo_id,
                    const Json::Value& disks, unsigned first, bool use_guest_disk_type,
                    std::vector<std::string>& ids);
// vNICs of `nics` (array or object); `ids` is emptied, then filled. 0 or -1
// (after deleting what was made here, `ids` empty).
int CreateGuestNics(const std::string& guest_id, const Json::Value& nics,
                    std::vector<std::string>& ids);
int DestroyGuestNics(const std::vector<std::string>& ids, bool lock);
int DeleteGuestDisks(const std::vector<std::string>& ids, bool whole_guest, bool conf_only,
                     bool lock);

}  // namespace UlvoQXCWebAPI
