// The front web-API module: method tables and the one dispatcher that
// every exported row names.
//
// All tables are constant; the dispatcher keeps no state, so any number of
// requests may be dispatched at once.
#include "main.h"

#include <syslog.h>

#include "Cluster/cluster.h"
#include "Guest/guest.h"
#include "Guest/guest_image.h"
#include "Guest/guest_basic.h"
#include "Guest/guest_p2v.h"
#include "guestlib/front/guest_rows.h"
#include "Guest/guest_export.h"
#include "Guest/guest_ova.h"
#include "Guest/guest_action.h"
#include "Host/host.h"
#include "Log/log.h"
#include "HA/ha.h"
#include "Network/network.h"
#include "Network/sriov.h"
#include "Protection/GuestPlan.h"
#include "Protection/GuestSnap.h"
#include "Protection/GuestSnapPolicy.h"
#include "Repository/repository.h"
#include "Setting/setting.h"
#include "Sharing/sharing.h"
#include "guestlib/front/guest_action.h"
#include "guestlib/front/rights.h"
#include "qxc/services/host_state.h"
#include "qxc/web/task.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {

const APIHandlerEntry APIHandlerTable[] = {
#define ROW(flag, rights, api, version, method, handler) \
  {flag, Rights::rights, api, version, method, handler},
#include "rows.inc"
#undef ROW
    {0, Rights::kAdmin, nullptr, 0, nullptr, nullptr},
};

APITableEntry gTable[] = {
#define ROW(flag, rights, api, version, method, handler) \
  {api, version, method, TalvenorAPIWrapper},
#include "rows.inc"
#undef ROW
    {nullptr, 0, nullptr, TalvenorAPIWrapper},
};

// Exactly one row; the framework bounds the table itself.
SharingCheckEntry sharingTable[] = {
    {".*", 0, ".*", dummyFuncCheck},
};

static_assert(sizeof(APIHandlerTable) / sizeof(APIHandlerTable[0]) == kMethodCount + 1);
static_assert(sizeof(gTable) / sizeof(gTable[0]) == kMethodCount + 1);

int dummyFuncCheck(ULVO::APIRequest*, ULVO::APIResponse*) { return 1; }

bool CallerMayCall(Rights rights, ULVO::APIRequest* request, ULVO::APIResponse* response) {
  const std::string user = talvenor::LogText(request->GetLoginUserName());
  switch (rights) {
    case Rights::kOwn:
    case Rights::kAny:
      return true;
    case Rights::kAdmin:
      if (request->IsAdmin()) return true;
      break;
    case Rights::kAdvanced:
      if (UlvoTalvenor::IsAdminOrAdvancedUser(request)) return true;
      break;
    case Rights::kGuest: {
      if (request->IsAdmin()) return true;
      const Json::Value id = request->GetParam("guest_id", Json::Value());
      const std::string guest_id = id.isString() ? id.asString() : std::string();
      // These rows are an advanced user's: a guest's rules alone do not
      // open them.
      if (UlvoTalvenor::IsAdminOrAdvancedUser(request) &&
          UlvoTalvenor::IsGuestPermitted(request, guest_id))
        return true;
      talvenor::Log(LOG_ERR, "%s:%d Action on guest[%s] is not allowed from user[%s]", "main.cc",
                    __LINE__, talvenor::LogText(guest_id).c_str(), user.c_str());
      response->SetError(kErrNotAllowed, Json::Value());
      return false;
    }
  }
  talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user[%s]", "main.cc", __LINE__,
                user.c_str());
  response->SetError(kErrNotAllowed, Json::Value());
  return false;
}

void TalvenorAPIWrapper(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  const std::string& api = request->GetAPIClass();
  const int version = request->GetAPIVersion();
  const std::string& method = request->GetAPIMethod();

  for (size_t i = 0; i < kMethodCount; ++i) {
    const APITableEntry& row = gTable[i];
    if (api != row.api || version != row.version || method != row.method) continue;
    const APIHandlerEntry& entry = APIHandlerTable[i];
    // The caller first: nothing of the row (no store read of the gate, no
    // relay under the cluster credential) runs for a caller it refuses.
    if (!CallerMayCall(entry.rights, request, response)) return;
    if (entry.runs_when_host_not_ready == 0 && !UlvoQXC::QXCHostIsReady()) {
      response->SetError(kErrHostNotReady, Json::Value());
      return;
    }
    if (entry.handler != nullptr) {
      UlvoQXC::TaskHandler(entry.handler, request, response);
      return;
    }
    break;  // a row not served yet answers like an unknown method
  }

  talvenor::Log(LOG_ERR, "%s:%d Failed to run api, req:[%s,%d,%s]", "main.cc", __LINE__,
                talvenor::LogText(api).c_str(), version, talvenor::LogText(method).c_str());
  response->SetError(kErrNoSuchMethod, Json::Value());
}

}  // namespace TalvenorWebAPI

extern "C" APITableEntry* GetAPITable() { return TalvenorWebAPI::gTable; }
extern "C" TalvenorWebAPI::SharingCheckEntry* GetAPISharingCheckTable() {
  return TalvenorWebAPI::sharingTable;
}
