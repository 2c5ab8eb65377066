// The front's guest image methods ("ULVO.Talvenor.Guest.Image"): create an
// image from an upload, a download from the update servers or a
// shared-folder file (a background task), check the update servers, list,
// edit and delete images, and the default image repositories per host.
// Also the image download sources and the multi-host functor the image
// handlers share.
//
// Thread safety: handlers keep no state between calls; task bodies run in
// their own task processes. The create task's reporter thread shares one
// mutex-guarded progress record with the creation.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "cred/cred.h"
#include "drcore/request.h"
#include "guestlib/front/image_front.h"
#include "qxc/peer/sender.h"
#include "webapi/webapi.h"

namespace UlvoQXC {

// A sender bound to one API name and version that sends one method to a
// list of hosts (empty: every host of the cluster). Every call builds a
// fresh request: only that call's method and parameters are sent.
class MultiWebapiFunctor : public UlvoDRCore::Request {
 public:
  MultiWebapiFunctor(const std::string& api, int version) : api_(api), version_(version) {}
  void operator()(const std::string& method, const Json::Value& params, MultiResponse& reply,
                  std::vector<std::string> hosts);

 private:
  std::string api_;
  int version_;
};

}  // namespace UlvoQXC

namespace TalvenorWebAPI {
namespace GuestAPI {
namespace Image {

// Download labels.
inline constexpr char kLabelPelmo[] = "label_pelmo";
inline constexpr char kLabelAgentIso[] = "label_agent_iso";

// Download sources of the update servers. 0 on success, negative on failure;
// a result string is written only on success.
int GetDownloadUrl(const std::string& label, std::string& url);
int GetEffectiveUrl(const std::string& label, const std::string& url, std::string& effective);
int GetPatchUrl(std::string& url);
int GetAgentIsoUrl(std::string& url);
int GetForwardedUrl(const std::string& url, std::string& effective);
int GetEffectiveAgentIsoUrl(const std::string& url, std::string& installer);
// Runs a prepared transfer with bounded retries (503s, time-outs, names not
// resolved): 0, -1 after retried failures, or the libcurl code of a failure
// that is not retried.
int CurlPerformWithRetry(ULVO::CredRequest& request);
size_t CurlWriteToString(char* data, size_t size, size_t count, void* out);
// The download policy of a URL from the update servers: https only (http
// too while the configured update server is http), peer verified
// (`update_ca_file`), body at most `image_download_max_bytes`.
void ApplyDownloadPolicy(ULVO::CredRequest& request, const std::string& base_url);

// Downloads the file of `label` into a new temporary file
// "guest_image_download.XXXXXX" of the first volume: 0 with its path and the
// image file name its URL gives; negative on failure (no file left behind).
int DownloadImageFile(const std::string& label, std::string& path, std::string& file_name);

// Front code of a core image code; `fallback` for an unlisted one.
int MapImageError(int code, int fallback);

// "[name1],[name2]" of repository ids ("[]" for a non-array or empty one).
std::string FormatRepoNames(const Json::Value& ids);
// Host id -> repository ids (in the given order). 0, -1 on failure.
int GetRepoHostMap(const Json::Value& ids, std::multimap<std::string, std::string>& map);
// Removes the image from the repositories (the edit's dropped ones): the
// outcome (0, 405, 1412, 1417) and the failure entries (null before any).
int RemoveImageFromRepos(const std::string& id, const std::string& name, const Json::Value& removed,
                         Json::Value& failures);
// Writes "progress" into an upload task record: 0 or -1.
int SetUploadTaskProgress(const std::string& task_id, unsigned progress);

void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
void UploadAndCreate(ULVO::APIRequest* request, ULVO::APIResponse* response);
void CheckServer(ULVO::APIRequest* request, ULVO::APIResponse* response);
void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
void Edit(ULVO::APIRequest* request, ULVO::APIResponse* response);
void DefaultImageRepoSet(ULVO::APIRequest* request, ULVO::APIResponse* response);
void DefaultImageRepoGet(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Task bodies and the create task's reporter.
void wrapperCreate(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
void wrapperDelete(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
void wrapperEdit(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
void ImageProgressReporter(ULVO::APIResponse* response, UlvoQXC::ImageProgress& progress,
                           std::string type);

}  // namespace Image
}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
