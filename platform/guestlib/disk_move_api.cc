// Web-API module `vdiskmoveapi`: the receiving end of a disk move between
// hosts (guestlib/front/disk_mover.h).
//
//   ULVO.QXC.VDisk.Move 1 receive (multipart: "disk" the new disk's record as
//       JSON text, "repo_id", then the disk file as part "file") -> null once
//       the disk is stored in the repository's folder and recorded.
//
// The sending host authenticates with the session of its DR-node credential
// toward this host; a call made with the cluster credential or without an
// administrator's session is refused with 105, so a disk only arrives
// through a credential registered for the move.
// Answers: 402 bad fields, a file that is no plain qcow2 image, a repository
// not of this host or a disk id that exists; 500 when the disk cannot be
// stored or recorded (nothing is left behind).
#include <syslog.h>

#include <cerrno>
#include <string>

#include "api_table.h"
#include "guestlib/front/disk_mover.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"

namespace {

constexpr char kFile[] = "disk_move_api.cc";

void Receive(ULVO::APIRequest* rq, ULVO::APIResponse* rs) {
  // Only an administrator's login session (the move's credential is one) may
  // place a disk.
  if (rq->GetEnv("AUTH_TYPE") != "session" || !rq->IsAdmin()) {
    talvenor::Log(LOG_ERR, "%s:%d Disk receive refused: no administrator session", kFile,
                  __LINE__);
    rs->SetError(105, Json::Value());
    return;
  }
  ULVO::APIUpload upload(rq);
  Json::Value fields(Json::objectValue);
  if (int rc = upload.GetUploadFile(fields); rc != 1) {
    talvenor::Log(LOG_ERR, "%s:%d GetUploadFile error, errnum [%d]", kFile, __LINE__, rc);
    rs->SetError(402, Json::Value());
    return;
  }
  // The text fields come as request parameters (JSON-read where they parse).
  Json::Value disk = rq->GetParam("disk");
  if (disk.isString() && !talvenor::JsonParse(disk.asString(), &disk)) disk = Json::Value();
  const Json::Value repo = rq->GetParam("repo_id");
  const std::string repo_id = repo.isString() ? repo.asString() : "";
  const std::string path = fields["path"].isString() ? fields["path"].asString() : "";
  int rc = UlvoQXC::vDiskMigrateReceive(disk, repo_id, path);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to receive disk into repo [%s]: %d", kFile, __LINE__,
                  talvenor::LogText(repo_id).c_str(), rc);
    rs->SetError(rc == -EINVAL || rc == -ENOENT || rc == -EEXIST ? 402 : 500, Json::Value());
    return;
  }
  rs->SetSuccess(Json::Value());
}

APITableEntry kTable[] = {
    {"ULVO.QXC.VDisk.Move", 1, "receive", Receive},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return kTable; }
