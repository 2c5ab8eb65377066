// The plain upload method measured by bench_qxc_upload: receives the file
// and answers its size (the framework deletes it when the request ends).
#include "api_table.h"
#include "webapi/webapi.h"

namespace {

void Upload(ULVO::APIRequest* rq, ULVO::APIResponse* rs) {
  ULVO::APIUpload up(rq);
  Json::Value file(Json::objectValue);
  int rc = up.GetUploadFile(file);
  if (rc != 1) {
    rs->SetError(rc, Json::Value());
    return;
  }
  Json::Value d(Json::objectValue);
  d["size"] = file["size"];
  rs->SetSuccess(d);
}

APITableEntry gTable[] = {
    {"ULVO.BenchUpload", 1, "upload", Upload},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" APITableEntry* GetAPITable() { return gTable; }
