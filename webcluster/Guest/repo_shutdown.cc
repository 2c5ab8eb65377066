// Repository shutdown ("repo_shutdown"): repositories of another host are
// going away, so every guest running here with its disks on them is shut
// down (reason 11) and the answer waits until they are all off, at most the
// host setting repo_shutdown_timeout seconds (600), or less where the asking
// host sends its own limit ("timeout", seconds): it gives up and powers the
// guests off itself once that has passed, so waiting longer here only holds
// its request open.
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "Guest/guest.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/services/instance.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

namespace _k = UlvoQXC::DB::_k;
constexpr const char* kFile = "repo_shutdown.cc";
// Recorded on the guest and also sent with the shutdown request, so both carry the same value.
constexpr int kReason = 11;

// Seconds to wait: the host setting, which the request can shorten but not extend. With the
// setting at 600, an asked 120 gives 120, while 900, 0 or a missing value gives 600. A setting
// that is not a positive number, such as "abc", which strtol reads as 0, falls back to 600.
long ShutdownTimeout(const Json::Value& asked) {
  long t = std::strtol(UlvoQXC::HostSetting("repo_shutdown_timeout", "600").c_str(), nullptr, 10);
  if (t <= 0) t = 600;
  if (asked.isIntegral() && asked.asInt64() > 0 && asked.asInt64() < t)
    t = static_cast<long>(asked.asInt64());
  return t;
}

}  // namespace

void GuestAPI::RepoShutdown(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  Json::Value list = request->GetParam("repo_list");
  std::vector<std::string> repos;
  bool ok = list.isArray() && !list.empty();
  if (ok)
    for (const auto& r : list) {
      // Once ok is false it stays false, so a single entry that is not a string rejects the whole
      // list.
      ok = ok && r.isString();
      if (ok) repos.push_back(r.asString());
    }
  if (!ok) {
    response->SetError(402, Json::Value());
    return;
  }
  std::string self = UlvoQXC::DB::DBLocalhostID();
  if (self == UlvoQXC::DB::kErrorPath) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get local host id", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value first;
  // Only the first repository is looked up, and its host stands for the whole list, so a request
  // should name repositories of one host only.
  if (UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Repository, repos[0]).Get(first, _k::object) !=
          0 ||
      !first.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get repo [%s]", kFile, __LINE__,
                  talvenor::LogText(repos[0]).c_str());
    response->SetError(500, Json::Value());
    return;
  }
  // This host's own repositories are not those of another host, so the request succeeds without
  // touching a guest.
  if (first[_k::host_id].asString() == self) {
    talvenor::Log(LOG_INFO, "%s:%d RepoShutdown from self. Skip.", kFile, __LINE__);
    response->SetSuccess(Json::Value());
    return;
  }
  for (const auto& r : repos)
    talvenor::Log(LOG_INFO, "%s:%d repo [%s] shutting down", kFile, __LINE__,
                  talvenor::LogText(r).c_str());
  std::vector<std::string> guests;
  if (UlvoQXC::GuestOnRepos(repos, guests, 1) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum guest on repo", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  // Guests to shut down and wait for: those with a live instance here whose recorded state is
  // running. The others are skipped and do not hold up the answer.
  std::vector<std::string> selected;
  for (const auto& g : guests) {
    int state = 0;
    if (UlvoQXC::vgConfStateGet(g, state) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest state [%s]", kFile, __LINE__, g.c_str());
      continue;
    }
    // Tested before the instance, because a guest that is off has none and would otherwise be
    // logged as gone.
    if (state == UlvoQXC::kGuestOff) continue;
    if (UlvoQXC::vgInstStatus(g) != 1) {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] VM is gone", kFile, __LINE__, g.c_str());
      continue;
    }
    if (state != UlvoQXC::kGuestRunning) {
      talvenor::Log(LOG_WARNING, "%s:%d Warning, guest [%s] state [%d] while being shut down",
                    kFile, __LINE__, g.c_str(), state);
      continue;
    }
    selected.push_back(g);
  }
  talvenor::Log(LOG_INFO, "%s:%d [%zu] guests need shutdown for remote repo", kFile, __LINE__,
                selected.size());
  self = UlvoQXC::DB::DBLocalhostID();
  if (self == UlvoQXC::DB::kErrorPath) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get local host id", kFile, __LINE__);
    talvenor::Log(LOG_ERR, "%s:%d Failed shutting down guests", kFile, __LINE__);
    response->SetError(908, Json::Value());
    return;
  }
  for (const auto& g : selected) {
    talvenor::Log(LOG_INFO, "%s:%d Shutdown guest [%s] reason [%d]", kFile, __LINE__, g.c_str(),
                  kReason);
    // The reason is recorded before the request goes out, so it is already in place when the
    // shutdown begins.
    UlvoQXC::vgConfShutdownReasonSet(g, kReason);
    UlvoDRCore::Request rq;
    rq.setAPI("ULVO.QXC.Guest");
    rq.setVersion(1);
    rq.setMethod("shutdown");
    rq.addParam("guest_id", g);
    rq.addParam("reason", kReason);
    rq.setTimeout(120);
    UlvoQXC::Sender sender(self);
    // The requests all go out before the waiting starts, so the guests shut down side by side. A
    // failed request is only logged; its guest stays in selected, and if it does not go off some
    // other way the wait ends in 908.
    if (!sender.process(rq).isSuccess())
      talvenor::Log(LOG_ERR, "%s:%d Failed to issue shutdown to guest [%s]", kFile, __LINE__,
                    g.c_str());
  }
  // Wait for every guest to be off, within the time-out over all of them.
  const long limit = ShutdownTimeout(request->GetParam("timeout"));
  // Counts one-second sleeps and is shared by all guests. With a limit of 600, a first guest that
  // takes 200 seconds leaves 400 for the rest. Time spent sending the requests is not counted.
  long waited = 0;
  unsigned sleeps = 0;
  for (const auto& g : selected) {
    for (;;) {
      int state = 0;
      // An unreadable state ends the wait for this guest alone, and the final answer can still be
      // success.
      if (UlvoQXC::vgConfStateGet(g, state) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get state [%s]", kFile, __LINE__, g.c_str());
        break;
      }
      if (state == UlvoQXC::kGuestOff) break;
      // Tested after the state, so a guest that went off during the last second still counts as
      // off.
      if (waited >= limit) {
        talvenor::Log(LOG_ERR, "%s:%d Guest [%s] still not off after [%ld] seconds", kFile,
                      __LINE__, g.c_str(), limit);
        talvenor::Log(LOG_ERR, "%s:%d Failed shutting down guests", kFile, __LINE__);
        response->SetError(908, Json::Value());
        return;
      }
      // Logs before the first sleep and then at every tenth, counted across all guests.
      if (sleeps++ % 10 == 0)
        talvenor::Log(LOG_INFO, "%s:%d Still wait guest[%s] off", kFile, __LINE__, g.c_str());
      ::sleep(1);
      ++waited;
    }
  }
  talvenor::Log(LOG_INFO, "%s:%d Completed shutting down [%zu] guest(s) for [%zu] repo(s)", kFile,
                __LINE__, selected.size(), repos.size());
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
