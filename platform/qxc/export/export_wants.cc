/*
 * Keeps a mirror of the store's keys under a fixed set of categories, which a caller waits on for
 * changes and reads as snapshots.
 */
#include "qxc/export/export_wants.h"

#include <string>
#include <vector>

namespace UlvoQXC {
namespace {

std::vector<std::string> Prefixes() {
  std::vector<std::string> out;
  // The closing slash keeps a prefix from also matching a category whose name merely begins with
  // this one's.
  for (const auto& c : ExportWants::Categories())
    out.push_back(std::string(DB::kDashboardPrefix) + c.name() + "/");
  return out;
}

}  // namespace

const std::vector<DB::DashCate>& ExportWants::Categories() {
  static const std::vector<DB::DashCate> cats = {DB::DashCate::vDisk, DB::DashCate::Guest,
                                                 DB::DashCate::Repository, DB::DashCate::Host,
                                                 DB::DashCate::ClusterController};
  return cats;
}

ExportWants::ExportWants(std::string endpoint) : mirror_(Prefixes(), std::move(endpoint)) {}

// Uses the same list the mirror's prefixes come from, so the snapshot names no category that isn't
// mirrored.
DB::ReadSnapshot ExportWants::View() const { return DB::ReadSnapshot(Categories(), mirror_.Copy()); }

// seen_ persists between calls, so the wait position belongs to this object.
bool ExportWants::Wait(int timeout_ms) { return mirror_.WaitChange(&seen_, timeout_ms); }

}  // namespace UlvoQXC
