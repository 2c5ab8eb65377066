// Plain-record core calls over the cluster store: repositories, guests,
// virtual disks, vNICs, networks, images, guest protections and policies,
// as the export and the importer read and write them (store layout in
// docs/platform.md), plus the host-local guest instance markers, CPU-core
// reservations, host configuration, versions and the file-system type of a
// volume.
//
// Every call answers 0 on success and a negative value (or the code named)
// on failure; nothing is thrown.
//
// Thread safety: each call is one or a few store requests or one file
// operation; any thread.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "qxc/store/dashboard.h"

namespace UlvoQXC {

// Reads, changes and writes back the object of record `id` of category
// `cate` in one store transaction, retried while another writer got in
// between. `change` returns 0 to write, anything else to stop with that
// value. -EINVAL for an id that is not a UUID, -ENOENT without the record,
// -EIO on a store failure, -EAGAIN once races were lost for the retry
// window (RecordRetryWindowSec), -ENOLCK when a record lock this thread
// held was taken away (qxc/store/lock_fence.h).
int UpdateRecordObject(const DB::DashCate& cate, const std::string& id,
                       const std::function<int(Json::Value&)>& change);
// The same, written only while each compare of `also` (an array of
// transaction compares on other keys) holds as well: `also_failed` is
// answered when they do not while the object is as read.
int UpdateRecordObject(const DB::DashCate& cate, const std::string& id,
                       const std::function<int(Json::Value&)>& change, const Json::Value& also,
                       int also_failed);

// The same for a record named by any key segment (an HA group, whose key
// need not be a UUID): -EINVAL for a key that is not a key segment. With
// `also`, as UpdateRecordObject's; `also_ops` (transaction operations on
// other keys: "request_put", "request_delete_range") are made in the same
// transaction as the write, or not at all.
int UpdateNamedRecordObject(const DB::DashCate& cate, const std::string& key,
                            const std::function<int(Json::Value&)>& change);
int UpdateNamedRecordObject(const DB::DashCate& cate, const std::string& key,
                            const std::function<int(Json::Value&)>& change,
                            const Json::Value& also, int also_failed, const Json::Value& also_ops);

// The same for a record named by any key segment (a user name, say), made
// when it does not exist: `change` then gets a null value, and the write
// holds only while the record still does not exist. -EINVAL for a key that
// is not a key segment. With `also`, as UpdateRecordObject's; with
// `also_ops`, as UpdateNamedRecordObject's.
int UpdateOrCreateRecordObject(const DB::DashCate& cate, const std::string& key,
                               const std::function<int(Json::Value&)>& change);
int UpdateOrCreateRecordObject(const DB::DashCate& cate, const std::string& key,
                               const std::function<int(Json::Value&)>& change,
                               const Json::Value& also, int also_failed,
                               const Json::Value& also_ops = Json::Value(Json::arrayValue));

// The same for another part of a record (a guest's "privilege", say; not
// its object or state): `change` gets the part's value (null when it has
// none) and the write holds only while the part is as read and the
// record's object exists. -ENOENT when the record has no object, -EINVAL
// for a key or part that is not a key segment.
int UpdateRecordPart(const DB::DashCate& cate, const std::string& id, const std::string& part,
                     const std::function<int(Json::Value&)>& change);

// How long a compared write goes on after lost races: the host's heartbeat
// lease time, once the liveness library told it (RecordRetryWindowSet);
// 10 s before. A writer that could not write within its lease may no longer
// own what it writes.
int RecordRetryWindowSec();
void RecordRetryWindowSet(int (*window_sec)());

// Repositories whose object's host_id is this host, in key order, as
// objects or as ids.
int RepoListInHost(Json::Value& repos);
int RepoListInHost(std::vector<std::string>& ids);
// The management address of a host (its Host record's management_ip). 0;
// -1 when the host or its address is unknown.
int QXCHostMgtIPGet(const std::string& host_id, std::string& ip);
// Creates one repository per volume path on this host, named by `names`
// (in order; one without a name is "<host name>-repo<n>", n its place from
// 1). `created` gets the new ids. Negative on failure (fault switch
// "repo_create").
int RepoCreate(const std::vector<std::string>& volume_paths, const std::vector<std::string>& names,
               const Json::Value& settings, bool flag, std::vector<std::string>& created);

// File-system type code of a volume path: the number in
// <root><volume>/.fstype, 1 when absent.
int ULVOFSTypeGetFromDisk(const std::string& volume);

// Guests of this host: those whose repository is one of this host's or
// whose host_id names this host.
int vgConfEnum(std::vector<std::string>& ids);
int vgConfGet(const std::string& id, Json::Value& conf);
bool vgIsGeneralVM(const Json::Value& conf);
int vgConfSerialNumberGet(const std::string& id, std::string& serial);
// Merges the members of `members` into the guest's object (one store
// transaction); sets the serial number member. -ENOENT without the guest.
int vgConfSet(const std::string& id, const Json::Value& members);
int vgConfSerialNumberSet(const std::string& id, const std::string& serial);
int vgConfRepoIdGet(const std::string& id, std::string& repo_id);
// Online: part "state" of the guest record is "running" (a record without
// that part is offline). Negative when the state cannot be read. Failure
// switch "vgConfIsGuestOnline" (qxc/store/faults.h).
int vgConfIsGuestOnline(const std::string& id, bool& online);
// 0 with the host, -2 when the guest names no host, -1 on failure.
int vgConfHostGet(const std::string& id, std::string& host_id);

// Virtual disks of this host's repositories (ids or objects).
int vDiskListGetinHost(std::vector<std::string>& ids);
int vDiskListGetinHost(Json::Value& disks);

// Every network object.
int NetworkList(Json::Value& networks);

// Protection configuration for export: the stored object with "status".
int ReplicaConfRepair(const std::string& id, int status, Json::Value& conf);

// Host configuration (Host/<id>/conf): Get fills `conf` (an empty object
// when none is stored), Set merges `changes`. Negative on failure.
int QXCHostConfGet(const std::string& host_id, Json::Value& conf);
int QXCHostConfSet(const std::string& host_id, const Json::Value& changes);

// Versions of this host: operating system and package.
struct NXInfo {
  int32_t vernum = 0;
  int32_t critnum = 0;
  int32_t compatible_vernum = 0;
  int32_t compatible_critnum = 0;
  // From <root>/etc/talvenor/version.json {"vernum","critnum",
  // "compatible_vernum","compatible_critnum"}, else the build's own.
  static NXInfo local();
  // True when `other` is not older than this host's compatible pair.
  bool compatible(const NXInfo& other) const;
  // True for a real version: positive version numbers, critical-update
  // numbers not negative, the compatible pair not newer than the version
  // (qxc/cluster/member_upkeep.cc).
  bool valid() const;
};

// A package version "a.b.c[-d]" ordered numerically.
class PkgVersion {
 public:
  PkgVersion() = default;
  explicit PkgVersion(const std::string& text);
  bool isValid() const { return valid_; }
  const std::string& str() const { return text_; }
  bool operator<(const PkgVersion& o) const { return parts_ < o.parts_; }
  bool operator>(const PkgVersion& o) const { return o < *this; }

 private:
  bool valid_ = false;
  std::string text_;
  std::vector<long> parts_;
};

// Package compatibility record: installed, latest, compatible, latest
// compatible. From <root>/etc/talvenor/package.json {"version", "latest",
// "compatible", "latest_compatible"}, else the build's own. Negative when
// the file exists but does not parse.
struct PkgCompatRecord {
  PkgVersion installed, latest, compatible, latest_compatible;
};
int PkgCompatRecordGet(PkgCompatRecord& rec);

}  // namespace UlvoQXC
