/*
 * Keeps one flag in the cluster store's ClusterController record: the setter writes the number 1,
 * the clearer removes the part, and the reader turns whatever form is stored into 0 or 1.
 */
#include "qxc/cluster/upgrade.h"

#include "qxc/store/dashboard.h"

namespace UlvoQXC {
namespace {

DB::Dashboard UpgradeController() {
  return DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath);
}

}  // namespace

int QXCIsIncompatibleUpgrading() {
  Json::Value v;
  if (UpgradeController().Get(v, DB::_k::incompatible_upgrading) != 0) return 0;
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isIntegral()) return v.asInt64() != 0 ? 1 : 0;
  if (v.isString()) return (v.asString() == "1" || v.asString() == "true") ? 1 : 0;
  return 0;
}

int QXCSetIncompatibleUpgrading() {
  return UpgradeController().Set(Json::Value(1), DB::_k::incompatible_upgrading);
}

int QXCUnsetIncompatibleUpgrading() {
  int rc = UpgradeController().RmDirForce(DB::_k::incompatible_upgrading);
  // Result 2 counts as cleared; other codes reach the caller unchanged.
  return rc == 2 ? 0 : rc;
}

}  // namespace UlvoQXC
