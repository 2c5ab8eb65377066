// Guest-library readers the front's guest handlers use: the form of a
// shared-folder image path, and the USB rules of a guest.
//
// Thread safety: plain functions; each reads the store at most.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

#include "err_recorder.h"

namespace UlvoQXC {

// The error recorder the front hands to snapshot-support queries; its code
// text is the cluster's word for the code.
class QXCErrRecorder : public UlvoDRCore::ErrRecorder {
 public:
  QXCErrRecorder() = default;
  std::string GetErrCodeStr(int code) const override;
};

// Recorded codes of IsGuestSnapSupported.
constexpr int kSnapErrBadId = 103;        // not a guest id
constexpr int kSnapErrNoGuest = 300;      // the guest's record cannot be read
constexpr int kSnapErrNoRepo = 325;       // its repository's record cannot be read
constexpr int kSnapErrOldDisk = 326;      // a disk is in the older format

// True when snapshots of the guest can be taken: its record and its
// repository's record exist and no disk is in the older format. A reason
// against is recorded in `recorder` (codes above).
bool IsGuestSnapSupported(const std::string& guest_id, QXCErrRecorder& recorder);

// True for text of the form of a shared-folder path, "/<folder>/<rest>":
// a folder name not beginning with "@", a non-empty rest, no empty, "." or
// ".." segment, at most 4096 bytes. Whether it exists is not looked at.
bool GuestImageIsDsPath(const std::string& text);

// The USB version of a guest (member `usb_version` of its record, 2 when
// unset). Negative when the record cannot be read.
int vgConfUsbVersionGet(const std::string& guest_id);

// 0 when the guest may be put under HA: its record exists and none of its
// vDisk records is in the older format ("legacy_format" true); 1 when it
// may not; negative when the records cannot be read.
int haGuestIsSupportedHA(const std::string& guest_id);

// What an HA group warns of, as bits of haWarnGet's `warning`.
inline constexpr int kHAWarnNotCompatible = 1;  // a recovery host fails the migration check
inline constexpr int kHAWarnHostState = 2;      // a host of the group is not online

// The warnings the HA group raises: both bits for a group that protects its
// guests, none for a paused one. 0; negative (warning 0) when the group's
// state cannot be read or the group does not exist.
int haWarnGet(const std::string& group_id, int& warning);

namespace Utils {
// Host id -> whether the host's web port (Host record `ip`, `http_port`)
// accepts a TCP connection within one second, for every host of the
// cluster, probed side by side. 0; negative when the hosts cannot be listed.
int CheckAllHostAlive(std::map<std::string, bool>& alive);
}  // namespace Utils

}  // namespace UlvoQXC

namespace UlvoTalvenor {

// The hosts of a guest's HA pre-check entry (`entry`["hosts"], each with
// "host_id", "ha_host_role" and the check results "ha_warn_host_not_compatible"
// and "ha_warn_host_rocky") that fail a check `warning` (haWarnGet's bits)
// names: each is appended to `hosts` as it came, with "reasons" (words:
// "migration_check_failed" for a check that could not run, the texts of
// GetVMCheckText for its findings, "host_unreachable", "host_not_found",
// "host_excluded"). `reason` gets "<host id>: <reasons joined by ", ">"
// per such host, joined by "; " ("" for none). The number of such hosts.
int GetHAWarnReason(const Json::Value& entry, int warning, std::string& reason,
                    Json::Value& hosts);

// The guest library's run-time information of a guest, added to `out`:
// "ip", the addresses its host's cluster module reports for the running
// guest (ULVO.QXC.Guest get_info), [] for a guest that is not online or
// whose host does not answer.
namespace Guest {
void GetInformation(const std::string& guest_id, const Json::Value& record, Json::Value& out);
}  // namespace Guest

// The HA state of a guest for the list: not in an HA group: "unprotected"
// (healthy); in a group whose pre-check entry (`entry`["ha"]) names a host
// that fails a check (GetHAWarnReason): "warning" (warning, those hosts'
// ids joined by "," in `detail`); else "protected" (healthy).
void GetGuestHAStateType(const Json::Value& record, const Json::Value& entry, std::string& status,
                         std::string& type, std::string& detail);

// Why a guest cannot take a USB device.
enum UsbDisableReason : int {
  kUsbAllowed = 0,
  kUsbGuestRunning = 3,     // the guest runs on another host than the device's
  kUsbVersionMismatch = 4,  // a USB 3 device on a guest with a USB 2 controller
};

// "allowed", "guest_running_elsewhere", "usb_version_mismatch", "unknown".
std::string UsbDisableReasonToString(int reason);

// True for a USB device id as the hosts list them: not empty, at most 256
// bytes, letters, digits and "-_.:/".
bool UsbIdValidator(const std::string& id);

}  // namespace UlvoTalvenor
