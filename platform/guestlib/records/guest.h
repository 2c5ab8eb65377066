// Guest core of the cluster library: guest configuration records,
// repositories' disk folders, virtual disks (qemu-img files) and vNICs.
// The guest instances, real QEMU guests run by this host's own libvirt
// daemon, are guestlib/instance/guest_instance.h.
//
// Records (cluster store, part `object`):
//   Guest/<id>:  the configuration under the _k texts, plus guest_id,
//                host_id ("" until hostset), state (GUEST_STATE),
//                shutdownreasonvalue, creating_host, vnics, vdisks, usbs,
//                ha_pause; part "state" mirrors it ("running"/"off").
//   vDisk/<id>:  vdisk_id, repository_id, guest_id, size (bytes),
//                vdisk_mode, unmap, minor, format, type, file,
//                file_format ("raw"/"qcow2", recorded when the disk is made;
//                its file's bytes never decide it).
//   vNic/<id>:   vnic_id, guest_id, network_group_id, mac_address,
//                vnic_type, prefer_sriov, network_setting.
// A guest's state moves by store transaction (compare and swap), so two
// hosts never both win one change.
//
// Disk files live in the repository's folder,
// <root><location_volume>/@talvenor/<repository id>/<vdisk id>.qcow2, and
// the repository's copy of a guest's configuration in
// <root><location_volume>/@talvenor/<repository id>/guests/<guest id>.json.
//
// Every call answers 0 on success and a negative value on failure (the
// codes named per call); nothing is thrown. Each core call named in the
// failure switch (qxc/store/faults.h) can be made to fail with its name.
//
// Thread safety: each call is a few store requests, file operations or
// daemon calls; any thread, any process.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace ULVO {
class APIRequest;
}  // namespace ULVO

namespace UlvoQXC {

enum GUEST_STATE : int {
  kGuestOff = 0,
  kGuestRunning = 1,
  kGuestCreating = 4,
  kGuestMigrating = 6,
  kGuestImporting = 8,
  kGuestStorMigrating = 9,
};

// A guest state in words ("off", "running", "being created", ...; "in
// state N" for a number no state has), for reasons shown to people.
std::string GuestStateText(int state);

// Power-action reasons recorded with a guest.
using SHUTDOWN_REASON = int;

// Check codes (VMCHECK): resources (vgCheckResource) and the platform a
// guest needs (vgCheckCapability).
enum VMCHECK : int {
  kCheckMemory = 301,
  kCheckCpu = 302,
  kCheckCpuModel = 306,     // CPU model or features the host lacks
  kCheckMachineType = 307,  // machine type the host's QEMU lacks
  kCheckFirmware = 309,     // UEFI firmware the host lacks
};

// ---- configuration ----
int vgConfCreate(std::string& id, const Json::Value& conf);
int vgConfDelete(const std::string& id);
int vgConfStateGet(const std::string& id, int& state);
int vgConfStateSet(const std::string& id, int state);
// Moves the state from `from` to `to` in one transaction; -2 when the
// guest is not in `from`.
int vgConfStateChange(const std::string& id, int from, int to);
int vgConfStateReset(const std::string& id);
// Changes the host of a guest that is off, in one transaction: -2 (nothing
// changed) when its state is not off.
int vgConfHostSet(const std::string& id, const std::string& host_id);
int vgConfShutdownReasonSet(const std::string& id, int reason);
int vgConfShutdownReasonGet(const std::string& id, int& reason);
int vgConfCreatingSet(const std::string& id, const std::string& host_id);
int vgConfCreatingClear(const std::string& id);
int vgConfNicSet(const std::string& id, const std::vector<std::string>& nics);
// Takes `del` out of the guest's vNic list and appends `add` (those it
// does not hold yet), to the list as it is when written: one transaction
// that compares the record it read. 0 or negative (fault switch
// "vgConfNicSet" too).
int vgConfNicChange(const std::string& id, const std::vector<std::string>& del,
                    const std::vector<std::string>& add);
int vgConfDiskSet(const std::string& id, const std::vector<std::string>& disks);
int vgConfDiskTypeGet(const std::string& id);
int vgConfVersionSet(const std::string& id, const std::string& version);
int vgConfBuildTimestampSet(const std::string& id, long long timestamp);
// 0, -1 failure, -2 a device is held by another guest.
int vgConfUsbAtomicSet(const std::string& id, const std::vector<std::string>& usbs);
int vgAuthUpdate();
int haGuestPauseClear(const std::string& id);
bool GuestSnapDBInit(const std::string& id);

// ---- repositories ----
// 3 btrfs, 2 ext4, 1 any other file system; negative when the repository
// or its volume cannot be read.
int RepoFSTypeGetById(const std::string& repo_id);
// The repository's folder (made when missing); "" on failure.
std::string RepoFolder(const std::string& repo_id);
int RepoGuestLocalConfSet(const std::string& id, const Json::Value& conf);
int RepoGuestLocalConfDelete(const std::string& id);

// ---- virtual disks ----
int vDiskGetMinorInGuest(const std::string& guest_id, int format, int& minor);
// Creates the disk file (qemu-img, `size` bytes) and its record. -2 when the
// repository holds its limit of disks (host setting vdisk_lun_limit, 256).
int vDiskCreate(const std::string& repo_id, const std::string& guest_id, int format, int minor,
                int mode, unsigned long long size, bool a, int type, bool unmap, bool b,
                std::string& id);
int vDiskDelete(const std::string& id, bool whole_guest, bool lock);
int vDiskConfDelete(const std::string& id, bool lock);
// A reflink copy of a disk for a guest (-2: limit reached).
int vDiskClone(const std::string& src_id, const std::string& guest_id, std::string& id);
int vDiskModeSet(const std::string& id, int mode);
int vDiskUnmapSet(const std::string& id, bool unmap);
// The disk's file ("" when unknown).
std::string vDiskPath(const std::string& id);
// ---- vNICs ----
// network id: a UUID; an empty MAC is made, a MAC in use is refused (-3).
int VNicCreate(const std::string& guest_id, const std::string& network_id, bool prefer_sriov,
               int vnic_type, const std::string& mac, std::string& id);
int VNicDelete(const std::string& id, bool lock);
int VNicNetParamSet(const std::string& id, const Json::Value& setting);

// ---- images ----
bool GuestImageIsValidID(const std::string& text);
bool GuestImageIsValidDsPath(const std::string& text);

namespace Utils {
// Seconds east of UTC of the host's time zone.
int GetNXOTimezoneOffset();
// True only for a regular file (not a link) directly inside one request
// folder of the framework's upload folder
// (<root>/var/run/talvenor/upload/<request>/<file>), the folder not a link.
bool IsUploadedFile(const std::string& path);
// Renames an uploaded file to a random name in its folder (links are not
// followed). 0 with the new path, negative on failure.
int RandomRename(const std::string& path, std::string& new_path);
// Registers a file under a new upload task id
// (<root>/var/lib/talvenor/qxc/uploads/<task id>.json). 0 or negative.
int UploadFileTaskIdGenerater(const std::string& path, std::string& task_id);
// The file of an upload task id ("" when unknown).
std::string UploadFileByTaskId(const std::string& task_id);
// The same: 0 with the file in `path`, negative when the id is unknown.
int UploadTaskGetPathByTaskId(const std::string& task_id, std::string& path);
// Forgets an upload task id (its file stays): 0, negative when the id is
// unknown or its record cannot be removed.
int UploadTaskIdDestroy(const std::string& task_id);
}  // namespace Utils

// Task polling of the cluster library: the framework's task control for
// the request's user.
class TaskQPolling {
 public:
  void SetRequest(ULVO::APIRequest* request) { request_ = request; }
  // What "ULVO.API.Task" "status" answers for the task.
  bool Status(const std::string& task_id, Json::Value& out);
  bool Stop(const std::string& task_id, bool remove);
  int GetError() const { return error_; }

 private:
  ULVO::APIRequest* request_ = nullptr;
  int error_ = 0;
};

}  // namespace UlvoQXC
