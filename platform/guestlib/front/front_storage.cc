/*
 * Answers lookups for the front's handlers from two sources: the store, read through
 * DB::Dashboard, and a cluster host, asked through a Sender. The store readers pass on the store's
 * convention that 2 means absent, and they also return 2 for a record whose object carries no
 * usable name. The host readers send one "list" request and search the reply here, so a silent
 * host and a missing entry both come back as false. GetVdiskUsage combines the two, taking sizes
 * from the records and used bytes from whichever host holds the files. No state is kept between
 * calls.
 */
#include "guestlib/front/front_storage.h"

#include <algorithm>
#include <map>

#include "drcore/request.h"
#include "guestlib/records/guest.h"
#include "guestlib/records/vdisk.h"
#include "qxc/network/network.h"
#include "qxc/network/nic_names.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"

namespace UlvoTalvenor {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;

// Categories compare by value, so this is an if chain and not a switch; a category without its own
// code falls through to the general one.
int ConflictCode(const DB::DashCate& category) {
  if (category == DB::DashCate::Repository) return kErrRepoNameConflict;
  if (category == DB::DashCate::NetworkGroup) return kErrNetworkNameConflict;
  if (category == DB::DashCate::Guest) return kErrGuestNameConflict;
  return kErrNameConflict;
}

}  // namespace

// Reads the records one by one and stops at the first equal name, so the cost grows with the
// category. The comparison is exact and case-sensitive: "Web" and "web" do not conflict. A caller
// renaming a record passes its key as `except_id`, or the record would conflict with itself when
// the name is unchanged.
int CheckNameConflict(const std::string& name, const DB::DashCate& category,
                      const std::string& except_id) {
  std::vector<std::string> ids;
  int rc = category.List(ids);
  // A category with no records cannot hold a conflict, so absence is success here.
  if (rc == 2) return 0;
  if (rc != 0) return kErrNameCheckRead;
  for (const auto& id : ids) {
    if (id == except_id) continue;
    Json::Value obj;
    int g = DB::Dashboard(category, id).Get(obj, K::object);
    // A record removed between the listing and this read no longer owns its name. Any other
    // failure ends the check, because an unread record might hold the name.
    if (g == 2) continue;
    if (g != 0) return kErrNameCheckRead;
    if (obj.isObject() && obj[K::name].isString() && obj[K::name].asString() == name) {
      return ConflictCode(category);
    }
  }
  return 0;
}

int GetRepoNameById(const std::string& repo_id, std::string& name) {
  Json::Value obj;
  int rc = DB::Dashboard(DB::DashCate::Repository, repo_id).Get(obj, K::object);
  if (rc != 0) return rc;
  // A record without a string name is reported like an absent one, so callers need to handle only
  // one "no name" case.
  if (!obj.isObject() || !obj[K::name].isString()) return 2;
  name = obj[K::name].asString();
  return 0;
}

bool GetVolumeInfo(const std::string& host_id, const Json::Value& params, Json::Value& out) {
  if (!params.isObject() || !params["volume_path"].isString()) return false;
  const std::string path = params["volume_path"].asString();
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.Core.Storage.Volume");
  rq.setVersion(1);
  rq.setMethod("list");
  rq.addParam("offset", 0);
  rq.addParam("limit", -1);
  rq.addParam("location", "internal");
  UlvoQXC::Sender sender(host_id);
  UlvoDRCore::Response reply = sender.process(rq);
  if (!reply.isSuccess() || !reply.hasDataField("volumes")) return false;
  const Json::Value volumes = reply.getDataField("volumes");
  if (!volumes.isArray()) return false;
  for (const auto& v : volumes) {
    if (v.isObject() && v["volume_path"].isString() && v["volume_path"].asString() == path) {
      // `out` is written only on a match; every false return leaves it as the caller passed it.
      out = Json::Value(Json::objectValue);
      out["volume"] = v;
      return true;
    }
  }
  return false;
}

namespace {

// The bytes allocated to each disk file of the guest, as the host holding
// them (`host_id`) reads them ("ULVO.QXC.VDisk" list): disk id -> bytes.
// False when that host does not answer.
bool RemoteDiskUse(const std::string& guest_id, const std::string& host_id,
                   std::map<std::string, unsigned long long>* used) {
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.VDisk");
  rq.setVersion(1);
  rq.setMethod("list");
  rq.addParam("guest_id", guest_id);
  UlvoQXC::Sender sender(host_id);
  UlvoDRCore::Response reply = sender.process(rq);
  if (!reply.isSuccess() || !reply.hasDataField("vdisks")) return false;
  const Json::Value list = reply.getDataField("vdisks");
  if (!list.isArray()) return false;
  // Entries without a string id or an unsigned size are dropped. GetVdiskUsage then counts those
  // disks as 0 bytes.
  for (const auto& d : list)
    if (d.isObject() && d["vdisk_id"].isString() && d["used_size"].isUInt64())
      (*used)[d["vdisk_id"].asString()] = d["used_size"].asUInt64();
  return true;
}

}  // namespace

// Seeds `used_of` with the figures of the local records, then replaces them with the remote host's
// when the files lie elsewhere. For example, disks A (size 100) and B (size 200) with a remote
// reply of A = 40 give total_size 300, total_used 40 and a "used" entry for A alone.
int GetVdiskUsage(const std::string& guest_id, const std::string& host_id,
                  Json::Value& usage) {
  std::vector<UlvoQXC::tagVDisk> disks;
  if (UlvoQXC::vDiskList(guest_id, disks) != 0) return -1;
  std::map<std::string, unsigned long long> used_of;
  for (const auto& d : disks) used_of[d.vdisk_id] = d.used_size;
  // Disk files on another host are measured there.
  if (UlvoQXC::Utils::isUUID(host_id) && host_id != DB::DBLocalhostID()) {
    std::map<std::string, unsigned long long> remote;
    // An answering host is taken as the full truth: a disk it does not list becomes 0, whatever
    // the local figure was. If it does not answer, the local figures stay and the call still
    // succeeds.
    if (RemoteDiskUse(guest_id, host_id, &remote))
      for (auto& [id, bytes] : used_of) bytes = remote.count(id) ? remote[id] : 0;
  }
  unsigned long long size = 0, used = 0;
  usage = Json::Value(Json::objectValue);
  for (const auto& d : disks) {
    const unsigned long long u = used_of[d.vdisk_id];
    size += d.size;
    used += u;
    // A disk file occupies at least its header's blocks; 0 means no file
    // was found.
    if (u > 0) usage[d.vdisk_id]["used"] = Json::UInt64(u);
  }
  usage["total_size"] = Json::UInt64(size);
  usage["total_used"] = Json::UInt64(used);
  return 0;
}

bool IsContain(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

int GetGuestNameById(const std::string& guest_id, std::string& name) {
  Json::Value obj;
  int rc = DB::Dashboard(DB::DashCate::Guest, guest_id).Get(obj, K::object);
  if (rc != 0) return rc;
  if (!obj.isObject() || !obj[K::name].isString()) return 2;
  name = obj[K::name].asString();
  return 0;
}

std::string GetVMCheckText(int check) {
  switch (check) {
    case UlvoQXC::kCheckMemory:
      return "Insufficient memory";
    case UlvoQXC::kCheckCpu:
      return "Insufficient CPU";
    case UlvoQXC::kCheckCpuModel:
      return "Unsupported CPU model";
    case UlvoQXC::kCheckMachineType:
      return "Unsupported machine type";
    case UlvoQXC::kCheckFirmware:
      return "No UEFI firmware";
    default:
      return "Unknown check [" + std::to_string(check) + "]";
  }
}

int GetNameById(const DB::DashCate& category, const std::string& id, std::string& name) {
  Json::Value obj;
  int rc = DB::Dashboard(category, id).Get(obj, K::object);
  if (rc != 0) return rc;
  if (!obj.isObject() || !obj[K::name].isString()) return 2;
  name = obj[K::name].asString();
  return 0;
}

bool GetInterfaceNameById(const std::string& host_id, const std::string& nic_id,
                          std::string& name) {
  // Held in a local first so that `name` keeps its old value when the id resolves to nothing.
  std::string n = UlvoQXC::NetworkInterfaceName(host_id, nic_id);
  if (n.empty()) return false;
  name = n;
  return true;
}

int GetAllInterfaceInfo(Json::Value& table) {
  table = Json::Value(Json::arrayValue);
  std::vector<std::string> hosts;
  int rc = DB::DashCate::Host.List(hosts);
  // No host records at all gives an empty table, not an error.
  if (rc != 0 && rc != 2) return -1;
  for (const auto& h : hosts) {
    std::vector<std::string> nics;
    // The results of this read and the next are not checked: a host whose interfaces cannot be
    // listed adds no rows, and one whose object cannot be read keeps its rows with an empty
    // host_name.
    DB::Dashboard(DB::DashCate::Host, h).Ls(K::nics, nics);
    Json::Value host;
    DB::Dashboard(DB::DashCate::Host, h).Get(host, K::object);
    for (const auto& nic : nics) {
      Json::Value e(Json::objectValue);
      e["host_id"] = h;
      e["host_name"] = host.isObject() && host[K::hostname].isString() ? host[K::hostname] : "";
      e["interface_id"] = nic;
      e["interface_name"] = UlvoQXC::NetworkInterfaceName(h, nic);
      table.append(e);
    }
  }
  return 0;
}

bool GetNetStat(const std::string& host_id, const std::string& ifname, Json::Value& stat) {
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.Core.Network.Interface");
  rq.setVersion(1);
  rq.setMethod("list");
  UlvoQXC::Sender sender(host_id);
  UlvoDRCore::Response reply = sender.process(rq);
  if (!reply.isSuccess()) return false;
  const Json::Value list = reply.getData();
  if (!list.isArray()) return false;
  for (const auto& e : list) {
    if (!e.isObject() || !e["ifname"].isString()) continue;
    // Only the listed name is trimmed, so a bridge port listed as "ovs_eth0" is found by asking
    // for "eth0".
    if (UlvoQXC::Utils::TrimOVSPrefix(e["ifname"].asString()) != ifname) continue;
    stat = Json::Value(Json::objectValue);
    // A member the host left out is copied as null, so callers must accept null for either value.
    stat["speed"] = e["speed"];
    stat["status"] = e["status"];
    return true;
  }
  return false;
}

std::string JoinJsArray(const Json::Value& array, const std::string& sep) {
  std::string out;
  if (!array.isArray()) return out;
  // A flag, not a test for empty `out`, decides on the separator, so a leading empty string still
  // counts: ["", "a"] with "," gives ",a". Skipped elements add no separator: ["a", 1, "b"] gives
  // "a,b".
  bool first = true;
  for (const auto& v : array) {
    if (!v.isString()) continue;
    if (!first) out += sep;
    out += v.asString();
    first = false;
  }
  return out;
}

}  // namespace UlvoTalvenor
