// A cluster-side repository module for the front's storage tests: it
// answers the "ULVO.QXC.Repo" methods and "ULVO.QXC.Guest"
// "check_stor_migrate" that the front forwards, on plain store records, so
// the front's handlers meet real hosts, real HTTP and a real store. It is
// loaded before the cluster module, whose rows for these methods it takes.
//
// Repository: object {repository_id, name, host_id, location_volume,
// soft_limit, hard_limit}, part state "online"; Host part
// repositories/<id>. A volume must be a folder under the host root. Knobs:
// a file <root>/tmp/front_storage/force_clean_fails makes force_clean
// answer 701; <root>/tmp/front_storage/stor_migrate holds the support value.
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "api_table.h"
#include "qxc/store/dashboard.h"
#include "qxc/cluster/upgrade.h"
#include "talvenor/hostroot.h"
#include "webapi/webapi.h"

namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be read is
// simply not a folder.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Builds 32 random hex digits with a dash before digits 8, 12, 16 and 20, which gives the
// 8-4-4-4-12 grouping, 36 characters in all.
std::string NewId() {
  std::random_device rd;
  std::mt19937_64 g(rd());
  std::ostringstream o;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) o << '-';
    o << hex[g() % 16];
  }
  return o.str();
}

// A parameter that is not a string comes back empty, so a caller's test for empty also refuses a
// value of the wrong type.
std::string Str(const APIRequest* rq, const char* name) {
  Json::Value v = rq->GetParam(name);
  return v.isString() ? v.asString() : std::string();
}

// A volume of this host: "/volumeN" naming a folder under the root.
bool GoodVolume(const std::string& volume) {
  return volume.rfind("/volume", 0) == 0 && volume.find("..") == std::string::npos &&
         IsDir(talvenor::RootPath(volume));
}

// Shared body of Create and Import. Empty parameters answer 402 for both; a bad volume or a failed
// store write answers the caller's own fail_code, 700 for Create and 702 for Import.
void MakeRepo(APIRequest* rq, APIResponse* rs, int fail_code) {
  const std::string volume = Str(rq, "volume");
  const std::string name = Str(rq, "name");
  if (name.empty() || volume.empty()) {
    rs->SetError(402, Json::Value());
    return;
  }
  if (!GoodVolume(volume)) {
    rs->SetError(fail_code, Json::Value());
    return;
  }
  const std::string host_id = DB::DBLocalhostID();
  const std::string id = NewId();
  Json::Value o(Json::objectValue);
  o["repository_id"] = id;
  o[K::name] = name;
  o[K::host_id] = host_id;
  o[K::location_volume] = volume;
  o[K::soft_limit] = rq->GetParam("soft_limit", 0);
  o["hard_limit"] = 256;
  if (rq->HasParam("enable_lower_notify")) o[K::enable_lower_notify] = rq->GetParam("enable_lower_notify");
  DB::Dashboard rec(DB::DashCate::Repository, id);
  // The writes run from left to right and the first failure stops the rest, so success is answered
  // only once the object, its state and the host's entry are all stored.
  if (rec.Set(o, K::object) != 0 || rec.Set("online", K::state) != 0 ||
      DB::Dashboard(DB::DashCate::Host, host_id).Set(Json::Value(""), std::string(K::repositories) + "/" + id) != 0) {
    rs->SetError(fail_code, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["repo_id"] = id;
  rs->SetSuccess(data);
}

void Create(APIRequest* rq, APIResponse* rs) {
  // A repository can be created only for the host that runs this module; a request without host_id
  // reads as empty and is refused like a foreign one.
  if (Str(rq, "host_id") != DB::DBLocalhostID()) {
    rs->SetError(402, Json::Value());
    return;
  }
  MakeRepo(rq, rs, 700);
}

// Unlike Create this does not look at host_id: the new record is filed under the local host
// whatever the request says.
void Import(APIRequest* rq, APIResponse* rs) { MakeRepo(rq, rs, 702); }

void ForceClean(APIRequest* rq, APIResponse* rs) {
  if (Str(rq, "volume").empty()) {
    rs->SetError(402, Json::Value());
    return;
  }
  // The knob file is looked up on each call, so a test can switch the failure on and off between
  // requests. Nothing on the volume is touched either way.
  if (Exists(talvenor::RootPath("/tmp/front_storage/force_clean_fails"))) {
    rs->SetError(701, Json::Value());
    return;
  }
  rs->SetSuccess(Json::Value());
}

void Delete(APIRequest* rq, APIResponse* rs) {
  const std::string id = Str(rq, "repo_id");
  Json::Value o;
  DB::Dashboard rec(DB::DashCate::Repository, id);
  if (id.empty() || rec.Get(o, K::object) != 0 || !o.isObject()) {
    rs->SetError(401, Json::Value());
    return;
  }
  // A guest blocks the delete when it names this repository and its statevalue is not zero. Guests
  // whose record cannot be read are passed over, and a missing statevalue counts as zero.
  std::vector<std::string> guests;
  DB::DashCate::Guest.List(guests);
  for (const auto& g : guests) {
    Json::Value go;
    if (DB::Dashboard(DB::DashCate::Guest, g).Get(go, K::object) != 0 || !go.isObject()) continue;
    if (go[K::repository_id].asString() == id && go[K::statevalue].asInt() != 0) {
      rs->SetError(707, Json::Value());
      return;
    }
  }
  // The owning host comes from the object read above, so that read must precede the removal of the
  // record.
  DB::Dashboard(DB::DashCate::Host, o[K::host_id].asString())
      .RmDirForce(std::string(K::repositories) + "/" + id);
  rec.RmDirForce();
  rs->SetSuccess(Json::Value());
}

// Reads the stored object, changes it and writes it whole, so fields not handled here, such as the
// volume and the host, survive. Both limits on lookup and write answer 500.
void Edit(APIRequest* rq, APIResponse* rs) {
  const std::string id = Str(rq, "repo_id");
  Json::Value o;
  DB::Dashboard rec(DB::DashCate::Repository, id);
  if (rec.Get(o, K::object) != 0 || !o.isObject()) {
    rs->SetError(500, Json::Value());
    return;
  }
  o[K::name] = Str(rq, "name");
  if (rq->HasParam("soft_limit")) o[K::soft_limit] = rq->GetParam("soft_limit");
  if (rq->HasParam("enable_lower_notify")) o[K::enable_lower_notify] = rq->GetParam("enable_lower_notify");
  if (rec.Set(o, K::object) != 0) {
    rs->SetError(500, Json::Value());
    return;
  }
  rs->SetSuccess(Json::Value());
}

void CheckEmpty(APIRequest* rq, APIResponse* rs) {
  const std::string volume = Str(rq, "volume");
  if (volume.empty()) {
    rs->SetError(402, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  // "/volume1" is tested as "/volume1/@talvenor" under the host root. Other content does not
  // matter, and a volume that does not exist also reports empty.
  data["is_empty"] = !Exists(talvenor::RootPath(volume + "/@talvenor"));
  rs->SetSuccess(data);
}

void CheckStorMigrate(APIRequest*, APIResponse* rs) {
  // The zero must be set here: when the file is absent the read leaves value untouched, and the
  // answer is then 0.
  int value = 0;
  std::ifstream in(talvenor::RootPath("/tmp/front_storage/stor_migrate"));
  in >> value;
  Json::Value data(Json::objectValue);
  data["stor_migrate_support"] = value;
  rs->SetSuccess(data);
}

// Every row refuses with 507 during an incompatible upgrade, as the
// cluster module's dispatcher does.
template <void (*F)(APIRequest*, APIResponse*)>
void Gate(APIRequest* rq, APIResponse* rs) {
  // The handler is a template argument, so Gate<F> is a plain function whose address fits a table
  // row. Only the value 1 refuses; other results let the call through.
  if (UlvoQXC::QXCIsIncompatibleUpgrading() == 1) {
    rs->SetError(507, Json::Value());
    return;
  }
  F(rq, rs);
}

APITableEntry gTable[] = {
    {"ULVO.QXC.Repo", 1, "create", Gate<Create>},
    {"ULVO.QXC.Repo", 1, "import", Gate<Import>},
    {"ULVO.QXC.Repo", 1, "force_clean", Gate<ForceClean>},
    {"ULVO.QXC.Repo", 1, "delete", Gate<Delete>},
    {"ULVO.QXC.Repo", 1, "edit", Gate<Edit>},
    {"ULVO.QXC.Repo", 1, "check_empty", Gate<CheckEmpty>},
    {"ULVO.QXC.Guest", 1, "check_stor_migrate", Gate<CheckStorMigrate>},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

// C linkage keeps the symbol name unmangled so that it can be looked up by name. The table is
// static, so the pointer stays valid while the module is loaded.
extern "C" APITableEntry* GetAPITable() { return gTable; }
