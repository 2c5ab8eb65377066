// NAS figures for the front's network tests: "ULVO.Core.System.Utilization"
// get and "ULVO.Core.Network.Interface" list answer what the test wrote to
// <root>/tmp/front_storage/nas.json ({"network": [...], "interfaces": [...]}),
// so a test fixes the order and values a host reports. Loaded before the
// NAS module, whose rows for these methods it takes.
#include <fstream>
#include <sstream>

#include "api_table.h"
#include "talvenor/hostroot.h"
#include "webapi/webapi.h"

namespace {

Json::Value Figures() {
  std::ifstream in(talvenor::RootPath("/tmp/front_storage/nas.json"));
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  if (!in || !Json::parseFromStream(b, in, &v, &errs) || !v.isObject()) return Json::Value();
  return v;
}

void Utilization(ULVO::APIRequest*, ULVO::APIResponse* rs) {
  Json::Value f = Figures();
  if (f.isNull()) {
    rs->SetError(117, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["network"] = f["network"];
  rs->SetSuccess(data);
}

void Interfaces(ULVO::APIRequest*, ULVO::APIResponse* rs) {
  Json::Value f = Figures();
  if (f.isNull()) {
    rs->SetError(117, Json::Value());
    return;
  }
  rs->SetSuccess(f["interfaces"]);
}

APITableEntry gTable[] = {
    {"ULVO.Core.System.Utilization", 1, "get", Utilization},
    {"ULVO.Core.Network.Interface", 1, "list", Interfaces},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" APITableEntry* GetAPITable() { return gTable; }
