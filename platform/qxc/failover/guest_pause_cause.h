// Why a guest here is paused on a disk I/O error, whether that cause is
// gone, and what its record says meanwhile.
//
// QEMU pauses a guest when a write to its disk fails for want of room
// (the default policy of a disk on this host's repository: a loop device
// over the disk's file) or when any request fails (a disk reached over
// NBD, error policy 'stop'). The resumer (qxc/failover/guest_resume.h)
// runs such a guest on only once the cause is gone:
//   - a disk on this host (a file, or a loop device over one): its file is
//     there (the loop device still serves it), its volume mounted and
//     writable and, when the disk failed for want of room (or libvirt
//     cannot say why), with kPauseMinFreeBytes free at least;
//   - a disk of another host's repository: its repository is not marked
//     full by the host that holds it (part "space_state" of the
//     Repository record: "full" or "ok", written by that host's resumer
//     when it changes, RepoSpacePublish).
// While a guest is paused so, its record (Guest object, member
// "pause_reason", with "pause_gen" the instance generation it was written
// for) says why in words ("no space left on the repository's volume"); the
// members go when the guest runs on or stops.
//
// Every call answers in its return value; nothing is thrown.
//
// Thread safety: plain functions (a few file system calls and store
// requests); any thread.
#pragma once

#include <json/json.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace UlvoQXC {

// The room a volume must have free before a guest paused for want of room
// on it runs on.
inline constexpr unsigned long long kPauseMinFreeBytes = 64ull << 20;
// The Guest object's member that says why its guest is paused, and the
// one naming the instance (generation) it was written for.
inline constexpr const char* kGuestPauseReasonKey = "pause_reason";
inline constexpr const char* kGuestPauseGenKey = "pause_gen";
// The pause reason of a disk that failed for want of room.
inline constexpr const char* kPauseNoSpace = "no space left on the repository's volume";
// The Repository record's part that says whether its volume is full.
inline constexpr const char* kRepoSpacePart = "space_state";

// Why one disk of a paused domain failed, as libvirt reports it.
enum class DiskFault { kNone, kNoSpace, kOther };

// A writable disk of a domain that is a file of this host or a block
// device (a loop device over a disk's file): its target ("vda") and the
// path its definition names.
struct GuestLocalSource {
  std::string target;
  std::string path;
  bool block = false;
};

// The writable file and block disks of domain definition `xml` (CD-ROMs
// and read-only disks left out), in its order.
std::vector<GuestLocalSource> GuestLocalSources(const std::string& xml);

// Whether disk `src` can take writes again: true, or false with what
// holds it back in `why`. `need_room`: it failed for want of room.
bool LocalSourceReady(const GuestLocalSource& src, bool need_room, std::string* why);

// The words a guest's record gives for a pause with disk faults `faults`
// (target -> fault).
std::string PauseReason(const std::map<std::string, DiskFault>& faults);

// Writes `reason` as the pause reason of guest `id`'s instance of
// generation `gen` while its record names host `self` running that
// instance; an empty `reason` removes it (while the record names `self`).
// 0 (also when nothing had to change), negative when the record cannot be
// read or written.
int GuestPauseRecord(const std::string& id, const std::string& self, const std::string& reason,
                     const std::string& gen = "");

// Why the guest of Guest object `rec` is paused: its pause reason while
// it is recorded running and the reason was written for the instance the
// record names; "" otherwise (a reason left by an earlier instance, one
// started since elsewhere, says nothing).
std::string GuestRecordPauseReason(const Json::Value& rec);

// Removes the pause reason of every guest of this host not in `paused`
// (left by a pause whose end no one saw). 0, negative when the guests
// cannot be listed.
int GuestPauseRecordSweep(const std::string& self, const std::set<std::string>& paused);

// Marks each repository of this host full or not by the room its volume
// has, writing only what changed from `known` (repository id -> full),
// which it keeps. 0, negative when the repositories cannot be listed.
int RepoSpacePublish(std::map<std::string, bool>* known);

// True when the repository of disk `disk` is marked full.
bool RepoOfDiskFull(const std::string& disk);

}  // namespace UlvoQXC
