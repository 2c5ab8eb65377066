// Storage migration of "ULVO.QXC.Guest".
//
// check_stor_migrate: whether a move of a given size to a repository can be
// offered: the host's build must be newer than 22167
// (<root>/etc.defaults/VERSION, key "buildnumber"), the package "Sorvanel"
// in order (<root>/var/packages/Sorvanel/enabled), and the destination
// volume must have more free bytes than the size.
//
// stor_migrate (and its task stor_migrate_start): moves a stopped guest's
// disks and configuration to another repository, possibly of another host.
// Each disk file is copied whole to the destination (guestlib/front/disk_mover.h)
// through a DR-node credential of this host toward the destination host,
// registered for the move and deleted after it; nothing is cloned in place.
// Any failure after the first copy started deletes the new disks on the
// destination and gives the guest its former disk list back, so the guest
// is left as it was (state 0, old disks, old repository).
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "Guest/guest.h"
#include "Guest/handler_util.h"
#include "Guest/move_util.h"
#include "guestlib/front/disk_mover.h"
#include "guestlib/records/guest.h"
#include "guestlib/records/vdisk.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "qxc/web/upload.h"
#include "sitelink/conn.h"
#include "sitelink/node_create.h"
#include "sitelink/node_delete.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {

namespace _k = UlvoQXC::DB::_k;
constexpr const char* kFile = "stor_migrate.cc";
constexpr long kMinBuild = 22167;

// The value of `key` in a key="value" file (at most 15 characters kept, as
// the 16-byte buffer of the original reader); false when absent.
bool ReadKey(const std::string& path, const std::string& key, std::string& value) {
  talvenor::ScopedRootIds root;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.substr(0, eq) != key) continue;
    value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.size() > 15) value.resize(15);
    return true;
  }
  return false;
}

// 0 when the package is in order.
int PackageStatus(const std::string& package) {
  talvenor::ScopedRootIds root;
  return access(talvenor::RootPath("/var/packages/" + package + "/enabled").c_str(), F_OK) == 0
             ? 0
             : 1;
}

using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
constexpr int kStorMigrateSteps = 4;
// "list" requests that look for a new disk on the destination.
constexpr int kVerifyTries = 10;
// Unreadable "get_progress" answers in a row after which a copy counts as
// failed (the copy's own job may be gone with no further answer coming).
constexpr int kProgressFailLimit = 60;

void Sleep1() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// The disks of one move: where they go and which ids they have.
struct DiskMove {
  std::string dst_host;                  // the destination host ("" this host)
  std::vector<std::string> src_ids;      // in the guest's disk order
  std::vector<std::string> new_ids;      // in the order their copies started
};

// Deletes the new disks on the destination and records the source disks on
// the guest again.
void RollBackDisks(const std::string& guest_id, DiskMove& move) {
  for (const auto& id : move.new_ids) {
    Json::Value p(Json::objectValue);
    p["vdisk_id"] = id;
    if (!guestmove::Send(move.dst_host, "ULVO.QXC.VDisk", "delete", p).isSuccess())
      talvenor::Log(LOG_ERR, "%s:%d Failed to send request to host %s to delete vdisk", kFile,
                    __LINE__, move.dst_host.c_str());
  }
  move.new_ids.clear();
  if (UlvoQXC::vgConfDiskSet(guest_id, move.src_ids) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to restore disk on guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
}

// Polls the copy of `src_id` until it ended. 0 when it ended well (or its
// progress could not be read at all, left to the verification), -1 when it
// failed or its progress stayed unreadable kProgressFailLimit times in a row.
int WaitCopy(const std::string& src_id, unsigned long long moved, Json::Value& record,
             ULVO::APIResponse* response) {
  Json::Value p(Json::objectValue);
  p["vdisk_id"] = src_id;
  bool first = true;
  int fails = 0;
  for (;;) {
    UlvoDRCore::Response r;
    UlvoQXC::WebapiFunctor("ULVO.QXC.VDisk", 1)("get_progress", p, r);
    if (!r.isSuccess()) {
      Sleep1();
      if (first) return 0;
      if (++fails >= kProgressFailLimit) {
        talvenor::Log(LOG_ERR, "%s:%d Progress of disk [%s] unreadable %d times", kFile,
                      __LINE__, src_id.c_str(), fails);
        return -1;
      }
      continue;
    }
    first = false;
    fails = 0;
    const Json::Value& d = r.getData();
    const int err = d["errcode"].isInt() ? d["errcode"].asInt() : -1;
    const unsigned long long progress =
        d["progress"].isUInt64() ? d["progress"].asLargestUInt() : 0;
    const bool locked = d["is_action_locked"].isBool() ? d["is_action_locked"].asBool() : true;
    if (err != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s] migrate failed: %d", kFile, __LINE__,
                    src_id.c_str(), err);
      return -1;
    }
    if (UlvoQXC::vDiskCheckAsyncJobDone(locked ? 1 : 0, progress, false)) return 0;
    record["migrate_disk_progress"] = static_cast<Json::UInt64>(moved + progress);
    response->SetSuccess(record);
    Sleep1();
  }
}

// True once the destination lists disk `new_id` on `volume`.
bool VerifyOnDestination(const std::string& host, const std::string& volume,
                         const std::string& new_id) {
  Json::Value p(Json::objectValue);
  p["dst_vol"] = volume;
  UlvoDRCore::Response r;
  for (int i = 0; i < kVerifyTries; ++i) {
    r = guestmove::Send(host, "ULVO.QXC.VDisk", "list", p);
    const Json::Value data = r.getData();
    if (r.isSuccess())
      for (const auto& v : data["vdisks"])
        if (v["vdisk_id"].isString() && v["vdisk_id"].asString() == new_id) return true;
    Sleep1();
  }
  talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not listed on [%s]: %s", kFile, __LINE__,
                new_id.c_str(), volume.c_str(), talvenor::LogText(r.toStr(), 1024).c_str());
  return false;
}

// Moves every disk of the guest into the repository and records the new
// disks on the guest. 0; -2 when the disk library refused to start a copy
// with -2; -1 on any other failure (then the new disks are deleted and the
// guest keeps its disks). May set 500 on the response itself.
int MigrateGuestDisks(const std::string& guest_id, const std::string& repo_id, Json::Value& record,
                      ULVO::APIResponse* response, DiskMove& move) {
  Json::Value repo;
  if (Dashboard(DashCate::Repository, repo_id).Get(repo, _k::object) != 0 || !repo.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get info of repository[%s] from dashboard", kFile,
                  __LINE__, repo_id.c_str());
    return -1;
  }
  const std::string host_id = repo[_k::host_id].asString();
  const std::string self = UlvoQXC::DB::DBLocalhostID();
  move.dst_host = host_id == self ? "" : host_id;

  // A credential of this host toward the destination, for this move only.
  UlvoQXC::Sender sender(host_id);
  UlvoDRNode::Conn conn = sender.getConn();
  std::string session = conn.isValid() ? sender.getSession() : "";
  UlvoDRNode::DRNodeCredCreate cred;
  bool set = false;
  bool created = false;
  {
    talvenor::ScopedRootIds root;
    set = cred.setCred(conn, session);
    created = set && cred.process();
  }
  if (!session.empty()) {
    // The login session only served the registration.
    Json::Value p(Json::objectValue);
    p["session"] = session;
    guestmove::Send(move.dst_host, "ULVO.DR.Node.Session", "delete", p);
    std::fill(session.begin(), session.end(), '\0');
  }
  if (!set) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set credsession of conn [%s]", kFile, __LINE__,
                  talvenor::JsonToString(conn.toJson()).c_str());
    return -1;
  }
  const std::string cred_id = cred.getNode().getCredId();
  auto finish = [&](int result) {
    if (created) {
      bool ok;
      {
        talvenor::ScopedRootIds root;
        ok = UlvoDRNode::DRNodeCredDelete(cred_id).process();
      }
      if (!ok) talvenor::Log(LOG_ERR, "%s:%d Failed to delete credsession", kFile, __LINE__);
    }
    return result;
  };
  auto roll_back = [&](int result) {
    RollBackDisks(guest_id, move);
    return finish(result);
  };
  if (!created) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create cred", kFile, __LINE__);
    return finish(-1);
  }

  UlvoQXC::tagIscsiRemoteCloneInfo info;
  info.node_id = cred.getNode().getNodeId();
  info.dst_volume = repo[_k::location_volume].asString();
  info.cred_id = cred_id;
  Json::Value host;
  if (Dashboard(DashCate::Host, host_id).Get(host, _k::object) != 0 || !host.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host[%s] object", kFile, __LINE__,
                  host_id.c_str());
    return finish(-1);
  }
  info.storage_ip = host[_k::storage_ip].isString() ? host[_k::storage_ip].asString() : "";

  std::vector<UlvoQXC::tagVDisk> disks;
  if (UlvoQXC::vDiskList(guest_id, disks) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get source guest [%s] disk list", kFile, __LINE__,
                  guest_id.c_str());
    return finish(-1);
  }
  if (disks.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d No vdisk for guest[%s]", kFile, __LINE__, guest_id.c_str());
    return finish(-1);
  }
  unsigned long long total = 0;
  for (const auto& d : disks) {
    move.src_ids.push_back(d.vdisk_id);
    total += d.used_size;
  }
  unsigned long long moved = 0;
  record["migrate_disk_progress"] = static_cast<Json::UInt64>(0);
  record["migrate_disk_total"] = static_cast<Json::UInt64>(total);
  response->SetSuccess(record);

  for (const auto& d : disks) {
    info.src_attr = d.vdisk_id + ".qcow2";
    std::string new_id;
    int rc = UlvoQXC::vDiskMigrateNonBlocking(d.vdisk_id, repo_id, info, new_id);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to migrate disk [%s] to repo [%s]", kFile, __LINE__,
                    d.vdisk_id.c_str(), repo_id.c_str());
      return roll_back(rc == -2 ? -2 : -1);
    }
    move.new_ids.push_back(new_id);
    rc = WaitCopy(d.vdisk_id, moved, record, response);
    const bool listed = rc == 0 && VerifyOnDestination(move.dst_host, info.dst_volume, new_id);
    // Stops a copy still running (its progress was unreadable) and drops
    // its job; a disk it still stored goes with the roll-back.
    UlvoQXC::vDiskMigrateJobEnd(d.vdisk_id);
    if (rc != 0) return roll_back(-1);
    if (!listed) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to migrate all vdisks of guest [%s]", kFile, __LINE__,
                    guest_id.c_str());
      return roll_back(-1);
    }
    moved += d.used_size;
    record["migrate_disk_progress"] = static_cast<Json::UInt64>(moved);
    response->SetSuccess(record);
  }
  if (UlvoQXC::vgConfDiskSet(guest_id, move.new_ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set disk on guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(500, Json::Value());
    return roll_back(-1);
  }
  return finish(0);
}

}  // namespace

void GuestAPI::CheckStorMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto repo_id = request->GetAndCheckString("repo_id", ULVO::PARAM_OPTIONAL);
  auto size = request->GetAndCheckIntegral<unsigned long long>("stor_migrate_size",
                                                               ULVO::PARAM_OPTIONAL);
  if (repo_id.IsInvalid() || size.IsInvalid() || repo_id.IsSet() != size.IsSet()) {
    talvenor::Log(LOG_ERR, "%s:%d Wrong parameters, req: [%s]", kFile, __LINE__,
                  guest_util::ParamsText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  int support = 1803;
  std::string build;
  if (ReadKey(talvenor::RootPath("/etc.defaults/VERSION"), "buildnumber", build) &&
      !build.empty() && build.find_first_not_of("0123456789") == std::string::npos &&
      std::strtol(build.c_str(), nullptr, 10) > kMinBuild) {
    support = PackageStatus("Sorvanel") != 0 ? 1804 : 0;
    if (support == 0 && repo_id.IsSet()) {
      Json::Value repo;
      if (UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Repository, repo_id.Get())
                  .Get(repo, _k::object) != 0 ||
          !repo.isObject()) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get object of repo [%s]", kFile, __LINE__,
                      talvenor::LogText(repo_id.Get()).c_str());
        response->SetError(500, Json::Value());
        return;
      }
      Json::Value p(Json::objectValue);
      p["volume_path"] = repo[_k::location_volume];
      UlvoDRCore::Response answer;
      UlvoQXC::WebapiFunctor("ULVO.Core.Storage.Volume", 1)("get", p, answer);
      unsigned long long free_bytes = 0;
      const Json::Value field = answer.getData()["volume"]["size_free_byte"];
      const std::string text = field.isString() ? field.asString()
                               : field.isIntegral() ? std::to_string(field.asUInt64())
                                                    : "";
      if (!answer.isSuccess() || !UlvoQXC::Utils::stoull(text, free_bytes)) {
        talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]", kFile, __LINE__,
                      talvenor::LogText(talvenor::JsonToString(answer.getData()), 1024).c_str());
      } else if (size.Get() >= free_bytes) {
        support = 1801;
      }
    }
  }
  Json::Value data(Json::objectValue);
  data["stor_migrate_support"] = support;
  response->SetSuccess(data);
}

void GuestAPI::StorMigrateStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuest");
  polling.Start(response, wrapperStorMigrate, nullptr);
}

void GuestAPI::wrapperStorMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response, void*) {
  StorMigrate(request, response);
}

void GuestAPI::StorMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  guest_util::GuestLock lock(guest_util::Tag(kFile, "StorMigrate", __LINE__));
  Json::Value record(Json::objectValue);
  guestmove::Step(response, record, "Start", kStorMigrateSteps, 0);
  auto guest_p = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto repo_p = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (guest_p.IsInvalid() || repo_p.IsInvalid()) {
    guest_util::WrongParameters(response, kFile, __LINE__);
    return;
  }
  const std::string id = guest_p.Get();
  const std::string repo_id = repo_p.Get();
  auto fail = [&](int code, int line, const char* fmt, const std::string& a) {
    talvenor::Log(LOG_ERR, fmt, kFile, line, a.c_str());
    response->SetError(code, Json::Value());
  };
  if (guest_util::LockGuest(lock, id, true) != 0)
    return fail(403, __LINE__, "%s:%d Failed to lock src guest [%s]", id);
  Json::Value conf;
  if (UlvoQXC::vgConfGet(id, conf) != 0)
    return fail(900, __LINE__, "%s:%d Failed to get src guest [%s]", id);
  const int state = conf[_k::state].isInt() ? conf[_k::state].asInt() : -1;
  if (state != UlvoQXC::kGuestOff) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s][%d] is not off for vDisk migration", kFile, __LINE__,
                  id.c_str(), state);
    response->SetError(910, Json::Value());
    return;
  }
  Json::Value repo;
  if (Dashboard(DashCate::Repository, repo_id).Get(repo, _k::object) != 0 || !repo.isObject())
    return fail(500, __LINE__, "%s:%d Repo[%s] does not exist", repo_id);

  Json::Value snap(Json::objectValue);
  snap["access_key"] = id;
  snap["key_type"] = 0;
  snap["is_count_only"] = true;
  UlvoDRCore::Response count;
  UlvoQXC::WebapiFunctor("ULVO.QXC.GuestSnap", 1)("list", snap, count);
  if (!count.isSuccess() || !count.getData().isMember("count")) {
    talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]/ request [%s]", kFile, __LINE__,
                  talvenor::LogText(count.toStr(), 1024).c_str(),
                  talvenor::JsonToString(snap).c_str());
    response->SetError(1601, Json::Value());
    return;
  }
  if (!count.getData()["count"].isIntegral() || count.getData()["count"].asLargestInt() != 0)
    return fail(1802, __LINE__, "%s:%d Guest [%s] has snapshots", id);

  if (UlvoQXC::vgConfStateChange(id, UlvoQXC::kGuestOff, UlvoQXC::kGuestStorMigrating) != 0)
    return fail(500, __LINE__, "%s:%d Failed to set guest state [%s]", id);
  // From here on the guest goes back to 0 whatever happens.
  auto end = [&] {
    if (UlvoQXC::vgConfStateChange(id, UlvoQXC::kGuestStorMigrating, UlvoQXC::kGuestOff) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to set guest state [%s]", kFile, __LINE__, id.c_str());
  };

  guestmove::Step(response, record, "Migrating vDisk", kStorMigrateSteps, 1);
  DiskMove move;
  if (MigrateGuestDisks(id, repo_id, record, response, move) != 0) {
    fail(904, __LINE__, "%s:%d Failed to migrate disks", "");
    return end();
  }

  guestmove::Step(response, record, "Handling config", kStorMigrateSteps, 2);
  std::string serial;
  if (UlvoQXC::vgConfSerialNumberGet(id, serial) == 0) conf[_k::serial_number] = serial;
  if (UlvoQXC::RepoConfMigrate(id, repo_id, conf) != 0) {
    // The guest still names its former repository: give it its former
    // disks back rather than leave it on the new ones.
    talvenor::Log(LOG_ERR, "%s:%d Failed to migrate repo's config in guest [%s]", kFile,
                  __LINE__, id.c_str());
    RollBackDisks(id, move);
    response->SetError(500, Json::Value());
    return end();
  }

  guestmove::Step(response, record, "Cleaning vDisk", kStorMigrateSteps, 3);
  for (const auto& d : conf[_k::vdisks]) {
    const std::string old = d.isString() ? d.asString() : "";
    if (UlvoQXC::vDiskDelete(old, false, true) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete disk [%s]", kFile, __LINE__, old.c_str());
  }
  guestmove::Step(response, record, "Finishing", kStorMigrateSteps, 4);
  end();
}

}  // namespace UlvoQXCWebAPI
