// APIUpload and APIDownload.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "webapi/webapi.h"
#include "wire.h"

namespace ULVO {

// Output hands its descriptor to this object, so the file stays open until the last shared pointer
// to it is gone.
APIDownloadFile::~APIDownloadFile() {
  if (fd >= 0) ::close(fd);
}

namespace internal {
// The worker's channel to the front (task_store.cc); -1 in every other process.
int TaskCloseFd();
}  // namespace internal

namespace {

// Asks the front to wait for the end of the upload's body: 1 with the final
// {"fields","files"} in `info`, else an error number.
int WaitForBody(Json::Value* info) {
  int sock = internal::TaskCloseFd();
  if (sock < 0) return kErrUploadFailed;
  Json::Value msg(Json::objectValue);
  msg["session"]["op"] = "upload_wait";
  if (!apihost::SendMessage(sock, msg)) return kErrUploadFailed;
  Json::Value reply;
  int fd = -1;
  if (apihost::ReceiveMessage(sock, &reply, &fd) != 1) return kErrUploadFailed;
  // The reply may carry a descriptor that is of no use here; closing it prevents a leak.
  if (fd >= 0) ::close(fd);
  const Json::Value& answer = reply["session_reply"];
  if (!answer.isObject() || !answer["code"].isInt()) return kErrUploadFailed;
  int code = answer["code"].asInt();
  // The front reports success as 0 while this function reports it as 1, so a nonzero code is
  // passed on as the error number.
  if (code != 0) return code;
  if (!answer["info"].isObject()) return kErrUploadFailed;
  *info = answer["info"];
  return 1;
}

}  // namespace

// Merges the form fields into `out`: a field replaces a member of the same name, other members
// stay, and a value that is not an object is discarded first. It does not wait for the body, so it
// gives the fields known so far.
int APIUpload::GetUploadParam(Json::Value& out) {
  if (!request_ || !request_->IsUploadRequest()) return kErrUploadNotUpload;
  if (!out.isObject()) out = Json::Value(Json::objectValue);
  const Json::Value& fields = request_->GetUploadInfo()["fields"];
  if (fields.isObject())
    for (const auto& n : fields.getMemberNames()) out[n] = fields[n];
  return 1;
}

// Gives the first file's path from the current upload info without waiting, so the file may still
// be growing. GetUploadFile is the call that waits for the end.
std::string APIUpload::ReceivingFile() const {
  if (!request_ || !request_->IsUploadRequest()) return "";
  const Json::Value& files = request_->GetUploadInfo()["files"];
  if (!files.isArray() || files.empty() || !files[0]["path"].isString()) return "";
  return files[0]["path"].asString();
}

// While the upload is streaming, this blocks until the front reports the end of the body. The
// outcome is stored in the request, so a later call answers from there. Only the first file is
// returned.
int APIUpload::GetUploadFile(Json::Value& out) {
  if (!request_ || !request_->IsUploadRequest()) return kErrUploadNotUpload;
  const Json::Value& known = request_->GetUploadInfo();
  if (known["failed"].isInt()) return known["failed"].asInt();
  if (known["streaming"].asBool()) {
    Json::Value info(Json::objectValue);
    int rc = WaitForBody(&info);
    if (rc != 1) {
      // Works on a copy and stores it with the error code, so a repeated call returns the same
      // code from the check above instead of waiting on the channel again.
      Json::Value failed = known;
      failed["streaming"] = false;
      failed["failed"] = rc;
      request_->SetUploadInfo(failed);
      return rc;
    }
    request_->SetUploadInfo(info);
  }
  // Fetched anew because the wait may just have replaced the upload info.
  const Json::Value& files = request_->GetUploadInfo()["files"];
  if (!files.isArray() || files.empty()) return kErrUploadNoFile;
  const Json::Value& f = files[0];
  struct stat st;
  // The size comes from the file on disk, not from the upload info; a path that no longer exists
  // counts as no file.
  if (::stat(f.get("path", "").asString().c_str(), &st) != 0) return kErrUploadNoFile;
  if (!out.isObject()) out = Json::Value(Json::objectValue);
  out["path"] = f["path"];
  out["file_tmp"] = f["path"];
  out["name"] = f["name"];
  out["file"] = f["name"];
  out["field"] = f["field"];
  out["size"] = static_cast<Json::Int64>(st.st_size);
  return 1;
}

void APIDownload::SetHeader(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
}

// Headers are copied into the download here, so SetHeader must be called before this to have an
// effect.
bool APIDownload::Output(const std::string& path) {
  if (!response_) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  // Checks the opened descriptor rather than the path, so the file tested is the one sent even if
  // the path is replaced meanwhile. Directories and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  auto file = std::make_shared<APIDownloadFile>();
  file->fd = fd;
  file->size = st.st_size;
  size_t slash = path.rfind('/');
  file->name = slash == std::string::npos ? path : path.substr(slash + 1);
  file->headers = headers_;
  // HTTP header names ignore case, so "Content-Type" and "content-type" both match; with several,
  // the last one wins.
  for (const auto& [k, v] : headers_) {
    std::string lower;
    for (char c : k) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type") file->content_type = v;
  }
  response_->SetDownload(std::move(file));
  response_->SetRawOutput(true);
  return true;
}

// Replaces the name and content type that Output derived from the path and headers, even when the
// arguments are empty.
bool APIDownload::SendFile(const std::string& path, const std::string& name,
                           const std::string& content_type) {
  if (!Output(path)) return false;
  auto& f = response_->GetDownload();
  f->name = name;
  f->content_type = content_type;
  return true;
}

}  // namespace ULVO
