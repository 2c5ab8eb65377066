// The DR-group operations on one DR target (drgroup/drgroup.h), kept by the
// DR target records of guestlib/records/dr_plan.h.
#include "drgroup/drgroup.h"
#include "guestlib/records/dr_plan.h"

namespace UlvoDRGroup {

int Operation::SnapLastVerGet(const std::string& target_id, std::string& version) {
  return UlvoQXC::DrTargetLastVersion(target_id, version);
}

int Operation::PlanSitePromote(const std::string& target_id) {
  return UlvoQXC::DrTargetPromote(target_id);
}

int Operation::DrSnapRollback(const std::string& target_id) {
  return UlvoQXC::DrTargetRollback(target_id);
}

}  // namespace UlvoDRGroup
