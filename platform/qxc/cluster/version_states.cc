/*
 * Sorts the cluster's members into version states by comparing the figures they published with
 * each other and with a compatibility record. Both entry points clear their output maps, collect
 * the figures, find the newest version in one pass and judge each member in a second. Incompatible
 * is tested before upgradable, so a member that is both is reported as incompatible. A member
 * without a usable version text gets no entry in either map.
 */
#include "qxc/cluster/version_states.h"

#include <json/json.h>

#include <utility>
#include <vector>

#include "qxc/cluster/host_figures.h"
#include "qxc/cluster/member_upkeep.h"
#include "qxc/cluster/package.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"

namespace UlvoQXC {

namespace {

// Compares vernum first and critnum only on a tie, so (7, 5) is older than (8, 0); a missing
// number counts as 0.
bool OlderNx(const Json::Value& a, const Json::Value& b) {
  return std::make_pair(a.get("vernum", 0).asInt(), a.get("critnum", 0).asInt()) <
         std::make_pair(b.get("vernum", 0).asInt(), b.get("critnum", 0).asInt());
}

// Published figures of every member, by host id.
int AllFigures(std::map<std::string, Json::Value>& out) {
  out.clear();
  std::vector<std::string> ids;
  int rc = DB::DashCate::Host.List(ids);
  if (rc != 0 && rc != 2) return -EIO;
  for (const auto& id : ids) {
    Json::Value f;
    rc = HostFiguresGet(id, f);
    // A positive result leaves this member out; a negative one ends the whole call.
    if (rc < 0) return rc;
    if (rc == 0) out[id] = f;
  }
  return 0;
}

}  // namespace

int QXCVersionStateGetAllHosts(std::map<std::string, std::string>& states,
                               std::map<std::string, std::string>& versions) {
  states.clear();
  versions.clear();
  std::map<std::string, Json::Value> all;
  if (int rc = AllFigures(all); rc != 0) return rc;
  Json::Value newest;
  for (const auto& [id, f] : all)
    if (newest.isNull() || OlderNx(newest, f)) newest = f;
  NXInfo record;
  // If the record cannot be read the call still goes on, and members are only compared with the
  // newest one.
  const bool have_record = CompatibilityRecordGet(record) == 0;
  for (const auto& [id, f] : all) {
    if (!f["version"].isString()) continue;
    versions[id] = f["version"].asString();
    NXInfo nx;
    nx.vernum = f.get("vernum", 0).asInt();
    nx.critnum = f.get("critnum", 0).asInt();
    if (have_record && !record.compatible(nx)) {
      states[id] = State::Version::incompatible;
    } else if (OlderNx(f, newest)) {
      states[id] = State::Version::upgradable;
    } else {
      states[id] = State::Version::normal;
    }
  }
  return 0;
}

int VirtPkgVersionStateGetAll(std::map<std::string, std::string>& states,
                              std::map<std::string, std::string>& versions) {
  states.clear();
  versions.clear();
  std::map<std::string, Json::Value> all;
  if (int rc = AllFigures(all); rc != 0) return rc;
  PkgVersion newest;
  for (const auto& [id, f] : all) {
    PkgVersion v(f.get("package_version", "").asString());
    if (v.isValid() && (!newest.isValid() || newest < v)) newest = v;
  }
  TalvenorPkgCompatibilityRecord compat;
  const bool have_compat =
      TalvenorPkgCompatRecordGet(compat) == 0 && compat.pkg_compatible.IsValid();
  const PkgVersion floor(have_compat ? compat.pkg_compatible.ToString() : std::string());
  for (const auto& [id, f] : all) {
    const std::string text = f.get("package_version", "").asString();
    PkgVersion v(text);
    if (!v.isValid()) continue;
    versions[id] = text;
    // Without a valid floor this test is skipped. newest is valid here, because v itself took part
    // in the scan above.
    if (floor.isValid() && v < floor) {
      states[id] = State::Version::incompatible;
    } else if (v < newest) {
      states[id] = State::Version::upgradable;
    } else {
      states[id] = State::Version::normal;
    }
  }
  return 0;
}

}  // namespace UlvoQXC
