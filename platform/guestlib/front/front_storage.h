// Guest-library calls the front's storage handlers use: name conflicts
// between records of one category, repository names, the figures of a
// volume as its host reports them, a guest's disk usage and a membership
// test.
//
// Thread safety: plain functions; each reads the store or asks one host,
// any thread.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "qxc/store/dashboard.h"

namespace UlvoTalvenor {

// Codes of CheckNameConflict, one per category: repositories 706,
// networks (virtual switches) 803, guests 1001, anything else 1002.
constexpr int kErrRepoNameConflict = 706;
constexpr int kErrNetworkNameConflict = 803;
constexpr int kErrGuestNameConflict = 1001;
constexpr int kErrNameConflict = 1002;
// The store could not be read.
constexpr int kErrNameCheckRead = 403;

// 0 when no record of `category` has `name` as its object's `name`; the
// category's conflict code when one has; kErrNameCheckRead when the
// records cannot be read. `except_id` (a record key) is left out of the
// comparison.
int CheckNameConflict(const std::string& name, const UlvoQXC::DB::DashCate& category,
                      const std::string& except_id = "");

// The `name` of a repository's object. 0; 2 when absent; negative on a
// store failure (`name` untouched).
int GetRepoNameById(const std::string& repo_id, std::string& name);

// Asks host `host_id` for its volumes ("ULVO.Core.Storage.Volume" list)
// and fills `out` with {"volume": the entry whose "volume_path" equals
// `params`["volume_path"]}. False when the host does not answer, or has no
// such volume.
bool GetVolumeInfo(const std::string& host_id, const Json::Value& params, Json::Value& out);

// The disk use of a guest: {"total_size", "total_used", <disk id>:
// {"used"}} (bytes: "total_size" sums its vDisk records' sizes; "used" is
// the bytes allocated to one disk's file, st_blocks * 512, for each file
// that lies on this host, and "total_used" their sum). 0; -1 when the disks
// cannot be read. `host_id` names the repository's host.
int GetVdiskUsage(const std::string& guest_id, const std::string& host_id, Json::Value& usage);

// True when `items` holds `item`.
bool IsContain(const std::vector<std::string>& items, const std::string& item);

// The `name` of a guest's object. 0; 2 when absent; negative on a store
// failure (`name` untouched).
int GetGuestNameById(const std::string& guest_id, std::string& name);

// The text of a resource check code ("Insufficient memory", "Insufficient
// CPU"; "Unknown check [<code>]" for another one).
std::string GetVMCheckText(int check);

// The `name` of any record's object (a switch of NetworkGroup, ...). 0; 2
// when absent; negative on a store failure (`name` untouched).
int GetNameById(const UlvoQXC::DB::DashCate& category, const std::string& id, std::string& name);

// The kernel name of a host's interface id (qxc NetworkInterfaceName).
// False when the id names no interface.
bool GetInterfaceNameById(const std::string& host_id, const std::string& nic_id,
                          std::string& name);

// One entry per physical interface of every cluster host (host records'
// parts nics/<interface id>, hosts and interfaces in id order):
// {"host_id", "host_name", "interface_id", "interface_name"}. 0; negative
// when the hosts cannot be listed.
int GetAllInterfaceInfo(Json::Value& table);

// {"speed", "status"} of the interface named `ifname` on the host, from the
// host's "ULVO.Core.Network.Interface" list (exact name, "ovs_" prefix
// ignored). False when the host does not answer or lists no such interface.
bool GetNetStat(const std::string& host_id, const std::string& ifname, Json::Value& stat);

// The string elements of a JSON array joined with `sep` (other elements
// are left out).
std::string JoinJsArray(const Json::Value& array, const std::string& sep);

}  // namespace UlvoTalvenor
