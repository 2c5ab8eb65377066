// Handlers of "ULVO.QXC.VDisk".
#include "VDisk/vdisk.h"

#include <syslog.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "drgroup/drgroup.h"
#include "guestlib/instance/vdisk_live.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kFile = "vdisk.cc";
constexpr int kBadParam = 402;
constexpr int kListFailed = 601;
constexpr int kLoadFailed = 602;
constexpr int kUnloadFailed = 603;
constexpr int kEditFailed = 605;
constexpr int kDeleteFailed = 606;
constexpr int kProgressFailed = 607;
// The largest size in MiB whose byte count fits in 64 bits.
constexpr unsigned long long kMaxMiB = UINT64_MAX >> 20;

using UlvoQXC::Utils::IsNotEmpty;

void VDiskBadParameters(ULVO::APIRequest* request, ULVO::APIResponse* response, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, line,
                talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
  response->SetError(kBadParam, Json::Value());
}

// One element of an edit: the disk and the changes it asks for.
struct EditItem {
  std::string id;
  bool has_size = false;
  unsigned long long mib = 0;
  bool has_unmap = false;
  bool unmap = false;
};

// Reads one element of "vdisks": an object with a non-empty string
// "vdisk_id", an optional unsigned integer "vdisk_size" (MiB, small enough
// to count in bytes) and an optional boolean "unmap". False when malformed.
bool ReadEditItem(const Json::Value& e, EditItem& item) {
  if (!e.isObject() || !e["vdisk_id"].isString() || e["vdisk_id"].asString().empty()) return false;
  item.id = e["vdisk_id"].asString();
  if (e.isMember("vdisk_size")) {
    const Json::Value& s = e["vdisk_size"];
    if (!s.isIntegral() || !s.isConvertibleTo(Json::uintValue)) return false;
    item.mib = s.asLargestUInt();
    if (item.mib > kMaxMiB) return false;
    item.has_size = true;
  }
  if (e.isMember("unmap")) {
    if (!e["unmap"].isBool()) return false;
    item.unmap = e["unmap"].asBool();
    item.has_unmap = true;
  }
  return true;
}

// The required non-empty "vdisk_id"; false (answered 402) when invalid.
bool ReadDiskId(ULVO::APIRequest* request, ULVO::APIResponse* response, int line, std::string& id) {
  auto p = request->GetAndCheckString("vdisk_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  if (p.IsInvalid()) {
    VDiskBadParameters(request, response, line);
    return false;
  }
  id = p.Get();
  return true;
}

}  // namespace

// Lists the guest's disks ("guest_id") or the disks on a volume
// ("dst_vol"), with the optional members that "additional" asks for.
void VDiskAPI::List(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_OPTIONAL, IsNotEmpty);
  auto volume = request->GetAndCheckString("dst_vol", ULVO::PARAM_OPTIONAL, IsNotEmpty);
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid() || volume.IsInvalid() || additional.IsInvalid() ||
      (!guest.IsSet() && !volume.IsSet())) {
    VDiskBadParameters(request, response, __LINE__);
    return;
  }
  std::set<std::string> options;
  if (additional.IsSet()) {
    for (const auto& o : additional.Get())
      if (o.isString()) options.insert(o.asString());
  }
  const bool plan = options.count("lun_plan_id") > 0;
  const bool conf = options.count("vdisk_conf") > 0;

  std::vector<UlvoQXC::tagVDisk> disks;
  const bool by_guest = guest.IsSet();
  if (by_guest) {
    if (UlvoQXC::vDiskList(guest.Get(), disks) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list vdisks in guest: %s", kFile, __LINE__,
                    talvenor::LogText(guest.Get()).c_str());
      response->SetError(kListFailed, Json::Value());
      return;
    }
  } else if (UlvoQXC::vDiskCollectInVolume(volume.Get(), disks, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list vdisks in volume: %s", kFile, __LINE__,
                  talvenor::LogText(volume.Get()).c_str());
    response->SetError(kListFailed, Json::Value());
    return;
  }

  Json::Value list(Json::arrayValue);
  for (const auto& d : disks) {
    Json::Value o(Json::objectValue);
    o["vdisk_id"] = d.vdisk_id;
    o["guest_id"] = d.guest_id;
    if (by_guest) {
      o["repo_id"] = d.repo_id;
      o["total_size"] = static_cast<Json::UInt64>(d.size);
      o["used_size"] = static_cast<Json::UInt64>(d.used_size);
    } else {
      o["uuid"] = d.uuid;
      o["format"] = d.format;
      o["minor_id"] = d.minor_id;
      o["type"] = d.type;
      o["size"] = static_cast<Json::UInt64>(d.size);
      o["unmap"] = d.unmap;
    }
    if (plan) {
      std::string plan_id;
      if (UlvoDRGroup::Operation::ReplicaPlanIdGet(d.uuid, plan_id) == 0)
        o["lun_plan_id"] = plan_id;
    }
    if (conf) {
      o["mode"] = d.mode;
      o["is_dummy"] = d.is_dummy;
      o["is_meta_disk"] = d.is_meta_disk;
    }
    list.append(o);
  }
  Json::Value data(Json::objectValue);
  data["vdisks"] = list;
  response->SetSuccess(data);
}

// Applies the size and unmap changes of every element of "vdisks", going
// on past failures. A member an element leaves out keeps the disk's
// setting; a size below the disk's current one is refused and that element
// changes nothing. Any failed element: 605 (the others keep their changes).
void VDiskAPI::Edit(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  Json::Value vdisks = request->GetParam("vdisks");
  if (!vdisks.isArray()) {
    VDiskBadParameters(request, response, __LINE__);
    return;
  }
  std::vector<EditItem> items(vdisks.size());
  for (Json::ArrayIndex i = 0; i < vdisks.size(); ++i) {
    if (!ReadEditItem(vdisks[i], items[i])) {
      VDiskBadParameters(request, response, __LINE__);
      return;
    }
  }

  bool failed = false;
  for (const auto& item : items) {
    UlvoQXC::tagVDisk disk;
    if (UlvoQXC::vDiskGet(item.id, disk) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get vdisk object of vdisk[%s].", kFile, __LINE__,
                    talvenor::LogText(item.id).c_str());
      failed = true;
      continue;
    }
    if (item.has_size) {
      const unsigned long long bytes = item.mib << 20;
      if (bytes < disk.size) {
        talvenor::Log(LOG_ERR, "%s:%d Refused to shrink disk [%s] from [%llu] to [%llu] bytes",
                      kFile, __LINE__, item.id.c_str(), disk.size, bytes);
        failed = true;
        continue;
      }
      if (bytes != disk.size && UlvoQXC::vDiskResize(item.id, bytes) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to edit disk [%s] to [%llu]", kFile, __LINE__,
                      item.id.c_str(), item.mib);
        failed = true;
      }
    }
    if (item.has_unmap && item.unmap != disk.unmap &&
        UlvoQXC::vDiskUnmapSet(item.id, item.unmap) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set unmap[%d] to vdisk[%s].", kFile, __LINE__,
                    item.unmap ? 1 : 0, item.id.c_str());
      failed = true;
    }
  }
  if (failed) {
    response->SetError(kEditFailed, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Loads the disk on this host and renews the host's storage key: a failed
// load is 602, a failed key update answers the update's own code.
void VDiskAPI::Load(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string id;
  if (!ReadDiskId(request, response, __LINE__, id)) return;
  if (UlvoQXC::vDiskLoad(id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to load vDisk [%s]", kFile, __LINE__,
                  talvenor::LogText(id).c_str());
    response->SetError(kLoadFailed, Json::Value());
    return;
  }
  if (int rc = UlvoQXC::QXCLocalStorageKeyUpdate(); rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update storage key", kFile, __LINE__);
    response->SetError(rc, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Unloads the disk from this host: 603 when it cannot.
void VDiskAPI::Unload(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string id;
  if (!ReadDiskId(request, response, __LINE__, id)) return;
  if (UlvoQXC::vDiskUnload(id) != 0) {
    response->SetError(kUnloadFailed, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Deletes the disk's file and record: 606 when it cannot, or while the
// disk's guest runs on this host (its file is in use).
void VDiskAPI::Delete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string id;
  if (!ReadDiskId(request, response, __LINE__, id)) return;
  UlvoQXC::tagVDisk disk;
  if (UlvoQXC::vDiskGet(id, disk) == 0 && !disk.guest_id.empty() &&
      UlvoQXC::vgInstPid(disk.guest_id) > 0) {
    talvenor::Log(LOG_ERR, "%s:%d Refused to delete vDisk [%s] of running guest [%s]", kFile,
                  __LINE__, id.c_str(), talvenor::LogText(disk.guest_id).c_str());
    response->SetError(kDeleteFailed, Json::Value());
    return;
  }
  if (UlvoQXC::vDiskDelete(id, false, true) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete vDisk [%s]", kFile, __LINE__,
                  talvenor::LogText(id).c_str());
    response->SetError(kDeleteFailed, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// The progress of the disk's copy job: 607 when none can be read.
void VDiskAPI::GetProgress(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string id;
  if (!ReadDiskId(request, response, __LINE__, id)) return;
  int errcode = 0;
  unsigned long long total = 0;
  unsigned long long progress = 0;
  bool locked = true;
  if (UlvoQXC::vDiskAsyncJobProgressGet(id, errcode, total, progress, locked) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get disk [%s] clone progress", kFile, __LINE__,
                  talvenor::LogText(id).c_str());
    response->SetError(kProgressFailed, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["errcode"] = errcode;
  data["total_size"] = static_cast<Json::UInt64>(total);
  data["progress"] = static_cast<Json::UInt64>(progress);
  data["is_action_locked"] = locked;
  response->SetSuccess(data);
}

}  // namespace UlvoQXCWebAPI
