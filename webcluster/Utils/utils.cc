/*
 * Runs up to three network checks on this host and gathers what they find in one shared receiver.
 * Each check is performed first and then announced through the pool of its own type, and an empty
 * report at the end means success. The receiver must join the pools before the first announcement.
 */
#include "Utils/utils.h"

#include <syslog.h>

#include <memory>

#include "qxc/cluster/cluster_init.h"
#include "qxc/network/netcheck.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {

void UtilsAPI::NetStatusCheck(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  const Json::Value params = request->GetParam("");
  const Json::Value local = request->GetParam("local_mgt_ip");
  const bool has_targets = request->HasParam("target_mgt_ips");
  const Json::Value targets = request->GetParam("target_mgt_ips");
  const bool has_flag = request->HasParam("has_cluster");
  const Json::Value flag = request->GetParam("has_cluster");
  if (!local.isString() || (has_targets && !targets.isArray()) || (has_flag && !flag.isBool())) {
    talvenor::Log(LOG_ERR, "%s:%d Bas parameters, request [%s].", "utils.cc", __LINE__,
                  talvenor::RedactedText(params).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  // Without the flag a cluster is assumed, which skips the check for occupied ports.
  const bool has_cluster = has_flag ? flag.asBool() : true;
  const std::string ifname = UlvoQXC::Utils::IP2If(local.asString());

  UlvoQXC::EventPool<UlvoQXC::PortOccupiedChkImpl> port_pool;
  UlvoQXC::EventPool<UlvoQXC::FirewallChkImpl> fw_pool;
  UlvoQXC::EventPool<UlvoQXC::RouteChkImpl> route_pool;
  auto receiver = std::make_shared<UlvoQXC::ActiveChkReceiver>();
  port_pool.Add(receiver);
  fw_pool.Add(receiver);
  route_pool.Add(receiver);

  if (!has_cluster) {
    UlvoQXC::PortOccupiedChkImpl check;
    check();
    port_pool.Notify(check);
  }
  if (has_targets) {
    UlvoQXC::FirewallChkImpl check;
    check(ifname);
    fw_pool.Notify(check);
  }
  // Routes are tried only when the earlier checks found nothing, so a port or firewall finding is
  // answered without them. Targets that are not strings are passed over, and an empty target list
  // still runs the firewall check.
  if (receiver->report().empty() && has_targets) {
    for (const auto& t : targets) {
      if (!t.isString()) continue;
      UlvoQXC::RouteChkImpl check;
      check(t.asString(), 0);
      route_pool.Notify(check);
    }
  }
  if (receiver->report().empty()) {
    response->SetSuccess(Json::Value());
  } else {
    Json::Value data(Json::objectValue);
    data[local.asString()] = receiver->report();
    response->SetError(524, data);
  }
  port_pool.Clear();
  fw_pool.Clear();
  route_pool.Clear();
}

}  // namespace UlvoQXCWebAPI
