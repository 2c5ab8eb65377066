// Guest queries, devices and removal of the guest core (guestlib/records/guest.h):
// the lists and instance information the guest queries read, the three
// cached guest lists, host and repository checks, the device changes of a
// running guest (disks, ISO images, USB devices, file-system freeze), the
// autostart of guests whose repository came back, and the calls a guest
// delete makes (HA membership, snapshots, disk selection, NVRAM file).
//
// Instances are the domains of this host's own libvirt daemon
// (qxc/services/instance.h); device changes act on the running QEMU guest and on the
// domain's persistent definition at once (live and config).
//
// Every call answers 0 on success and a negative value on failure unless
// it says otherwise; nothing is thrown. Calls named in the failure switch
// (qxc/store/faults.h) can be made to fail by their name.
//
// Thread safety: each call is a few store requests, file operations or
// virsh runs; any thread, any process. The freeze state of one guest is
// changed under an flock of its state file.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "drcore/cache.h"
#include "qxc/store/dashboard.h"

namespace UlvoQXC {

// ---- configuration lists ----
// Every guest of the cluster, in key order.
int vgConfEnumAll(std::vector<std::string>& ids);
// The guests assigned to this host (their record's host_id), in key order;
// a guest that only lies in one of this host's repositories runs elsewhere.
int vgConfEnumLocal(std::vector<std::string>& ids);
// The vNIC / virtual-disk ids of a guest's configuration, in order.
int vgConfNicGet(const std::string& id, std::vector<std::string>& nics);
int vgConfDiskGet(const std::string& id, std::vector<std::string>& disks);

// ---- instance information ----
// {"guests": [...]}: one entry per listed guest whose instance is active on
// this host: {"guest_id", "name", "status" (1), "vcpu_num", "vram_size",
// "pid", "ip": the addresses of its vNIC records' "network_setting"
// ("ip" text or array), [] when none}. 0, or -1 when the daemon cannot be
// asked.
int vgInstInfoGet(const std::vector<std::string>& ids, Json::Value& out);

// A guest list cached in <root>/var/lib/talvenor/qxc/cache for a few
// seconds (setting guest_cache_lifetime, default 5), built from this host's
// active instances: each host answers for the guests it runs.
class GuestListCache : public UlvoDRCore::Cache {
 public:
  explicit GuestListCache(const std::string& key);
  // The cached value, refreshed when stale; one refresh at a time on the
  // host (the others wait for it and read its value). Null when no value
  // can be made.
  Json::Value BlockedRead() const;
};
// {"guests": [vgInstInfoGet entries]}.
class GuestInfoListCache : public GuestListCache {
 public:
  GuestInfoListCache() : GuestListCache("guest_info_list") {}
  bool GetUpdatedData(Json::Value& out) const override;
};
// {"guests": [{"guest_id", "vnics": [{"vnic_id", "rx_bytes", "tx_bytes"}]}]}
// (the byte counters of the domain's interfaces, 0 where the daemon gives
// none).
class GuestNetUsageListCache : public GuestListCache {
 public:
  GuestNetUsageListCache() : GuestListCache("guest_net_usage_list") {}
  bool GetUpdatedData(Json::Value& out) const override;
};
// {"guests": [{"guest_id", "pid", "vnc_port" (-1 when none)}]}.
class GuestExtraListCache : public GuestListCache {
 public:
  GuestExtraListCache() : GuestListCache("guest_extra_list") {}
  bool GetUpdatedData(Json::Value& out) const override;
};

// ---- checks ----
// Capability check of a guest on a host: -1 when the guest or the host has
// no record; else 0 with the failed VMCHECK codes, in this order:
// kCheckCpuModel (the record's "cpu_model" is not a model the host runs,
// or a cpu_passthru guest's own host has another CPU model or features the
// host lacks), kCheckMachineType (the record's "machine_type", else "pc",
// is not a machine of the host's QEMU), kCheckFirmware (use_ovmf without a
// UEFI loader on the host). What a host offers comes from its own libvirt
// daemon (over TLS for another member), else from the summary kept in its
// Host record (part "capabilities"); a host of which nothing is known
// fails no check.
int vgCheckCapability(const std::string& id, const std::string& host_id,
                      std::vector<int>& checks);
// Whether the host of the guest's repository may run it: 1 yes; 0 with
// `failed` = kCheckRepoHost (304) when the repository or its host is
// unknown; -1 when the guest cannot be read.
inline constexpr int kCheckRepoHost = 304;
int vgCheckGuestRepoHostCapable(const std::string& id, int& failed);

// ---- devices of a running guest ----
// Attach (detach) the listed disks, recorded on this guest, to (from) the
// guest's active domain on this host, live and persistent; the host's kept
// definition (<root>/var/lib/talvenor/qxc/domains/<id>.xml) follows. A disk
// already attached (already gone) is skipped. -1 on failure (a disk of
// another guest, no active domain, the daemon refused); unplug -2 when the
// guest did not release a disk.
int vgInstDiskHotplug(const std::string& id, const std::vector<std::string>& disks);
int vgInstDiskHotUnplug(const std::string& id, const std::vector<std::string>& disks);
// Sets the ISO images of the running guest (`isos`: the list, or an object
// with the list as iso_images): entry i goes into the guest's CD-ROM drive
// i where it has one, live and in its definition ("unmounted" or ""
// ejects; a NAS path or an image id as guestlib/instance/guest_media.h reads them)
// and the Guest record's iso_images takes the list. 0; -1 when nothing was
// taken; k + 1 when entry k could not be taken (entries before it were).
int vgInstUpdateIsoImages(const std::string& id, const Json::Value& isos);
// File-system freeze of a running guest for a reason (a caller's number),
// through the QEMU guest agent on the domain's channel
// "org.qemu.guest_agent.0" (guest-fsfreeze-freeze / guest-fsfreeze-thaw),
// which has `timeout` seconds to answer. The freeze state and its reason
// are kept in <root>/var/lib/talvenor/qxc/freeze/<id>.json only once the
// agent answered (tied to the QEMU process, so a restarted guest is
// thawed). 0; -1 the agent answered an error (a failed freeze is thawed
// again); -2 frozen (thawed) for another reason, `current` = that reason;
// -3 no active instance here; -4 no such guest; -5 no guest agent answers
// (none in the guest, late, or the guest paused).
int vgInstFsFreeze(const std::string& id, int reason, unsigned timeout, int& current);
// Whether a guest agent is connected on the channel of the guest's active
// domain here (false when the guest does not run here). 0 with the
// answer; -1 when the id is not a UUID.
int vgConfAgentStateGet(const std::string& id, bool& has_agent);
int vgInstFsUnfreeze(const std::string& id, int reason, unsigned timeout, int& current);

// ---- USB ----
// The host's USB devices, read from <root>/sys/bus/usb/devices (root
// hubs, hubs and interfaces left out), in name order: {"usb_id":
// "<bus path>:<vendor>/<product>" ("1-1.2:0bda/8153"), "product_name" (the
// device's product text, else vendor:product), "manufacturer", "version"
// (its USB version, "3.00" for USB 3), "vendor_id", "product_id",
// "busnum", "devnum"}. [] where the host has no USB bus; -1 when the bus
// cannot be read.
int UsbListFromSDK(Json::Value& out);
// Replaces the guest's USB devices `old_ids` by `new_ids` (each one of the
// host's devices): -1 unknown device or guest, -2 a device held by another
// guest.
int vgInstUsbAction(const std::string& id, const std::vector<std::string>& old_ids,
                    const std::vector<std::string>& new_ids);

// ---- repositories ----
// Guests whose repository is one of `repos` (type 1: every guest), in key
// order.
int GuestOnRepos(const std::vector<std::string>& repos, std::vector<std::string>& guests,
                 int type);
// Powers on a guest whose "autorun" is set, is off and belongs to this
// host; 0 also when nothing had to be done, else vgInstCreate's result.
int vgCtrlAutoStart(const std::string& id);

// ---- delete ----
// The guest's NVRAM file on this host, <root>/var/lib/libvirt/qemu/nvram/
// <id>_VARS.fd ("" for an id that is not a UUID).
std::string GuestNvramPath(const std::string& id);
// Takes the guest out of its HA group, and drops its claim on that group
// in the same store transaction (qxc/failover/ha_claim.h), then frees its
// standby room: 0 (also when none protects it), -1.
int haDisable(const std::string& id, bool lock);
// Removes the guest's snapshot records; true also when it has none.
bool DeleteGuestSnapshots(const std::string& id, int key_type);
// The snapshot library registers the real removal here when it is loaded
// (without it only the old record file goes).
void SetGuestSnapshotsDeleter(std::function<bool(const std::string&, int)> deleter);

// Reads the records of one category and collects an id from each record
// the predicate takes.
class DashboardGetter {
 public:
  using Predicate = std::function<bool(const Json::Value& record, std::string& id)>;
  // 0 with `ids` in key order (also for an empty category), -1 when the
  // store cannot be read. `part` is the part to read (normally _k::object).
  int Filter(const DB::DashCate& category, const std::string& part, const Predicate& pred,
             std::vector<std::string>& ids) const;
};

}  // namespace UlvoQXC
