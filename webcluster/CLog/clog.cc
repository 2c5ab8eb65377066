#include "CLog/clog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "qxc/clusterlog/cluster_log.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {
constexpr const char* kSrc = "CLog/clog";
}  // namespace

void CLogAPI::GetSeqNum(ULVO::APIRequest* /*request*/, ULVO::APIResponse* response) {
  int64_t add = 0, del = 0;
  if (UlvoQXC::ClusterLogGetSeqNum(&add, &del) != 0) {
    response->SetError(401, Json::Value());
    talvenor::Log(LOG_ERR, "%s:%d ClusterLogGetSeqNum failed", kSrc, __LINE__);
    return;
  }
  Json::Value out(Json::objectValue);
  out["add_seq_num"] = static_cast<Json::Int64>(add);
  out["del_seq_num"] = static_cast<Json::Int64>(del);
  response->SetSuccess(out);
}

void CLogAPI::Download(ULVO::APIRequest* /*request*/, ULVO::APIResponse* response) {
  ULVO::APIDownload download(response);
  std::string path;
  if (UlvoQXC::ClusterLogBackupDB(path) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d ClusterLogBackupDB failed", kSrc, __LINE__);
    return;
  }
  response->SetEnableOutput(false);
  download.SetHeader("content-disposition", "attachment; filename=log.sql");
  download.SetXSendFileDisabled();
  // The framework keeps the open file, so the copy can go at once.
  download.Output(path);
  // The copy lies in the root's temporary folder, which need not be
  // writable by the worker's user.
  talvenor::ScopedRootIds root;
  if (unlink(path.c_str()) != 0) {
    talvenor::Log(LOG_DEBUG, "%s:%d Failed to unlink: %s", kSrc, __LINE__, path.c_str());
  }
}

}  // namespace UlvoQXCWebAPI
