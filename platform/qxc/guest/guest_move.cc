/*
 * Starts a guest's migration as a task through the local host, waits for the task to end, then
 * checks the guest's stored record before reporting success. The first of these steps to fail ends
 * the call with a reason in words. A separate lookup gives a readable name for a guest.
 */
#include "qxc/guest/guest_move.h"

#include <syslog.h>

#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/dashboard.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"

namespace UlvoQXC {

namespace K = DB::_k;
using DB::DashCate;
using DB::Dashboard;

std::string GuestNameOrId(const std::string& guest_id) {
  Json::Value conf;
  // A failed read, a name that is no string and an empty name all fall through to the id.
  if (Dashboard(DashCate::Guest, guest_id).Get(conf, K::object) == 0 && conf[K::name].isString() &&
      !conf[K::name].asString().empty())
    return conf[K::name].asString();
  return guest_id;
}

int GuestMigrateAlong(const std::string& local, const std::string& guest,
                      const std::string& target, std::string* why) {
  std::string unused;
  // From here on the code writes and reads the reason without testing for null.
  if (why == nullptr) why = &unused;
  why->clear();
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("migrate_start");
  Json::Value p;
  p["guest_id"] = guest;
  p["host_id"] = target;
  rq.addParam(p);
  UlvoDRCore::Response r = Sender(local).process(rq);
  const Json::Value task = r.getDataField("task_id");
  // A successful answer without a usable task id also counts as a failed start, and its reason
  // then reads "code 0".
  if (!r.isSuccess() || !task.isString() || task.asString().empty()) {
    const std::string told = r.isSuccess() ? "" : SenderFailureReason(r);
    *why = "the migration did not start: " +
           (told.empty() ? "code " + std::to_string(r.isSuccess() ? 0 : r.getErrCode()) : told);
    talvenor::Log(LOG_ERR, "%s:%d Failed to start moving guest [%s] to host [%s]: %s", __FILE__,
                  __LINE__, guest.c_str(), target.c_str(), why->c_str());
    return -1;
  }
  int rc = 0;
  {
    // The task's own words: the first failure its wait sees.
    talvenor::ReasonScope scope;
    rc = Utils::PollTaskWait(local, task.asString(), nullptr, 2, Utils::PollTaskNoOp,
                             Utils::PollTaskErrHandler);
    if (rc != 0) *why = talvenor::CurrentReason();
    scope.Forget();
  }
  if (rc != 0) {
    // Still empty when the wait left no words, so the code stands in.
    if (why->empty()) *why = "the migration task failed with code " + std::to_string(rc);
    talvenor::Log(LOG_ERR, "%s:%d Failed to move guest [%s] to host [%s]: %s", __FILE__, __LINE__,
                  guest.c_str(), target.c_str(), why->c_str());
    return -1;
  }
  Json::Value conf;
  if (Dashboard(DashCate::Guest, guest).Get(conf, K::object) != 0) {
    *why = "the guest's record could not be read after the migration";
    return -1;
  }
  // A missing host_id reads as an empty string and fails here too.
  if (conf[K::host_id].asString() != target) {
    *why = "the guest's record names host [" + conf[K::host_id].asString() +
           "] after the migration";
    return -1;
  }
  return 0;
}

}  // namespace UlvoQXC
