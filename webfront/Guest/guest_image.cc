/*
 * Serves the web calls that create, list, edit and delete guest images and that read or set the
 * default image repositories. The handlers that change something check the caller and the
 * parameters, then hand create, edit and non-blocking delete to a task body through StartTask; the
 * body reads its input from the request again and reports through the response. Create and
 * UploadAndCreate share wrapperCreate, which takes the image from a download, the kept upload or a
 * shared folder. Downloads go from a label to a link, then to the final address, then to a
 * temporary file. Work on other hosts is sent as "ULVO.QXC.Guest.Image" requests.
 */
#include "Guest/guest_image.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>

#include "Guest/guest.h"
#include "Utils/front_core.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/records/guest.h"
#include "guestlib/front/guest_action.h"
#include "guestlib/records/host_volume.h"
#include "guestlib/front/rights.h"
#include "guestlib/front/shares.h"
#include "guestlib/records/vdisk.h"
#include "guestlib/front/ova.h"
#include "nxlib/nxlib.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/local/env_guard.h"
#include "qxc/store/dashboard.h"
#include "qxc/peer/poll.h"
#include "qxc/storage/repo_support.h"
#include "qxc/cluster/upgrade.h"
#include "qxc/web/upload.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {

// The object is itself the request: its base part is reset, filled with the stored API name and
// version, and sent. An empty `hosts` means all hosts, so a caller whose computed list may come
// out empty must not pass it on to mean "nobody".
void MultiWebapiFunctor::operator()(const std::string& method, const Json::Value& params,
                                    MultiResponse& reply, std::vector<std::string> hosts) {
  // A fresh request per call: an earlier call's parameters are not sent again.
  static_cast<UlvoDRCore::Request&>(*this) = UlvoDRCore::Request();
  setAPI(api_);
  setVersion(version_);
  setMethod(method);
  // Null, an empty object or a value that is no object adds no parameter; the method is still
  // sent.
  if (params.isObject() && !params.empty()) addParam(params);
  MultiSender sender = hosts.empty() ? MultiSender::allHosts() : MultiSender(hosts);
  reply = sender.process(*this);
}

}  // namespace UlvoQXC

namespace TalvenorWebAPI {
namespace GuestAPI {
namespace Image {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Guest/GuestImage";
constexpr char kUlvoInfo[] = "/etc.defaults/ulvoinfo.conf";
constexpr char kQxcInfo[] = "/usr/ulvo/etc/qxc/qxcinfo.conf";
constexpr char kHostConf[] = "/etc/talvenor/host.conf";
constexpr char kFallbackUpdateServer[] = "https://update.ulvo.com/";
constexpr char kFallbackUtyUpdateServer[] = "https://utyupdate.ulvo.com/";
constexpr char kTaskGroup[] = "@administrators";
constexpr char kUploadPrefix[] = "talvenor_image_upload";
// 5 MiB (5 * 1024 * 1024) asked for on top of the request's length when UploadAndCreate looks for
// a temporary directory.
constexpr unsigned long long kUploadRoom = 5242880;
// 16 GiB, the limit used unless host.conf holds a positive number of its own.
constexpr unsigned long long kDefaultMaxDownload = 16ULL << 30;

// The file the upload_and_create handler received and kept for the create
// task it starts; the task reads an "upload" source only when it names this
// file (set in the handler's process right before the task is forked).
std::string g_uploaded_file;

// Returns void so that a handler can refuse in one statement, "return NotAllowed(...)". The caller
// passes its own __LINE__, so the log names the place of the refusal and not this helper.
void NotAllowed(int line, const APIRequest* request, APIResponse* response) {
  talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user[%s]", kFile, line,
                talvenor::LogText(request->GetLoginUserName()).c_str());
  response->SetError(409, Json::Value());
}

// The counterpart of NotAllowed for malformed input: it logs the request's parameters under the
// caller's line and answers 401.
void BadParameter(int line, const APIRequest* request, APIResponse* response) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameter [%s]", kFile, line,
                JsonText(request->GetParam("", Json::Value())).c_str());
  response->SetError(401, Json::Value());
}

// A key of a key=value file under the host root: the value's length (above
// 0) or a failure (-1, `err` the library's code).
int ReadKey(const char* file, const char* key, std::string& value, int* err = nullptr) {
  char buf[1024];
  int n = NXLIBCFileGetKeyValue(talvenor::RootPath(file).c_str(), key, buf, sizeof(buf), 0);
  // The library's error code is read directly after the call, before a further library call can
  // replace it.
  if (err) *err = NXLIBCErrGet();
  // A key with an empty value (length 0) fails just like a missing one, so callers fall back to
  // their defaults in both cases.
  if (n < 1) return -1;
  value = buf;
  return n;
}

// Gives "" for a missing key, an empty value and a file that cannot be read alike; callers treat
// "" as "not set".
std::string HostConf(const char* key) {
  std::string v;
  return ReadKey(kHostConf, key, v) > 0 ? v : "";
}

// Falls back without a log line. GetPatchUrl reads the same key itself because it wants to log the
// fallback.
std::string UpdateServer() {
  std::string v;
  return ReadKey(kUlvoInfo, "update_server", v) > 0 ? v : kFallbackUpdateServer;
}
// Only reads: unlike GetAgentIsoUrl, it does not write the fallback into the file when the key is
// missing.
std::string UtyUpdateServer() {
  std::string v;
  return ReadKey(kQxcInfo, "utyupdate_server", v) > 0 ? v : kFallbackUtyUpdateServer;
}

// For texts shown to people and for result entries: a repository whose name cannot be found
// becomes "unknown" instead of stopping the caller.
std::string RepoName(const std::string& repo_id) {
  std::string name;
  return UlvoTalvenor::GetRepoNameById(repo_id, name) == 0 ? name : "unknown";
}

// Binds the arguments that the create, edit and delete tasks have in common. The bodies take the
// acting user from the request, so the cluster log names the caller.
void StartTask(APIRequest* request, APIResponse* response, const char* prefix,
               void (*body)(APIRequest*, APIResponse*, void*)) {
  StartKeptTask(request, response, "admin", prefix, body);
}

// Raises the effective ids to 0 for a call, as root; restores them after.
int UnlinkAsRoot(const std::string& path) {
  talvenor::ScopedRootIds root;
  return ::unlink(path.c_str());
}

}  // namespace

// ---- download sources ----

size_t CurlWriteToString(char* data, size_t size, size_t count, void* out) {
  // libcurl takes a return value other than the number of bytes offered as a write error and
  // aborts the transfer, so the full size * count is returned. `out` must be the std::string set
  // as CURLOPT_WRITEDATA.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void ApplyDownloadPolicy(ULVO::CredRequest& request, const std::string& base_url) {
  const bool http = base_url.compare(0, 7, "http://") == 0;
  unsigned long long max = kDefaultMaxDownload;
  const std::string m = HostConf("image_download_max_bytes");
  unsigned long long parsed = 0;
  // A configured limit counts only when it parses and is above 0. "0" or a word leaves the 16 GiB
  // default in place instead of blocking every download.
  if (!m.empty() && UlvoQXC::Utils::stoull(m, parsed) && parsed > 0) max = parsed;
  request.SetDownloadPolicy(http, HostConf("update_ca_file"), max, 5);
}

// Returns 0 only for a transfer that ended with HTTP 200. Failed name lookups, timeouts and other
// statuses are tried again after a second, up to eleven attempts or about 15 seconds. With the 5
// second timeout of PerformWithTimeout, attempts that all time out end near seconds 5, 11 and 17,
// so the third one is the last.
int CurlPerformWithRetry(ULVO::CredRequest& request) {
  CURL* curl = request.GetCurlHandler();
  const time_t start = ::time(nullptr);
  for (int i = 0; i <= 10; ++i) {
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
      long status = 0;
      CURLcode q = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (q != CURLE_OK) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get response code [%d]", kFile, __LINE__, q);
        return -1;
      }
      // The transfer worked but the status decides: any status other than 200, a 404 included,
      // counts as temporary and is retried.
      if (status == 200) return 0;
      talvenor::Log(LOG_ERR, "%s:%d Bad response code [%ld] from server, retry[%d].", kFile,
                    __LINE__, status, i);
    } else if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST ||
               rc == CURLE_OPERATION_TIMEDOUT) {
      talvenor::Log(LOG_ERR, "%s:%d Bad curl response [%d], retry[%d].", kFile, __LINE__, rc, i);
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Curl request fail with error[%d].", kFile, __LINE__, rc);
      // Other curl errors, such as a refused connection, are not retried. The code returned here
      // is positive, so callers have to test for != 0, not for < 0.
      return rc;
    }
    // time() counts whole seconds, so "> 14" means a difference of at least 15. The check comes
    // after an attempt, so a running transfer is not cut short by it.
    if (::time(nullptr) - start > 14) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Curl request still failed after retry [%d] times and over [15] seconds.",
                    kFile, __LINE__, i);
      return -1;
    }
    ::sleep(1);
  }
  // Reached when all eleven attempts failed quickly enough to stay below the time limit.
  talvenor::Log(LOG_ERR, "%s:%d Curl request still failed after retry [%d] times.", kFile, __LINE__,
                10);
  return -1;
}

// Sets `url` and the download policy of `policy_url` on `req`, then
// assembles it; false (logged) when either fails.
bool AssembleRequest(ULVO::CredRequest& req, const std::string& url,
                     const std::string& policy_url) {
  if (!req.SetURL(url)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set url", kFile, __LINE__);
    return false;
  }
  ApplyDownloadPolicy(req, policy_url);
  // With false the request is only prepared: the callers still set options on its curl handle and
  // PerformWithTimeout runs it. DownloadImageFile passes true instead and has the transfer done
  // inside Process.
  if (!req.Process(false, 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to assemble request [%d]", kFile, __LINE__,
                  req.GetError());
    return false;
  }
  return true;
}

// Bounds the assembled `req` to 5 seconds and performs it with retries;
// false (logged) when it cannot be bounded or does not succeed.
bool PerformWithTimeout(ULVO::CredRequest& req) {
  // The limit holds for one curl_easy_perform, so every retry gets its own 5 seconds. The handle
  // must already be assembled when this is called.
  if (CURLcode c = curl_easy_setopt(req.GetCurlHandler(), CURLOPT_TIMEOUT, 5L); c != CURLE_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set timeout [%d]", kFile, __LINE__, c);
    return false;
  }
  if (CurlPerformWithRetry(req) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to do curl request.", kFile, __LINE__);
    return false;
  }
  return true;
}

// Finds out where `url` leads without fetching the content: it sends a HEAD request and asks curl
// for the address it ended at. That address must answer 200. `effective` is written only on
// success.
int GetForwardedUrl(const std::string& url, std::string& effective) {
  if (url.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid parameter %s", kFile, __LINE__, "url");
    return -1;
  }
  ULVO::CredRequest req;
  if (!AssembleRequest(req, url, url)) return -1;
  CURL* curl = req.GetCurlHandler();
  // Set after AssembleRequest, which prepares the handle, and before the transfer. CURLOPT_NOBODY
  // is what makes curl send HEAD, so a large image is not transferred just to learn its address.
  if (CURLcode c = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L); c != CURLE_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set HEAD request [%d]", kFile, __LINE__, c);
    return -1;
  }
  if (!PerformWithTimeout(req)) return -1;
  char* last = nullptr;
  if (CURLcode c = curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last);
      c != CURLE_OK || last == nullptr) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get effective url [%d]", kFile, __LINE__, c);
    return -1;
  }
  // Copied while `req` still lives: the string curl hands out belongs to the handle and goes away
  // with it.
  effective = last;
  return 0;
}

// Here the address is not found by following `url` but read from the JSON it returns:
// {"installer":{"url":"X"}} gives X. Valid JSON without such a string still returns 0 and sets
// `installer` to "", so a return of 0 alone does not mean there is an address.
int GetEffectiveAgentIsoUrl(const std::string& url, std::string& installer) {
  ULVO::CredRequest req;
  // The download policy follows the configured utyupdate server, not the address passed in.
  if (!AssembleRequest(req, url, UtyUpdateServer())) return -1;
  CURL* curl = req.GetCurlHandler();
  // Collects the reply through CurlWriteToString. It has to stay alive until the transfer is over,
  // as curl keeps only a pointer to it.
  std::string text;
  if (CURLcode c = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWriteToString);
      c != CURLE_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set write function [%d]", kFile, __LINE__, c);
    return -1;
  }
  if (CURLcode c = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text); c != CURLE_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set write data [%d]", kFile, __LINE__, c);
    return -1;
  }
  if (!PerformWithTimeout(req)) return -1;
  if (text.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get the response JSON content.", kFile, __LINE__);
    return -1;
  }
  Json::Value v;
  if (!talvenor::JsonParse(text, &v)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to parse the response JSON content: %s", kFile, __LINE__,
                  talvenor::LogText(text).c_str());
    return -1;
  }
  // An installer that is no object, or a url that is no string: no URL.
  installer = v.isObject() && v["installer"].isObject() && v["installer"]["url"].isString()
                  ? v["installer"]["url"].asString()
                  : "";
  return 0;
}

// Builds the link for the package's installed version: the package API is asked for Talvenor's
// version and beta flag, and both go into the query of the update server's link. Whatever that
// link leads to is resolved later by GetEffectiveUrl.
int GetPatchUrl(std::string& url) {
  std::string base;
  if (ReadKey(kUlvoInfo, "update_server", base) < 1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to find update server in ulvoinfo, use fallback server",
                  kFile, __LINE__);
    base = kFallbackUpdateServer;
  }
  Json::Value params(Json::objectValue);
  params["id"] = "Talvenor";
  params["additional"].append("beta");
  Json::Value out;
  ULVO::APIRunner::Exec(out, "ULVO.Core.Package", 1, "get", params, "admin");
  // The formatting below relies on these checks: asCString on a value that is no string would
  // raise an error in JsonCpp. A missing beta flag also counts as failure and is not taken as "no
  // beta".
  if (!out["success"].asBool() || !out["data"]["version"].isString() ||
      !out["data"]["additional"]["beta"].isBool()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get package version [%s]", kFile, __LINE__,
                  JsonText(out).c_str());
    return -1;
  }
  char buf[1024];
  // The path is appended directly, so the configured server must end with a slash, as the fallback
  // does. Version 2.6.1 without beta gives a link ending in "version=2.6.1&isBeta=0".
  int n = snprintf(buf, sizeof(buf),
                   "%sautoupdate/genPatchLinkByPkg.php?identify=Talvenor&version=%s&isBeta=%s",
                   base.c_str(), out["data"]["version"].asCString(),
                   out["data"]["additional"]["beta"].asBool() ? "1" : "0");
  // snprintf returns the length it needed, so 1024 or more means the text was cut. A shortened
  // link is refused rather than requested.
  if (n < 0 || n >= static_cast<int>(sizeof(buf))) return -1;
  url = buf;
  return 0;
}

// Asks the utyupdate server for the "WinVirtioDriver" update and returns the address the request
// is forwarded to. That address holds a JSON description, not the ISO itself;
// GetEffectiveAgentIsoUrl reads the description in the second step.
int GetAgentIsoUrl(std::string& url) {
  std::string base;
  int err = 0;
  if (ReadKey(kQxcInfo, "utyupdate_server", base, &err) < 1) {
    talvenor::Log(LOG_ERR,
                  "%s:%d Failed to find utyupdate server in qxcinfo.conf, use fallback server",
                  kFile, __LINE__);
    base = kFallbackUtyUpdateServer;
    // The fallback is written to the file only when the library says the key is missing. After
    // another error the file is left as it is.
    if (err == NXLIB_ERR_KEY_NOT_FOUND) {
      int rc;
      {
        // The inner block keeps the raised ids to this one write; they are dropped before the
        // logging and the network request that follow.
        talvenor::ScopedRootIds root;
        rc = NXLIBCFileSetKeyValue(talvenor::RootPath(kQxcInfo).c_str(), "utyupdate_server",
                                   base.c_str(), "%s=\"%s\"\n");
      }
      if (rc == -1)
        talvenor::Log(LOG_ERR, "%s:%d Failed to set [utyupdate_server=%s], error: 0x%X", kFile,
                      __LINE__, base.c_str(), NXLIBCErrGet());
      else
        talvenor::Log(LOG_ERR, "%s:%d Set key utyupdate_server=%s in qxcinfo.conf", kFile,
                      __LINE__, base.c_str());
    }
  }
  char buf[1024];
  int n = snprintf(buf, sizeof(buf), "%s%s?identify=WinVirtioDriver", base.c_str(), "getUpdate");
  if (n < 0 || n >= static_cast<int>(sizeof(buf))) return -1;
  // The buffer holds the update query for the driver; only the address it is forwarded to leaves
  // this function.
  if (GetForwardedUrl(buf, url) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Get forwarded url failed", kFile, __LINE__);
    return -1;
  }
  return 0;
}

// First of two steps for a download: turns a label into a link. The same label has to go to
// GetEffectiveUrl afterwards, because the two kinds of link are resolved in different ways. An
// empty or unknown label is a failure; no default is chosen here, the callers do that.
int GetDownloadUrl(const std::string& label, std::string& url) {
  if (label.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Empty download label", kFile, __LINE__);
    return -1;
  }
  if (label == kLabelPelmo) {
    if (GetPatchUrl(url) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d GetPatchUrl failed!", kFile, __LINE__);
      return -1;
    }
    return 0;
  }
  if (label == kLabelAgentIso) {
    if (GetAgentIsoUrl(url) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d GetAgentIsoUrl failed!", kFile, __LINE__);
      return -1;
    }
    return 0;
  }
  talvenor::Log(LOG_ERR, "%s:%d Unknown download label [%s]", kFile, __LINE__,
                talvenor::LogText(label).c_str());
  return -1;
}

// Second step: for kLabelPelmo the link is followed to its final address, for kLabelAgentIso the
// address is taken out of the JSON found at the link. It may contact the server, so it can take as
// long as the retries of CurlPerformWithRetry.
int GetEffectiveUrl(const std::string& label, const std::string& url, std::string& effective) {
  if (label.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Empty download label", kFile, __LINE__);
    return -1;
  }
  if (url.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid parameter %s", kFile, __LINE__, "url");
    return -1;
  }
  if (label == kLabelPelmo) {
    if (GetForwardedUrl(url, effective) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d GetForwardedUrl failed!", kFile, __LINE__);
      return -1;
    }
    return 0;
  }
  if (label == kLabelAgentIso) {
    if (GetEffectiveAgentIsoUrl(url, effective) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d GetEffectiveAgentIsoUrl failed!", kFile, __LINE__);
      return -1;
    }
    return 0;
  }
  talvenor::Log(LOG_ERR, "%s:%d Unknown download label [%s]", kFile, __LINE__,
                talvenor::LogText(label).c_str());
  return -1;
}

// ---- create ----

int MapImageError(int code, int fallback) {
  // Translates result codes of the image operations into the codes this web API answers with. 0
  // stays 0, so callers can go on testing the mapped value for success. A code not listed becomes
  // the caller's fallback: 1300 gives 1406 everywhere, while an unlisted 1399 gives 1405 in a
  // creation and 1414 in an edit.
  switch (code) {
    case 0: return 0;
    case 410: return 411;
    case 1300: return 1406;
    case 1302: return 1405;
    case 1307: return 1401;
    case 1308: return 1402;
    case 1309: return 1404;
    case 1310: return 1403;
    case 1314: return 1415;
    case 1315: return 1416;
    default: return fallback;
  }
}

// Runs in a thread of wrapperCreate. Once a second it copies the shared record, turns the byte
// counts into percentages and publishes them, until "allDone" is set or the total reaches 100.
// While it runs it owns the response; wrapperCreate writes its own result only after joining it.
void ImageProgressReporter(APIResponse* response, UlvoQXC::ImageProgress& progress,
                           std::string type) {
  // The reporter only reads the record and publishes: it raises no ids.
  Json::Value out(Json::objectValue);
  out["upload_progress"] = 0;
  out["create_progress"] = 0;
  out["progress"] = 0;
  // Publishes the three fields at 0 before the first look at the record, so that a poller finds
  // them from the start.
  response->SetSuccess(out);
  long long up = 0, cr = 0;
  // Adds up the values of all entries, whatever their keys are. Entries that are no whole numbers
  // are skipped, since asInt64 would fail on them.
  auto sum = [](const Json::Value& m) {
    long long s = 0;
    for (const auto& v : m)
      if (v.isIntegral()) s += v.asInt64();
    return s;
  };
  for (;;) {
    Json::Value copy;
    {
      // Only the copy is made under the lock. The arithmetic, the publishing and the one second
      // sleep happen outside it, so the creation is not held up when it updates the record.
      std::lock_guard<std::mutex> g(progress.mu);
      copy = progress.record;
    }
    if (copy["allDone"].asBool()) break;
    const long long ut = copy["upload_total"].isIntegral() ? copy["upload_total"].asInt64() : 0;
    const long long ct = copy["create_total"].isIntegral() ? copy["create_total"].asInt64() : 0;
    // A total of 0 means it is not known yet: the last percentage is kept and a division by zero
    // avoided. 300 of 1200 bytes gives 25; more bytes than announced are capped at 100.
    if (ut > 0) up = std::min<long long>(sum(copy["upload"]) * 100 / ut, 100);
    if (ct > 0) cr = std::min<long long>(sum(copy["create"]) * 100 / ct, 100);
    // Upload and creation weigh 60 to 40 for an ISO and 35 to 65 for other types. With the upload
    // done and the creation half way, an ISO shows 60 + 20 = 80 and another type 35 + 32 = 67, as
    // integer division drops the remainder.
    long long p = type == "iso" ? up * 60 / 100 + cr * 40 / 100 : up * 35 / 100 + cr * 65 / 100;
    out["upload_progress"] = static_cast<Json::Int64>(up);
    out["create_progress"] = static_cast<Json::Int64>(cr);
    out["progress"] = static_cast<Json::Int64>(p);
    response->SetSuccess(out);
    // Rounding down means 100 is reached only when both parts are at 100: for an ISO, 100 and 99
    // give 60 + 39 = 99.
    if (p == 100) break;
    ::sleep(1);
  }
  // Also reached when the creation was broken off with "allDone". The 100 is therefore no sign of
  // success; the result wrapperCreate sets after the join is.
  out["progress"] = 100;
  response->SetSuccess(out);
}

namespace {

// The image file name of a download's effective URL.
std::string DownloadFileName(const std::string& label, const std::string& url) {
  const bool iso = label == kLabelAgentIso;
  const std::string word = iso ? "iso" : "pat";
  std::string name;
  size_t slash = url.rfind('/');
  // The last path segment is used only when the address contains "iso" or "pat" at all; the query
  // and fragment are cut off. An address ending in "/NXO_1.pat?x=1" gives "NXO_1.pat".
  if (slash != std::string::npos && url.find(word) != std::string::npos) {
    name = url.substr(slash + 1);
    if (size_t q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
  }
  // Without a usable name, which includes "." and ".." as these name directories, a fixed name
  // with the right extension is used.
  if (name.empty() || name == "." || name == "..")
    name = iso ? "ulvo-virtio-win-x.x.iso" : "NXO_Pelmo_unknow.pat";
  return name;
}

}  // namespace

// Resolves the label to an address and stores the content in a new temporary file. On success the
// caller owns the file at `path` and must remove it, as wrapperCreate does through remove_path.
// `file_name` is the name taken from the address, not that of the temporary file.
int DownloadImageFile(const std::string& label, std::string& path, std::string& file_name) {
  std::string url, effective;
  if (GetDownloadUrl(label, url) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get patch url", kFile, __LINE__);
    return -1;
  }
  if (GetEffectiveUrl(label, url, effective) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get effective url", kFile, __LINE__);
    return -1;
  }
  file_name = DownloadFileName(label, effective);
  // The download lands in the temporary folder of the host's first volume.
  std::string volume, dir;
  unsigned long long free_bytes = 0;
  if (UlvoQXC::Utils::FirstHostVolume(volume) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get first alive volume", kFile, __LINE__);
    talvenor::Log(LOG_ERR, "%s:%d Failed to get tmp patch path", kFile, __LINE__);
    return -1;
  }
  // Only `dir`, the volume's temporary folder, is used from this call; the free space it reports
  // is not compared with the size of the download.
  if (UlvoQXC::Utils::VolumeInfoGet(volume, free_bytes, dir) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get tmp path of %s", kFile, __LINE__, volume.c_str());
    talvenor::Log(LOG_ERR, "%s:%d Failed to get tmp patch path", kFile, __LINE__);
    return -1;
  }
  std::string tmpl = dir + "/guest_image_download.XXXXXX";
  // mkstemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer instead
  // of the string.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd;
  {
    // Root is needed only to create the file. The open descriptor stays usable after the ids are
    // restored, but removing the file takes UnlinkAsRoot again.
    talvenor::ScopedRootIds root;
    fd = ::mkstemp(buf.data());
  }
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get tmp name", kFile, __LINE__);
    talvenor::Log(LOG_ERR, "%s:%d Failed to get tmp patch path", kFile, __LINE__);
    return -1;
  }
  path = buf.data();
  // Once fdopen succeeds the stream owns the descriptor and fclose closes it. Only when fdopen
  // fails does it have to be closed by hand.
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    UnlinkAsRoot(path);
    return -1;
  }
  // Image files are large: write them in 1 MiB blocks.
  std::vector<char> block(1 << 20);
  ::setvbuf(file, block.data(), _IOFBF, block.size());
  // As with the earlier requests, the policy is derived from the configured server of the label
  // and not from the address the link led to.
  const std::string base = label == kLabelAgentIso ? UtyUpdateServer() : UpdateServer();
  ULVO::CredRequest req;
  bool ok = false;
  if (!req.SetURL(effective)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set url", kFile, __LINE__);
  } else if (!req.SetRespStream(file)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set resp stream", kFile, __LINE__);
  } else {
    ApplyDownloadPolicy(req, base);
    if (!req.Process(true, 10)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to process request [%d]", kFile, __LINE__,
                    req.GetError());
    } else if (req.GetHttpStatus() != 200) {
      // An error page is no image file.
      talvenor::Log(LOG_ERR, "%s:%d Failed to process request [%ld]", kFile, __LINE__,
                    req.GetHttpStatus());
    } else {
      ok = true;
    }
  }
  // fclose writes out the last buffered block, so a full disk may show only here and its result
  // counts. The stream must also be closed before `block`, its buffer, goes out of scope.
  if (::fclose(file) != 0) ok = false;
  if (!ok) {
    // A partial file is of no use to the caller: it is removed and `path` cleared, so that nothing
    // is left to clean up.
    UnlinkAsRoot(path);
    path.clear();
    return -1;
  }
  return 0;
}

namespace {

// The file of a creation from a shared folder: after the caller's right on
// the folder (409 without it), a private copy of what the file held when it
// was opened, once, beneath its folder with no link on the way
// (ShareFileStage). 0 with `path` (the copy, the caller removes it) and
// `file_name`; 401 for a path that does not name such a file.
int StageShareFile(const std::string& user, bool is_admin, const Json::Value& ds,
                   std::string& path, std::string& file_name) {
  const std::string ds_path = ds.isString() ? ds.asString() : "";
  // These defaults cover an empty path or a value that is no string: the checks below are skipped
  // and the caller gets 401. They also hold when the folder check refuses, so the log then shows
  // -EINVAL.
  int rc = -EINVAL;
  int code = 401;
  if (!ds_path.empty()) {
    // The grants are root's: read them as root, for the caller's own right.
    talvenor::ScopedRootIds root;
    // A well-formed path (one an administrator may name) the caller has no
    // right on is 409; a malformed one 401.
    if (!UlvoTalvenor::ShareFolderAllowed(user, is_admin, ds_path, false)) {
      code = UlvoTalvenor::ShareFolderAllowed(user, true, ds_path, false) ? 409 : 401;
    } else {
      // Opened with the caller's own rights: a file her account may not
      // read is refused as her folder right would be.
      rc = UlvoTalvenor::ShareFileStage(user, is_admin, ds_path, &path);
      if (rc == -EACCES) code = 409;
    }
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameter, apiDSFilePath.Get(): (%s) [%d]", kFile, __LINE__,
                  talvenor::LogText(ds_path).c_str(), rc);
    return code;
  }
  // The name comes from the path the user gave, not from the private copy: "/share/img/a.iso"
  // gives "a.iso".
  file_name = ds_path.substr(ds_path.rfind('/') + 1);
  return 0;
}

}  // namespace

// Task body for both Create and UploadAndCreate. It obtains the image file from one of three
// sources, checks it, checks the name, and creates the image on all wanted repositories while a
// second thread reports progress. From the moment the file exists, every way out has to call
// finish() so that it is removed.
void wrapperCreate(APIRequest* request, APIResponse* response, void* /*arg*/) {
  const std::string user = request->GetLoginUserName();
  const std::string type = request->GetParam("type").asString();
  const std::string name = request->GetParam("name").asString();
  const std::string get_patch_by = request->GetParam("get_patch_by").asString();
  const std::string repos_text = request->GetParam("image_repos").asString();
  Json::Value start(Json::objectValue);
  start["progress"] = 0;
  // Published before the slow work starts, because a download can take long and a poller should
  // find a progress value meanwhile.
  response->SetSuccess(start);
  // An absent label, or one that is no string, means the Pelmo image.
  const std::string label = request->HasParam("download_label") &&
                                    request->GetParam("download_label").isString()
                                ? request->GetParam("download_label").asString()
                                : kLabelPelmo;
  Json::Value repos_json;
  std::vector<std::string> repos;
  // "image_repos" is a string holding JSON text, for example ["<uuid>","<uuid>"], so it has to be
  // parsed first.
  bool repos_ok = talvenor::JsonParse(repos_text, &repos_json) && repos_json.isArray();
  if (repos_ok) {
    for (const auto& r : repos_json) {
      // One entry that is no UUID refuses the whole request; the image is not created on the
      // remaining ones only.
      if (!r.isString() || !UlvoQXC::Utils::isUUID(r.asString())) {
        repos_ok = false;
        break;
      }
      repos.push_back(r.asString());
    }
  }
  if (!repos_ok) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  if (get_patch_by != "upload" && get_patch_by != "download" && get_patch_by != "from_ds") {
    talvenor::Log(LOG_ERR,
                  "%s:%d Bad parameters, neither download nor upload and from DS case, request: %s",
                  kFile, __LINE__, ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  // The file to remove at the end: only one this task or its upload made.
  std::string path, file_name, remove_path;
  // Captures by reference and reads remove_path when called, so it does nothing until a source
  // branch has set it.
  auto finish = [&]() {
    if (!remove_path.empty()) {
      struct stat st;
      talvenor::ScopedRootIds root;
      // Looks first, so that a file already gone is not logged as a failed removal. lstat and
      // unlink both act on the name itself and do not follow a link.
      if (::lstat(remove_path.c_str(), &st) == 0 && UnlinkAsRoot(remove_path) < 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to delete tmp patch", kFile, __LINE__);
    }
  };
  // On failure DownloadImageFile has removed its own file, so this branch returns without
  // finish().
  if (get_patch_by == "download") {
    if (DownloadImageFile(label, path, file_name) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to download guest image", kFile, __LINE__);
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                             "Failed to download the Pelmo installation file.");
      response->SetError(1409, Json::Value());
      return;
    }
    remove_path = path;
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "The Pelmo installation file has been successfully downloaded.");
  } else if (get_patch_by == "upload") {
    // Only the file that came with this request's own upload.
    const Json::Value tmp = request->GetParam("file_tmp");
    const Json::Value file = request->GetParam("file");
    // g_uploaded_file reaches this process through the fork of the task. A task started by Create
    // finds it empty, so "upload" ends with 401 there, whatever path the request names.
    if (g_uploaded_file.empty() || !tmp.isString() || tmp.asString() != g_uploaded_file ||
        !file.isString()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (upload file path), request: %s", kFile,
                    __LINE__, ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return;
    }
    path = g_uploaded_file;
    remove_path = path;
    std::string f = file.asString();
    // A client may send a full path with either kind of slash; "C:\img\a.iso" becomes "a.iso".
    size_t slash = f.find_last_of("/\\");
    file_name = slash == std::string::npos ? f : f.substr(slash + 1);
  } else {
    const Json::Value ds = request->GetParam("ds_file_path");
    // StageShareFile has already logged the reason, so only its code is passed on. It leaves no
    // copy to remove when it fails.
    const int code = StageShareFile(user, request->IsAdmin(), ds, path, file_name);
    if (code != 0) {
      response->SetError(code, Json::Value());
      return;
    }
    remove_path = path;
  }
  bool valid = false;
  // The call can fail, or succeed and find the file unfit; both end in 1400. This comes before the
  // reporter thread starts, so a plain return after finish() is enough.
  if (UlvoQXC::GuestImagePatchIsValid(type, path, valid) < 0 || !valid) {
    response->SetError(1400, Json::Value());
    finish();
    return;
  }
  // Create checked the name before the task started, but it may have been taken during a long
  // download. For an upload this is the first check of the name.
  if (int code = UlvoTalvenor::CheckNameConflict(name, DB::DashCate::Image); code != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Image name[%s] conflict.", kFile, __LINE__,
                  talvenor::LogText(name).c_str());
    response->SetError(code, Json::Value());
    finish();
    return;
  }
  UlvoQXC::ImageProgress progress;
  // All keys the reporter reads are filled in before the thread exists. Totals of 0 tell it that
  // the sizes are not known yet.
  progress.record["allDone"] = false;
  progress.record["upload"] = Json::Value(Json::objectValue);
  progress.record["upload_total"] = 0;
  progress.record["create"] = Json::Value(Json::objectValue);
  progress.record["create_total"] = 0;
  // The thread borrows `progress` and `response`, so both must outlive it. From here on every
  // return needs stop_reporter() first: destroying a std::thread that was not joined ends the
  // process.
  std::thread reporter(ImageProgressReporter, response, std::ref(progress), type);
  // The flag is set under the lock, but the lock is released before the join; otherwise the
  // reporter could not take it to see the flag. The join can wait up to a second for the
  // reporter's sleep to end.
  auto stop_reporter = [&] {
    {
      std::lock_guard<std::mutex> g(progress.mu);
      progress.record["allDone"] = true;
    }
    reporter.join();
  };
  // The creation runs as root: what it does to the environment goes with it.
  if (UlvoQXC::Utils::EnvBackup() < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to backup env", kFile, __LINE__);
    // Must come before SetError: the reporter's last act is to publish a success with 100, which
    // would replace the error.
    stop_reporter();
    response->SetError(1405, Json::Value());
    finish();
    return;
  }
  Json::Value result;
  {
    talvenor::ScopedRootIds root;
    // GuestImageCreate gets the same record the reporter reads and handles all repositories in one
    // call. Its result holds one entry per repository with its own "ret".
    result = UlvoQXC::GuestImageCreate(type, name, file_name, path, repos, &progress);
  }
  if (UlvoQXC::Utils::EnvRestore() < 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to restore env", kFile, __LINE__);
  bool failed = false;
  // Iterates by reference because the entries are changed in place: the codes are mapped and the
  // repository names added, and `result` is then sent to the client.
  for (auto& e : result["image_repos"]) {
    const std::string repo = e["repo_id"].asString();
    e["ret"] = MapImageError(e["ret"].asInt(), 1405);
    std::string host, host_name;
    // An unknown host is no reason to fail the entry: the empty id leads to the host name
    // "unknown" in the log.
    if (UlvoQXC::RepoHostGet(repo, host) < 0) host.clear();
    if (!UlvoQXC::Utils::GetHostNameById(host, host_name)) host_name = "unknown";
    const std::string repo_name = RepoName(repo);
    e["repo_name"] = repo_name;
    if (e["ret"].asInt() != 0) {
      failed = true;
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                             "Failed to create the image [%s] on volume [%s] on host [%s].",
                             name.c_str(), repo_name.c_str(), host_name.c_str());
    } else {
      UlvoQXC::ClusterLogAdd(
          user, UlvoQXC::kClusterLogInfo,
          "The image [%s] has been successfully created on volume [%s] on host [%s].",
          name.c_str(), repo_name.c_str(), host_name.c_str());
    }
  }
  // The result may be set only after the reporter is gone, for the same reason as in the EnvBackup
  // branch.
  stop_reporter();
  response->SetSuccess(result);
  // One failed repository makes the whole answer a 1405, but the data still lists each repository
  // with its own code. Images already created on the others are not taken back here.
  if (failed) response->SetError(1405, result);
  finish();
}

// Checks what can be checked quickly, so that a caller without rights, a malformed request or a
// taken name gets its answer directly and not through a task. The parameters are read first, but
// the missing right is answered first.
void Create(APIRequest* request, APIResponse* response) {
  auto type = request->GetAndCheckString("type", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto by = request->GetAndCheckString("get_patch_by", ULVO::PARAM_REQUIRED,
                                       UlvoQXC::Utils::IsNotEmpty);
  auto repos = request->GetAndCheckString("image_repos", ULVO::PARAM_REQUIRED,
                                          UlvoQXC::Utils::IsNotEmpty);
  // Only the form of these three is checked here. Which of them is needed depends on
  // "get_patch_by" and is decided in wrapperCreate.
  auto file = request->GetAndCheckString("file", ULVO::PARAM_OPTIONAL);
  auto file_tmp = request->GetAndCheckString("file_tmp", ULVO::PARAM_OPTIONAL);
  auto ds = request->GetAndCheckString("ds_file_path", ULVO::PARAM_OPTIONAL);
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) return NotAllowed(__LINE__, request, response);
  if (type.IsInvalid() || name.IsInvalid() || by.IsInvalid() || repos.IsInvalid() ||
      file.IsInvalid() || file_tmp.IsInvalid() || ds.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  if (int code = UlvoTalvenor::CheckNameConflict(name.Get(), DB::DashCate::Image); code != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Image name[%s] conflict.", kFile, __LINE__,
                  talvenor::LogText(name.Get()).c_str());
    response->SetError(code, Json::Value());
    return;
  }
  StartTask(request, response, "talvenor_image_create", wrapperCreate);
}

// Changes one number in the upload task's record by loading its file, setting
// property.info.param.progress and writing it back. This is not atomic, so there must be one
// writer at a time: the progress child while the body arrives, and UploadAndCreate after it has
// stopped the child.
int SetUploadTaskProgress(const std::string& task_id, unsigned progress) {
  if (task_id.empty() || progress > 100) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, strTaskId: [%s], progress: [%d]", kFile,
                  __LINE__, talvenor::LogText(task_id).c_str(), static_cast<int>(progress));
    return -1;
  }
  NXO::Task task(kTaskGroup, task_id);
  const std::string path = task.path();
  // Held to the end of the function, as both reading and writing the record file are done as root.
  talvenor::ScopedRootIds root;
  Json::Value v;
  if (path.empty() || !talvenor::JsonFromFile(path, &v) || !v.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Json.fromFile failed, the file path is: [%s]", kFile, __LINE__,
                  talvenor::LogText(path).c_str());
    return -1;
  }
  // Every level is checked before it is indexed. A record without "progress" is refused rather
  // than extended, so UploadAndCreate has to create the field with 0.
  if (!v["property"].isObject() || !v["property"]["info"].isObject() ||
      !v["property"]["info"]["param"].isObject() ||
      !v["property"]["info"]["param"].isMember("progress")) {
    talvenor::Log(LOG_ERR, "%s:%d Property in Json file does not exist, Json: [%s]", kFile,
                  __LINE__, JsonText(v).c_str());
    return -1;
  }
  v["property"]["info"]["param"]["progress"] = static_cast<int>(progress);
  if (!talvenor::JsonToFile(v, path, 0600)) {
    talvenor::Log(LOG_ERR, "%s:%d Json.toFile failed, the file path is: [%s]", kFile, __LINE__,
                  talvenor::LogText(path).c_str());
    return -1;
  }
  return 0;
}

namespace {

// The upload progress writer: ends with its parent, and is killed and
// reaped by it once the body has arrived.
[[noreturn]] void ProgressChild(pid_t parent, const std::string& task_id,
                                const std::string& watched, unsigned long long length) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Closes a gap: if the parent ended before prctl took effect, no death signal will come, but the
  // child already has another parent and sees it here.
  if (::getppid() != parent) ::_exit(0);
  unsigned long long received = 0;
  // A length of 0, which stands for an unknown one, skips the loop, so the division below cannot
  // meet a zero.
  while (received < length) {
    struct stat st;
    do {
      ::sleep(1);
      // Checked each second while the file does not exist yet. _exit is used because this is a
      // fork of the web process: exit would run the parent's exit handlers and flush its copied
      // buffers a second time.
      if (::getppid() != parent) ::_exit(0);
    } while (::stat(watched.c_str(), &st) != 0);
    received = static_cast<unsigned long long>(st.st_size);
    // 128 bits keep received * 100 from overflowing. 512 MiB of 2 GiB gives 25. `length` covers
    // the whole request body with its form parts, while `received` is the file alone, so the share
    // tends to stay just below 100 until the parent sets it.
    unsigned __int128 p = static_cast<unsigned __int128>(received) * 100 / length;
    // The file is larger than the announced body, so no sensible percentage can be given any more;
    // the child stops reporting and the upload itself goes on.
    if (p > 100) {
      talvenor::Log(LOG_ERR, "%s:%d Error progress value: %d", kFile, __LINE__,
                    p > 0x7fffffff ? 0x7fffffff : static_cast<int>(p));
      break;
    }
    if (SetUploadTaskProgress(task_id, static_cast<unsigned>(p)) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to set upload progress, strTaskId: [%s], progress: [%d]",
                    kFile, __LINE__, task_id.c_str(), static_cast<int>(p));
  }
  ::_exit(0);
}

// Returns only when the child is gone and reaped, so no second writer of the task record is left.
// A child that has ended by itself is collected by the first waitpid; ECHILD means there is
// nothing to wait for. Until it is reaped its pid is not given to another process, so the kill
// cannot hit a stranger.
void StopChild(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    if (::kill(pid, SIGKILL) == 0) {
      // Blocks until the killed child is reaped; a signal that interrupts the wait only restarts
      // it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    talvenor::Log(LOG_ERR, "%s:%d Failed to kill child progress", kFile, __LINE__);
    ::sleep(1);
  }
}

}  // namespace

// Receives the image within the request itself, while a forked child writes the progress into a
// task record the client can poll. When the body has arrived, the file gets a new name and
// wrapperCreate is started as a task. The form fields are read and checked before the file is
// received, so they must precede it in the form.
void UploadAndCreate(APIRequest* request, APIResponse* response) {
  // The caller's right is checked before any of the body is stored.
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) return NotAllowed(__LINE__, request, response);
  ULVO::APIUpload upload(request);
  if (!request->IsUploadRequest()) {
    talvenor::Log(LOG_ERR, "%s:%d Is not upload request: [%s]", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  Json::Value post(Json::objectValue);
  // 1 is the success value of the upload calls here, so every other value is treated as an error.
  if (int rc = upload.GetUploadParam(post); rc != 1) {
    talvenor::Log(LOG_ERR, "%s:%d GetUploadParam error, errnum [%d]", kFile, __LINE__, rc);
    response->SetError(401, Json::Value());
    return;
  }
  // Form fields sent before the file count as parameters.
  request->InitParam(post, 1);
  auto type = request->GetAndCheckString("type", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto repos = request->GetAndCheckString("image_repos", ULVO::PARAM_REQUIRED,
                                          UlvoQXC::Utils::IsNotEmpty);
  auto by = request->GetAndCheckString("get_patch_by", ULVO::PARAM_REQUIRED,
                                       UlvoQXC::Utils::IsNotEmpty);
  if (type.IsInvalid() || name.IsInvalid() || repos.IsInvalid() || by.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: [%s]", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  unsigned long long length = 0;
  // A missing or malformed length becomes 0: the upload goes on, but the progress child ends at
  // once and only kUploadRoom is asked for below.
  if (!UlvoQXC::Utils::stoull(request->GetEnv("CONTENT_LENGTH"), length)) length = 0;
  // Adds the room without wrapping around: a length too close to the 64-bit maximum gives the
  // maximum itself. For 1 GiB the result is 1073741824 + 5242880 = 1078984704.
  const unsigned long long need = length > ~0ULL - kUploadRoom ? ~0ULL : length + kUploadRoom;
  std::string tmp_dir;
  if (UlvoQXC::Utils::GetUploadTmpDir(need, tmp_dir) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to GetUploadTmpDir, FileSize:[%llu]", kFile, __LINE__,
                  need);
    response->SetError(401, Json::Value());
    return;
  }
  // Needed before the fork: the child measures the progress by the size of this file while the
  // parent is busy receiving.
  const std::string watched = upload.ReceivingFile();
  const std::string task_id =
      std::string(kUploadPrefix) + NXO::TaskUtil::getUniqueID(kTaskGroup, nullptr);
  NXO::Task task(kTaskGroup, task_id);
  Json::Value info(Json::objectValue);
  info["prefix"] = kUploadPrefix;
  info["param"]["name"] = name.Get();
  info["param"]["type"] = type.Get();
  info["param"]["image_repos"] = repos.Get();
  info["param"]["status"] = by.Get();
  // Has to exist from the start, because SetUploadTaskProgress only updates a field that is
  // already there.
  info["param"]["progress"] = 0;
  if (!task.setProperty("info", info)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create upload task file, request: [%s]", kFile,
                  __LINE__, ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  // Every return after this point calls it, so that no record of a finished or failed upload stays
  // behind.
  auto end = [&]() {
    // The record goes with the request: the create task reports from now on.
    if (!task.remove())
      talvenor::Log(LOG_ERR, "%s:%d Clear task failed, task_id: [%s]", kFile, __LINE__,
                    task_id.c_str());
  };
  if (watched.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get upload task id or tmp file path, request: [%s]",
                  kFile, __LINE__, ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    end();
    return;
  }
  // Taken before the fork, so that the child compares against the real parent even if that ends at
  // once.
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to fork", kFile, __LINE__);
    response->SetError(401, Json::Value());
    end();
    return;
  }
  // ProgressChild does not return, so everything below runs in the parent only.
  if (child == 0) ProgressChild(parent, task_id, watched, length);
  Json::Value file(Json::objectValue);
  const int received = upload.GetUploadFile(file);
  // Stopped before the result is looked at, so that it happens for a failed upload too and the
  // parent may write the record itself afterwards.
  StopChild(child);
  if (received != 1) {
    talvenor::Log(LOG_ERR, "%s:%d GetUploadFile error, errnum [%d]", kFile, __LINE__, received);
    // The upload's own result value is handed on as the error code.
    response->SetError(received, Json::Value());
    end();
    return;
  }
  // The child seldom gets to 100 itself. A failure here is only logged, as the file has arrived
  // and just the display is affected.
  if (SetUploadTaskProgress(task_id, 100) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to set upload progress, strTaskId: [%s]", kFile,
                  __LINE__, task_id.c_str());
  const Json::Value tmp = file["file_tmp"];
  const Json::Value fname = file["file"];
  std::string stored;
  // The types are checked before asString is used. RandomRename gives the file the new name
  // `stored`, and this is the path the task will accept.
  if (!tmp.isString() || !fname.isString() ||
      UlvoQXC::Utils::RandomRename(tmp.asString(), stored) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters (upload file path), request: [%s]", kFile,
                  __LINE__, ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    end();
    return;
  }
  // The kept file stays for the task, which removes it at its end.
  Json::Value merged(Json::objectValue);
  merged["file"] = fname;
  merged["file_tmp"] = stored;
  request->InitParam(merged, 1);
  // Set before StartTask because the fork copies it into the task, and cleared after it, so that a
  // later request handled by this process cannot name the file again.
  g_uploaded_file = stored;
  StartTask(request, response, "talvenor_image_create", wrapperCreate);
  g_uploaded_file.clear();
  end();
}

// Tells the client whether an image can be downloaded, without downloading it. If no link can be
// made the answer is 1408. If the link exists but cannot be resolved, the call still succeeds,
// with "avail" false.
void CheckServer(APIRequest* request, APIResponse* response) {
  auto label_param = request->GetAndCheckString("download_label", ULVO::PARAM_OPTIONAL);
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) return NotAllowed(__LINE__, request, response);
  const std::string label =
      request->HasParam("download_label") && !label_param.IsInvalid() ? label_param.Get() : kLabelPelmo;
  std::string url, effective;
  // A label that was sent but is malformed is refused; only an absent one becomes the Pelmo
  // default.
  if (request->HasParam("download_label") && label_param.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get server url", kFile, __LINE__);
    response->SetError(1408, Json::Value());
    return;
  }
  if (GetDownloadUrl(label, url) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get server url", kFile, __LINE__);
    response->SetError(1408, Json::Value());
    return;
  }
  const bool avail = GetEffectiveUrl(label, url, effective) == 0;
  Json::Value out(Json::objectValue);
  out["avail"] = avail;
  // When the link could not be resolved, the Pelmo answer still carries the unresolved link, while
  // the answer for the agent ISO carries an empty string.
  if (label == kLabelPelmo)
    out["patch_url"] = avail ? effective : url;
  else
    out["patch_url"] = avail ? effective : "";
  response->SetSuccess(out);
}

// ---- list ----

namespace {

// Lists the guests that use an ISO, both those with it in use and those that only have it in their
// configuration. `list` must be an array on entry and is replaced only on full success; one guest
// without a name fails the whole call.
int GetISOInUseGuestNames(const std::string& image_id, Json::Value& list) {
  if (!list.isArray()) {
    talvenor::Log(LOG_ERR,
                  "%s:%d GetISOInUseGuestNames failed, bad parameters, not json array, image ID [%s]",
                  kFile, __LINE__, image_id.c_str());
    return -1;
  }
  std::vector<std::string> in_use, in_conf;
  if (UlvoQXC::GuestImageCheckISOInUse(image_id, in_use, in_conf) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d GetInUseGuestNames Failed, Image ID [%s]", kFile, __LINE__,
                  image_id.c_str());
    return -1;
  }
  Json::Value out(Json::arrayValue);
  // Walks both lists with one loop; the address of the current list decides which "in_use_type" is
  // written.
  for (const auto* group : {&in_use, &in_conf}) {
    for (const auto& g : *group) {
      std::string gname;
      if (UlvoTalvenor::GetGuestNameById(g, gname) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Can not get guest name by guest ID [%s]", kFile, __LINE__,
                      g.c_str());
        return -1;
      }
      Json::Value e(Json::objectValue);
      e["guest_name"] = gname;
      e["in_use_type"] = group == &in_use ? "image_in_use" : "image_in_conf";
      out.append(e);
    }
  }
  list = out;
  return 0;
}

}  // namespace

// Works in two passes: the first looks up each host name, repository name and repository state,
// the second builds the entries. There is one record per image and repository, so an image on
// three repositories appears three times under the same id.
void List(APIRequest* request, APIResponse* response) {
  Json::Value result(Json::objectValue);
  const bool ready = UlvoTalvenor::IsDashboardReady();
  auto id = request->GetAndCheckString("id", ULVO::PARAM_OPTIONAL, UlvoQXC::Utils::isUUID);
  if (id.IsInvalid()) return BadParameter(__LINE__, request, response);
  std::vector<UlvoQXC::GuestImageRepoInfo> records;
  if (UlvoQXC::GuestImageList("", "", records) != 0) {
    response->SetError(1413, Json::Value());
    return;
  }
  std::map<std::string, std::string> host_names, repo_names;
  std::map<std::string, std::pair<std::string, std::string>> states;
  for (const auto& r : records) {
    // Each host is looked up once however many images it holds. A failed lookup is not remembered,
    // so it is tried and logged again for the next record.
    if (!host_names.count(r.host_id)) {
      std::string n;
      if (UlvoQXC::Utils::GetHostNameById(r.host_id, n))
        host_names[r.host_id] = n;
      else
        talvenor::Log(LOG_ERR, "%s:%d Failed to get host name by id %s", kFile, __LINE__,
                      r.host_id.c_str());
    }
    if (!repo_names.count(r.repo_id)) {
      std::string n;
      if (UlvoTalvenor::GetRepoNameById(r.repo_id, n) == 0)
        repo_names[r.repo_id] = n;
      else
        talvenor::Log(LOG_ERR, "%s:%d Failed to get repo name by id %s", kFile, __LINE__,
                      r.repo_id.c_str());
    }
    if (!states.count(r.repo_id)) {
      std::string state;
      if (DB::Dashboard(DB::DashCate::Repository, r.repo_id).Get(state, K::state) < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get repo state by id %s", kFile, __LINE__,
                      r.repo_id.c_str());
      } else {
        std::string status, stype;
        UlvoTalvenor::GetStateType(UlvoTalvenor::kStateRepo, state, status, stype);
        states[r.repo_id] = {status, stype};
      }
    }
  }
  // Frozen while the dashboard is not ready or an incompatible upgrade is running. The images are
  // listed all the same.
  result["is_freeze"] = !ready || UlvoQXC::QXCIsIncompatibleUpgrading() == 1;
  result["images"] = Json::Value(Json::arrayValue);
  for (const auto& r : records) {
    if (request->HasParam("id") && r.id != id.Get()) continue;
    // A record whose host name, repository name or state is missing is left out instead of being
    // shown half filled. The lookups above have logged the reason.
    if (!host_names.count(r.host_id) || !repo_names.count(r.repo_id) || !states.count(r.repo_id))
      continue;
    Json::Value e(Json::objectValue);
    e["host_id"] = r.host_id;
    e["host_name"] = host_names[r.host_id];
    e["repo_id"] = r.repo_id;
    e["repo_name"] = repo_names[r.repo_id];
    e["status"] = states[r.repo_id].first;
    e["status_type"] = states[r.repo_id].second;
    e["id"] = r.id;
    e["type"] = r.type;
    e["name"] = r.name;
    e["used_size"] = static_cast<Json::UInt64>(r.used_size);
    e["guests"] = Json::Value(Json::arrayValue);
    if (r.type == "pelmo") {
      e["major"] = r.major;
      e["minor"] = r.minor;
      e["buildnum"] = r.buildnum;
    } else if (r.type == "iso") {
      // A major number of 0 counts as "no version", and both fields are left out of the entry.
      if (r.major != 0) {
        e["major"] = r.major;
        e["minor"] = r.minor;
      }
      Json::Value guests(Json::arrayValue);
      if (GetISOInUseGuestNames(r.id, guests) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get guest in use info, image ID: [%s]", kFile,
                      __LINE__, r.id.c_str());
        // Skips the append at the end of the loop: an ISO whose guests cannot be determined is
        // missing from the list, while the call still succeeds.
        continue;
      }
      e["guests"] = guests;
    } else if (r.type == "disk") {
      if (r.vdisk_id.empty()) {
        // An image file of its own: the virtual size recorded at creation.
        e["virtual_size"] = static_cast<Json::UInt64>(r.virtual_size);
      } else {
        UlvoQXC::tagVDisk disk;
        // An image kept as a virtual disk takes its size from that disk instead of the record; if
        // the disk cannot be read the image is left out.
        if (UlvoQXC::vDiskGet(r.vdisk_id, disk) != 0) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to get vdisk (%s) info.", kFile, __LINE__,
                        r.vdisk_id.c_str());
          continue;
        }
        e["virtual_size"] = static_cast<Json::UInt64>(disk.size);
      }
    }
    result["images"].append(e);
  }
  response->SetSuccess(result);
}

// ---- repository helpers ----

std::string FormatRepoNames(const Json::Value& ids) {
  // Builds the repository part of cluster log messages. Two ids of which only the first has a
  // known name give "[vol1],[<id>]"; null, an empty array or another type gives "[]".
  if (!ids.isArray() || ids.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad json parameters: [%s].", kFile, __LINE__,
                  JsonText(ids).c_str());
    return "[]";
  }
  std::string text;
  for (Json::ArrayIndex i = 0; i < ids.size(); ++i) {
    const std::string id = ids[i].isString() ? ids[i].asString() : "";
    std::string name;
    if (UlvoTalvenor::GetRepoNameById(id, name) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get repo name by id, repoid: [%s].", kFile, __LINE__,
                    talvenor::LogText(id).c_str());
      name = id;
    }
    text += "[" + name + "]";
    if (i + 1 < ids.size()) text += ",";
  }
  return text;
}

// Groups repository ids by the host that owns them. It is all or nothing: one id without a host
// returns -1, and `map` may then hold a part of the entries and must not be used. An id given
// twice is stored twice.
int GetRepoHostMap(const Json::Value& ids, std::multimap<std::string, std::string>& map) {
  map.clear();
  if (!ids.isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameter [%s]", kFile, __LINE__, JsonText(ids).c_str());
    return -1;
  }
  for (const auto& v : ids) {
    const std::string repo = v.isString() ? v.asString() : "";
    std::string host;
    if (repo.empty() || UlvoQXC::RepoHostGet(repo, host) < 0 || host.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host id by repo id %s", kFile, __LINE__,
                    talvenor::LogText(repo).c_str());
      return -1;
    }
    map.emplace(host, repo);
  }
  return 0;
}

// Removes the image from the given repositories, host by host: it checks the guests there, deletes
// the configuration records, then has each host delete its files. Returns 0, 405 when nothing was
// touched, 1417 when a guest has the image mounted, or 1412 for other failures. `failures` lists
// each repository that kept the image.
int RemoveImageFromRepos(const std::string& id, const std::string& name, const Json::Value& removed,
                         Json::Value& failures) {
  // Null, and not an empty array, when there was nothing to remove or the hosts could not be
  // found; the caller therefore checks the type first.
  failures = Json::Value();
  if (!removed.isArray() || removed.empty()) return 0;
  std::multimap<std::string, std::string> map;
  if (GetRepoHostMap(removed, map) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to transform repos to host map", kFile, __LINE__);
    return 405;
  }
  failures = Json::Value(Json::arrayValue);
  bool mounted_any = false, record_failed = false, unreadable = false;
  UlvoQXC::MultiSender sender;
  std::set<std::string> hosts;
  // The map holds one entry per repository; the set reduces this to one round for each host.
  for (const auto& [h, r] : map) hosts.insert(h);
  for (const auto& host : hosts) {
    std::vector<std::string> repos;
    // Goes through the caller's list to keep its order, and drops ids given twice so that a record
    // is not deleted a second time.
    for (const auto& v : removed) {
      auto range = map.equal_range(host);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == v.asString() &&
            std::find(repos.begin(), repos.end(), it->second) == repos.end())
          repos.push_back(it->second);
    }
    std::vector<std::string> guests, in_use, in_conf;
    bool readable = true;
    // Only the guests on this host are examined, so a guest elsewhere that has the image mounted
    // does not block the removal here.
    if (UlvoQXC::vgConfEnumOnHost(host, guests) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to enum guest on host %s", kFile, __LINE__,
                    host.c_str());
      readable = false;
    } else if (UlvoQXC::GuestImageCheckISOInUse(id, guests, in_use, in_conf) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d GuestImageCheckISOInUse failed for image %s", kFile, __LINE__,
                    id.c_str());
      readable = false;
    }
    if (!readable) {
      // The host's copies stay: each is reported rather than passed over.
      unreadable = true;
      for (const auto& r : repos) {
        Json::Value e(Json::objectValue);
        e["repo_id"] = r;
        e["repo_name"] = RepoName(r);
        e["name"] = name;
        e["ret"] = 1412;
        failures.append(e);
      }
      continue;
    }
    // Only a mounted image blocks. Guests that merely have it in their configuration (in_conf) do
    // not.
    const bool mounted = !in_use.empty();
    if (mounted) {
      Json::Value ids(Json::arrayValue);
      for (const auto& g : in_use) ids.append(g);
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete image due to image is mounted by guest[%s]",
                    kFile, __LINE__, JsonText(ids).c_str());
      mounted_any = true;
    }
    Json::Value cleared(Json::arrayValue);
    for (const auto& r : repos) {
      Json::Value e(Json::objectValue);
      e["repo_id"] = r;
      e["repo_name"] = RepoName(r);
      e["name"] = name;
      // A mount on this host blocks all of the host's repositories in the list, not just one of
      // them.
      if (mounted) {
        e["ret"] = 1417;
        failures.append(e);
      } else if (UlvoQXC::GuestImageConfDelete(id, host, r, true) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to delete image [%s]  on [%s, %s]", kFile, __LINE__,
                      id.c_str(), host.c_str(), r.c_str());
        e["ret"] = 1412;
        failures.append(e);
        record_failed = true;
      } else {
        // The record is gone, so the host may now delete the files. Repositories that failed are
        // not in this list and keep theirs.
        cleared.append(r);
      }
    }
    // One request for each host with all its cleared repositories; they are sent together after
    // the loop.
    if (!cleared.empty()) {
      UlvoDRCore::Request req;
      req.setAPI("ULVO.QXC.Guest.Image");
      req.setVersion(1);
      req.setMethod("delete");
      req.addParam("id", id);
      req.addParam("image_repos", cleared);
      sender.addHostRequest(host, req);
    }
  }
  UlvoQXC::MultiResponse reply;
  reply = sender.process();
  // A host that could not delete its files is only logged. The records are already removed, so
  // this does not enter `failures` or the return value.
  if (!reply.isSuccess()) reply.logBadResponse();
  for (const auto& h : reply.getHostList())
    if (!reply.getResponse(h).isSuccess())
      talvenor::Log(LOG_ERR, "%s:%d Host %s failed to clean image [%s]", kFile, __LINE__,
                    h.c_str(), id.c_str());
  // A mount takes precedence over other failures; the individual reasons are in `failures`.
  if (mounted_any) return 1417;
  if (record_failed || unreadable) return 1412;
  return 0;
}

// ---- delete ----

void wrapperDelete(APIRequest* request, APIResponse* response, void* /*arg*/) {
  const std::string user = request->GetLoginUserName();
  const std::string id = request->GetParam("id").asString();
  // Starts as the id, so that the log has something to show when no name can be read.
  std::string image_name = id, repo_names;
  // Success is assumed at first. The log line at the end goes by the state of the response, so
  // each failing branch has to set an error.
  response->SetSuccess(Json::Value());
  Json::Value rec;
  // Name and repositories are read before anything is deleted, because the record no longer exists
  // when the final log line is written. A failure to read them does not stop the deletion.
  DB::Dashboard d(DB::DashCate::Image, id);
  if (d.Get(rec, K::object) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get image name, ImageID: [%s].", kFile, __LINE__,
                  id.c_str());
  } else if (!rec.isObject() || !rec.isMember(K::name)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get image name, ImageID: [%s], json: [%s].", kFile,
                  __LINE__, id.c_str(), JsonText(rec).c_str());
  } else {
    if (rec[K::name].isString() && !rec[K::name].asString().empty())
      image_name = rec[K::name].asString();
    if (!rec[K::repos].isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get repo name, ImageID: [%s].", kFile, __LINE__,
                    id.c_str());
      talvenor::Log(LOG_ERR, "%s:%d Failed to get repos Names, ImageID: [%s]", kFile, __LINE__,
                    id.c_str());
    } else {
      Json::Value ids(Json::arrayValue);
      // The record maps each host to an object whose keys are repository ids; only the keys are
      // collected.
      for (const auto& h : rec[K::repos].getMemberNames())
        if (rec[K::repos][h].isObject())
          for (const auto& r : rec[K::repos][h].getMemberNames()) ids.append(r);
      repo_names = FormatRepoNames(ids);
    }
  }
  std::vector<std::string> in_use, in_conf;
  // Unlike RemoveImageFromRepos, this check is not limited to the guests of one host, as the image
  // is to go from everywhere. A mounted image is refused with 1417 and the ids of the guests.
  if (UlvoQXC::GuestImageCheckISOInUse(id, in_use, in_conf) < 0) {
    response->SetError(405, Json::Value());
  } else if (!in_use.empty()) {
    Json::Value ids(Json::arrayValue);
    for (const auto& g : in_use) ids.append(g);
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete image due to image is mounted by guests[%s]",
                  kFile, __LINE__, JsonText(ids).c_str());
    response->SetError(1417, ids);
  } else if (UlvoQXC::GuestImageRemoveISOGuestConf(id, in_conf) < 0 ||
             UlvoQXC::GuestImageConfDelete(id) != 0) {
    // Reached when the ISO could not be taken out of the guests' configurations or when the
    // image's own record could not be deleted. The first is done first, so that no guest goes on
    // naming an image that is gone.
    response->SetError(1412, Json::Value());
  } else {
    // The records are gone; now all hosts are asked to delete their files. A host that fails is
    // logged, but the deletion still counts as successful.
    UlvoDRCore::Request req;
    req.setAPI("ULVO.QXC.Guest.Image");
    req.setVersion(1);
    req.setMethod("delete");
    req.addParam("id", id);
    UlvoQXC::MultiResponse reply;
    reply = UlvoQXC::MultiSender::allHosts().process(req);
    if (!reply.isSuccess()) reply.logBadResponse();
    for (const auto& h : reply.getHostList())
      if (!reply.getResponse(h).isSuccess())
        talvenor::Log(LOG_ERR, "%s:%d Host %s failed to clean image [%s]", kFile, __LINE__,
                      h.c_str(), id.c_str());
    response->SetSuccess(Json::Value());
  }
  // A single place writes the cluster log for all branches above, in the name of the user who made
  // the request.
  if (!response->IsSuccess())
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, "Failed to delete the image [%s].",
                           image_name.c_str());
  else
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "The image [%s] has been successfully deleted on the volumes: %s.",
                           image_name.c_str(), repo_names.c_str());
}

void Delete(APIRequest* request, APIResponse* response) {
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) return NotAllowed(__LINE__, request, response);
  auto id = request->GetAndCheckString("id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto blocking = request->GetAndCheckBool("blocking", ULVO::PARAM_OPTIONAL);
  if (id.IsInvalid() || blocking.IsInvalid()) return BadParameter(__LINE__, request, response);
  // With "blocking" the body runs inside the request and the caller gets the final result at once;
  // otherwise the answer comes from a task.
  if (blocking.IsSet() && blocking.Get()) {
    wrapperDelete(request, response, nullptr);
    return;
  }
  StartTask(request, response, "talvenor_image_delete", wrapperDelete);
}

// ---- edit ----

void wrapperEdit(APIRequest* request, APIResponse* response, void* /*arg*/) {
  // Brings the image's repositories in line with the wanted list. The order matters: copies are
  // added first, then the configuration is refreshed, and removals come last, so that a failed
  // copy does not cost an existing one.
  const std::string user = request->GetLoginUserName();
  const std::string name = request->GetParam("name").asString();
  const std::string id = request->GetParam("id").asString();
  const Json::Value wanted_json = request->GetParam("image_repos");
  Json::Value R(Json::objectValue);
  R["progress"] = 0;
  response->SetSuccess(R);
  Json::Value added(Json::arrayValue), removed(Json::arrayValue), failed(Json::arrayValue);
  // Writes the closing cluster log line from what `added`, `removed` and the response hold when it
  // is called. Each exit calls it once, after the response has been set.
  auto end = [&]() {
    if (!response->IsSuccess())
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, "Failed to edit the image [%s].",
                             name.c_str());
    else if (!added.empty() && !removed.empty())
      UlvoQXC::ClusterLogAdd(
          user, UlvoQXC::kClusterLogInfo,
          "The image [%s] has been successfully edited. Added on volumes %s. Deleted on volumes %s.",
          name.c_str(), FormatRepoNames(added).c_str(), FormatRepoNames(removed).c_str());
    else if (!removed.empty())
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                             "The image [%s] has been successfully edited. Deleted on the volumes %s.",
                             name.c_str(), FormatRepoNames(removed).c_str());
    else if (!added.empty())
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                             "The image [%s] has been successfully edited. Added on volumes %s.",
                             name.c_str(), FormatRepoNames(added).c_str());
  };
  std::vector<UlvoQXC::GuestImageRepoInfo> records;
  if (UlvoQXC::GuestImageList("", "", records) != 0) {
    response->SetError(1413, Json::Value());
    return end();
  }
  std::set<std::string> current, wanted;
  std::string source;
  for (const auto& r : records) {
    if (r.id != id) continue;
    // The first host found with the image becomes the source the new copies are made from.
    if (source.empty()) source = r.host_id;
    current.insert(r.repo_id);
  }
  // Sets drop ids given twice. With the image on {A, B} and {B, C} wanted, `added` becomes [C],
  // `removed` becomes [A], and B is left alone.
  for (const auto& v : wanted_json) wanted.insert(v.asString());
  for (const auto& w : wanted)
    if (!current.count(w)) added.append(w);
  for (const auto& c : current)
    if (!wanted.count(c)) removed.append(c);
  if (!added.empty()) {
    UlvoDRCore::Request req;
    req.setAPI("ULVO.QXC.Guest.Image");
    req.setVersion(1);
    req.setMethod("export");
    req.addParam("id", id);
    req.addParam("image_repos", added);
    UlvoDRCore::Response resp = UlvoQXC::Sender(source).process(req);
    // The source host does the copying in a task of its own; without a task id there is nothing to
    // wait for.
    if (!resp.isSuccess() || !resp.hasDataField("task_id")) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to export image [%s] from host [%s] to repo [%s]",
                    kFile, __LINE__, id.c_str(), source.c_str(), JsonText(added).c_str());
      response->SetError(1414, Json::Value());
      added = Json::Value(Json::arrayValue);
      return end();
    }
    R = Json::Value(Json::objectValue);
    // Waits for the task on the source host and leaves its final answer in R, which the steps
    // below read for the result of each repository.
    int rc = UlvoQXC::Utils::PollTaskWait(
        source, resp.getDataField("task_id").asString(), &R, 1,
        [&](Json::Value& status) {
          // Passes each status on as this task's own, so that the client sees the progress of the
          // copying.
          response->SetSuccess(status);
          return 0;
        },
        UlvoQXC::Utils::PollTaskErrHandler);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Edit Failed, jsResp:[%s]", kFile, __LINE__,
                    JsonText(R).c_str());
      response->SetError(1414, Json::Value());
      added = Json::Value(Json::arrayValue);
      return end();
    }
  }
  // Every host that holds the image afterwards refreshes its copy of the
  // image's configuration: all hosts are asked.
  UlvoQXC::MultiWebapiFunctor functor("ULVO.QXC.Guest.Image", 1);
  Json::Value p(Json::objectValue);
  p["id"] = id;
  UlvoQXC::MultiResponse reply;
  functor("update_local_conf", p, reply, {});
  for (const auto& h : reply.getHostList())
    if (!reply.getResponse(h).isSuccess())
      talvenor::Log(LOG_ERR, "%s:%d Failed to update local conf of image [%s] on host [%s].",
                    kFile, __LINE__, id.c_str(), h.c_str());
  // Until here `added` held what was wanted; it is rebuilt from what the copy task reports for
  // each repository. If nothing had to be added, R has no such list and `added` stays empty.
  added = Json::Value(Json::arrayValue);
  if (R["image_repos"].isArray()) {
    for (const auto& e : R["image_repos"]) {
      if (e["ret"].asInt() == 0)
        added.append(e["repo_id"]);
      else
        failed.append(e["repo_id"]);
    }
  }
  // Logged in addition to the closing line, which does not name the repositories that failed.
  if (!failed.empty())
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, "Failed to edit the image [%s] on volumes %s.",
                           name.c_str(), FormatRepoNames(failed).c_str());
  if (R.isMember("has_fail") && R["has_fail"].asBool()) {
    for (auto& e : R["image_repos"]) {
      e["ret"] = MapImageError(e["ret"].asInt(), 1414);
      e["repo_name"] = RepoName(e["repo_id"].asString());
    }
    // No copy was made at all, so the removals are not carried out: in a move from A to C where C
    // failed, removing A could take the last copy. If at least one copy succeeded the edit goes
    // on.
    if (added.empty()) {
      response->SetError(1414, R);
      return end();
    }
  }
  if (!removed.empty()) {
    Json::Value failures;
    int outcome = RemoveImageFromRepos(id, name, removed, failures);
    // Only 405 stops here, as nothing was removed then. The other outcomes are described by the
    // entries in `failures`, which are merged below.
    if (outcome == 405) {
      response->SetError(405, Json::Value());
      return end();
    }
    // An edit that only removes has no list yet. The failures have the same fields as the copy
    // results, so the client reads one list for both.
    if (!R["image_repos"].isArray()) R["image_repos"] = Json::Value(Json::arrayValue);
    if (failures.isArray() && !failures.empty()) {
      R["has_fail"] = true;
      for (const auto& f : failures) R["image_repos"].append(f);
    }
  }
  R["progress"] = 100;
  response->SetSuccess(R);
  // Failed copies and failed removals both set "has_fail" and turn the answer into 1414, with the
  // complete list as its data.
  if (R.isMember("has_fail") && R["has_fail"].asBool()) response->SetError(1414, R);
  end();
}

// Renames the image at once, within the request, and leaves the change of repositories to the
// task. The rename therefore stays in force even if the task fails later.
void Edit(APIRequest* request, APIResponse* response) {
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto id = request->GetAndCheckString("id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto repos = request->GetAndCheckArray("image_repos", ULVO::PARAM_REQUIRED);
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) return NotAllowed(__LINE__, request, response);
  // An empty list is refused, so an edit cannot ask for an image without any repository. The order
  // of the conditions keeps repos.Get() from being called on an invalid parameter.
  bool ok = !name.IsInvalid() && !id.IsInvalid() && !repos.IsInvalid() && !repos.Get().empty();
  if (ok)
    for (const auto& r : repos.Get())
      if (!r.isString() || !UlvoQXC::Utils::isUUID(r.asString())) ok = false;
  if (!ok) return BadParameter(__LINE__, request, response);
  std::string old_name;
  // Also serves as the check that the image exists; an unknown id is answered with 403.
  if (UlvoTalvenor::GetNameById(DB::DashCate::Image, id.Get(), old_name) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get image name [%s]", kFile, __LINE__,
                  id.Get().c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // An unchanged name skips the check: CheckNameConflict gets only the name and could not tell the
  // image's own record from that of another image.
  if (name.Get() != old_name) {
    if (int code = UlvoTalvenor::CheckNameConflict(name.Get(), DB::DashCate::Image); code != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Image name[%s] conflict.", kFile, __LINE__,
                    talvenor::LogText(name.Get()).c_str());
      response->SetError(code, Json::Value());
      return;
    }
    if (UlvoQXC::GuestImageNameSet(id.Get(), name.Get()) != 0) {
      response->SetError(1401, Json::Value());
      return;
    }
    UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), UlvoQXC::kClusterLogInfo,
                           "Rename the image [%s] to [%s].", old_name.c_str(), name.Get().c_str());
  }
  StartTask(request, response, "talvenor_image_edit", wrapperEdit);
}

// ---- default image repositories ----

void DefaultImageRepoSet(APIRequest* request, APIResponse* response) {
  // Splits the wanted default repositories by owning host and sends each reachable host its share.
  // For hosts H1 with A and B, H2 with C, and H3, the list [C, A] sends [A] to H1, [C] to H2 and
  // [] to H3, so that a host without a share is told so too.
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) return NotAllowed(__LINE__, request, response);
  auto repos = request->GetAndCheckArray("image_repos", ULVO::PARAM_REQUIRED);
  if (repos.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameter [%s]", kFile, __LINE__,
                  JsonText(request->GetParam("image_repos")).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  std::multimap<std::string, std::string> map;
  // An unknown repository refuses the whole request, before any host has been contacted.
  if (GetRepoHostMap(repos.Get(), map) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to transform repos to host map", kFile, __LINE__);
    response->SetError(401, Json::Value());
    return;
  }
  Json::Value hosts;
  if (UlvoTalvenor::GetAllHosts(hosts) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get all hosts", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  UlvoQXC::MultiSender sender;
  for (const auto& h : hosts) {
    const std::string host = h["host_id"].asString();
    Json::Value list(Json::arrayValue);
    // Goes by the request's list, so that the host receives its repositories in the order the
    // caller gave.
    for (const auto& v : repos.Get()) {
      auto range = map.equal_range(host);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == v.asString()) {
          list.append(it->second);
          break;
        }
    }
    std::string state;
    if (UlvoQXC::QXCHostStateGet(host, state) < 0) {
      // Nothing is sent on a partial view of the hosts.
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host [%s] state", kFile, __LINE__, host.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    // An inaccessible host is skipped and not reported in "bad_hosts", so it keeps the defaults it
    // had.
    if (state == UlvoQXC::State::Host::inaccessible) continue;
    UlvoDRCore::Request req;
    req.setAPI("ULVO.QXC.Guest.Image");
    req.setVersion(1);
    req.setMethod("default_image_repo_set");
    req.addParam("image_repos", list);
    sender.addHostRequest(host, req);
  }
  UlvoQXC::MultiResponse reply;
  // The requests were only collected in the loop and go out together here, which is why the
  // returns above leave all hosts unchanged.
  reply = sender.process();
  Json::Value bad(Json::arrayValue);
  for (const auto& h : reply.getHostList()) {
    if (!reply.getResponse(h).isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d Host %s failed to set default repos", kFile, __LINE__,
                    h.c_str());
      bad.append(h);
    }
  }
  // Hosts that accepted their list keep it; nothing is undone. The answer names those that
  // refused, so that the caller can tell which are out of step.
  if (!bad.empty()) {
    Json::Value data(Json::objectValue);
    data["bad_hosts"] = bad;
    response->SetError(1411, data);
    return;
  }
  response->SetSuccess(Json::Value());
}

// Asks all hosts for their default repositories and joins the answers into one list. It ends in
// success even if hosts fail: their entries are then missing.
void DefaultImageRepoGet(APIRequest* /*request*/, APIResponse* response) {
  Json::Value result(Json::objectValue);
  result["image_repos"] = Json::Value(Json::arrayValue);
  UlvoDRCore::Request req;
  req.setAPI("ULVO.QXC.Guest.Image");
  req.setVersion(1);
  req.setMethod("default_image_repo_get");
  UlvoQXC::MultiResponse reply;
  reply = UlvoQXC::MultiSender::allHosts().process(req);
  if (!reply.isSuccess()) reply.logBadResponse();
  for (const auto& h : reply.getHostList()) {
    UlvoDRCore::Response answer = reply.getResponse(h);
    // The failure has been logged above; the remaining hosts still contribute their entries.
    if (!answer.isSuccess()) continue;
    std::string host_name;
    if (!UlvoQXC::Utils::GetHostNameById(h, host_name)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host name by id %s", kFile, __LINE__, h.c_str());
      continue;
    }
    for (const auto& v : answer.getDataField("image_repos")) {
      const std::string repo = v.isString() ? v.asString() : "";
      std::string repo_name;
      // A repository without a known name, or an entry that is no string, is left out, so every
      // entry in the answer carries both id and name.
      if (UlvoTalvenor::GetRepoNameById(repo, repo_name) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get repo name by id %s", kFile, __LINE__,
                      talvenor::LogText(repo).c_str());
        continue;
      }
      Json::Value e(Json::objectValue);
      e["host_id"] = h;
      e["host_name"] = host_name;
      e["repo_id"] = repo;
      e["repo_name"] = repo_name;
      result["image_repos"].append(e);
    }
  }
  response->SetSuccess(result);
}

}  // namespace Image
}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
