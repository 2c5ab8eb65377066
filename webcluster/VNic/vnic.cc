// Handler of "ULVO.QXC.VNic".
#include "VNic/vnic.h"

#include <syslog.h>

#include "guestlib/instance/vdisk_live.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {
constexpr const char* kFile = "vnic.cc";
}  // namespace

// Moves the vNIC "vnic_id" (a UUID) to the network "network_id" (a string,
// possibly empty): success null, 402 for bad parameters, 500 when the
// change fails.
void VNicAPI::ChangeNetwork(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto vnic = request->GetAndCheckString("vnic_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto network = request->GetAndCheckString("network_id", ULVO::PARAM_REQUIRED);
  if (vnic.IsInvalid() || network.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  if (UlvoQXC::VNicDoChangeNetwork(vnic.Get(), network.Get()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d VNicDoChangeNetwork failed", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
