/*
 * Both checks end in false at the cluster switch, before any store request, unless a forced
 * failure answers first.
 */
#include "qxc/services/host_state.h"

#include <json/json.h>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/services/service.h"

namespace UlvoQXC {

bool QXCHostIsReady() {
  if (QXCIsEnabled() != 1) return false;
  std::string id = DB::DBLocalhostID();
  if (id == DB::kErrorPath || id.empty()) return false;
  return DB::Dashboard(DB::DashCate::Host, id).Exist(DB::_k::object) == 0;
}

bool QXCHostIsMinor() {
  int forced = 0;
  if (FaultTake("QXCHostIsMinor", &forced)) return forced != 0;
  if (QXCIsEnabled() != 1) return false;
  // A short read decides: a member without quorum cannot serve it.
  std::string value;
  int rc = EtcdClient("", 3).Get("/talvenor/dashboard/ClusterController/token", &value);
  // A missing key is still an answer: the store served the read, so this host is not cut off.
  return rc != 0 && rc != kEtcdNotFound;
}

}  // namespace UlvoQXC
