// Member-side handlers of "ULVO.QXC.Cluster.Member": export, join
// pre-checks, join, OVS registration, raft recovery, connection probe,
// settings and the cluster address update.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Cluster/cluster.h"
#include "drgroup/replica_task.h"
#include "err_resp.h"
#include "grant_privileges.h"
#include "qxc/cluster/removal_notice.h"
#include "qxc/network/sriov_pool.h"
#include "qxc/cluster/cluster_init.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/store/etcd_client.h"
#include "qxc/locks/filelock.h"
#include "qxc/cluster/importer.h"
#include "qxc/cluster/membership.h"
#include "qxc/cluster/store_leave.h"
#include "qxc/network/ovs.h"
#include "qxc/store/records.h"
#include "qxc/resources/reservation.h"
#include "qxc/services/instance.h"
#include "qxc/peer/sender.h"
#include "qxc/cluster/upgrade.h"
#include "qxc/services/service.h"
#include "qxc/store/validators.h"
#include "sitelink/conn.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

// Besides the log lines, this name is the prefix of the tags passed to HostPauseAllService,
// HostResumeAllService and the DashLockDBG of ClusterIPUpdate, so changing it also changes those
// tags.
constexpr char kSrc[] = "member.cc";
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using DB::Dashboard;
using DB::DashCate;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Keeps the members of a JSON array for which `keep` holds.
void FilterArray(Json::Value& arr, const std::function<bool(const std::string&)>& keep) {
  // A missing member arrives here as null and stays null, so a record without the list does not
  // gain an empty one.
  if (!arr.isArray()) return;
  Json::Value out(Json::arrayValue);
  for (const auto& e : arr) {
    if (keep(e.asString())) out.append(e);
  }
  // Order and element types are kept, and an array in which nothing passes becomes [] rather than
  // null. Elements must be convertible to a string, because jsoncpp throws from asString on an
  // object or array.
  arr = out;
}

// The exported document, filled step by step; false at the first failure.
bool BuildExport(int version, Json::Value& doc) {
  // On a false return the document stays partly filled. Export answers with it only when this
  // function returns true, so a half-built export never reaches the caller.
  doc = Json::Value(Json::objectValue);
  std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get localhost id", kSrc, __LINE__);
    return false;
  }
  Json::Value host_obj;
  int rc = Dashboard(DashCate::Host, self).Get(host_obj, K::object);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host detail in dashboard [%d]", kSrc, __LINE__, rc);
    return false;
  }
  // This reference stays valid while other members are added to doc below, because jsoncpp keeps
  // object members in a map whose nodes do not move.
  Json::Value& host = doc["host"];
  host[K::management_ip] = host_obj[K::management_ip];
  host[K::host_id] = self;

  // Repositories.
  talvenor::Log(LOG_INFO, "%s:%d Start to export Repositories", kSrc, __LINE__);
  Json::Value repos;
  if (UlvoQXC::RepoListInHost(repos) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list repositories", kSrc, __LINE__);
    return false;
  }
  std::vector<std::string> excluded;
  // Starts as null and becomes an array at the first append, so a host with nothing to export
  // sends null here, not []. The same holds for guests and vdisks below, while the two check lists
  // under block_action and change_guest_id_check start as empty arrays.
  host[K::repositories] = Json::Value();
  for (const auto& repo : repos) {
    // Repositories whose volume reports file system type 2 are left out. Their ids are remembered
    // in excluded so that the guests and virtual disks stored on them are left out too.
    if (UlvoQXC::ULVOFSTypeGetFromDisk(repo["location_volume"].asString()) == 2) {
      excluded.push_back(repo["repository_id"].asString());
    } else {
      host[K::repositories].append(repo);
    }
  }

  // Guests.
  talvenor::Log(LOG_INFO, "%s:%d Start to export Guests", kSrc, __LINE__);
  // repo_ids holds every repository id of this host, including the excluded ones. It serves the
  // exportable test below and, unfiltered by excluded, the repository list of each guest
  // administrator.
  std::vector<std::string> repo_ids, guest_ids, exported;
  if (UlvoQXC::RepoListInHost(repo_ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list repo", kSrc, __LINE__);
    return false;
  }
  if (UlvoQXC::vgConfEnum(guest_ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum guests id", kSrc, __LINE__);
    return false;
  }
  host[K::guests] = Json::Value();
  host["block_action"][K::guests] = Json::Value(Json::arrayValue);
  host["change_guest_id_check"][K::guests] = Json::Value(Json::arrayValue);
  // A record qualifies when its repository is on this host and not excluded. With repo_ids {r1,
  // r2} and excluded {r2}, a guest on r1 is exported, while one on r2 or on another host's r3 is
  // not.
  auto exportable = [&](const std::string& repo) {
    return Contains(repo_ids, repo) && !Contains(excluded, repo);
  };
  for (const auto& id : guest_ids) {
    // One malformed id fails the whole export instead of being skipped, so a successful answer has
    // covered every guest that was enumerated.
    if (!UlvoQXC::Utils::isUUID(id)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to parse uuid [%s]", kSrc, __LINE__, id.c_str());
      return false;
    }
    Json::Value guest;
    if (UlvoQXC::vgConfGet(id, guest) != 0) return false;
    guest[K::guest_id] = id;
    bool general = UlvoQXC::vgIsGeneralVM(guest);
    std::string serial;
    if (!general && UlvoQXC::vgConfSerialNumberGet(id, serial) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get serial number of guest [%s]", kSrc, __LINE__,
                    id.c_str());
      return false;
    }
    // Classification: usable here, running here.
    bool usable = false, running_here = false, classified = true;
    // The repository list is read again for each guest, so the classification follows the state at
    // that moment and not the repo_ids snapshot taken before the loop.
    std::vector<std::string> now_repos;
    std::string repo_id;
    bool online = false;
    if (UlvoQXC::RepoListInHost(now_repos) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list repo", kSrc, __LINE__);
      classified = false;
    } else if (UlvoQXC::vgConfRepoIdGet(id, repo_id) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get repo id of guest[%s].", kSrc, __LINE__, id.c_str());
      classified = false;
    } else if (UlvoQXC::vgConfIsGuestOnline(id, online) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest[%s] state.", kSrc, __LINE__, id.c_str());
      classified = false;
    } else if (Contains(now_repos, repo_id)) {
      std::string gh;
      int hr = UlvoQXC::vgConfHostGet(id, gh);
      if (hr == -1) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get host id of guest[%s].", kSrc, __LINE__, id.c_str());
        classified = false;
      } else if (hr != 0 && hr != -2) {
        talvenor::Log(LOG_ERR, "%s:%d Unknown case: [%d]", kSrc, __LINE__, hr);
        classified = false;
      } else if (hr == -2) {
        usable = true;
      } else if (gh == self) {
        usable = true;
        // Set only when the repository is on this host and this host is the recorded owner. A
        // guest with instance status 1 here but its repository elsewhere is reported as not usable
        // instead.
        running_here = UlvoQXC::vgInstStatus(id) == 1;
      } else {
        usable = !online;
      }
    } else {
      usable = UlvoQXC::vgInstStatus(id) != 1;
    }
    if (!classified) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get resource usage of guest[%s].", kSrc, __LINE__,
                    id.c_str());
      return false;
    }
    // Both lists receive a copy of the guest before the edits below, so they show the original
    // host id and ISO entries. They also include guests that are not exportable, because they are
    // filled before that test.
    if (!usable) host["block_action"][K::guests].append(guest);
    if (running_here) host["change_guest_id_check"][K::guests].append(guest);
    if (exportable(guest[K::repository_id].asString())) {
      // An owner id other than this host is blanked, so an exported guest refers to the exporting
      // host or to none.
      guest[K::host_id] = guest[K::host_id].asString() == self ? self : "";
      if (!general) guest[K::serial_number] = serial;
      if (guest[K::iso_images].isArray()) {
        // Each slot is overwritten in place, so the number of slots survives: two mounted images
        // become ["unmounted", "unmounted"].
        for (auto& iso : guest[K::iso_images]) iso = "unmounted";
      }
      host[K::guests].append(guest);
      // Collected for the later steps: administrators keep only guests listed here, and a
      // protection is treated as belonging to this host when its guest is listed.
      exported.push_back(id);
    }
  }

  // Virtual disks.
  talvenor::Log(LOG_INFO, "%s:%d Start to export vDisks", kSrc, __LINE__);
  Json::Value disks;
  if (UlvoQXC::vDiskListGetinHost(disks) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list vdisks", kSrc, __LINE__);
    return false;
  }
  host[K::vdisks] = Json::Value();
  // Iterating by value gives a private copy to which is_attached can be added. Disks are chosen by
  // repository alone, so a disk that no exported guest uses is still included.
  for (auto disk : disks) {
    disk["is_attached"] = UlvoQXC::IsvDiskAttached(disk);
    if (exportable(disk[K::repository_id].asString())) host[K::vdisks].append(disk);
  }

  // vNICs of the exported guests.
  talvenor::Log(LOG_INFO, "%s:%d Start to export vNics", kSrc, __LINE__);
  doc["vnics"] = Json::Value(Json::objectValue);
  // The list is null when no guest qualified, and the vNIC step is then skipped, leaving "vnics"
  // as {}.
  if (host[K::guests].isArray()) {
    for (const auto& guest : host[K::guests]) {
      if (!guest[K::vnics].isArray()) continue;
      for (const auto& v : guest[K::vnics]) {
        // A guest may list a vNIC as an object with vnic_id or as the bare id, and both forms lead
        // to the same store record.
        std::string vid = v.isObject() ? v["vnic_id"].asString() : v.asString();
        Json::Value vnic;
        if (Dashboard(DashCate::vNic, vid).Get(vnic, K::object) != 0) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to Get: vNic/%s/object", kSrc, __LINE__, vid.c_str());
          return false;
        }
        // Each exported vNIC must name its network, since the import restores networks first and
        // vNICs after them. A record without that member stops the export.
        if (!vnic.isMember(K::network_group_id)) {
          talvenor::Log(LOG_ERR, "%s:%d Inconsistent: vNic/%s/object", kSrc, __LINE__, vid.c_str());
          return false;
        }
        doc["vnics"][vid] = vnic;
      }
    }
  }

  // Networks.
  talvenor::Log(LOG_INFO, "%s:%d Start to export Networks", kSrc, __LINE__);
  Json::Value networks;
  if (UlvoQXC::NetworkList(networks) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list network", kSrc, __LINE__);
    return false;
  }
  doc["network_groups"] = Json::Value(Json::objectValue);
  for (const auto& net : networks) {
    Json::Value copy = net;
    copy.removeMember(K::nics);
    copy.removeMember(K::host_id);
    // The store keeps nics keyed by host id, and the export flattens this to the entry of this
    // host. With self "a", {"a": X, "b": Y} becomes X, and a network without an entry for "a" is
    // exported without nics.
    if (net[K::nics].isObject() && net[K::nics].isMember(self)) copy[K::nics] = net[K::nics][self];
    // host_id was removed above and returns as an empty string only when it named this host. A
    // reader can thus tell "was bound to the exporting host" from "bound to another host or to
    // none", where the member is absent.
    if (net[K::host_id].asString() == self) copy[K::host_id] = "";
    doc["network_groups"][net[K::network_group_id].asString()] = copy;
  }

  // Guest administrators.
  talvenor::Log(LOG_INFO, "%s:%d Start to export guest_admins", kSrc, __LINE__);
  doc["guest_admin"] = Json::Value(Json::objectValue);
  std::vector<std::string> admins;
  rc = DashCate::GuestAdmin.List(admins);
  // A result of 2 from List is accepted like 0 here and in the image, protection and policy steps
  // below, so it does not stop the export.
  if (rc != 0 && rc != 2) talvenor::Log(LOG_ERR, "%s:%d Failed to list GuestAdmin: %d", kSrc, __LINE__, rc);
  for (const auto& id : admins) {
    Json::Value admin;
    if (Dashboard(DashCate::GuestAdmin, id).Get(admin, K::object) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get GuestAdmin object [%s]", kSrc, __LINE__, id.c_str());
      return false;
    }
    // An administrator of type "local" belongs to one host, so those of other hosts are left out.
    // Other types go on to the filters below whatever their host is.
    if (admin[K::type].asString() == "local" && admin[K::host].asString() != self) continue;
    FilterArray(admin[K::guests], [&](const std::string& g) { return Contains(exported, g); });
    // The non-const operator[] adds a null "resources" when there is none. The isObject test then
    // keeps the filters from adding members below it.
    Json::Value& res = admin["resources"];
    if (res.isObject()) {
      FilterArray(res[K::host], [&](const std::string& h) { return h == self; });
      FilterArray(res[K::repository], [&](const std::string& r) { return Contains(repo_ids, r); });
      // Members stay when their network is exported with this host.
      FilterArray(res["network_group"],
                  [&](const std::string& n) { return doc["network_groups"].isMember(n); });
    }
    // Runs after the filtering, so it judges what is left. An administrator whose guests were all
    // on other hosts now has an empty list and is dropped, unless its authlevel is "advanced".
    if ((!admin[K::guests].isArray() || admin[K::guests].empty()) &&
        admin["authlevel"].asString() != "advanced") {
      continue;
    }
    doc["guest_admin"][id] = admin;
  }

  // Images.
  talvenor::Log(LOG_INFO, "%s:%d Start to export Images", kSrc, __LINE__);
  doc["image"] = Json::Value(Json::objectValue);
  std::vector<std::string> images;
  rc = DashCate::Image.List(images);
  if (rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to List: Image category", kSrc, __LINE__);
    return false;
  }
  for (const auto& id : images) {
    Json::Value image;
    if (Dashboard(DashCate::Image, id).Get(image, K::object) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to Get: Image/%s/object", kSrc, __LINE__, id.c_str());
      continue;
    }
    // Images without an entry for this host are skipped, since the exporting host holds nothing of
    // them to hand over.
    if (!image[K::repos].isObject() || !image[K::repos].isMember(self)) continue;
    // Narrows the map of hosts to this host's own entry. The explicit copy is made before the
    // assignment replaces the object that the entry sits in.
    image[K::repos] = Json::Value(image[K::repos][self]);
    doc["image"][id] = image;
  }

  // Protections.
  talvenor::Log(LOG_INFO, "%s:%d Start to export GuestReplicas", kSrc, __LINE__);
  doc["guest_replica"] = Json::Value(Json::objectValue);
  std::vector<std::string> protections;
  rc = DashCate::GuestReplica.List(protections);
  if (rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list: GuestReplica category.", kSrc, __LINE__);
    return false;
  }
  for (const auto& id : protections) {
    Json::Value rep;
    if (Dashboard(DashCate::GuestReplica, id).Get(rep, K::object) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get replica object of protection [%s].", kSrc,
                    __LINE__, id.c_str());
      return false;
    }
    // The status passed to ReplicaConfRepair depends on which side of the protection this host
    // holds. An exported guest gives 2 when a dr_host_id is recorded, else 0. A guest that is not
    // exported gives 3 when this host is the dr_host_id and the stored status is not 2. Any other
    // protection is skipped.
    bool has_dr = rep.isMember(K::dr_host_id);
    int status;
    if (Contains(exported, rep[K::guest_id].asString())) {
      status = has_dr ? 2 : 0;
    } else if (has_dr && rep[K::status].asInt() != 2 && rep[K::dr_host_id].asString() == self) {
      status = 3;
    } else {
      continue;
    }
    Json::Value conf;
    if (UlvoQXC::ReplicaConfRepair(id, status, conf) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to repair replica conf of protection [%s].", kSrc,
                    __LINE__, id.c_str());
      return false;
    }
    doc["guest_replica"][id] = conf;
  }

  // Policies.
  talvenor::Log(LOG_INFO, "%s:%d Start to export SchedPolicy / RetentPolicy", kSrc, __LINE__);
  struct {
    const DashCate* cate;
    const char* cate_name;
    const char* key;
  } policies[] = {{&DashCate::SchedPolicy, "SchedPolicy", "sched_policy"},
                  {&DashCate::RetentionPolicy, "RetentionPolicy", "retention_policy"}};
  // Each policy contributes the parts that can be read, and a part that cannot is left out without
  // an error. A policy with none of the three does not appear, and with no policies at all the key
  // itself is absent from the document.
  for (const auto& p : policies) {
    std::vector<std::string> ids;
    rc = p.cate->List(ids);
    if (rc != 0 && rc != 2) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list: %s category.", kSrc, __LINE__, p.cate_name);
      return false;
    }
    for (const auto& id : ids) {
      for (const char* part : {K::object, K::snap_plans, K::replica_plans}) {
        Json::Value v;
        if (Dashboard(*p.cate, id).Get(v, part) == 0) doc[p.key][id][part] = v;
      }
    }
  }
  // This is the API version that the caller requested, passed in by Export.
  doc["version"] = version;
  return true;
}

// Builds the tag for a pause or resume, for example "member.cc:Export:1192" for 1192.
std::string ExportTag(int n) { return std::string(kSrc) + ":Export:" + std::to_string(n); }

}  // namespace

// Answers BuildExport's document for this host. During an incompatible upgrade with a backup
// archive present, it sets the current data aside, restores the archive, exports from that and
// then puts the current data back. The 503 set first is the answer for any later exit that does
// not set its own code. ExportLocalClusterData in cluster.h sends this same request to the local
// host.
void ClusterAPI::Member::Export(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  response->SetError(503, Json::Value());
  if (!QXCIsEnabled()) {
    talvenor::Log(LOG_ERR, "%s:%d Talvenor is not enabled", kSrc, __LINE__);
    response->SetError(505, Json::Value());
    return;
  }
  if (DB::DBLocalhostID() == DB::kErrorPath) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get localhost id", kSrc, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  UlvoETCD::ETCD_CONTROL etcd("127.0.0.1", "2379", "2380", "127.0.0.1:2379", 5);
  if (etcd.GetStatus() == 2) {
    talvenor::Log(LOG_ERR, "%s:%d Etcd is not running", kSrc, __LINE__);
    response->SetError(501, Json::Value());
    return;
  }
  // put_back records that the current data was set aside and must return, and do_export that the
  // store is fit to read. They are separate because a failed restore must skip the export and
  // still put the data back.
  bool put_back = false;
  bool do_export = true;
  // Three cases: without an archive the live data is exported as it stands; an archive outside an
  // incompatible upgrade ends the request with 503; an archive during one is restored first.
  if (!UlvoQXC::QXCLocalDataBackupTxzIsExist()) {
    talvenor::Log(LOG_ERR, "%s:%d No backup data.", kSrc, __LINE__);
  } else if (!QXCIsIncompatibleUpgrading()) {
    talvenor::Log(LOG_ERR, "%s:%d Error, backup.txz should only exist in incompatible upgrading period.",
                  kSrc, __LINE__);
    talvenor::Log(LOG_ERR, "%s:%d Forbidden export data, please contact quennet support", kSrc, __LINE__);
    return;
  } else {
    talvenor::Log(LOG_WARNING, "%s:%d Detected backup data, trying to restore...", kSrc, __LINE__);
    // The services are paused before their data directory is swapped, and the current data is
    // backed up before the archive overwrites it. If that backup fails nothing has been replaced,
    // so resuming the services is enough.
    UlvoQXC::HostPauseAllService(ExportTag(1192));
    if (UlvoQXC::QXCLocalDataBackup() < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to backup now data dir", kSrc, __LINE__);
      UlvoQXC::HostResumeAllService(ExportTag(1244));
      return;
    }
    int rc = UlvoQXC::QXCLocalDataBackupTxzRestore();
    if (rc < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to restore old backup data", kSrc, __LINE__);
      do_export = false;
    } else {
      if (rc == 0) talvenor::Log(LOG_INFO, "%s:%d Success to restore old backup data", kSrc, __LINE__);
      // The services must run again before BuildExport, which reads its records through the
      // dashboard. After a failed restore they stay paused until the block at the end has put the
      // data back.
      UlvoQXC::HostResumeAllService(ExportTag(1213));
    }
    put_back = true;
  }
  Json::Value doc;
  if (do_export && BuildExport(request->GetAPIVersion(), doc)) response->SetSuccess(doc);
  // The document is already in the response, so swapping the data again cannot affect it. This
  // block runs whether the restore, the export or neither failed.
  if (put_back) {
    UlvoQXC::HostPauseAllService(ExportTag(1228));
    if (UlvoQXC::QXCLocalDataRestore() < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to backup now data dir", kSrc, __LINE__);
    }
    UlvoQXC::HostResumeAllService(ExportTag(1239));
  }
}

void ClusterAPI::Member::BeforeJoin(ULVO::APIRequest*, ULVO::APIResponse* response) {
  // This variant refuses every caller, with the same code that BeforeJoinv2 gives for an
  // incompatible package version. The real checks are in BeforeJoinv2.
  response->SetError(1009, Json::Value());
}

// Tells a caller whether this host can join it. The checks run in order: parameters, version
// numbers, package version, then the host check for the given address. The first failure decides
// the code.
void ClusterAPI::Member::BeforeJoinv2(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ERR::Resp resp;
  // A version number of 0 fails the validator, so the 0 that Get falls back to for a missing value
  // cannot pass as a real version. critnum is optional and counts as 0 when it is absent.
  auto vernum = request->GetAndCheckInt("vernum", ULVO::PARAM_REQUIRED,
                                        [](const int& v) { return v != 0; });
  auto critnum = request->GetAndCheckInt("critnum", ULVO::PARAM_OPTIONAL);
  auto pkg = request->GetAndCheckString("pkg_version", ULVO::PARAM_REQUIRED,
                                        UlvoQXC::Utils::IsNotEmpty);
  auto addr = request->GetAndCheckString("addr", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  UlvoQXC::NXInfo caller;
  caller.vernum = vernum.Get(0);
  caller.critnum = critnum.Get(0);
  UlvoQXC::NXInfo local = UlvoQXC::NXInfo::local();
  UlvoQXC::PkgVersion caller_pkg(pkg.Get(""));
  Json::Value token_data;
  // The checks sit in a lambda so that each early return still reaches SetAPIResponse below. A
  // plain return from the handler would leave the response unset.
  [&] {
    if (vernum.IsInvalid() || !vernum.IsSet() || pkg.IsInvalid() || !caller_pkg.isValid() ||
        addr.IsInvalid() || !addr.IsSet()) {
      resp.SetError(402);
      return;
    }
    // An enabled host already has a store with a cluster token, which is added to the answer once
    // the checks above the host check have passed. On a host that is not enabled token_data stays
    // null.
    if (QXCIsEnabled()) {
      std::string token;
      if (Dashboard(DashCate::ClusterController, DB::kSkipPath).Get(token, K::token) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get cluster token", kSrc, __LINE__);
        resp.SetError(500);
        return;
      }
      token_data["access_token"] = token;
    }
    if (!local.compatible(caller)) {
      talvenor::Log(LOG_ERR, "%s:%d Incompatible version [%d-%d], required [%d-%d]", kSrc, __LINE__,
                    caller.vernum, caller.critnum, local.compatible_vernum, local.compatible_critnum);
      resp.SetError(506);
      return;
    }
    UlvoQXC::PkgCompatRecord rec;
    if (UlvoQXC::PkgCompatRecordGet(rec) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get package compatibility record", kSrc, __LINE__);
      resp.SetError(411);
      return;
    }
    // A caller older than the record's compatible version is refused, while one equal to it
    // passes.
    if (rec.compatible > caller_pkg) {
      talvenor::Log(LOG_ERR, "%s:%d Incompatible package version [%s], required [%s]", kSrc, __LINE__,
                    caller_pkg.str().c_str(), rec.compatible.str().c_str());
      resp.SetError(1009);
      return;
    }
    Json::Value check;
    resp.code = UlvoQXC::QXCHostCheckBeforeInit(addr.Get(), check);
    resp.data = check;
    resp.SetData(token_data);
  }();
  resp.SetAPIResponse(response);
}

// Turns this host into a member: it takes the locks, registers the address, clears old local data,
// starts etcd with the handed-over secrets, writes the host record, then creates repositories or
// imports the caller's exported document. Until the first change a failure only releases the
// locks, and after it rollback must run. The 401 set first is the answer of each failure that sets
// no other code.
void ClusterAPI::Member::Join(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  response->SetError(401, Json::Value());
  auto token = request->GetAndCheckString("etcdToken", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto addr = request->GetAndCheckString("addr", ULVO::PARAM_REQUIRED, IsIP);
  auto initial = request->GetAndCheckString("etcdEnvInitialCluster", ULVO::PARAM_REQUIRED,
                                            UlvoQXC::Utils::IsNotEmpty);
  auto uuid = request->GetAndCheckString("uuid", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto importdata = request->GetAndCheckString("importdata", ULVO::PARAM_OPTIONAL);
  auto volume_paths = request->GetAndCheckArray("volume_paths", ULVO::PARAM_REQUIRED);
  if (token.IsInvalid() || addr.IsInvalid() || initial.IsInvalid() || uuid.IsInvalid() ||
      volume_paths.IsInvalid() || !token.IsSet() || !addr.IsSet() || !initial.IsSet() ||
      !uuid.IsSet() || !volume_paths.IsSet()) {
    response->SetError(402, Json::Value());
    return;
  }
  talvenor::Log(LOG_INFO, "%s:%d Join cluster start", kSrc, __LINE__);
  // Lock 2 is taken before lock 14, and unlock_both releases them in reverse. RegisterOVS also
  // tries lock 14 before it withdraws its registration, so holding it here keeps OVS registered
  // during the join.
  if (QXCFileLock(2, 60) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get flock: %d", kSrc, __LINE__, 2);
    response->SetError(403, Json::Value());
    return;
  }
  if (QXCFileLock(14, 60) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get flock: %d", kSrc, __LINE__, 14);
    response->SetError(403, Json::Value());
    QXCFileUnlock(2);
    return;
  }
  auto unlock_both = [] {
    QXCFileUnlock(14);
    QXCFileUnlock(2);
  };
  // RegisterOVS has to succeed before this call. It works in a background process, so its own
  // success answer does not yet mean that OVS is running.
  if (!ULVO::OVS::IsOVSRunning()) {
    talvenor::Log(LOG_ERR, "%s:%d Error! OVS is not running", kSrc, __LINE__);
    response->SetError(515, Json::Value());
    unlock_both();
    return;
  }
  const std::string data = importdata.Get("");
  const std::string remote = request->GetEnv("REMOTE_ADDR");
  UlvoQXC::DBImporter importer;
  // With import data the host may already be enabled, since its own cluster is being carried over.
  // Without it an enabled host is refused, because the join would clear that cluster's data with
  // nothing to bring it back. Both checks come before any change, so releasing the locks is enough
  // on failure.
  if (!data.empty()) {
    talvenor::Log(LOG_INFO, "%s:%d Join cluster(import data) start from %s", kSrc, __LINE__,
                  remote.c_str());
    if (importer.import(data) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get import data [%s]", kSrc, __LINE__, data.c_str());
      unlock_both();
      return;
    }
  } else {
    if (QXCIsEnabled()) {
      talvenor::Log(LOG_ERR, "%s:%d Error! Cluster is enabled, abort join cluster", kSrc, __LINE__);
      unlock_both();
      return;
    }
    talvenor::Log(LOG_INFO, "%s:%d Join cluster start from %s", kSrc, __LINE__, remote.c_str());
  }

  // These flags tell rollback how far the join got. Each is set next to the step it covers, so
  // that rollback undoes only what may exist.
  bool destroy_net_pool = false;
  bool unregister_block = false;
  bool backed_up = false;
  // Undoes the join after any failure from here on. It releases both locks itself, so a caller
  // must return right after it and must not unlock again. It does not touch the response, which
  // keeps the 401 or the more exact code set before the call.
  auto rollback = [&] {
    talvenor::Log(LOG_WARNING, "%s:%d Start to rollback", kSrc, __LINE__);
    if (destroy_net_pool && UlvoQXC::SRIOVNetPoolDestroy() < 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to destroy net pool", kSrc, __LINE__);
    if (UlvoQXC::QXCDisable() < 0) talvenor::Log(LOG_ERR, "%s:%d Failed to disable QXC", kSrc, __LINE__);
    UlvoQXC::HostPauseAllService(std::string(kSrc) + ":Join:496");
    if (unregister_block && UlvoQXC::UnRegisterBlockIFAll() != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to UnRegister block IF", kSrc, __LINE__);
    }
    if (UlvoQXC::QXCHostRegisterOVS(false) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to UnRegister OVS", kSrc, __LINE__);
    }
    // The host's own cluster data, cleared for the join, comes back.
    if (backed_up) {
      if (UlvoQXC::QXCLocalDataRestore() != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to restore local data", kSrc, __LINE__);
      } else {
        // The backup is deleted only after a good restore. If the restore fails, it stays as the
        // remaining copy of the host's data.
        UlvoQXC::QXCLocalDataBackupRemove();
      }
    }
    unlock_both();
  };

  // Clears earlier registrations so that only the join address is registered. A failure is only
  // logged, whereas failing to register the new address ends the join.
  if (UlvoQXC::UnRegisterBlockIFAll() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to unregister all block IF", kSrc, __LINE__);
  }
  if (UlvoQXC::RegisterBlockIF(addr.Get()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to register block IF for %s", kSrc, __LINE__, addr.Get().c_str());
    rollback();
    return;
  }
  unregister_block = true;
  if (!data.empty()) {
    // Must come before QXCLocalhostCleanup, which clears the data being saved. Only the import
    // case needs it, since a join without import data has been refused on an enabled host.
    if (UlvoQXC::QXCLocalDataBackup() != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to backup local data", kSrc, __LINE__);
      rollback();
      return;
    }
    backed_up = true;
  }
  UlvoQXC::QXCLocalhostCleanup(true);
  bool made = UlvoQXC::Utils::GrantPrivileges([] {
    std::error_code ec;
    // create_directories reports no error for a directory that already exists, so a repeated join
    // passes here and only the permissions are set again.
    std::filesystem::create_directories(talvenor::RootPath("/tmp/qxc"), ec);
    if (!ec) std::filesystem::permissions(talvenor::RootPath("/tmp/qxc"), std::filesystem::perms(0755), ec);
    return !ec;
  });
  if (!made) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create %s", kSrc, __LINE__, "/tmp/qxc");
    rollback();
    return;
  }
  // From here the join runs under the create protection, which is ended near the bottom once
  // everything else is done. Failing to end it undoes the whole join.
  if (UlvoQXC::ClusterCreateProtectionStart() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to start cluster create protection", kSrc, __LINE__);
    rollback();
    return;
  }
  // The waiting process started by RegisterOVS polls QXCIsEnabled and ends as soon as it sees 1,
  // leaving OVS registered. From this point rollback is what withdraws that registration.
  if (UlvoQXC::QXCEnable() < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enable QXC", kSrc, __LINE__);
    rollback();
    return;
  }
  if (UlvoQXC::QXCInfoMgmtIfSet(UlvoQXC::Utils::IP2If(addr.Get())) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set qxcinfo - mgmt if", kSrc, __LINE__);
    rollback();
    return;
  }
  if (UlvoQXC::QXCInfoOVSRegisterUpdateFromTmp() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update register OVS", kSrc, __LINE__);
  }
  // The cluster's credential and CA, handed over inside this request.
  Json::Value secrets = request->GetParam("clusterSecrets");
  // A form post delivers the object as its JSON text, so a string is parsed first. A string that
  // does not parse is passed on unchanged, and QXCEtcdEnvInit decides about it.
  Json::Value parsed_secrets;
  if (secrets.isString() && talvenor::JsonParse(secrets.asString(), &parsed_secrets)) {
    secrets = parsed_secrets;
  }
  // The address, token, initial cluster and secrets must be in place before etcd is started below,
  // because it comes up with this environment.
  if (UlvoQXC::QXCEtcdEnvInit(addr.Get(), token.Get(), initial.Get(), secrets) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to init etcd env", kSrc, __LINE__);
    rollback();
    return;
  }
  if (UlvoQXC::QXCLibvirtEnvInit(uuid.Get(), addr.Get()) < 0) {
    rollback();
    return;
  }
  UlvoQXC::QXCServiceManage("statekeeper", UlvoQXC::kServiceStart);
  UlvoQXC::QXCServiceManage("etcd", UlvoQXC::kServiceStart);
  // Starting the service does not mean that the store accepts writes yet, so the join waits, with
  // a limit of 180, before QXCHostInit and the import steps write to it.
  if (!UlvoQXC::QXCIsDashboardWritable(180)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to start etcd", kSrc, __LINE__);
    rollback();
    return;
  }
  if (UlvoQXC::QXCHostInit(addr.Get(), uuid.Get()) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to add host info to dashboard", kSrc, __LINE__);
    rollback();
    return;
  }
  if (UlvoQXC::ClusterLogDBClear() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d ClusterLogDBClear failed", kSrc, __LINE__);
    rollback();
    return;
  }
  bool partial = false;
  // Without import data, repositories are created on the given volumes. A failure there does not
  // undo the membership: the join completes and answers 700 instead of success. In the import case
  // any failed step rolls the join back.
  if (data.empty()) {
    std::vector<std::string> paths, created;
    UlvoQXC::Utils::ConvertJsonStringArrayToVector(volume_paths.Get(), paths);
    if (UlvoQXC::RepoCreate(paths, {}, Json::Value(Json::arrayValue), false, created) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to init repo, continuously create cluster", kSrc, __LINE__);
      partial = true;
    }
  } else {
    if (!importer.changeGuestIdHandler()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest ids that need skip and change", kSrc, __LINE__);
      rollback();
      return;
    }
    UlvoQXC::ImportRunner runner;
    if (importer.getRunner(runner) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get import runner", kSrc, __LINE__);
      rollback();
      return;
    }
    // Records that others refer to come first: a vNIC names its network, a guest its repository
    // and vNICs, a virtual disk its repository, an administrator its guests and a protection its
    // guest. Reordering the table would import records before the ones they point to.
    static const struct {
      int category;
      const char* line;
    } kSteps[] = {{UlvoQXC::kImportNetwork, "%s:%d Failed to run network import"},
                  {UlvoQXC::kImportVNic, "%s:%d Failed to run vnics import"},
                  {UlvoQXC::kImportRepo, "%s:%d Failed to run repo import"},
                  {UlvoQXC::kImportGuest, "%s:%d Failed to run guest import"},
                  {UlvoQXC::kImportVDisk, "%s:%d Failed to run vdisk import"},
                  {UlvoQXC::kImportGuestAdmin, "%s:%d Failed to run guest admin import"},
                  {UlvoQXC::kImportImage, "%s:%d Failed to run image import"},
                  {UlvoQXC::kImportProtection, "%s:%d Failed to run protection import"},
                  {UlvoQXC::kImportPolicy, "%s:%d Failed to run snapshot policy import"}};
    for (const auto& step : kSteps) {
      // The step's result becomes the error code of the answer, replacing the 401. It is set
      // before rollback, which leaves the response alone.
      int rc = runner.run(step.category);
      if (rc != 0) {
        talvenor::Log(LOG_ERR, step.line, kSrc, __LINE__);
        response->SetError(rc, Json::Value());
        rollback();
        return;
      }
    }
  }
  // Every agent a member runs (libvirtd, guest events, host watch, disk
  // export, the cluster daemon and the platform's daemons).
  if (int rc = UlvoQXC::QXCMemberAgentsStart("cluster join"); rc != 0)
    talvenor::Log(LOG_WARNING, "%s:%d An agent of the new member did not start: %d", kSrc,
                  __LINE__, rc);
  UlvoQXC::SnapReceiverServiceStart();
  // The members learn this host's versions (compatibility records).
  UlvoQXC::QXCCompatRecordBroadcastUpdateByRecord(false);
  UlvoQXC::TalvenorPkgCompatRecordBroadcastUpdate(2, false);
  // Set before the pool is prepared, so that a pool prepared only in part is also destroyed if
  // ending the protection fails below. A failed preparation alone does not fail the join.
  destroy_net_pool = true;
  if (UlvoQXC::SRIOVNetPoolPrepare() < 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare net pool", kSrc, __LINE__);
  talvenor::Log(LOG_INFO, "%s:%d Join cluster finished", kSrc, __LINE__);
  if (partial) {
    response->SetError(700, Json::Value());
  } else {
    response->SetSuccess(Json::Value());
  }
  if (UlvoQXC::ClusterCreateProtectionEnd() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to end cluster create protection", kSrc, __LINE__);
    // The host is rolled back: the answer must not claim the join.
    response->SetError(401, Json::Value());
    unregister_block = true;
    rollback();
    return;
  }
  // Kept until now because rollback could still need it. Nothing after this line can fail the
  // join.
  if (backed_up) UlvoQXC::QXCLocalDataBackupRemove();
  unlock_both();
}

// Starts the OVS registration in a detached process and answers at once, so success means that the
// work was started or that OVS already runs. The process then waits for a join to enable the host
// and withdraws the registration if none comes in time.
void ClusterAPI::Member::RegisterOVS(ULVO::APIRequest*, ULVO::APIResponse* response) {
  talvenor::Log(LOG_INFO, "%s:%d Register ulvoovs", kSrc, __LINE__);
  int support = ULVO::OVS::IsOVSSupport();
  if (UlvoQXC::HandleOVSError(support)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check OVS is supported, ret [%d]", kSrc, __LINE__, support);
    response->SetError(515, Json::Value());
    return;
  }
  if (ULVO::OVS::IsOVSRunning()) {
    talvenor::Log(LOG_INFO, "%s:%d OVS is running, skip register OVS", kSrc, __LINE__);
    response->SetSuccess(Json::Value());
    return;
  }
  int feasible = ULVOFeasibilityCheck(9, 1, "", "");
  if (feasible != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to perform OVS feasibility check, ret [%d]", kSrc, __LINE__,
                  feasible);
    response->SetError(515, Json::Value());
    return;
  }
  // A child of a child, so that the worker never waits for it; it holds no
  // descriptor of the request (everything but the standard ones closes).
  pid_t pid = fork();
  if (pid < 0) {
    response->SetError(404, Json::Value());
    talvenor::Log(LOG_ERR, "%s:%d Failed to fork", kSrc, __LINE__);
    return;
  }
  if (pid > 0) {
    int status = 0;
    // Collects only the first child, which exits right after its own fork, so this wait is short.
    // A signal that interrupts waitpid leads to another try instead of a false failure.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      response->SetError(404, Json::Value());
      talvenor::Log(LOG_ERR, "%s:%d Failed to fork", kSrc, __LINE__);
      return;
    }
    response->SetSuccess(Json::Value());
    return;
  }
  // The new session detaches the work from the web worker's session and process group, so signals
  // sent to that group do not reach it.
  setsid();
  pid_t grandchild = fork();
  // The first child passes on the result of the second fork as its exit status, which the parent
  // turns into 404 or success. _exit skips the exit handlers and buffered output copied from the
  // worker, which must not run twice.
  if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
  int null_fd = open("/dev/null", O_RDWR);
  // The standard descriptors point to /dev/null before the rest is closed, so later output has a
  // valid target and cannot reach the request's connection.
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  for (int fd = 3; fd < 65536; ++fd) {
    if (fd != null_fd) close(fd);
  }
  talvenor::ScopedRootIds root;
  // Allows one registration process at a time. The lock is held through the waiting loop below, so
  // a second process cannot register while this one may still withdraw.
  if (QXCFileLock(5, 100) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock", kSrc, __LINE__);
    _exit(0);
  }
  talvenor::Log(LOG_INFO, "%s:%d Register OVS ulvoovs", kSrc, __LINE__);
  int rc = UlvoQXC::QXCHostRegisterOVS(true);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Register OVS ulvoovs failed, ret [%d]", kSrc, __LINE__, rc);
    QXCFileUnlock(5);
    _exit(0);
  }
  // The setting is in seconds, with a default of 100 and a minimum of 1. A text that is not a
  // number gives 0 from atoi and therefore also waits one second.
  const int wait_sec = std::max(1, std::atoi(UlvoQXC::HostSetting("ovs_join_wait", "100").c_str()));
  for (int i = 0; i < wait_sec; ++i) {
    if (QXCIsEnabled() == 1) {
      QXCFileUnlock(5);
      _exit(0);
    }
    sleep(1);
  }
  // Join holds lock 14 for its whole run, so failing to get it means that a join has begun but has
  // not enabled the host yet. The registration is then left for that join, whose rollback
  // withdraws it if the join fails.
  if (QXCFileLock(14, 5) < 0) {
    talvenor::Log(LOG_INFO, "%s:%d join progress has been started", kSrc, __LINE__);
    QXCFileUnlock(5);
    _exit(0);
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to join cluster in %u seconds, unregister ovs", kSrc, __LINE__,
                static_cast<unsigned>(wait_sec));
  if (UlvoQXC::QXCHostRegisterOVS(false) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to UnRegister OVS", kSrc, __LINE__);
  }
  // Lock 14 is released only after OVS is unregistered, so a join that starts meanwhile cannot
  // pass its check for a running OVS just before it is withdrawn.
  QXCFileUnlock(14);
  QXCFileUnlock(5);
  _exit(0);
}

namespace {

// Opens a marker file of the raft recovery without following a link: true
// when a regular file is there.
bool MarkerExists(const std::string& path) {
  struct stat st;
  // lstat reports on the link itself, so a symbolic link at this path is not a regular file and
  // gives false, even when its target is one.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Two calls bring etcd back after raft corruption. "check" succeeds only when the corruption
// marker exists and exchanges it for the wait marker. "restart" succeeds only when the wait marker
// exists, restarts etcd and then removes it. A "restart" without an earlier "check" therefore
// answers 401, and any other handle 402.
void ClusterAPI::Member::RaftCorruptedHandle(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto handle = request->GetAndCheckString("handle", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  if (handle.IsInvalid() || !handle.IsSet()) {
    response->SetError(402, Json::Value());
    return;
  }
  const std::string corrupted = talvenor::RootPath("/tmp/qxc.etcd.raft.corrupted");
  const std::string wait = talvenor::RootPath("/tmp/qxc.etcd.wait.for.restart");
  if (handle.Get() == "check") {
    if (!UlvoQXC::Utils::GrantPrivileges(MarkerExists, corrupted)) {
      response->SetError(401, Json::Value());
      return;
    }
    talvenor::Log(LOG_ERR, "%s:%d Leader detected raft corrupted, majority will do new election", kSrc,
                  __LINE__);
    bool touched = UlvoQXC::Utils::GrantPrivileges([&] {
      // Removing the corruption marker makes the step single-use: a second "check" answers 401
      // until the marker is created again.
      unlink(corrupted.c_str());
      // O_EXCL with O_NOFOLLOW: a link or file planted in its place is
      // never written through.
      unlink(wait.c_str());
      int fd = open(wait.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      close(fd);
      return true;
    });
    if (!touched) talvenor::Log(LOG_ERR, "%s:%d Failed to touch file", kSrc, __LINE__);
    response->SetSuccess(Json::Value());
    return;
  }
  if (handle.Get() == "restart") {
    if (!UlvoQXC::Utils::GrantPrivileges(MarkerExists, wait)) {
      response->SetError(401, Json::Value());
      return;
    }
    talvenor::Log(LOG_WARNING, "%s:%d Leader elected, try restart etcd", kSrc, __LINE__);
    // The service event "ulvo-etcd-start": the host's etcd comes up again.
    int rc = UlvoQXC::Utils::GrantPrivileges(
        [] { return UlvoQXC::QXCServiceManage("etcd", UlvoQXC::kServiceRestart); });
    if (rc < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to emit etcd start", kSrc, __LINE__);
      response->SetError(401, Json::Value());
      return;
    }
    // Removed only after the restart was accepted. When it fails the marker stays, so the caller
    // can repeat "restart" without a new "check".
    UlvoQXC::Utils::GrantPrivileges([&] { unlink(wait.c_str()); });
    response->SetSuccess(Json::Value());
    return;
  }
  response->SetError(402, Json::Value());
}

// Probes one given host, or every host in the store when no id is given. The results go to the log
// only, so success means that the probes ran and not that the hosts can be reached.
void ClusterAPI::Member::UpdateConnection(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto hostid = request->GetAndCheckString("hostid", ULVO::PARAM_OPTIONAL, UlvoQXC::Utils::isUUID);
  if (hostid.IsInvalid()) {
    response->SetError(402, Json::Value());
    return;
  }
  std::vector<std::string> hosts;
  if (hostid.IsSet()) {
    hosts.push_back(hostid.Get());
  } else {
    int rc = DashCate::Host.List(hosts);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to List Host, errCode[%d]", kSrc, __LINE__, rc);
      response->SetError(500, Json::Value());
      return;
    }
  }
  for (const auto& id : hosts) {
    UlvoQXC::Sender sender(id);
    bool ok = UlvoDRNode::BaseSender::IsConnectable(sender.getConn());
    talvenor::Log(LOG_WARNING, "%s:%d Connection to host[%s] become %s.", kSrc, __LINE__, id.c_str(),
                  ok ? "connectable" : "inconnectable");
  }
  response->SetSuccess(Json::Value());
}

// Changes the number of CPU pins reserved for this host in four steps: reserve, read back,
// rebalance, store. The stored setting is written last, so it never names a number that was not
// granted, and a failure after the reservation calls undo. Without cpu_pin_num an empty change set
// is written.
void ClusterAPI::Member::Set(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto pin = request->GetAndCheckInt("cpu_pin_num", ULVO::PARAM_OPTIONAL);
  if (pin.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  talvenor::RedactedText(request->GetParam("")).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  const std::string self = DB::DBLocalhostID();
  Json::Value conf;
  if (UlvoQXC::QXCHostConfGet(self, conf) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host [%s] conf", kSrc, __LINE__, self.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value changes(Json::objectValue);
  // Tells undo whether the CPU groups were already rebalanced for the new number. If not, giving
  // the old reservation back is enough.
  bool rebalanced = false;
  int n = pin.Get(0);
  // The value to return to, read before anything changes. A host without a stored setting counts
  // as 0.
  const int previous = conf.get(K::cpu_pin_num, 0).asInt();
  auto undo = [&] {
    Json::Value back(Json::objectValue);
    back[K::cpu_pin_num] = previous;
    if (UlvoQXC::Utils::ResourceManagerDo(1, back, 3) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to rollback reserve cpu back to [%d] for host", kSrc,
                    __LINE__, previous);
    }
    if (rebalanced && UlvoQXC::Utils::IPCCpuCgroupRebalance() < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to send rebalance qos", kSrc, __LINE__);
    }
  };
  if (pin.IsSet()) {
    Json::Value reservation(Json::objectValue);
    reservation[K::vcpu_num] = 0;
    reservation[K::cpu_pin_num] = n;
    reservation[K::cpu_weight] = 1024;
    // Nothing has been granted when this fails, so the handler returns without undo.
    if (UlvoQXC::Utils::ResourceManagerDo(1, reservation, 3) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to reserve [%d] cpu pin for host", kSrc, __LINE__, n);
      response->SetError(521, Json::Value());
      return;
    }
    Json::Value got;
    if (UlvoQXC::Utils::ReservationManageGetCpuCore("/host", got) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get used cores for host", kSrc, __LINE__);
      response->SetError(411, Json::Value());
      undo();
      return;
    }
    // The reservation can succeed with fewer pins than requested, so the granted number is read
    // back. For example, with 2 stored, 4 requested and 3 granted, the answer is 521 and undo
    // reserves 2 again.
    if (got[K::cpu_pin_num].asInt() != n) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to reserve [%d] cpu pin for host, only [%d]", kSrc, __LINE__,
                    n, got[K::cpu_pin_num].asInt());
      response->SetError(521, Json::Value());
      undo();
      return;
    }
    if (UlvoQXC::Utils::IPCCpuCgroupRebalance() < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to send rebalance qos", kSrc, __LINE__);
      response->SetError(415, Json::Value());
      undo();
      return;
    }
    rebalanced = true;
    changes[K::cpu_pin_num] = n;
  }
  if (UlvoQXC::QXCHostConfSet(self, changes) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set host [%s] conf [%s]", kSrc, __LINE__, self.c_str(),
                  talvenor::JsonToString(changes).c_str());
    response->SetError(500, Json::Value());
    // Without a pin request nothing was reserved, so there is nothing to give back.
    if (pin.IsSet()) undo();
    return;
  }
  response->SetSuccess(Json::Value());
}

// Moves the cluster address of a one-host cluster. The lock is taken before the size is read and
// lives until the handler returns, so the size check, the host check and the update run under the
// same lock.
void ClusterAPI::Member::ClusterIPUpdate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto addr = request->GetAndCheckString("addr", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  if (addr.IsInvalid() || !addr.IsSet()) {
    response->SetError(402, Json::Value());
    return;
  }
  DB::DashLockDBG lock(300, DB::DashLockTable::none, DB::DashLockTable::allcategory,
                       std::string(kSrc) + ":ClusterIPUpdate:1457");
  if (!lock.IsLocked()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock", kSrc, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  unsigned size = UlvoQXC::QXCSizeCluster();
  // Any size other than 1 is refused, including a 0. With more members, the others would still
  // hold the old address.
  if (size != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot change etcd ip when number of member is [%u]", kSrc, __LINE__,
                  size);
    response->SetError(509, Json::Value());
    return;
  }
  Json::Value check;
  int code = UlvoQXC::QXCHostCheckBeforeInit(addr.Get(), check);
  if (code != 0) {
    talvenor::Log(LOG_ERR, "%s:%d host check return %d when update etcd ip to [%s]", kSrc, __LINE__,
                  code, addr.Get().c_str());
    // The code of the host check is passed on as the answer, with its details, or null when there
    // are none.
    response->SetError(code, check.empty() ? Json::Value() : check);
    return;
  }
  if (UlvoQXC::QXCHostUpdateIP(addr.Get(), false) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update etcd ip by [%s]", kSrc, __LINE__, addr.Get().c_str());
    response->SetError(520, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}



// StoreRejoinServe does the work. On refusal its result is mapped to an API code and its reason is
// returned to the caller, while the log gets the reason limited to 512.
void ClusterAPI::Member::StoreRejoin(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  Json::Value data;
  std::string why;
  const int rc = UlvoQXC::StoreRejoinServe(request->GetParam(""), &data, &why);
  if (rc == 0) {
    response->SetSuccess(data);
    return;
  }
  talvenor::Log(LOG_ERR, "%s:%d Store member not taken back: %s", kSrc, __LINE__,
                talvenor::LogText(why, 512).c_str());
  Json::Value err(Json::objectValue);
  err["reason"] = why;
  response->SetError(UlvoQXC::StoreRejoinCode(rc), err);
}

// Callers need no login here, so the id is first checked as a valid key segment and anything else
// is answered with 402. A store that cannot be read answers 500, so the caller does not mistake it
// for a statement about the host.
void ClusterAPI::Member::Removal(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::DB::IsValidKeySegment);
  if (host.IsInvalid()) {
    Json::Value err(Json::objectValue);
    err["reason"] = "host_id must name a host";
    response->SetError(402, err);
    return;
  }
  Json::Value data;
  if (UlvoQXC::RemovalNoticeServe(host.Get(), &data) != 0) {
    Json::Value err(Json::objectValue);
    err["reason"] = "the cluster store cannot be read here";
    response->SetError(500, err);
    return;
  }
  response->SetSuccess(data);
}

// The leaving host's side of a disjoin: it first checks that it can leave, then clears tasks,
// images, repositories, networks and finally its own record from the store, before the local
// removal. The order matters for a retry, because the handler starts by reading that record.
void ClusterAPI::Member::Disjoin(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto reserve = request->GetAndCheckBool("reserve_repo_data", ULVO::PARAM_OPTIONAL);
  if (reserve.IsInvalid()) {
    response->SetError(402, Json::Value());
    return;
  }
  // Without the parameter the repository data is not reserved. The same flag goes to the image and
  // the repository clean-up, so both treat the data alike.
  const bool keep = reserve.Get(false);
  if (!QXCIsEnabled()) {
    response->SetError(505, Json::Value());
    return;
  }
  const std::string id = DB::DBLocalhostID();
  Dashboard host(DashCate::Host, id);
  std::string member_id;
  // A missing local id is turned into -1 without a read, so one test covers a bad id, a failed
  // read and an empty member id.
  int rc = id == DB::kErrorPath ? -1 : host.Get(member_id, K::etcd_member_id);
  if (rc != 0 || member_id.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get etcd id[%s][%d]", kSrc, __LINE__, id.c_str(), rc);
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value obj;
  rc = host.Get(obj, K::object);
  if (rc != 0 || !obj.isObject() || obj[K::management_ip].asString().empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get mgmt ip[%s][%d]", kSrc, __LINE__, id.c_str(), rc);
    response->SetError(500, Json::Value());
    return;
  }
  // Asked before anything is changed, so a refusal here leaves the host a full member. Its code
  // and data are passed on as the answer.
  UlvoQXC::QXCResult can = UlvoQXC::HostCanRemove(id, false);
  if (can.code != 0) {
    response->SetError(can.code, can.data.empty() ? Json::Value() : can.data);
    return;
  }
  UlvoQXC::QXCResult group = UlvoQXC::vgConfHostGroupClear(id);
  if (group.code != 0) {
    response->SetError(group.code, group.data.empty() ? Json::Value() : group.data);
    return;
  }
  talvenor::Log(LOG_INFO, "%s:%d Start to leave cluster[%s][%s]", kSrc, __LINE__, id.c_str(),
                member_id.c_str());
  // A failed clean-up step answers 503: the caller must not read it as a
  // host that left.
  response->SetError(503, Json::Value());
  if (UlvoQXC::TaskDBCleanupByHost(id, false) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup info of task group which related to host [%s].", kSrc,
                  __LINE__, id.c_str());
    return;
  }
  if (UlvoQXC::GuestImageOnHostDisjoin(id, keep) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup image", kSrc, __LINE__);
    return;
  }
  rc = UlvoQXC::RepoCleanupNoLock(id, keep);
  // A result of -2 means that guests still run on the repositories. It gets its own code, 510, so
  // that the caller can tell it from the general 503 of a failed step.
  if (rc == -2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup repo because some vm are running", kSrc, __LINE__);
    response->SetError(510, Json::Value());
    return;
  }
  if (rc < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup repo", kSrc, __LINE__);
    return;
  }
  if (UlvoQXC::NetworkOnHostDisjoin(id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup network", kSrc, __LINE__);
    return;
  }
  // Comes after the other store clean-ups because the start of this handler needs the host record.
  // A step that fails earlier leaves the record in place, so the request can be sent again, while
  // after this line a repeat would answer 500.
  if (UlvoQXC::QXCDBHostCleanupNoLock(id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove host in dashboard[%s]", kSrc, __LINE__, id.c_str());
    return;
  }
  UlvoQXC::QXCHostRemove();
  talvenor::Log(LOG_INFO, "%s:%d leave cluster finished", kSrc, __LINE__);
  response->SetSuccess(Json::Value());
}

// Passes on the renewal parameters that are present and leaves out the absent ones, so
// QXCDBSessionRenew can tell a missing value from an empty one. Any failure there answers 504.
void ClusterAPI::Member::RenewSession(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  Json::Value params(Json::objectValue);
  for (const char* name : {"sealed", "crl", "rekey", "sealed_ca", "next_crl"}) {
    Json::Value v = request->GetParam(name);
    // A form post carries the sealed objects as their JSON text.
    Json::Value parsed;
    const bool object = std::string(name) == "sealed" || std::string(name) == "sealed_ca";
    // Only the two sealed members are parsed from text. A "sealed" string holding {"a":1} becomes
    // an object, while "crl", "next_crl" and "rekey" are passed on as they came. Text that does
    // not parse stays a string.
    if (object && v.isString() && talvenor::JsonParse(v.asString(), &parsed)) {
      v = parsed;
    }
    if (!v.isNull()) params[name] = v;
  }
  Json::Value answer(Json::objectValue);
  if (UlvoQXC::QXCDBSessionRenew(params, &answer) != 0) {
    response->SetError(504, Json::Value());
    return;
  }
  response->SetSuccess(answer);
}

}  // namespace UlvoQXCWebAPI
