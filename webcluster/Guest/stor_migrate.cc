// Storage migration checks ("check_stor_migrate"): whether a move of a
// given size to a repository can be offered: the host's build must be
// newer than 22167 (<root>/etc.defaults/VERSION, key "buildnumber"), the
// package "Sorvanel" in order (<root>/var/packages/Sorvanel/enabled), and
// the destination volume must have more free bytes than the size.
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "Guest/guest.h"
#include "Guest/handler_util.h"
#include "qxc/dashboard.h"
#include "qxc/sender.h"
#include "qxc/upload.h"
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

}  // namespace UlvoQXCWebAPI
