#include "qxc/store/records.h"

#include <gtest/gtest.h>

#include <chrono>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

using DB::Dashboard;
using DB::DashCate;
namespace _k = DB::_k;
using RecordsTest = Testing::EtcdSuiteTest;

// A write that lands between the read and the write is seen even when it
// wrote the very value read: the change is made again on what is there
// now, never written over it.
TEST_F(RecordsTest, AnUpdateComparesTheRevisionItRead) {
  const std::string id = "99999999-0000-4000-8000-0000000000a1";
  Dashboard rec(DashCate::Guest, id);
  Json::Value obj;
  obj["name"] = "g";
  obj[_k::state] = 0;
  ASSERT_EQ(0, rec.Set(obj, _k::object));
  int calls = 0;
  ASSERT_EQ(0, UpdateRecordObject(DashCate::Guest, id, [&](Json::Value& o) {
              if (++calls == 1) {
                // Another writer puts the same object back meanwhile.
                Json::Value same;
                EXPECT_EQ(0, rec.Get(same, _k::object));
                EXPECT_EQ(0, rec.Set(same, _k::object));
              }
              o["desc"] = "changed";
              return 0;
            }));
  EXPECT_EQ(calls, 2);
  Json::Value now;
  ASSERT_EQ(0, rec.Get(now, _k::object));
  EXPECT_EQ(now["desc"].asString(), "changed");
  EXPECT_EQ(now["name"].asString(), "g");
  // A change that answers non-zero writes nothing and is answered.
  EXPECT_EQ(7, UpdateRecordObject(DashCate::Guest, id, [](Json::Value&) { return 7; }));
  EXPECT_EQ(-ENOENT, UpdateRecordObject(DashCate::Guest, "99999999-0000-4000-8000-0000000000a2",
                                        [](Json::Value&) { return 0; }));

  // A writer that loses every race goes on for the retry window (here 2 s)
  // and no longer, whatever the number of tries.
  RecordRetryWindowSet([] { return 2; });
  calls = 0;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(-EAGAIN, UpdateRecordObject(DashCate::Guest, id, [&](Json::Value& o) {
              ++calls;
              Json::Value other;
              EXPECT_EQ(0, rec.Get(other, _k::object));
              other["n"] = calls;
              EXPECT_EQ(0, rec.Set(other, _k::object));
              o["desc"] = "lost";
              return 0;
            }));
  const auto took = std::chrono::steady_clock::now() - began;
  RecordRetryWindowSet(nullptr);
  EXPECT_GT(calls, 20);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  ASSERT_EQ(0, rec.Get(now, _k::object));
  EXPECT_EQ(now["desc"].asString(), "changed");

  // A record keyed by a name is made when missing, from a null value, and
  // changed as it is afterwards.
  auto add = [](const std::string& g) {
    return UpdateOrCreateRecordObject(DashCate::GuestAdmin, "ann", [&](Json::Value& o) {
      if (!o.isObject()) o["guests"] = Json::Value(Json::arrayValue);
      o["guests"].append(g);
      return 0;
    });
  };
  ASSERT_EQ(0, add("g1"));
  ASSERT_EQ(0, add("g2"));
  Json::Value admin;
  ASSERT_EQ(0, Dashboard(DashCate::GuestAdmin, "ann").Get(admin, _k::object));
  EXPECT_EQ(admin["guests"].size(), 2u) << admin;
  EXPECT_EQ(-EINVAL, UpdateOrCreateRecordObject(DashCate::GuestAdmin, "a/b",
                                                [](Json::Value&) { return 0; }));
}

// A guest's state mirror changes in the transaction that changes its
// state, and only then.
TEST_F(RecordsTest, AGuestsStateMirrorChangesWithItsState) {
  const std::string id = "99999999-0000-4000-8000-0000000000a3";
  Dashboard rec(DashCate::Guest, id);
  Json::Value obj;
  obj[_k::state] = 0;
  ASSERT_EQ(0, rec.Set(obj, _k::object));
  ASSERT_EQ(0, rec.Set("off", _k::state));
  struct Case {
    const char* what;
    Json::Value state;  // null: the state is left alone
    std::string mirror;
  } cases[] = {
      {"started", 1, "running"}, {"another member, state kept", Json::Value(), "running"},
      {"moving", 6, "off"},      {"moved and running", 1, "running"},
      {"off", 0, "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, UpdateRecordObject(DashCate::Guest, id, [&](Json::Value& o) {
                if (!c.state.isNull()) o[_k::state] = c.state;
                o["desc"] = c.what;
                return 0;
              }));
    std::string mirror;
    ASSERT_EQ(0, rec.Get(mirror, _k::state));
    EXPECT_EQ(mirror, c.mirror);
  }
}

}  // namespace
}  // namespace UlvoQXC
