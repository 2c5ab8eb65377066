// DR groups of storage targets: shared folders (btrfs subvolumes
// <root>/volumeN/<name>), whole volumes (<root>/volumeN) and LUNs (the
// files of virtual disks, named by disk id, on btrfs volumes), snapshotted
// together. A group keeps its description in
// <root>/var/packages/Talvenor/etc/drgroup/<group id>/group.json and its
// snapshot records in <meta dir>/gsnaps.json (0600; the metadata folder
// lies in the drgroup folder). A target's snapshots are the subvolumes
// <volume>/@GroupSnap/<share name | @volume>/<gsnap id>, a LUN's are
// reflinked copies of its file <volume>/@GroupSnap/@lun/<disk id>/<gsnap id>;
// what a target really holds is read from the disk. No iSCSI target serves
// the LUNs here: a LUN is only its file.
//
// Group ids: letters, digits, '_', '-', '.', at most 128, not "." or "..".
// Restore puts a snapshot's data back into its targets: a LUN's file is
// replaced by a reflinked copy (refused while a process holds it open), a
// share's or volume's files and folders are made those of the snapshot
// with reflinked files. Subvolumes inside a target (shares of a volume,
// snapshots) are left as they are, and so are the '@' system folders at the
// top of a volume. Clone makes new targets from a snapshot: a writable
// snapshot <parent>/<share>_<gsnap id> of a share, <volume>/<volume>_<gsnap
// id> of a volume, and a reflinked file <disk id>_<gsnap id><ext> beside a
// LUN's file (no disk record is made for it).
//
// Errors: 402 bad input, 404 no such group, snapshot or target, 409 target
// busy or clone already there, 500 file or btrfs failure. Thread safety:
// any thread; one writer per group at a time.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "err_recorder.h"

namespace UlvoDR {

struct Target {
  enum Kind : int { kLun = 1, kShare = 2, kVolume = 3 };
  std::string name;
  int kind = kShare;
  Json::Value ToJson() const;  // {"name","kind"}
  bool operator<(const Target& o) const {
    return kind != o.kind ? kind < o.kind : name < o.name;
  }
};

struct TargetSnap {
  std::string id;
  int64_t create_time = 0;
};

// The snapshots a target really holds, from the disk.
class TargetOperation : public UlvoDRCore::ErrRecorder {
 public:
  explicit TargetOperation(const Target& target) : target_(target) {}
  bool ListSnapshots(std::vector<TargetSnap>& out);
  // The target's path and its snapshot folder ("" for a bad target).
  std::string Path() const;
  std::string SnapDir() const;

 private:
  Target target_;
};

}  // namespace UlvoDR

namespace UlvoDRGroup {

struct TargetList {
  std::vector<UlvoDR::Target> targets;
  std::string group_id;
};

struct GsnapshotInfo {
  std::string gsnap_id, group_id, desc;
  bool is_user_locked = false;
  int cwtype = 0;
  int status = 0;  // 0 normal
  int64_t create_time = 0;
  std::vector<UlvoDR::Target> targets;
  Json::Value ToJson() const;
  const std::vector<UlvoDR::Target>& ListTargets() const { return targets; }
};

class TargetGroupOperation : public UlvoDRCore::ErrRecorder {
 public:
  // Snapshots every target of the list (the group is made on first use
  // with `meta_dir`, "" for its default). The new id in `gsnap_id`.
  bool GsnapshotCreate(const TargetList& list, const std::string& desc, bool is_user_locked,
                       int cwtype, const std::string& meta_dir, std::string& gsnap_id);
  // Records of a group, oldest first.
  bool GsnapshotInfoList(const std::string& group_id, std::vector<GsnapshotInfo>& out);
  bool GsnapshotInfoGet(const std::string& gsnap_id, GsnapshotInfo& out);
  // Removes the snapshot's subvolumes and its record (`deleted` the record).
  bool GsnapshotDelete(const std::string& gsnap_id, GsnapshotInfo& deleted);
  bool GsnapshotSet(const std::string& gsnap_id, const std::string& desc, bool is_user_locked);
  // Puts the snapshot's data back into every target of it (all targets are
  // checked before any is changed).
  bool GsnapshotRestore(const std::string& gsnap_id);
  // New targets from the snapshot: `cloned` maps each target to the path
  // of its clone on the host ("/volume1/s1_<gsnap id>"). Nothing is left
  // when one clone cannot be made.
  bool GsnapshotClone(const std::string& gsnap_id, std::map<UlvoDR::Target, std::string>& cloned);
  // Drops records none of whose target snapshots exist any more.
  bool GsnapshotRepair(const std::string& group_id);
  // For each target of the group, the group's records that name it.
  bool TargetSnapList(const std::string& group_id,
                      std::map<UlvoDR::Target, std::vector<GsnapshotInfo>>& out);
  // The folders of the drgroup folder (guest groups too).
  static bool GroupList(std::vector<std::string>& out);
  static std::string DefaultMetaDir(const std::string& kind_word, const std::string& group_id);
};

}  // namespace UlvoDRGroup
