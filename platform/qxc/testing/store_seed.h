// The cluster records a test of guests' placement starts from, written to
// the suite's real store (testing/etcd_suite.h) as their owners write
// them: a guest's record, a member's record and the capacity figures a
// member publishes. Each helper asserts its writes; call it under
// ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/json_util.h"

namespace UlvoQXC::Testing {

// An empty store (no record of the cluster's) and no failure switched on.
inline void StoreEmptied() {
  ASSERT_EQ(EtcdClient().Delete("/talvenor/", true), kEtcdOk);
  std::filesystem::remove(FaultFilePath());
}

// Guest `id`, named `name`, of `mib` MiB and `vcpus` processors, which
// host `host` runs.
inline void StoreGuest(const std::string& id, const std::string& name, int mib, int vcpus,
                       const std::string& host) {
  Json::Value g;
  g[DB::_k::name] = name;
  g[DB::_k::vram_size] = mib;
  g[DB::_k::vcpu_num] = vcpus;
  g[DB::_k::host_id] = host;
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Guest, id).Set(g, DB::_k::object), 0);
}

// Member `id`, named `name`, that published a capacity of `mib` MiB and
// `cores` processors, none pinned (no figures at all when `mib` is
// negative: a member that has not published them yet).
inline void StoreMember(const std::string& id, const std::string& name, int mib, int cores) {
  const DB::Dashboard host(DB::DashCate::Host, id);
  Json::Value o;
  o[DB::_k::hostname] = name;
  ASSERT_EQ(host.Set(o, DB::_k::object), 0);
  if (mib < 0) return;
  Json::Value fig;
  fig["capacity_ram_mib"] = mib;
  fig["capacity_cpu_core"] = cores;
  fig["capacity_cpu_pin"] = 0;
  ASSERT_EQ(EtcdClient().Put(host.PathOf("figures"), talvenor::JsonToString(fig)), kEtcdOk);
}

}  // namespace UlvoQXC::Testing
