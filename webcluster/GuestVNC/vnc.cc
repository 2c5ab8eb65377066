/*
 * Serves two requests about a guest's console: a lookup of its VNC details and a recording of its
 * screen to a NAS path. The lookup maps the library's return code to an answer. The recording
 * handler first passes its path through RecordPathCheck, where an empty string means refused, so
 * one emptiness test covers bad numbers, a bad id and a bad path alike. The handlers share no
 * state.
 */
#include "GuestVNC/vnc.h"

#include <sys/stat.h>
#include <syslog.h>

#include "grant_privileges.h"
#include "guestlib/instance/console.h"
#include "guestlib/front/ova.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kFile = "vnc.cc";

}  // namespace

std::string RecordPathCheck(const std::string& nas_path) {
  // An embedded NUL must go first: lstat takes a C string and would examine only the part before
  // it. A path that normalising would change, such as "/volume1/a/../b", is refused, not
  // rewritten.
  if (nas_path.empty() || nas_path[0] != '/' || nas_path.find('\0') != std::string::npos ||
      !talvenor::PathWithin("/", nas_path) || talvenor::NormalizePath(nas_path) != nas_path)
    return "";
  // For "/volume1/rec/a.tar" the second slash is at 8, so the volume is "/volume1" and the walk
  // starts at 9. "/volume1" and "/volume1/" name nothing below the volume and give "".
  size_t second = nas_path.find('/', 1);
  if (second == std::string::npos || second + 1 >= nas_path.size()) return "";
  if (!UlvoQXC::Utils::IsHostVolume(nas_path.substr(0, second))) return "";
  // Every component below the volume: no "@" folder, no link.
  std::string walk = talvenor::RootPath(nas_path.substr(0, second));
  size_t pos = second + 1;
  // Stays in scope until the function returns, so it covers each lstat of the walk.
  talvenor::ScopedRootIds root;
  while (pos <= nas_path.size()) {
    size_t next = nas_path.find('/', pos);
    if (next == std::string::npos) next = nas_path.size();
    const std::string part = nas_path.substr(pos, next - pos);
    const bool last = next == nas_path.size();
    if (part.empty() || part[0] == '@') return "";
    walk += "/" + part;
    struct stat st;
    // lstat reports a link itself, where stat would follow it and hide it from the next test. Only
    // the last component may be absent; a missing parent folder gives "".
    if (lstat(walk.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return "";
      if (!last && !S_ISDIR(st.st_mode)) return "";
      // The last part: a tar file to replace, or a folder for the frames.
      if (last && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "";
    } else if (!last) {
      return "";
    }
    pos = next + 1;
  }
  return walk;
}

void GuestVNCAPI::GetVNCInfo(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                       UlvoQXC::Utils::IsNotEmpty);
  if (id.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid parameter [%s]", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(request->GetParam("guest_id"))).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value info;
  int rc = UlvoQXC::vgInstVNCInfoGet(id.Get(), info);
  // Must come before the general test below, since -2 is negative too.
  if (rc == -2) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not found", kFile, __LINE__,
                  talvenor::LogText(id.Get()).c_str());
    response->SetError(900, Json::Value());
    return;
  }
  if (rc < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get vnc info of [%s]", kFile, __LINE__,
                  talvenor::LogText(id.Get()).c_str());
    response->SetError(930, Json::Value());
    return;
  }
  response->SetSuccess(info);
}

void GuestVNCAPI::RecordScreen(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto seconds = request->GetAndCheckInt("record_time_sec");
  auto interval = request->GetAndCheckInt("frame_interval_sec");
  auto path = request->GetAndCheckString("record_path", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  std::string real;
  // The validity tests come first so that no Get() reads an invalid value and the disk is touched
  // only for good numbers. A length of 3600 passes; 0 and 3601 answer 402.
  if (!id.IsInvalid() && !seconds.IsInvalid() && !interval.IsInvalid() && !path.IsInvalid() &&
      seconds.Get() > 0 && seconds.Get() <= 3600 && interval.Get() > 0)
    real = RecordPathCheck(path.Get());
  if (real.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters (%s).", kFile, __LINE__,
                  talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  // The recorder opens the NAS path itself, once: what was checked here
  // may be swapped before it starts.
  ERR::Resp resp = UlvoQXC::Utils::GrantPrivileges(UlvoQXC::vgInstVNCScreenRecord, id.Get(),
                                                   seconds.Get(), interval.Get(), path.Get());
  if (resp.code == 0) {
    response->SetSuccess(resp.data);
  } else {
    response->SetError(resp.code, resp.data.empty() ? Json::Value() : resp.data);
  }
}

}  // namespace UlvoQXCWebAPI
