// Guest edit and virtual-disk resize of "ULVO.QXC.Guest": set and
// resize_vdisk. Work that belongs to the host running the guest is sent
// there as guest requests.
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "Guest/guest.h"
#include "Guest/move_util.h"
#include "err_resp.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "guestlib/instance/vdisk_live.h"
#include "guestlib/records/vdisk.h"
#include "host_command.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/instance.h"
#include "qxc/migration/migrate.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

using guestmove::GuestLock;
using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
using UlvoQXC::Utils::isUUID;
namespace _k = UlvoQXC::DB::_k;

constexpr const char* kFile = "edit.cc";

// Puts kFile and the line in front of the arguments, so `fmt` must begin with "%s:%d" and may take
// at most two more "%s". Formats that use fewer are fine, as printf-style calls ignore surplus
// arguments. It returns nothing and is often joined by a comma to Fail(), which supplies the value
// the step returns.
void Log(int line, const char* fmt, const std::string& a = "", const std::string& b = "") {
  talvenor::Log(LOG_ERR, fmt, kFile, line, a.c_str(), b.c_str());
}

std::string Text(const Json::Value& v) { return talvenor::LogText(talvenor::JsonToString(v), 2048); }

// An entry that is not a string becomes "" instead of being dropped, so the other entries keep
// their positions. Editor::Usbs depends on that when it compares lists slot by slot with the host.
std::vector<std::string> Strings(const Json::Value& a) {
  std::vector<std::string> out;
  for (const auto& v : a) out.push_back(v.isString() ? v.asString() : "");
  return out;
}

// Starts from an array value so that an empty vector is sent as [] and not as null, which handlers
// such as UsbSet refuse.
Json::Value ToArray(const std::vector<std::string>& v) {
  Json::Value a(Json::arrayValue);
  for (const auto& s : v) a.append(s);
  return a;
}

// Merges `change` into the guest's stored configuration (the caller holds
// the guest's exclusive lock). 0 or negative.
// Written in one transaction that compares the record read, so a field
// another host changed meanwhile (its state, a move) is not put back.
int ConfMerge(const std::string& id, const Json::Value& change) {
  // The merge is shallow: a key in `change` replaces the whole stored value, so a new iso_images
  // list takes the place of the old one entirely, and keys not named in `change` keep what they
  // have. A record that is not an object is refused and left alone. Whatever the transaction
  // returns, callers see only 0 or -1.
  return UlvoQXC::UpdateRecordObject(DashCate::Guest, id,
                                     [&](Json::Value& conf) {
                                       if (!conf.isObject()) return -1;
                                       for (const auto& k : change.getMemberNames())
                                         conf[k] = change[k];
                                       return 0;
                                     }) == 0
             ? 0
             : -1;
}

// The host of a disk: the host of its repository. 0 or -1.
int DiskHost(const std::string& disk_id, std::string& host) {
  // Follows two records: the disk names its repository, the repository names its host. Each id is
  // tested as a UUID before it serves as a key, and `host` is written only when the whole chain
  // holds, so on -1 the caller's string is unchanged.
  Json::Value d, r;
  if (!isUUID(disk_id) || Dashboard(DashCate::vDisk, disk_id).Get(d, _k::object) != 0 ||
      !d.isObject())
    return -1;
  std::string repo = d[_k::repository_id].asString();
  if (!isUUID(repo) || Dashboard(DashCate::Repository, repo).Get(r, _k::object) != 0 ||
      !r.isObject() || !isUUID(r[_k::host_id].asString()))
    return -1;
  host = r[_k::host_id].asString();
  return 0;
}

// True when every entry of `ids` names one of `have`, each at most once.
bool AllBelong(const std::vector<std::string>& ids, const std::vector<std::string>& have) {
  // insert() reports false for an id seen before. With `have` {a, b}, the list {b, a} passes and
  // {a, a} fails, so a delete request cannot name the same item twice. An empty list passes.
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (std::find(have.begin(), have.end(), id) == have.end() || !seen.insert(id).second)
      return false;
  return true;
}

// Where a guest's instance is, for plugging work: 1 here, 0 elsewhere, -1
// when this host's daemon cannot tell.
int RunsHere(const std::string& id) {
  // Results 0 and -1 both become 0. The disk steps ask only when the record says the guest runs,
  // so "not running here" means that the work must be sent to another host. Only -2 is an error,
  // and then the caller undoes its change instead of guessing.
  int s = UlvoQXC::vgInstStatus(id);
  if (s == 1) return 1;
  return s == -2 ? -1 : 0;
}

// The edit itself; `resp` gets the answer.
class Editor {
 public:
  // Keeps a pointer and a reference, so request and response must outlive the object;
  // GuestAPI::Set uses it as a temporary within one statement.
  Editor(ULVO::APIRequest* request, ERR::Resp& resp) : request_(request), resp_(resp) {}
  // Calls the private steps in a fixed order. A step returns true to go on, also when it has
  // nothing to do, and false once it has put an error in `resp_`. A step may undo its own work,
  // but nothing undoes the steps completed before it, so a refused edit can be partly applied.
  void Run();

 private:
  // Returns false in every case, so a step can set the error and stop in a single return
  // statement.
  bool Fail(int code) {
    resp_.SetError(code);
    return false;
  }
  bool Lists();
  bool NicsDel();
  bool NicsAdd();
  bool NicsEdit();
  bool DummyDisk();
  bool DisksDel();
  bool DisksAdd();
  bool DisksEdit();
  bool Usbs();
  bool Isos();
  bool Settings();

  ULVO::APIRequest* request_;
  ERR::Resp& resp_;
  std::string id_;
  // Read once in Run, under the guest's lock, and trusted by most steps. DisksEdit and Isos read
  // the stored state again for themselves.
  int state_ = 0;
  // Gathers the settings that Settings writes in one merge. Run fills it from the request,
  // DummyDisk and Isos add to it, and if it is still empty at the end the HA step is skipped.
  Json::Value change_{Json::objectValue};
  // After Lists the first six are arrays, empty when not sent, so the steps can iterate without a
  // type test. `usbs_` may stay null, which Usbs reads as "leave the devices alone".
  Json::Value nics_del_, nics_add_, nics_edit_, disks_del_, disks_add_, disks_edit_, usbs_;
  // Set when one of the six NIC and disk lists has an entry; `usbs_` does not count. It makes Run
  // refresh the repository's copy of the configuration even when no plain setting changed.
  bool any_list_ = false;
};

bool Editor::Lists() {
  auto list = [&](const char* name, Json::Value& out) {
    // A missing list becomes an empty array, so "not sent" and "nothing to do" look the same to
    // the steps. Any other type makes Lists fail, and Run then answers 402 before it takes the
    // lock.
    out = request_->GetParam(name);
    if (out.isNull()) out = Json::Value(Json::arrayValue);
    if (!out.isArray()) return false;
    any_list_ = any_list_ || !out.empty();
    return true;
  };
  bool ok = list("vnics_del", nics_del_) && list("vnics_add", nics_add_) &&
            list("vnics_edit", nics_edit_) && list("vdisks_del", disks_del_) &&
            list("vdisks_add", disks_add_) && list("vdisks_edit", disks_edit_);
  usbs_ = request_->GetParam("usbs");
  return ok && (usbs_.isNull() || usbs_.isArray());
}

bool Editor::NicsDel() {
  if (nics_del_.empty()) return true;
  std::vector<std::string> have, del;
  if (UlvoQXC::vgConfNicGet(id_, have) != 0) return Log(__LINE__, "%s:%d Failed to get nic conf"), Fail(500);
  // An entry without an id yields "", which the guest's list should not contain, so the ownership
  // test below refuses it.
  for (const auto& e : nics_del_) del.push_back(e["vnic_id"].asString());
  if (!AllBelong(del, have))
    return Log(__LINE__, "%s:%d Some nics do not belong to the guest"), Fail(402);
  // The list is saved before the NICs are destroyed, so a failure between the two leaves no guest
  // configuration that names a NIC already gone.
  if (UlvoQXC::vgConfNicChange(id_, del, {}) != 0)
    return Log(__LINE__, "%s:%d Failed to save nic conf after deletion"), Fail(500);
  if (DestroyGuestNics(del, true) != 0) return Log(__LINE__, "%s:%d Failed to delete NICs"), Fail(903);
  return true;
}

bool Editor::NicsAdd() {
  if (nics_add_.empty()) return true;
  std::vector<std::string> have, added;
  if (UlvoQXC::vgConfNicGet(id_, have) != 0) return Log(__LINE__, "%s:%d Failed to get nic conf"), Fail(500);
  // The reverse order of NicsDel: the NICs must exist before the guest's list can name them.
  if (CreateGuestNics(id_, nics_add_, added) != 0)
    return Log(__LINE__, "%s:%d Failed to add more NICs"), Fail(903);
  if (UlvoQXC::vgConfNicChange(id_, {}, added) != 0) {
    Log(__LINE__, "%s:%d Failed to save NIC config");
    // The guest's list was not saved, so the new NICs would belong to nothing; they are destroyed
    // before the error is returned.
    DestroyGuestNics(added, true);
    return Fail(500);
  }
  return true;
}

bool Editor::NicsEdit() {
  if (nics_edit_.empty()) return true;
  std::vector<std::string> have;
  if (UlvoQXC::vgConfNicGet(id_, have) != 0)
    return Log(__LINE__, "%s:%d Failed to get nic list of guest [%s]", id_), Fail(903);
  // Entries are checked and written one at a time. If the third is refused, the first two have
  // already been changed and stay so.
  for (const auto& e : nics_edit_) {
    if (!e.isObject() || !e["vnic_id"].isString())
      return Log(__LINE__, "%s:%d Invalid vnic_edit entry: no id"), Fail(402);
    const std::string vnic = e["vnic_id"].asString();
    if (std::find(have.begin(), have.end(), vnic) == have.end())
      return Log(__LINE__, "%s:%d got non-existing nic id [%s]", vnic), Fail(402);
    // Merged into the vNic's record as it is when written (one transaction
    // that compares what it read).
    const int rc = UlvoQXC::UpdateRecordObject(DashCate::vNic, vnic, [&](Json::Value& o) {
      if (!o.isObject()) return -EIO;
      // Each field is taken only when it has the expected type; otherwise the stored value stays,
      // and no error is raised. Two names differ between request and record: network_id is stored
      // as the network group id, and mac as the MAC address. For a running guest Run has already
      // refused the other three fields, so only the network can change live.
      if (e["network_id"].isString()) o[_k::network_group_id] = e["network_id"].asString();
      if (e["prefer_sriov"].isBool()) o[_k::prefer_sriov] = e["prefer_sriov"].asBool();
      if (e["vnic_type"].isInt()) o[_k::vnic_type] = e["vnic_type"].asInt();
      if (e["mac"].isString()) o[_k::mac_address] = e["mac"].asString();
      return 0;
    });
    if (rc != 0) return Log(__LINE__, "%s:%d Failed to set vnic [%s]", vnic), Fail(903);
  }
  return true;
}

// A stopped guest's placeholder disk goes when a disk of mode 1 is added or
// a disk is edited to mode 1.
bool Editor::DummyDisk() {
  // Both lists count, since either can bring in a disk of mode 1. Entries of the wrong type are
  // ignored here; the steps that own the lists deal with them.
  bool mode1 = false;
  for (const Json::Value* list : {&disks_add_, &disks_edit_}) {
    for (const auto& e : *list) {
      if (e.isObject() && e[_k::vdisk_mode].isInt() && e[_k::vdisk_mode].asInt() == 1)
        mode1 = true;
    }
  }
  bool exists = false;
  // Asked even when no entry has mode 1, so a failed lookup stops any edit of a stopped guest, not
  // only those that would remove the placeholder.
  if (UlvoQXC::vDiskCheckDummyExist(id_, exists) != 0)
    return Log(__LINE__, "%s:%d Failed to check if dummy disk exists."), Fail(500);
  if (!mode1 || !exists) return true;
  std::string dummy;
  if (UlvoQXC::vDiskDummyIDGet(id_, dummy) != 0)
    return Log(__LINE__, "%s:%d Failed to get dummy disk id of guest [%s].", id_), Fail(500);
  if (!disks_del_.isArray()) disks_del_ = Json::Value(Json::arrayValue);
  Json::Value e(Json::objectValue);
  e["vdisk_id"] = dummy;
  // The removal is only queued: DisksDel later checks it, takes it off the list and deletes it
  // with the disks the caller named. Run must therefore call this step before DisksDel.
  disks_del_.append(e);
  // Stored later by Settings with the other changes.
  change_["auto_switch"] = 0;
  return true;
}

bool Editor::DisksDel() {
  if (disks_del_.empty()) return true;
  std::vector<std::string> have, del;
  if (UlvoQXC::vgConfDiskGet(id_, have) != 0) return Log(__LINE__, "%s:%d Failed to get disk conf"), Fail(500);
  for (const auto& e : disks_del_) del.push_back(e["vdisk_id"].asString());
  if (!AllBelong(del, have))
    return Log(__LINE__, "%s:%d Some disks do not belong to the guest"), Fail(402);
  Json::Value conf;
  if (UlvoQXC::vgConfGet(id_, conf) != 0) return Fail(500);
  // With no disk being added, more than this many must remain. A general VM with one disk cannot
  // lose it, as 0 left is not above 0. Any other guest with three disks cannot lose one, as 2 is
  // not above 2, while with four it can.
  size_t min = UlvoQXC::vgIsGeneralVM(conf) ? 0 : 2;
  std::vector<std::string> left;
  for (const auto& d : have)
    if (std::find(del.begin(), del.end(), d) == del.end()) left.push_back(d);
  // Disks added by the same edit lift the limit, whatever their number, because DisksAdd runs
  // right after this step.
  if (left.size() <= min && disks_add_.empty())
    return Log(__LINE__, "%s:%d There must be at least one vdisk left"), Fail(402);
  // The shorter list is saved first, then the disks are unplugged, and their data goes last. Until
  // that last step everything can be undone by writing `have` back, which is what the failure
  // paths below do.
  if (UlvoQXC::vgConfDiskSet(id_, left) != 0)
    return Log(__LINE__, "%s:%d Failed to save disk conf after deletion"), Fail(500);
  if (state_ == UlvoQXC::kGuestRunning) {
    int rc = 0;
    // The record says the guest runs, but not whether its instance is on this host; that decides
    // between a direct call and a request.
    int where = RunsHere(id_);
    if (where < 0) {
      Log(__LINE__, "%s:%d Failed to get guest state [%s]", id_);
      UlvoQXC::vgConfDiskSet(id_, have);
      return Fail(500);
    }
    if (where == 1) {
      talvenor::Log(LOG_ERR, "%s:%d Unplug [%zu] disk(s) from local guest [%s]", kFile, __LINE__,
                    del.size(), id_.c_str());
      rc = UlvoQXC::vgInstDiskHotUnplug(id_, del);
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Unplug [%zu] disk(s) from remote guest [%s]", kFile, __LINE__,
                    del.size(), id_.c_str());
      std::string host;
      if (UlvoQXC::vgConfHostGet(id_, host) != 0) {
        Log(__LINE__, "%s:%d Failed to get host id of guest [%s]", id_);
        rc = -1;
      } else {
        Json::Value p;
        p["guest_id"] = id_;
        p["vdisk_id"] = ToArray(del);
        UlvoDRCore::Response r = guestmove::Send(host, "ULVO.QXC.Guest", "hotunplug_vdisk", p);
        if (!r.isSuccess()) {
          Log(__LINE__, "%s:%d Failed to unplug disk on remote guest [%s]", id_);
          // Turns the remote handler's 924 back into the -2 a local unplug would return, so the
          // code below treats both alike.
          rc = r.getErrCode() == 924 ? -2 : -1;
        }
      }
    }
    if (rc != 0) {
      Log(__LINE__, "%s:%d Guest [%s] unplug disk failed", id_);
      // A failed restore is only logged; the caller still gets the unplug error, which is the
      // cause.
      if (UlvoQXC::vgConfDiskSet(id_, have) != 0)
        Log(__LINE__, "%s:%d Failed to restore old disk list [%s]", id_);
      return Fail(rc == -2 ? 924 : 904);
    }
  }
  // The point of no return. It is reached only when the guest is stopped or has let go of the
  // disks, so no running guest loses a disk it still uses.
  if (DeleteGuestDisks(del, false, false, true) != 0)
    return Log(__LINE__, "%s:%d Failed to delete disks"), Fail(904);
  return true;
}

bool Editor::DisksAdd() {
  if (disks_add_.empty()) return true;
  std::vector<std::string> have, added;
  if (UlvoQXC::vgConfDiskGet(id_, have) != 0) return Log(__LINE__, "%s:%d Failed to get disk conf"), Fail(500);
  Json::Value conf;
  if (UlvoQXC::vgConfGet(id_, conf) != 0) return Log(__LINE__, "%s:%d Failed to get guest conf"), Fail(500);
  // New disks are placed in the guest's own repository, so a configuration without one cannot take
  // any.
  if (!conf[_k::repository_id].isString()) return Log(__LINE__, "%s:%d no repository id"), Fail(500);
  int rc = CreateDataDisks(id_, conf[_k::repository_id].asString(), disks_add_, 0, !have.empty(),
                           added);
  // Result -2 from the creation has its own code, 410; other failures are reported as 904.
  if (rc != 0) return Log(__LINE__, "%s:%d Failed to add disks"), Fail(rc == -2 ? 410 : 904);
  // New disks go to the end, so the existing ones keep their positions in the list.
  std::vector<std::string> all = have;
  all.insert(all.end(), added.begin(), added.end());
  if (UlvoQXC::vgConfDiskSet(id_, all) != 0) {
    Log(__LINE__, "%s:%d Failed to save Disk config");
    DeleteGuestDisks(added, false, false, true);
    return Fail(500);
  }
  // For a stopped guest the saved list is all that is needed; there is no instance to plug the
  // disks into.
  if (state_ != UlvoQXC::kGuestRunning) return true;
  int where = RunsHere(id_);
  if (where < 0) {
    Log(__LINE__, "%s:%d Failed to get guest state [%s]", id_);
    // Undoes both halves of the work so far, the created disks and the saved list, since nothing
    // has reached the guest yet.
    DeleteGuestDisks(added, false, false, true);
    UlvoQXC::vgConfDiskSet(id_, have);
    return Fail(500);
  }
  if (where == 1) {
    talvenor::Log(LOG_ERR, "%s:%d Hotplug [%zu] disk(s) to local guest [%s]", kFile, __LINE__,
                  added.size(), id_.c_str());
    rc = UlvoQXC::vgInstDiskHotplug(id_, added);
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Hotplug [%zu] disk(s) to remote guest [%s]", kFile, __LINE__,
                  added.size(), id_.c_str());
    std::string host;
    if (UlvoQXC::vgConfHostGet(id_, host) != 0) {
      Log(__LINE__, "%s:%d Failed to get host id of guest [%s]", id_);
      rc = -1;
    } else {
      Json::Value p;
      p["guest_id"] = id_;
      p["vdisk_id"] = ToArray(added);
      // The number of disks the guest had before this edit: with two disks already present the
      // offset is 2. HotplugVDisk refuses a request without it.
      p["vdisk_offset"] = static_cast<Json::UInt>(have.size());
      UlvoDRCore::Response r = guestmove::Send(host, "ULVO.QXC.Guest", "hotplug_vdisk", p);
      if (!r.isSuccess()) {
        Log(__LINE__, "%s:%d Failed to hotplug disk on remote guest [%s]", id_);
        rc = -1;
      }
    }
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] hotplug disk failed with error code [%d]", kFile,
                  __LINE__, id_.c_str(), rc);
    // The new disks are deleted, data included, and the old list is written back, so a failed plug
    // leaves the guest with the disks it had before.
    DeleteGuestDisks(added, false, false, true);
    if (UlvoQXC::vgConfDiskSet(id_, have) != 0)
      Log(__LINE__, "%s:%d Failed to restore old disk list [%s]", id_);
    // Only a local plug can give -2 and so 944; every remote failure was set to -1 above and ends
    // as 904.
    return Fail(rc == -2 ? 944 : 904);
  }
  return true;
}

bool Editor::DisksEdit() {
  if (disks_edit_.empty()) return true;
  // One entry can ask for several things. A mode change is written at once in the loop, while
  // sizes and unmap settings are collected and each sent as one request afterwards, so a mode
  // already changed stays when a later request fails.
  Json::Value sizes(Json::arrayValue), unmaps(Json::arrayValue);
  for (const auto& e : disks_edit_) {
    if (!e.isObject()) return Fail(402);
    if (e["is_vdisk_size_edit"].asBool()) sizes.append(e);
    if (e["is_unmap_edit"].asBool()) {
      Json::Value u;
      u["vdisk_id"] = e["vdisk_id"];
      u["unmap"] = e["unmap"];
      unmaps.append(u);
    }
    // Written only when old and new mode were both sent and differ; an entry with just the new
    // mode changes nothing here.
    if (e["ori_vdisk_mode"].isInt() && e["vdisk_mode"].isInt() &&
        e["ori_vdisk_mode"].asInt() != e["vdisk_mode"].asInt() &&
        UlvoQXC::vDiskModeSet(e["vdisk_id"].asString(), e["vdisk_mode"].asInt()) < 0)
      return Log(__LINE__, "%s:%d Failed to set vdisk mode."), Fail(500);
  }
  if (!sizes.empty()) {
    int outcome = 0;
    std::string host;
    int state = 0;
    if (UlvoQXC::vgConfStateGet(id_, state) != 0) {
      Log(__LINE__, "%s:%d Failed to get guest state [%s]", id_);
      outcome = -1;
    } else {
      int rc = UlvoQXC::vgConfHostGet(id_, host);
      // Chooses who resizes. A running guest's disks are handled on the host that runs it, which
      // can grow them live. A guest that is not running, or for which the lookup gave -2, is
      // handled by the host of its repository.
      if (rc == -2 || (rc == 0 && state != UlvoQXC::kGuestRunning)) {
        Json::Value conf, repo;
        if (UlvoQXC::vgConfGet(id_, conf) != 0) {
          Log(__LINE__, "%s:%d Failed to get guest conf");
          outcome = -1;
        } else if (!isUUID(conf[_k::repository_id].asString()) ||
                   Dashboard(DashCate::Repository, conf[_k::repository_id].asString())
                           .Get(repo, _k::object) != 0) {
          Log(__LINE__, "%s:%d Failed to get repo %s", conf[_k::repository_id].asString());
          outcome = -1;
        } else if (!isUUID(repo[_k::host_id].asString())) {
          Log(__LINE__, "%s:%d Invalid host uuid %s", repo[_k::host_id].asString());
          outcome = -1;
        } else {
          host = repo[_k::host_id].asString();
        }
      } else if (rc != 0) {
        Log(__LINE__, "%s:%d Failed to get guest %s conf", id_);
        outcome = -1;
      }
    }
    if (outcome == 0) {
      Json::Value p;
      p["guest_id"] = id_;
      // The entries go unchanged, flag included, because ResizeVdisk skips those without
      // is_vdisk_size_edit.
      p["vdisks_edit"] = sizes;
      UlvoDRCore::Response r = guestmove::Send(host, "ULVO.QXC.Guest", "resize_vdisk", p, 200);
      if (!r.isSuccess()) {
        Log(__LINE__, "%s:%d Failed to send request to host %s to resize vdisk, request: %s", host,
            Text(p));
        // Keeps only two remote codes apart: 402 comes back as 402 and 904 as 904. All others end
        // as 401, for instance the 913 that ResizeVdisk gives when the guest could not be told of
        // the new size.
        outcome = r.getErrCode() == 402 ? -2 : r.getErrCode() == 904 ? -3 : -1;
      }
    }
    if (outcome == -3) return Log(__LINE__, "%s:%d Vdisk error, req: [%s].", Text(sizes)), Fail(904);
    if (outcome == -2)
      return Log(__LINE__, "%s:%d Invalid parameters, req: [%s].", Text(sizes)), Fail(402);
    if (outcome == -1) return Log(__LINE__, "%s:%d Unknown error [%s].", "-1"), Fail(401);
  }
  if (!unmaps.empty()) {
    std::string host;
    // The host is looked up for the first disk only and the whole list is sent there, so the
    // entries of one edit are expected to lie in repositories of the same host.
    bool ok = DiskHost(unmaps[0]["vdisk_id"].asString(), host) == 0;
    if (!ok) Log(__LINE__, "%s:%d Failed to get host of vdisk[%s].", unmaps[0]["vdisk_id"].asString());
    if (ok) {
      Json::Value p;
      p["vdisks"] = unmaps;
      UlvoDRCore::Response r = guestmove::Send(host, "ULVO.QXC.VDisk", "edit", p);
      if (!r.isSuccess()) {
        Log(__LINE__, "%s:%d Failed to send request to host [%s] to edit vdisk, request: [%s]",
            host, Text(p));
        ok = false;
      }
    }
    if (!ok) return Log(__LINE__, "%s:%d Set vDisk unmap error, req: [%s].", Text(unmaps)), Fail(904);
  }
  return true;
}

bool Editor::Usbs() {
  // An empty list changes nothing, just like a missing one. To release devices the caller has to
  // send "unmounted" entries.
  if (!usbs_.isArray() || usbs_.empty()) return true;
  Json::Value conf;
  if (UlvoQXC::vgConfGet(id_, conf) != 0)
    return Log(__LINE__, "%s:%d Failed to get old usb id from guest (%s).", id_), Fail(500);
  // Read before the new list is stored, since the running host needs to know what was attached.
  // Both lists are filled to at least four entries: one device "x" becomes "x" followed by three
  // "unmounted". A longer list is not cut.
  std::vector<std::string> old_list = Strings(conf[_k::usbs]);
  while (old_list.size() < 4) old_list.push_back("unmounted");
  std::vector<std::string> list = Strings(usbs_);
  while (list.size() < 4) list.push_back("unmounted");
  // The stored assignment comes first, so a device in use elsewhere is refused with 938 before the
  // running guest is touched.
  int rc = UlvoQXC::vgConfUsbAtomicSet(id_, list);
  if (rc == -1) return Log(__LINE__, "%s:%d Failed to set usbs to guest(%s).", id_), Fail(500);
  if (rc == -2)
    return Log(__LINE__, "%s:%d Failed to set usbs to guest(%s). Reason: [USB used]", id_), Fail(938);
  if (rc != 0) return Log(__LINE__, "%s:%d Unknown response: [%s]", std::to_string(rc)), Fail(411);
  if (state_ != UlvoQXC::kGuestRunning) return true;
  std::string host;
  if (UlvoQXC::vgConfHostGet(id_, host) != 0)
    return Log(__LINE__, "%s:%d Failed to get running host of guest (%s).", id_), Fail(500);
  Json::Value p;
  p["guest_id"] = id_;
  p["usb_ids"] = ToArray(list);
  // Sent along because the configuration already holds the new list when the other host receives
  // the request.
  p["old_usb_ids"] = ToArray(old_list);
  if (!guestmove::Send(host, "ULVO.QXC.Guest", "usb_set", p).isSuccess())
    return Log(__LINE__, "%s:%d Failed to set usbs (%s) for guest (%s).", Text(usbs_), id_),
           Fail(936);
  return true;
}

bool Editor::Isos() {
  Json::Value iso = request_->GetParam("iso_images");
  // Missing means "leave the images alone"; an empty list means "remove them" and is handled next.
  if (iso.isNull()) return true;
  if (iso.empty()) {
    iso = Json::Value(Json::arrayValue);
    // UpdateIsoImages refuses an empty list but accepts an empty string as an entry, so removing
    // all images is expressed as one "" entry.
    iso.append("");
  }
  // Stored a second time by Settings, with the same value. Its presence in `change_` also makes
  // Run refresh the repository's copy and go through the HA step at the end.
  change_[_k::iso_images] = iso;
  // Taken before the merge below, because the rollback at the end of this step needs the former
  // list.
  Json::Value old;
  if (UlvoQXC::vgConfGet(id_, old) != 0) return Log(__LINE__, "%s:%d Failed to get guest [%s] conf", id_), Fail(500);
  Json::Value set(Json::objectValue);
  set[_k::iso_images] = iso;
  // Whose rights open a user's file of the list at each start: the
  // caller's, named by the front (none: root's, an administrator's).
  set["iso_user"] = request_->GetParam("iso_user").isString() ? request_->GetParam("iso_user")
                                                             : Json::Value("");
  if (ConfMerge(id_, set) != 0)
    return Log(__LINE__, "%s:%d Failed to save iso images config in guest [%s].", id_), Fail(500);
  // `n` carries the outcome of the live update: 0 is success or nothing to do, -1 a general
  // failure, and a value above 1 says how far the guest got through the list, which the rollback
  // uses.
  int n = 0, state = 0;
  if (UlvoQXC::vgConfStateGet(id_, state) != 0) {
    Log(__LINE__, "%s:%d Failed to get guest state [%s]", id_);
    n = -1;
  } else if (state == UlvoQXC::kGuestRunning) {
    int where = UlvoQXC::vgInstStatus(id_);
    if (where == 1) {
      n = UlvoQXC::vgInstUpdateIsoImages(id_, iso);
      if (n != 0) Log(__LINE__, "%s:%d Failed to update iso images on local guest [%s].", id_);
    } else if (where < -1) {
      Log(__LINE__, "%s:%d Guest [%s] not found on this host.", id_);
      n = -1;
    } else {
      std::string host;
      if (UlvoQXC::vgConfHostGet(id_, host) != 0) {
        Log(__LINE__, "%s:%d Failed to get host id of guest [%s]", id_);
        n = -1;
      } else {
        Json::Value p;
        p["guest_id"] = id_;
        // The list itself: the running host's handler takes the entries.
        p["iso_images"] = iso;
        UlvoDRCore::Response r = guestmove::Send(host, "ULVO.QXC.Guest", "update_iso_images", p);
        if (!r.isSuccess()) {
          Log(__LINE__, "%s:%d Failed to update iso images on remote guest [%s]", id_);
          Json::Value e = r.toJson()["error"]["errors"]["ret"];
          // UpdateIsoImages leaves "ret" out when its own result was -1, so a missing value is
          // read as -1 here.
          n = e.isInt() ? e.asInt() : -1;
        }
      }
    }
  }
  if (n == 0) return true;
  Log(__LINE__, "%s:%d UpdateIsoImages fail in guest [%s].", id_);
  Json::Value back = old[_k::iso_images].isArray() ? old[_k::iso_images] : Json::Value(Json::arrayValue);
  // Keeps the first n-1 new entries and restores the rest. With old list [x, y], new list [a, b]
  // and n = 2, only index 0 is copied and [a, y] is stored. For n = 1 or a negative n the loop
  // does not run and the old list returns whole. The bound on iso.size() guards against an n
  // larger than the list.
  for (int i = 0; n > 1 && i < n - 1 && static_cast<Json::ArrayIndex>(i) < iso.size(); ++i) {
    if (static_cast<Json::ArrayIndex>(i) < back.size())
      back[i] = iso[i];
    else
      back.append(iso[i]);
  }
  set[_k::iso_images] = back;
  if (ConfMerge(id_, set) != 0) {
    Log(__LINE__, "%s:%d Failed to recover iso images config \t\t\t\t\t\t\t\tafter update fail in guest [%s].", id_);
    return Fail(500);
  }
  // Run stops on this, so the new list still held in `change_` is never merged by Settings.
  return Fail(932);
}

bool Editor::Settings() {
  // The configuration before the merge, needed twice: to see which CPU settings really change, and
  // to put them back if the host refuses them.
  Json::Value stored;
  if (UlvoQXC::vgConfGet(id_, stored) != 0) return Log(__LINE__, "%s:%d Failed to get guest [%s] conf", id_), Fail(500);
  if (!change_.empty() && ConfMerge(id_, change_) != 0) return Fail(500);
  // A setting sent with its stored value does not count, so resending an unchanged cpu_weight
  // causes no request to the host.
  auto differs = [&](const char* k) { return change_.isMember(k) && change_[k] != stored[k]; };
  // Only these two settings are applied to a running guest at once. For everything else, and for a
  // stopped guest, storing the value completes the step.
  if (state_ != UlvoQXC::kGuestRunning || !(differs(_k::cpu_pin_num) || differs(_k::cpu_weight)))
    return true;
  std::string host;
  int code = 0;
  Json::Value data;
  if (UlvoQXC::vgConfHostGet(id_, host) != 0) {
    Log(__LINE__, "%s:%d Failed to get running host of guest (%s).", id_);
    code = 500;
  } else {
    Json::Value p;
    p["guestid"] = id_;
    p["action"] = 3;
    p["app"] = 1;
    UlvoDRCore::Response r = guestmove::Send(host, "ULVO.QXC.Resource", "manipulate", p);
    if (!r.isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to process resource manipulate for guest [%s][%d].",
                    kFile, __LINE__, id_.c_str(), r.getErrCode());
      // The remote code and its error data are passed on to the caller; a failure without a
      // positive code becomes 999.
      code = r.getErrCode() > 0 ? r.getErrCode() : 999;
      data = r.toJson()["error"]["errors"];
    }
  }
  if (code == 0) {
    // Sent only after the resource change was accepted. If it fails the answer is 411, but the new
    // settings stay stored, because the host has already taken them.
    if (!guestmove::Send(host, "ULVO.QXC.Guest", "cpu_cgroup_rebalance", Json::Value(Json::objectValue))
             .isSuccess()) {
      Log(__LINE__, "%s:%d Failed to process cpu cgroup rebalance for guest (%s).", id_);
      Log(__LINE__, "%s:%d Failed to send qos rebalance webapi");
      return Fail(411);
    }
    return true;
  }
  Log(__LINE__, "%s:%d Failed to send res manipulate webapi for guest [%s]", id_);
  // Only the two CPU settings are put back; other settings of the same edit stay stored. A setting
  // the old configuration did not have is left as merged, since there is no earlier value to
  // restore.
  Json::Value back(Json::objectValue);
  for (const char* k : {_k::cpu_pin_num, _k::cpu_weight})
    if (stored.isMember(k)) back[k] = stored[k];
  if (ConfMerge(id_, back) != 0) Log(__LINE__, "%s:%d Failed to rollback after resource manipulate fail");
  // Written out instead of calling Fail(), because the host's error data has to go with the code.
  resp_.SetError(code);
  resp_.data = data;
  return false;
}

void Editor::Run() {
  auto guest = request_->GetAndCheckString("guest_id");
  // Logs the request in redacted form, since its parameters are printed in full, and sets 402.
  // Everything that uses it runs before the lock is taken.
  auto bad = [&](int line, const char* fmt) {
    talvenor::Log(LOG_ERR, fmt, kFile, line,
                  talvenor::LogText(talvenor::RedactedText(request_->GetParam("")), 4096).c_str());
    resp_.SetError(402);
  };
  // Lists is called last, so the lists are read only for a well-formed guest id. The checks up to
  // the lock change nothing, which means a malformed request neither waits for the guest nor
  // alters it.
  if (guest.IsInvalid() || !isUUID(guest.Get()) || !Lists())
    return bad(__LINE__, "%s:%d Bad parameters, request: %s");
  id_ = guest.Get();
  Json::Value iso = request_->GetParam("iso_images");
  if (!iso.isNull()) {
    // Stricter than the running host's check: "" and "unmounted" are not accepted from the caller.
    // An empty array passes and is turned into the "" entry by Isos.
    bool ok = iso.isArray();
    for (const auto& e : iso)
      ok = ok && e.isString() &&
           (UlvoQXC::GuestImageIsValidID(e.asString()) || UlvoQXC::GuestImageIsValidDsPath(e.asString()));
    if (!ok) return bad(__LINE__, "%s:%d Bad parameters (iso_images is invalid), request: %s");
  }
  // Settings of the change object, each checked for its type.
  for (const char* k : {"name", "video_card", "desc", "kb_layout", "boot_from"}) {
    auto v = request_->GetAndCheckString(k, ULVO::PARAM_OPTIONAL);
    if (v.IsInvalid()) return bad(__LINE__, "%s:%d Bad parameters, request: %s");
    // A setting that was not sent stays out of `change_`, so the merge leaves its stored value
    // alone.
    if (v.IsSet()) change_[k] = v.Get();
  }
  if (change_.isMember("boot_from") && change_["boot_from"] != "iso" && change_["boot_from"] != "disk")
    return bad(__LINE__, "%s:%d Bad parameters (boot_from is invalid), request: %s");
  // Settings held apart until the USB step is done, then moved into `change_`. The check on a
  // running guest reads cpu_passthru from here, not from `change_`.
  Json::Value late(Json::objectValue);
  for (const char* k : {"use_ovmf", "cpu_passthru", "hyperv_enlighten"}) {
    auto v = request_->GetAndCheckBool(k, ULVO::PARAM_OPTIONAL);
    if (v.IsInvalid()) return bad(__LINE__, "%s:%d Bad parameters, request: %s");
    if (v.IsSet()) (std::string(k) == "use_ovmf" ? change_ : late)[k] = v.Get();
  }
  for (const char* k : {"vcpu_num", "vram_size", "usb_version", "autorun", "cpu_pin_num", "cpu_weight"}) {
    auto v = request_->GetAndCheckInt(k, ULVO::PARAM_OPTIONAL);
    if (v.IsInvalid()) return bad(__LINE__, "%s:%d Bad parameters, request: %s");
    if (v.IsSet()) (std::string(k) == "autorun" ? late : change_)[k] = v.Get();
  }

  // Held until Run returns, so it covers all steps and the requests they send to other hosts. The
  // handlers that receive those requests must not take the guest's lock themselves, or they would
  // wait for this one.
  GuestLock lock(guestmove::Tag(kFile, "Set", __LINE__));
  if (guestmove::LockGuest(lock, id_, true) != 0) {
    Log(__LINE__, "%s:%d Failed to lock guest [%s]", id_);
    return (void)Fail(403);
  }
  // Read only once the lock is held, so that another locked operation cannot start or stop the
  // guest between this test and the work.
  if (UlvoQXC::vgConfStateGet(id_, state_) != 0) {
    Log(__LINE__, "%s:%d Failed to get guest state [%s]", id_);
    return (void)Fail(500);
  }
  // Only the two plain states, 0 and 1, can be edited; a guest in any other state is refused
  // before anything changes.
  if (state_ > 1 || state_ < 0) return (void)Fail(914);
  if (state_ == UlvoQXC::kGuestRunning) {
    // Collects what a running guest cannot take, so the edit is refused as a whole here and not
    // halfway through the steps. For NIC entries the mere presence of one of the three keys is
    // enough, even with an unchanged value.
    bool refuse = !nics_add_.empty() || !nics_del_.empty();
    for (const auto& e : nics_edit_)
      refuse = refuse || e.isMember("prefer_sriov") || e.isMember("mac") || e.isMember("vnic_type");
    Json::Value conf;
    // If the configuration cannot be read there is nothing to compare with, so the edit is
    // refused. When `refuse` was already true, `conf` stays null, and the comparisons below are
    // skipped by the short-circuit.
    if (!refuse && UlvoQXC::vgConfGet(id_, conf) != 0) {
      Log(__LINE__, "%s:%d Failed to get guest conf [%s]", id_);
      refuse = true;
    }
    for (const char* k : {"vcpu_num", "vram_size"})
      refuse = refuse || (change_.isMember(k) && change_[k].asInt() != conf[k].asInt());
    refuse = refuse || (late.isMember("cpu_passthru") &&
                        late["cpu_passthru"].asBool() != conf["cpu_passthru"].asBool());
    if (refuse) return (void)Fail(910);
  }
  if (!NicsDel() || !NicsAdd() || !NicsEdit()) return;
  // Has to come before DisksDel, which carries out the removal it queues, and only for a stopped
  // guest.
  if (state_ == UlvoQXC::kGuestOff && !DummyDisk()) return;
  // Deleting before adding matters: DisksAdd starts from the list DisksDel has saved and appends
  // to it.
  if (!DisksDel() || !DisksAdd() || !DisksEdit()) return;
  if (!Usbs()) return;
  // Must happen before Settings, which writes `change_` and is the last step to do so.
  for (const auto& k : late.getMemberNames()) change_[k] = late[k];
  if (!Isos()) return;
  if (!Settings()) return;
  // Done after all steps, so the repository receives the final configuration. A failure is only
  // logged, as the edit itself is already stored.
  if (!change_.empty() || any_list_) {
    Json::Value conf;
    if (UlvoQXC::vgConfGet(id_, conf) != 0 || UlvoQXC::RepoGuestLocalConfSet(id_, conf) != 0)
      Log(__LINE__, "%s:%d Failed to set local config in [%s]", id_);
  }
  if (!change_.empty()) {
    std::map<std::string, std::vector<int>> failures;
    // The failures come back per host, each with its list of codes, and are returned in that form
    // as the data of error 1503. The edit stays stored even then.
    if (UlvoQXC::haHostResEdit(id_, failures) != 0) {
      Json::Value data(Json::objectValue);
      for (const auto& [host, codes] : failures) {
        Json::Value a(Json::arrayValue);
        for (int c : codes) a.append(c);
        data[host] = a;
      }
      resp_.SetError(1503);
      resp_.data = data;
      return;
    }
  }
  resp_.code = 0;
  resp_.data = Json::Value();
}

}  // namespace

void GuestAPI::Set(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ERR::Resp resp;
  // Each way out of Run has set an answer in `resp`, so the response is filled in one place here.
  Editor(request, resp).Run();
  resp.SetAPIResponse(response);
}

void GuestAPI::ResizeVdisk(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id");
  Json::Value edits = request->GetParam("vdisks_edit");
  // A guest id that is not a UUID is refused before anything is read.
  if (guest.IsInvalid() || !isUUID(guest.Get()) || !(edits.isArray() || edits.isNull())) {
    // Unlike Editor::Lists, a missing list is accepted here and later counts as nothing to grow.
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  const std::string id = guest.Get();
  // The disk ids and the new sizes (MiB) of the entries that take part, as
  // two lists: every such entry adds its id ("" when it names none, which
  // no guest owns), but only a size that is a MiB count adds a size, so an
  // entry without one leaves the lists of different lengths.
  std::vector<std::string> ids;
  std::vector<uint32_t> sizes;
  for (const auto& e : edits) {
    if (!e.isObject() || !e["is_vdisk_size_edit"].isBool() || !e["is_vdisk_size_edit"].asBool())
      continue;
    ids.push_back(e["vdisk_id"].isString() ? e["vdisk_id"].asString() : "");
    if (e["vdisk_size"].isUInt() && e["vdisk_size"].asLargestUInt() <= UINT32_MAX)
      sizes.push_back(e["vdisk_size"].asUInt());
  }
  std::vector<std::string> owned;
  // Ownership is checked against the guest's stored disk list before any record is read. A list
  // that cannot be read is treated like a foreign disk and answers 402.
  bool own = UlvoQXC::vgConfDiskGet(id, owned) >= 0;
  if (!own) talvenor::Log(LOG_ERR, "%s:%d Failed to get guest owned disk list", kFile, __LINE__);
  for (size_t i = 0; own && i < ids.size(); ++i) {
    if (std::find(owned.begin(), owned.end(), ids[i]) == owned.end()) {
      talvenor::Log(LOG_ERR, "%s:%d Disk id %s is not belong to guest %s", kFile, __LINE__,
                    talvenor::LogText(ids[i]).c_str(), id.c_str());
      own = false;
    }
  }
  if (!own) {
    talvenor::Log(LOG_ERR, "%s:%d Check guest own disk failed", kFile, __LINE__);
    response->SetError(402, Json::Value());
    return;
  }
  auto bad_size = [&] {
    talvenor::Log(LOG_ERR, "%s:%d New disk size is not valid", kFile, __LINE__);
    response->SetError(402, Json::Value());
  };
  // The two lists are paired by index from here on. If one entry had no usable size, the sizes
  // after it would slide onto the wrong disks, so two ids with one size are refused as a whole.
  if (ids.size() != sizes.size()) {
    talvenor::Log(LOG_ERR, "%s:%d vector size not matched", kFile, __LINE__);
    return bad_size();
  }
  // Nothing to grow: done, nothing sent.
  if (ids.empty()) {
    response->SetSuccess(Json::Value());
    return;
  }
  std::vector<UlvoQXC::tagVDisk> records;
  int listed;
  {
    // The disk records in one read of the store, not one request each.
    UlvoQXC::DB::ReadSnapshot view({DashCate::vDisk});
    // The snapshot lives only for this block, so it is gone before any request is sent or any disk
    // is changed.
    listed = UlvoQXC::vDiskList(id, records);
  }
  if (listed < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get vdisk list of guest %s", kFile, __LINE__,
                  id.c_str());
    return bad_size();
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    // Widened before the multiplication: 4096 MiB is 4294967296 bytes, one more than 32 bits can
    // hold.
    const uint64_t want = static_cast<uint64_t>(sizes[i]) * 1048576ull;
    bool found = false;
    for (const auto& d : records) {
      if (d.vdisk_id != ids[i]) continue;
      found = true;
      // Disks only grow, and an equal size is refused too. For a disk of 10737418240 bytes, 10240
      // MiB is refused and 20480 passes. All entries are tested before the first request, so one
      // bad size leaves every disk as it was.
      if (d.size >= want) {
        talvenor::Log(LOG_ERR, "%s:%d Invalid new disk size %lu [%s]", kFile, __LINE__,
                      static_cast<unsigned long>(want), ids[i].c_str());
        return bad_size();
      }
    }
    // The guest's list named this disk but no record was found for it, so its present size is
    // unknown and it cannot be compared.
    if (!found) {
      talvenor::Log(LOG_ERR, "%s:%d Disk id %s is not belong to guest %s", kFile, __LINE__,
                    ids[i].c_str(), id.c_str());
      return bad_size();
    }
  }
  std::string host;
  Json::Value p;
  for (size_t i = 0; i < ids.size(); ++i) {
    Json::Value e;
    e["vdisk_id"] = ids[i];
    e["vdisk_size"] = sizes[i];
    p["vdisks"].append(e);
  }
  // The host of the first disk stands for all: the whole list is sent to it in one request.
  bool applied = DiskHost(ids[0], host) == 0;
  if (applied) {
    UlvoDRCore::Response r = guestmove::Send(host, "ULVO.QXC.VDisk", "edit", p);
    if (!r.isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to send request to host %s to edit vdisk, request: %s",
                    kFile, __LINE__, host.c_str(), Text(p).c_str());
      applied = false;
    }
  }
  // A disk of another host's repository grows live here, where its guest
  // runs, once that host made room for it.
  for (size_t i = 0; applied && i < ids.size(); ++i)
    applied = UlvoQXC::vDiskGrowLive(id, ids[i], static_cast<uint64_t>(sizes[i]) << 20) == 0;
  // The live growth stops at the first failure, and disks grown before it keep their new size. The
  // 904 reaches the user unchanged through Editor::DisksEdit.
  if (!applied) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to edit vdisk", kFile, __LINE__);
    response->SetError(904, Json::Value());
    return;
  }
  Json::Value conf;
  if (UlvoQXC::vgConfGet(id, conf) != 0) {
    response->SetError(500, Json::Value());
    return;
  }
  // A general VM is finished once its disks have grown. Other guests are also told of the change
  // by a command below, which needs them to run on this host.
  if (UlvoQXC::vgIsGeneralVM(conf)) {
    response->SetSuccess(Json::Value());
    return;
  }
  int status = UlvoQXC::vgInstStatus(id);
  int state = conf[_k::state].isInt() ? conf[_k::state].asInt() : 0;
  // Nobody to tell: the guest is stopped here, or it has no instance here and its record does not
  // say that it runs elsewhere.
  if (status == 0 || (status == -1 && state != UlvoQXC::kGuestRunning)) {
    response->SetSuccess(Json::Value());
    return;
  }
  if (status != 1) {
    // Running, but not here (or this host cannot tell): the guest cannot
    // be told from this host.
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest status", kFile, __LINE__);
    response->SetError(913, Json::Value());
    return;
  }
  unsigned char uuid[16];
  bool told = false;
  // Converts the 36-character text into the 16 bytes the command takes; uuid_parse returns 0 on
  // success.
  if (uuid_parse(id.c_str(), uuid) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get uuid of guest [%s]", kFile, __LINE__, id.c_str());
  } else {
    // Starts as a failure, so a call that returns without setting it is not mistaken for an answer
    // of 0.
    int vm_status = -1;
    int rc = VMCommHostCommand(&vm_status, 9, 1, uuid, nullptr, 0, nullptr, nullptr, 1, 120000000);
    if (rc < 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed asking guest [%s]", kFile, __LINE__, id.c_str());
    else if (vm_status != 0)
      talvenor::Log(LOG_ERR, "%s:%d vmcomm return error %d", kFile, __LINE__, vm_status);
    // Both must hold: the command was delivered, and the guest's side reported success.
    told = rc >= 0 && vm_status == 0;
  }
  // The disks have already grown at this point and are not shrunk back; 913 says only that the
  // guest was not told.
  if (!told) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to notify host to resize vdisk", kFile, __LINE__);
    response->SetError(913, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
