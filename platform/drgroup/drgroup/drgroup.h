// DR groups and guest snapshots on btrfs.
//
// Every guest has one DR group on each host that holds its snapshots (or
// received copies of them); the group id is the guest id. A group's records
// live in SQLite at <root>/var/packages/Talvenor/etc/drgroup/<group id>/
// gsnap.db (0600, every value bound). A snapshot is the read-only subvolume
// <root><volume>/@GuestSnap/<group id>/<gsnap id> on the volume of the
// guest's repository, holding each disk file reflinked (<vdisk id>.qcow2)
// and the records the guest had: conf.json, disks.json, nics.json. No disk
// data is copied.
//
// Snapshot ids are UUIDv7 texts (48-bit milliseconds first), so their byte
// order is their creation order; lists are returned in that order. Every
// id is checked (a UUID) before any path is built from it. A call that
// names a snapshot together with an access key acts only on a snapshot of
// that key's group.
//
// Operations record their failure in their ErrRecorder: 103 no such guest
// (or snapshot outside the key's group), 310 the guest's state does not
// allow it, 316 the repository is not online, 321 the guest holds its
// limit of snapshots (256), 500 a store, file or btrfs failure. Nothing is
// thrown.
//
// Thread safety: any thread, any process; SQLite serialises writers of one
// group file.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "err_recorder.h"

namespace UlvoQXC::DB {
class DashLock;
}  // namespace UlvoQXC::DB

namespace UlvoDRGroup {

// 1: the guest's file systems are consistent (stopped, or frozen while
// the snapshot was taken); 0: crash-consistent.
enum GsnapCwType : int { kCwCrash = 0, kCwConsistent = 1 };

inline constexpr int kGsnapLimit = 256;

struct GsnapMeta {
  std::string desc;
  bool is_user_locked = false;
  GsnapCwType cwtype = kCwCrash;
};

struct Gsnapshot {
  std::string gsnap_id;
  std::string group_id;
  std::string guest_id;
  std::string name;
  std::string desc;
  bool is_user_locked = false;
  int cwtype = 0;
  int64_t create_time = 0;
  std::string volume;  // NAS path of the volume holding the subvolume
  bool is_received = false;
  // {"gsnap_id","guest_id","gsnap_name","desc","is_user_locked","cwtype",
  //  "create_time","volume","is_received"}.
  Json::Value ToJson() const;
};

// A copy of a snapshot kept elsewhere: {"target_id","peer_target_id",
// "host_id","gsnap_id","protect_id"}. One entry per replicated disk: its pair
// of texts is a DR target of this site (on the main site a disk's storage
// uuid, on the DR site a DR copy) and the target it is replicated with; the
// other members name the host, snapshot and protection of the copy. An entry
// written when the disks could not be paired has no pair (empty texts).
struct TargetReplica {
  Json::Value info;
  Json::Value ToJson() const { return info; }
  std::string First() const {
    return info["target_id"].isString() ? info["target_id"].asString() : "";
  }
  std::string Second() const {
    return info["peer_target_id"].isString() ? info["peer_target_id"].asString() : "";
  }
};

// A new UUIDv7 text (later calls give larger texts, also within one ms).
std::string NewGsnapId();

// The group folder and the subvolume path of a snapshot ("" for a bad id
// or volume).
std::string GroupDir(const std::string& group_id);
std::string GsnapPath(const std::string& volume, const std::string& group_id,
                      const std::string& gsnap_id);

// Makes `dst` a reflink copy of the regular file `src` (0600; links are
// not followed): created new, or with `replace` a temporary file beside it,
// cloned, flushed and renamed over it. False when the file system cannot
// clone it (nothing is left at `dst` then, or its old content).
bool ReflinkFile(const std::string& src, const std::string& dst, bool replace);

class Operation {
 public:
  // The snapshots of a group in creation order (only the newest with
  // `latest_only`). An unknown group has none (true).
  static bool GsnapshotList(const std::string& group_id, std::vector<Gsnapshot>& out,
                            bool latest_only);
  // One snapshot, found in whichever group of this host holds it.
  static bool GsnapshotGet(const std::string& gsnap_id, Gsnapshot& out);
  // Copies of the snapshot known elsewhere (empty list: none).
  static bool TargetReplicaList(const std::string& gsnap_id, std::vector<TargetReplica>& out);
  // Marks the snapshot as waiting for a replication. 0 or -1.
  static int AddGsnapToPendingSnap(const std::string& gsnap_id);
  // Registers a received copy: `record` is the sender's snapshot JSON
  // (ToJson plus "guest", "guest_disks", "guest_nics"); its subvolume must
  // already be at GsnapPath(volume, group, id). `targets` becomes its
  // target map. 0 or -1.
  static int GsnapSync(const std::string& group_id, const std::string& volume,
                       const Json::Value& record, const Json::Value& targets);
  // Snapshot records as stored: "guest", "guest_disks" or "guest_nics".
  static bool GsnapRecord(const std::string& gsnap_id, const std::string& which,
                          Json::Value& out);
  // The DR plan of a target id or of a disk's storage uuid (its source
  // target, guestlib/records/dr_vdisk.h): 0 with its id, -ENOENT when none (the
  // failure switch's "out" may map storage uuids to plan ids for tests).
  static int ReplicaPlanIdGet(const std::string& uuid, std::string& plan_id);
  // DR targets of replicated disks (guestlib/records/dr_plan.h; drgroup/dr_plan_ops.cc):
  // a target's last snapshot version, promoting a DR copy without its
  // plan, rolling a target's working file back to its last version.
  static int SnapLastVerGet(const std::string& target_id, std::string& version);
  static int PlanSitePromote(const std::string& target_id);
  static int DrSnapRollback(const std::string& target_id);
};

}  // namespace UlvoDRGroup

namespace UlvoQXC {

enum KeyType : int { kKeyGuest = 0, kKeyProtect = 1 };

// The guest behind an access key ("" when nothing matches).
std::string GuestIdGetByAccessKey(const std::string& key, int key_type);

// The error of a snapshot operation that failed for want of room on the
// repository's volume.
inline constexpr int kErrNoRoom = 601;

class GuestSnapOperation : public UlvoDRCore::ErrRecorder {
 public:
  std::string GetErrCodeStr(int code) const override;
 protected:
  // Sets the error and returns false.
  bool Fail(int code, const std::string& msg);
  // Resolves the key's guest and checks that `gsnap_id` is in its group.
  bool SnapInKeyGroup(const std::string& gsnap_id, const std::string& key, int key_type,
                      std::string& guest_id, UlvoDRGroup::Gsnapshot& snap);
};

class GuestSnapCreate : public GuestSnapOperation {
 public:
  GuestSnapCreate(const std::string& key, int key_type, const UlvoDRGroup::GsnapMeta& meta = {},
                  bool is_retent = true);
  // Guest found (103), state 0 or 1 (310), repository online (316), fewer
  // than 256 snapshots (321).
  bool CheckGuestRunnable();
  // Takes the snapshot; a running guest is frozen for cw type 1 (cw type 0
  // when the freeze fails). With is_retent, a guest at its limit loses its
  // oldest snapshot that is not user-locked first.
  bool Run();
  const std::string& GsnapId() const { return snap_.gsnap_id; }
  int64_t CreateTime() const { return snap_.create_time; }
  int UsedCwType() const { return snap_.cwtype; }
  const UlvoDRGroup::Gsnapshot& Snapshot() const { return snap_; }

 private:
  std::string key_;
  int key_type_;
  UlvoDRGroup::GsnapMeta meta_;
  bool is_retent_;
  bool check_limit_ = true;
  UlvoDRGroup::Gsnapshot snap_;
};

class GuestSnapRestore : public GuestSnapOperation {
 public:
  GuestSnapRestore(const std::string& guest_id, const std::string& gsnap_id = "");
  // Guest found (103) and stopped (310), repository online (316).
  bool CheckGuestRunnable();
  // What Run checks before it changes anything: the snapshot is one of the
  // guest's (103) and, with need_off, the guest is off (310). Nothing is
  // changed.
  bool Check(bool need_off);
  // Puts the disk files back at their own paths (each replaced whole and
  // atomically by a reflink of the snapshot's file), then the records.
  // Both hold the guest's lock (the one power calls take) throughout, so
  // the guest cannot be started meanwhile: 403 when it stays busy.
  bool Run();
  // Only the guest, disk and NIC records.
  bool GuestConfRestore();

 private:
  bool LockGuest(UlvoQXC::DB::DashLock& lock);
  bool ConfRestore();
  bool Load(UlvoDRGroup::Gsnapshot& snap);
  bool LoadSnapshot(UlvoDRGroup::Gsnapshot& snap);
  bool CheckOff();
  std::string guest_id_, gsnap_id_;
};

class GuestSnapClone : public GuestSnapOperation {
 public:
  GuestSnapClone(const std::string& gsnap_id, const std::string& key, int key_type,
                 const std::string& name);
  // A new guest (new ids) named `name` with reflinked disks and the
  // snapshot's NICs on the same networks.
  bool Run();
  const std::string& NewGuestId() const { return new_id_; }

 private:
  std::string gsnap_id_, key_, name_, new_id_;
  int key_type_;
};

class GuestSnapDelete : public GuestSnapOperation {
 public:
  GuestSnapDelete(const std::vector<std::string>& ids, const std::string& key, int key_type);
  // All ids must be snapshots of the key's group (else 103, nothing is
  // deleted); then each subvolume and record goes.
  bool Run();

 private:
  std::vector<std::string> ids_;
  std::string key_;
  int key_type_;
};

// Description and lock of a snapshot of the key's group: 0, or -1.
int GuestSnapSet(const std::string& gsnap_id, const std::string& key, int key_type,
                 const UlvoDRGroup::GsnapMeta& meta);
// Number of snapshots of the guest (0 when none or unreadable).
int GuestSnapCountGet(const std::string& guest_id);
// The snapshot's name ("" when unknown).
std::string GetSnapshotNameByGsnapId(const std::string& gsnap_id);
// Records stored with one snapshot of the key's group.
bool GuestSnapConfGet(const std::string& gsnap_id, const std::string& key, int key_type,
                      Json::Value& conf);
bool GuestSnapDisksGet(const std::string& gsnap_id, const std::string& key, int key_type,
                       Json::Value& disks);
bool GuestSnapNicGet(const std::string& gsnap_id, const std::string& key, int key_type,
                     Json::Value& nics);
// The same records of every snapshot of the key's group, keyed by id.
bool GuestSnapConfList(const std::string& key, int key_type, std::map<std::string, Json::Value>& out);
bool GuestSnapDiskList(const std::string& key, int key_type, std::map<std::string, Json::Value>& out);
bool GuestSnapNicList(const std::string& key, int key_type, std::map<std::string, Json::Value>& out);
// Removes every snapshot of a guest on this host (subvolumes and records);
// true also when it has none.
bool DeleteGroupSnapshots(const std::string& guest_id);

}  // namespace UlvoQXC
