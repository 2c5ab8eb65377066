// "ULVO.Talvenor.Cluster": the hosts of the overview and the checks made
// before an upload (room for the file on this host and on others).
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "Cluster/cluster.h"
#include "Utils/front_core.h"
#include "Utils/road.h"
#include "guestlib/front/shares.h"
#include "guestlib/instance/share_file.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/host_state.h"
#include "qxc/peer/sender.h"
#include "qxc/web/upload.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Cluster/cluster_host.cc";

// Builds one element of a compound request. The result is a plain object, so GetHost can add a
// "resource" list beside the three keys before it sends the element.
Json::Value Sub(const char* api, const char* method) {
  Json::Value c(Json::objectValue);
  c["api"] = api;
  c["version"] = 1;
  c["method"] = method;
  return c;
}

// Reads a size that may arrive as a number or as decimal text: 4096 and "4096" both give 4096. A
// negative integer, text without leading digits and any other type give 0, which the caller treats
// as no size.
uint64_t Unsigned(const Json::Value& v) {
  if (v.isIntegral()) return v.asInt64() > 0 ? v.asUInt64() : 0;
  if (v.isString()) return std::strtoull(v.asCString(), nullptr, 10);
  return 0;
}

}  // namespace

void ClusterAPI::ApplyHostFigures(const Json::Value& util, const Json::Value& ifaces,
                                  const Json::Value& memory, Json::Value& item) {
  // A null report is acceptable here: JsonCpp's const index operator yields null for a missing
  // key, so the type test fails and the usage becomes 0.
  item["cpu_usage"] = util["cpu"]["usage"].isIntegral() ? util["cpu"]["usage"].asInt() : 0;
  // The test for a size above 0 also protects the division below.
  if (memory.isObject() && memory["memory"].isObject() &&
      memory["memory"].isMember("memory_size") && Unsigned(memory["memory"]["memory_size"]) > 0) {
    const double size = static_cast<double>(Unsigned(memory["memory"]["memory_size"]));
    const double free = static_cast<double>(Unsigned(memory["memory"]["memory_free"]));
    // Rounding up keeps a barely used memory from showing as 0: size 1000 with 999 free gives 0.1,
    // shown as 1. More free memory than the size would give a negative percentage, which the next
    // line turns into 0.
    int usage = static_cast<int>(std::ceil(100.0 * (1.0 - free / size)));
    item["ram_usage"] = usage < 0 ? 0 : usage;
  } else {
    talvenor::Log(LOG_ERR, "%s:%d jsMemResp(%s) error", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(memory), 1024).c_str());
    item["ram_usage"] = 0;
  }
  // Without a network list the usage figures set above stay and the cards are left as the caller
  // prepared them.
  if (!util["network"].isArray()) return;
  for (const auto& n : util["network"]) {
    const std::string device = n.get("device", "").asString();
    if (device == "total") continue;
    Json::Value card = n;
    if (ifaces.isArray()) {
      for (const auto& i : ifaces) {
        // The device name may be just a part of the interface name: "eth0" takes its status and
        // type from "ovs_eth0". The first match ends the search.
        if (i.get("ifname", "").asString().find(device) == std::string::npos) continue;
        card["status"] = i["status"];
        card["type"] = i["type"];
        break;
      }
    }
    // This test has to follow the search, because the type normally comes from the matched
    // interface. A card without a match and without a type of its own is kept.
    if (card.get("type", "").asString() == "wificlient") continue;
    item["nics"].append(card);
  }
}

// Asks all hosts at once with one compound request, then builds an item per host from its store
// record and its reply. A host whose record or state cannot be read is left out of the list.
void ClusterAPI::GetHost(APIRequest*, APIResponse* response) {
  const bool ready = UlvoTalvenor::IsDashboardReady();
  std::vector<std::string> hosts;
  if (DB::DashCate::Host.List(hosts) != 0 || hosts.empty()) {
    response->SetError(403, Json::Value());
    return;
  }
  Json::Value util = Sub("ULVO.Core.System.Utilization", "get");
  util["resource"].append("cpu");
  util["resource"].append("network");
  Json::Value mem = Sub("ULVO.QXC.Cluster.Member", "utilization_get");
  mem["resource"].append("memory");
  Json::Value params(Json::objectValue);
  // The order of these elements is fixed by the reader below: result[0] is the utilisation,
  // result[1] the interface list and result[2] the memory.
  params["compound"].append(util);
  params["compound"].append(Sub("ULVO.Core.Network.Interface", "list"));
  params["compound"].append(mem);
  params["mode"] = "parallel";
  UlvoQXC::MultiSender sender(hosts);
  UlvoQXC::MultiResponse replies =
      sender.process(MakeRequest("ULVO.Entry.Request", 1, "request", params));
  Json::Value data(Json::objectValue);
  data["hosts"] = Json::Value(Json::arrayValue);
  for (const auto& id : hosts) {
    DB::Dashboard rec(DB::DashCate::Host, id);
    Json::Value obj;
    std::string state;
    if (rec.Get(obj, DB::_k::object) != 0 || rec.Get(state, DB::_k::state) != 0) continue;
    if (!ready) state = UlvoTalvenor::GetHostFreezeState(id);
    std::string status, type;
    UlvoTalvenor::GetStateType(UlvoTalvenor::kStateHost, state, status, type);
    Json::Value item(Json::objectValue);
    item["id"] = id;
    item["name"] = obj.get(DB::_k::hostname, "");
    item["type"] = type;
    // These defaults make the item complete before any reply is looked at. A running host keeps
    // "none" as its status; for the others the status from GetStateType replaces it.
    item["status"] = "none";
    item["desc"] = "info";
    item["cpu_usage"] = 0;
    item["ram_usage"] = 0;
    item["nics"] = Json::Value(Json::arrayValue);
    if (state != "running") {
      item["status"] = status;
    } else {
      UlvoDRCore::Response r = replies.getResponse(id);
      // A running host whose reply failed is still listed, with zero usage and no cards.
      if (!UlvoTalvenor::HasFail(r) && r.hasData()) {
        const Json::Value result = r.getDataField("result");
        ApplyHostFigures(result[0]["data"], result[1]["data"], result[2]["data"], item);
      }
    }
    data["hosts"].append(item);
  }
  response->SetSuccess(data);
}

// Also answers for other hosts: CheckMultiHostUpload sends them check_upload_tmp_dir and reads
// "tmp_dir_type" from the answer. A size that does not convert and a failed directory search both
// give 413.
void ClusterAPI::CheckUploadTmpDir(APIRequest* request, APIResponse* response) {
  auto size = request->GetAndCheckString("file_size", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  if (size.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  unsigned long long bytes = 0;
  if (!UlvoQXC::Utils::stoull(size.Get(), bytes)) {
    talvenor::Log(LOG_ERR, "%s:%d stoull exception: %s", kFile, __LINE__,
                  talvenor::LogText(size.Get()).c_str());
    response->SetError(413, Json::Value());
    return;
  }
  std::string dir;
  int type = UlvoQXC::Utils::GetUploadTmpDir(bytes, dir);
  if (type < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to GetUploadTmpDir, apiFileSize:[%s]", kFile, __LINE__,
                  talvenor::LogText(size.Get()).c_str());
    response->SetError(413, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["tmp_dir_type"] = type;
  data["tmp_dir"] = dir;
  response->SetSuccess(data);
}

namespace {

// The size of a file the caller names by its volume path
// ("/volumeN/<share>/..."), in a shared folder the caller may read, opened
// once beneath that folder (with her own ids when she is no
// administrator); -1 when it cannot be read.
long long CallerFileSize(const APIRequest* request, const std::string& path) {
  const std::string& user = request->GetLoginUserName();
  // The right to read the share is tested first, for administrators as well, before either way of
  // reading the size.
  if (!UlvoTalvenor::ShareVolumeFileReadable(user, request->IsAdmin(), path)) return -1;
  if (request->IsAdmin()) {
    const long long size = UlvoTalvenor::ShareVolumeFileSize(path);
    return size < 0 ? -1 : size;
  }
  // O_NONBLOCK lets the open of a named pipe return at once instead of waiting for a writer, so
  // such a path cannot hold up the handler.
  const int fd = UlvoQXC::ShareFileOpenAs(user, path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d %s", kFile, __LINE__,
                  talvenor::LogText(UlvoQXC::ShareFileRefusal(user, path, fd), 1024).c_str());
    return -1;
  }
  struct stat st;
  // The size is taken from the open descriptor, so it belongs to the very file that was opened
  // even if the path is replaced meanwhile.
  const long long size = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  close(fd);
  return size;
}

}  // namespace

// Settles the size first, then requires room on this host, and then asks the other hosts one after
// another. The answer lists hosts with room by id and the rest by name.
void ClusterAPI::CheckMultiHostUpload(APIRequest* request, APIResponse* response) {
  auto size = request->GetAndCheckString("file_size", ULVO::PARAM_OPTIONAL);
  auto path = request->GetAndCheckString("file_path", ULVO::PARAM_OPTIONAL);
  auto ids = request->GetAndCheckArray("host_ids");
  bool ids_ok = !ids.IsInvalid();
  if (ids_ok)
    for (const auto& v : ids.Get()) ids_ok = ids_ok && v.isString();
  if (size.IsInvalid() || path.IsInvalid() || !ids_ok) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  unsigned long long bytes = 0;
  const std::string size_text = size.IsSet() ? size.Get() : "";
  const std::string path_text = path.IsSet() ? path.Get() : "";
  // "file_size" wins over "file_path": when both are given, the file is not looked at.
  if (!size_text.empty()) {
    if (!UlvoQXC::Utils::stoull(size_text, bytes)) {
      talvenor::Log(LOG_ERR, "%s:%d stoull exception: %s", kFile, __LINE__,
                    talvenor::LogText(size_text).c_str());
      response->SetError(413, Json::Value());
      return;
    }
  } else if (!path_text.empty()) {
    long long n = CallerFileSize(request, path_text);
    // An empty file is refused here together with an unreadable one, since both give a value of 0
    // or less.
    if (n <= 0) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters, apiFilePath: %s", kFile, __LINE__,
                    talvenor::LogText(path_text).c_str());
      response->SetError(kErrBadParam, Json::Value());
      return;
    }
    bytes = static_cast<unsigned long long>(n);
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, no file size and path both, request: %s", kFile,
                  __LINE__,
                  talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  std::string dir;
  // Anything but type 1 on this host ends the call with 505 before another host is asked. That is
  // also why the local id can be accepted below without a second check.
  if (UlvoQXC::Utils::GetUploadTmpDir(bytes, dir) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Local has no repo can save upload file, apiFileSize:[%llu]",
                  kFile, __LINE__, bytes);
    response->SetError(505, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["availabe_host_ids"] = Json::Value(Json::arrayValue);
  data["unavailabe_hosts"] = Json::Value(Json::arrayValue);
  const std::string local = DB::DBLocalhostID();
  Json::Value ask(Json::objectValue);
  // The settled size is sent as text, the form check_upload_tmp_dir reads, so the other hosts need
  // no access to the caller's file.
  ask["file_size"] = std::to_string(bytes);
  for (const auto& v : ids.Get()) {
    const std::string id = v.asString();
    if (id == local) {
      data["availabe_host_ids"].append(id);
      continue;
    }
    UlvoQXC::Sender sender(id);
    UlvoDRCore::Response r =
        sender.process(MakeRequest("ULVO.Talvenor.Cluster", 1, "check_upload_tmp_dir", ask));
    // A host that fails to answer, or answers without an integer type, counts as having no room.
    if (r.isSuccess() && r.getDataField("tmp_dir_type").isIntegral() &&
        r.getDataField("tmp_dir_type").asInt() == 1) {
      data["availabe_host_ids"].append(id);
    } else {
      std::string name;
      UlvoQXC::Utils::GetHostNameById(id, name);
      data["unavailabe_hosts"].append(name);
    }
  }
  response->SetSuccess(data);
}

}  // namespace TalvenorWebAPI
