// Guest-library calls the front's guest actions use (move, clone, reset,
// power-on and host checks): readers over the Guest, vNic, vDisk, Host,
// Repository, Image and Setting records, the repository usability check,
// the USB devices of a host, and the "pwr_ctl" handler of the front.
//
// Records are those of guestlib/records/guest.h; the store keys are the _k texts.
// Guest states are the GUEST_STATE numbers of guestlib/records/guest.h.
//
// Every call answers through its return value; nothing is thrown.
//
// Thread safety: plain functions; each call is a few store requests or one
// request to another host; any thread.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "qxc/store/dashboard.h"
#include "webapi/webapi.h"

namespace UlvoQXC {

// One vNIC record as the cluster holds it.
struct tagVNic {
  std::string vnic_id;
  std::string guest_id;
  std::string mac_address;
  std::string network_group_id;
  bool prefer_sriov = false;
};

// Disk modes (vDisk `vdisk_mode`) counted by a mode set: bit (m - 1) of the
// set stands for mode m. kModeSetLoopMount (26) holds the loop-mounted,
// non-VirtIO modes 2, 4 and 5; mode 1 (VirtIO) is never in it.
inline constexpr int kModeSetLoopMount = 26;

// The guest's installation-image slots (record `iso_images`, "unmounted"
// for an empty drive; none when absent). 0; negative when the record
// cannot be read.
int vgConfIsoImagesGet(const std::string& guest_id, std::vector<std::string>& images);
// The guest's USB slots (record `usbs`, "unmounted" for an empty one). 0;
// negative when the record cannot be read.
int vgConfUsbGet(const std::string& guest_id, std::vector<std::string>& usbs);
// The host of the guest's repository (Repository `host_id`). 0; negative
// when either record cannot be read or the repository names no host.
int vgConfRepoHostIdGet(const std::string& guest_id, std::string& host_id);
// Changes the host of a shut-down guest in one store transaction: -2 (and
// nothing changed) unless the record's state is still off; -EINVAL for a
// host id that is not a UUID (an empty one clears the host); -ENOENT
// without the record. Failure switch "vgConfHostSet".
// (Declared in guestlib/records/guest.h.)

// How many of the guest's vDisks (the record's `vdisks`) have a mode in
// `mode_set` (see kModeSetLoopMount); `running_only` counts only while the
// guest runs. Negative when a record cannot be read. Failure switch
// "vDiskCountByMode".
int vDiskCountByMode(const std::string& guest_id, int mode_set, bool running_only);

// Every vNIC record of the cluster, in key order. 0; negative on failure.
int VNicList(std::vector<tagVNic>& vnics);
// One vNIC's stored object. 0; negative when it cannot be read.
int VNicGet(const std::string& vnic_id, Json::Value& vnic);

// True when every USB id that is not "unmounted" is among the devices host
// `host_id` lists (ULVO.QXC.Guest "usb_list" on that host, its USB bus in
// <root>/sys/bus/usb/devices). No device asked: true. A host that cannot
// be asked has none of them.
bool UsbExistInHost(const std::vector<std::string>& usb_ids, const std::string& host_id);

// Host state words (Host record part `state`).
namespace State {
namespace Host {
inline constexpr char running[] = "running";
inline constexpr char inaccessible[] = "inaccessible";
}  // namespace Host
}  // namespace State

// The host's state word (Host record part `state`; "" while none is
// stored). 0; negative when the record or the store cannot be read.
int QXCHostStateGet(const std::string& host_id, std::string& state);

// The cluster setting of automatic host selection (`auto_sel_host` of the
// settings record); false when unset or unreadable.
bool ClConfAutoSelHostGet();

namespace Utils {
// Online: running (1) or being live-migrated (6).
bool IsGuestStateOnline(int state);
// The `name` of every record of `category` ("ids" empty: all records, else
// those ids). 0; negative when the records cannot be read.
int GetNameList(const DB::DashCate& category, const std::vector<std::string>& ids,
                std::vector<std::string>& names);
// Decimal text (digits only) to int. False, `out` untouched, for other
// text or a value that does not fit.
bool stoi(const std::string& text, int& out);
}  // namespace Utils

}  // namespace UlvoQXC

namespace UlvoTalvenor {

// Repository statuses of CheckGuestRepoCap.
constexpr int kRepoUsable = 100;
constexpr int kRepoUnavailable = 303;
constexpr int kRepoConnectionFull = 304;

// Whether the guest's repository can serve the guest now; `check` gets
// kRepoUsable; kRepoUnavailable when the repository's state part says
// anything but "online" or its host does not list its volume (ULVO.Core.
// Storage.Volume); kRepoConnectionFull when the cluster setting
// `vdisk_connection_limit` (member of the settings record, ClConfGet; a
// positive integer) is
// reached by the disks of the repository's other running guests. 0, or 403
// when the guest or repository record cannot be read.
int CheckGuestRepoCap(const std::string& guest_id, int& check);

// The cluster's hosts: [{"host_id", "hostname"}] in id order. 0, or 403
// when they cannot be listed.
int GetAllHosts(Json::Value& hosts);

namespace GuestAction {
// "ULVO.Talvenor.Guest.Action" "pwr_ctl": {"guest_id" (UUID), "action"
// ("poweron", "poweroff", "shutdown", "reboot")}. 401 bad parameters, 409
// not the caller's guest, 403 the guest's record or host cannot be read. A
// guest without host is powered on only while automatic host selection is
// on (else 918, the guest has no host), where AutoSelectHost puts it (927
// when no host has room for it). Then the cluster method of that name on the
// guest's host: success null, its 507 as 407, any other code as it is.
void PwrCtl(ULVO::APIRequest* request, ULVO::APIResponse* response);
}  // namespace GuestAction

}  // namespace UlvoTalvenor
