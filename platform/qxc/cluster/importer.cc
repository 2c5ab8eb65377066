/*
 * Turns a parsed export document into cluster store records, one category at a time. DBImporter
 * parses the text into a shared, constant JSON value, and the getters and runners it hands out
 * keep that value alive on their own. A runner maps each category to one of the write helpers,
 * which check ids and may adjust a copy of an object before storing it. Host-bound data is put
 * under the importing host's id on the way. There is no rollback: records written before a failure
 * stay in the store.
 */
#include "qxc/cluster/importer.h"

#include <cstdlib>
#include <functional>

#include "qxc/cluster/cluster_init.h"
#include "qxc/store/dashboard.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

using DB::Dashboard;
using DB::DashCate;

// Gives a null value for a missing member or a non-object, so calls can be nested without checking
// each level. The result refers into `v` or to the static null, so `v` must outlive it.
const Json::Value& Member(const Json::Value& v, const char* name) {
  static const Json::Value kNull;
  return v.isObject() && v.isMember(name) ? v[name] : kNull;
}

// Writes each object of an array under the id in `id_key`.
int WriteArray(const DashCate& cate, const Json::Value& arr, const char* id_key,
               const std::function<void(Json::Value&)>& fix = nullptr) {
  // An absent category arrives here as null and counts as success with nothing to write.
  if (!arr.isArray()) return 0;
  // Each object is copied because `fix` may change it, while the document is shared and constant.
  for (Json::Value obj : arr) {
    if (!obj.isObject()) continue;
    std::string id = obj[id_key].asString();
    // An unusable id ends the whole category, whereas an entry that is not an object is passed
    // over.
    if (!DB::IsValidKeySegment(id)) return -EINVAL;
    if (fix) fix(obj);
    if (Dashboard(cate, id).Set(obj, DB::_k::object) != 0) return -EIO;
  }
  return 0;
}

// Writes each member of an object under its name.
int WriteMap(const DashCate& cate, const Json::Value& map,
             const std::function<void(Json::Value&)>& fix = nullptr) {
  if (!map.isObject()) return 0;
  for (const auto& id : map.getMemberNames()) {
    if (!DB::IsValidKeySegment(id)) return -EINVAL;
    Json::Value obj = map[id];
    if (fix) fix(obj);
    if (Dashboard(cate, id).Set(obj, DB::_k::object) != 0) return -EIO;
  }
  return 0;
}

int WritePolicies(const DashCate& cate, const Json::Value& map) {
  if (!map.isObject()) return 0;
  for (const auto& id : map.getMemberNames()) {
    if (!DB::IsValidKeySegment(id)) return -EINVAL;
    // Each part is stored separately under the policy's id, so a policy exported without plans
    // gets no record for them.
    for (const char* part : {DB::_k::object, DB::_k::snap_plans, DB::_k::replica_plans}) {
      if (!map[id].isMember(part)) continue;
      if (Dashboard(cate, id).Set(map[id][part], part) != 0) return -EIO;
    }
  }
  return 0;
}

// Writes the repositories as host `self`'s, each linked under its record; 0, rc or -EIO.
int WriteRepositories(const Json::Value& repos, const std::string& self) {
  // The records come first, so a link is not made to a repository whose record failed to write.
  // This pass has also checked the ids that are used as path segments below.
  int rc = WriteArray(DashCate::Repository, repos, DB::_k::repository_id,
                      [&](Json::Value& o) { o[DB::_k::host_id] = self; });
  if (rc != 0 || !repos.isArray()) return rc;
  // Each repository is linked under this host, as one made here is.
  for (const auto& o : repos) {
    if (!o.isObject()) continue;
    const std::string id = o[DB::_k::repository_id].asString();
    if (Dashboard(DashCate::Host, self).Set(id, std::string(DB::_k::repositories) + "/" + id) != 0)
      return -EIO;
  }
  return 0;
}

}  // namespace

std::string ImportGetter::Get(int key) const {
  if (!doc_) return "";
  const Json::Value& host = Member(*doc_, "host");
  switch (key) {
    case kImportHostId:
      return Member(host, DB::_k::host_id).asString();
    case kImportManagementIp:
      return Member(host, DB::_k::management_ip).asString();
    case kImportBlockGuestNames: {
      Json::Value names(Json::arrayValue);
      // A missing `block_action` or guest list gives a null value, whose loop runs zero times, and
      // the result is then the text of an empty array.
      for (const auto& g : Member(Member(host, "block_action"), DB::_k::guests)) {
        names.append(g[DB::_k::name].asString());
      }
      return talvenor::JsonToString(names);
    }
    case kImportGuests: {
      const Json::Value& guests = Member(host, DB::_k::guests);
      return talvenor::JsonToString(guests.isArray() ? guests : Json::Value(Json::arrayValue));
    }
    case kImportChangeGuestIds: {
      Json::Value ids(Json::arrayValue);
      for (const auto& g : Member(Member(host, "change_guest_id_check"), DB::_k::guests)) {
        ids.append(g[DB::_k::guest_id].asString());
      }
      return talvenor::JsonToString(ids);
    }
    default:
      return "";
  }
}

int ImportRunnerImpl::run(int category) {
  // A non-zero fault code ends the run before anything is written.
  if (int code = Utils::FaultCode("import_category_" + std::to_string(category)); code != 0) {
    return code;
  }
  const Json::Value& doc = *doc_;
  const Json::Value& host = Member(doc, "host");
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath) return -EINVAL;
  switch (category) {
    case kImportNetwork:
      return WriteMap(DashCate::NetworkGroup, Member(doc, "network_groups"), [&](Json::Value& o) {
        if (o.isMember(DB::_k::nics)) {
          Json::Value nics(Json::objectValue);
          // The export holds one host's NICs directly, while the store keeps them by host: {"a":
          // 1} becomes {self: {"a": 1}}. Without the extra level, NIC names would stand where host
          // ids belong.
          nics[self] = o[DB::_k::nics];
          o[DB::_k::nics] = nics;
        }
        // An empty host id is filled with this host's; one that names a host is kept.
        if (o.isMember(DB::_k::host_id) && o[DB::_k::host_id].asString().empty()) {
          o[DB::_k::host_id] = self;
        }
      });
    case kImportVNic:
      return WriteMap(DashCate::vNic, Member(doc, "vnics"));
    case kImportRepo:
      return WriteRepositories(Member(host, DB::_k::repositories), self);
    case kImportGuest:
      return WriteArray(DashCate::Guest, Member(host, DB::_k::guests), DB::_k::guest_id);
    case kImportVDisk:
      // The `is_attached` member is dropped from the copy, so the stored disk does not carry the
      // exporting host's attachment state.
      return WriteArray(DashCate::vDisk, Member(host, DB::_k::vdisks), "vdisk_id",
                        [](Json::Value& o) { o.removeMember("is_attached"); });
    case kImportGuestAdmin:
      return WriteMap(DashCate::GuestAdmin, Member(doc, "guest_admin"));
    case kImportImage:
      return WriteMap(DashCate::Image, Member(doc, "image"), [&](Json::Value& o) {
        if (o.isMember(DB::_k::repos)) {
          Json::Value repos(Json::objectValue);
          // Nested by host id in the same way as the NICs of a network group.
          repos[self] = o[DB::_k::repos];
          o[DB::_k::repos] = repos;
        }
      });
    case kImportProtection:
      return WriteMap(DashCate::GuestReplica, Member(doc, "guest_replica"));
    case kImportPolicy: {
      int rc = WritePolicies(DashCate::SchedPolicy, Member(doc, "sched_policy"));
      // Retention policies are written only after all scheduling policies went in, so the first
      // error is the one returned.
      return rc != 0 ? rc : WritePolicies(DashCate::RetentionPolicy, Member(doc, "retention_policy"));
    }
    default:
      return -EINVAL;
  }
}

int DBImporter::import(const std::string& text) {
  Json::Value doc;
  // The new document is checked in a local value, so a failed import leaves an earlier one in
  // place.
  if (!talvenor::JsonParse(text, &doc) || !doc.isObject() || !doc["host"].isObject()) return -1;
  doc_ = std::make_shared<const Json::Value>(std::move(doc));
  return 0;
}

std::string DBImporter::hostId() const {
  return doc_ ? ImportGetter(doc_).Get(kImportHostId) : "";
}

bool DBImporter::changeGuestIdHandler() { return doc_ != nullptr; }

int DBImporter::getGetter(ImportGetter& getter) const {
  if (!doc_) return -1;
  // The getter shares the current document and keeps it even if this importer later parses
  // another.
  getter = ImportGetter(doc_);
  return 0;
}

int DBImporter::getRunner(ImportRunner& runner) const {
  if (!doc_) return -1;
  runner = ImportRunner(std::make_shared<ImportRunnerImpl>(doc_));
  return 0;
}

int DBImporter::runAll() const {
  if (!doc_) return 0;
  ImportRunnerImpl runner(doc_);
  // The order is the one listed, not that of the category numbers: networks (5) and virtual NICs
  // (7) go before repositories (2), guests (3) and disks (4).
  for (int category : {kImportNetwork, kImportVNic, kImportRepo, kImportGuest, kImportVDisk,
                       kImportGuestAdmin, kImportImage, kImportProtection, kImportPolicy}) {
    int rc = runner.run(category);
    // Later categories are not tried after a failure.
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to import category [%d]: %d", __FILE__, __LINE__,
                    category, rc);
      return rc;
    }
  }
  return 0;
}

}  // namespace UlvoQXC
