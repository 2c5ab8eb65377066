#include "qxc/guest/guest_move.h"

#include <syslog.h>

#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/dashboard.h"
#include "talvenor/log.h"

namespace UlvoQXC {

namespace K = DB::_k;
using DB::DashCate;
using DB::Dashboard;

std::string GuestNameOrId(const std::string& guest_id) {
  Json::Value conf;
  if (Dashboard(DashCate::Guest, guest_id).Get(conf, K::object) == 0 && conf[K::name].isString() &&
      !conf[K::name].asString().empty())
    return conf[K::name].asString();
  return guest_id;
}

int GuestMigrateAlong(const std::string& local, const std::string& guest,
                      const std::string& target) {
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
  if (!r.isSuccess() || !task.isString() || task.asString().empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to start moving guest [%s] to host [%s]: %d", __FILE__,
                  __LINE__, guest.c_str(), target.c_str(), r.isSuccess() ? 0 : r.getErrCode());
    return -1;
  }
  const int rc = Utils::PollTaskWait(local, task.asString(), nullptr, 2, Utils::PollTaskNoOp,
                                     Utils::PollTaskErrHandler);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to move guest [%s] to host [%s]: %d", __FILE__, __LINE__,
                  guest.c_str(), target.c_str(), rc);
    return -1;
  }
  Json::Value conf;
  if (Dashboard(DashCate::Guest, guest).Get(conf, K::object) != 0 ||
      conf[K::host_id].asString() != target)
    return -1;
  return 0;
}

}  // namespace UlvoQXC
