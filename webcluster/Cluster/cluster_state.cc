// "ULVO.QXC.Cluster" state_get and udc_check: state-daemon keys and the
// cluster-wide weekly UDC gate.
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "Cluster/cluster.h"
#include "qxc/store/dashboard.h"
#include "qxc/state/stated.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kSrc = "Cluster/cluster";
// A UDC run is allowed once more than this has passed since the last one.
constexpr long long kUdcPeriod = 604800;

}  // namespace

// Answers {key: value} for the keys the state daemon knows (null when none),
// 402 for a "keys" that is not an array, 519 when the daemon is not there.
void ClusterAPI::StateGet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  response->SetError(401, Json::Value());
  const Json::Value keys = request->GetParam("keys");
  if (!keys.isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  talvenor::RedactedText(request->GetParam("")).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  UlvoQXC::State::StatedConnection conn;
  if (conn.Init(conn.Endpoint()) != 0) {
    response->SetError(519, Json::Value());
    return;
  }
  Json::Value result;
  for (const Json::Value& k : keys) {
    if (!k.isConvertibleTo(Json::stringValue)) continue;
    const std::string key = k.asString();
    std::string value = UlvoQXC::State::unknown;
    const int rc = conn.Get(key, value);
    if (rc < 0) {
      // The daemon went away (or answered nonsense) mid-request: not a key
      // it lacks.
      talvenor::Log(LOG_ERR, "%s:%d The state daemon did not answer for key [%s]", kSrc, __LINE__,
                    key.c_str());
      response->SetError(519, Json::Value());
      return;
    }
    if (rc == 0) result[key] = value;
  }
  response->SetSuccess(result);
}

// Answers {"allow_udc": 1} and stores now as the cluster's last UDC run when
// more than a week passed since the stored one, else {"allow_udc": 0}.
void ClusterAPI::UDCCheck(ULVO::APIRequest* /*request*/, ULVO::APIResponse* response) {
  namespace DB = UlvoQXC::DB;
  response->SetError(401, Json::Value());
  const long long now = static_cast<long long>(std::time(nullptr));
  DB::Dashboard controller(DB::DashCate::ClusterController, DB::kSkipPath);

  long long last = 0;
  if (controller.Exist(DB::_k::udc_timestamp) == 0) {
    std::string text;
    if (controller.Get(text, DB::_k::udc_timestamp) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get udc_timestamp using Dashboard::Get.", kSrc, __LINE__);
      return;
    }
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    last = (errno == 0 && end != text.c_str()) ? parsed : 0;
  }

  Json::Value result(Json::objectValue);
  result["allow_udc"] = 0;
  if (now - last > kUdcPeriod) {
    char buf[50];
    std::snprintf(buf, sizeof(buf), "%lld", now);
    if (controller.Set(std::string(buf), DB::_k::udc_timestamp) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to update udc_timestamp using Dashboard::Set.", kSrc, __LINE__);
      return;
    }
    result["allow_udc"] = 1;
  }
  talvenor::Log(LOG_ERR, "%s:%d %lld secs since last UDC in cluster.", kSrc, __LINE__, now - last);
  response->SetSuccess(result);
}

}  // namespace UlvoQXCWebAPI
