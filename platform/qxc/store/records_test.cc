#include "qxc/store/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qxc/cluster/membership.h"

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

// Writers at once on one record lose nothing: each change lands on what
// the others wrote, for a record keyed by a name (an HA group) too, and
// the host taken out of every group meanwhile stays out.
TEST_F(RecordsTest, WritersAtOnceOnANamedRecordLoseNothing) {
  const std::string group = "g-two";
  Json::Value obj;
  obj["hosts"].append("h1");
  obj["hosts"].append("h2");
  obj["hosts"].append("h3");
  obj["guests"] = Json::Value(Json::arrayValue);
  ASSERT_EQ(0, Dashboard(DashCate::HAGroup, group).Set(obj, _k::object));
  constexpr int kWriters = 6;
  std::vector<int> results(kWriters, -1);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      results[i] = UpdateNamedRecordObject(DashCate::HAGroup, group, [&](Json::Value& o) {
        o["guests"].append("guest-" + std::to_string(i));
        return 0;
      });
    });
  }
  QXCResult cleared;
  std::thread clear([&] { cleared = vgConfHostGroupClear("h2"); });
  for (auto& t : writers) t.join();
  clear.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(results[i], 0) << i;
  EXPECT_EQ(cleared.code, 0);
  Json::Value now;
  ASSERT_EQ(0, Dashboard(DashCate::HAGroup, group).Get(now, _k::object));
  EXPECT_EQ(now["guests"].size(), static_cast<Json::ArrayIndex>(kWriters)) << now;
  ASSERT_EQ(now["hosts"].size(), 2u) << now;
  EXPECT_EQ(now["hosts"][0].asString(), "h1");
  EXPECT_EQ(now["hosts"][1].asString(), "h3");

  EXPECT_EQ(-ENOENT, UpdateNamedRecordObject(DashCate::HAGroup, "g-none",
                                             [](Json::Value&) { return 0; }));
  EXPECT_EQ(-EINVAL, UpdateNamedRecordObject(DashCate::HAGroup, "a/b",
                                             [](Json::Value&) { return 0; }));
  ASSERT_EQ(0, Dashboard(DashCate::HAGroup, group).RmDirForce());
}

// A part of a record (a guest's rules) is written over the part as it is
// then, and only while the record exists: never onto a guest deleted
// meanwhile.
TEST_F(RecordsTest, APartIsWrittenOnlyOntoARecordThatExists) {
  const std::string id = "99999999-0000-4000-8000-0000000000a4";
  Dashboard rec(DashCate::Guest, id);
  auto append = [](const std::string& name) {
    return [name](Json::Value& v) {
      if (!v.isArray()) v = Json::Value(Json::arrayValue);
      v.append(name);
      return 0;
    };
  };
  // No guest: nothing is written.
  EXPECT_EQ(-ENOENT, UpdateRecordPart(DashCate::Guest, id, "privilege", append("ann")));
  EXPECT_EQ(2, rec.Exist("privilege"));

  Json::Value obj;
  obj["name"] = "g";
  ASSERT_EQ(0, rec.Set(obj, _k::object));
  // Another writer meanwhile: the change is made again on what it wrote.
  int calls = 0;
  ASSERT_EQ(0, UpdateRecordPart(DashCate::Guest, id, "privilege", [&](Json::Value& v) {
              if (++calls == 1) EXPECT_EQ(0, UpdateRecordPart(DashCate::Guest, id, "privilege",
                                                              [](Json::Value& w) {
                                                                w.append("bob");
                                                                return 0;
                                                              }));
              return append("ann")(v);
            }));
  EXPECT_EQ(calls, 2);
  Json::Value rules;
  ASSERT_EQ(0, rec.Get(rules, "privilege"));
  ASSERT_EQ(rules.size(), 2u) << rules;
  EXPECT_EQ(rules[0].asString(), "bob");
  EXPECT_EQ(rules[1].asString(), "ann");

  // The guest deleted between the read and the write: nothing is written.
  ASSERT_EQ(0, rec.RmDirForce());
  ASSERT_EQ(0, rec.Set(obj, _k::object));
  EXPECT_EQ(-ENOENT, UpdateRecordPart(DashCate::Guest, id, "privilege", [&](Json::Value& v) {
              EXPECT_EQ(0, rec.RmDirForce());
              return append("cy")(v);
            }));
  EXPECT_EQ(2, rec.Exist("privilege"));
  EXPECT_EQ(-EINVAL, UpdateRecordPart(DashCate::Guest, id, _k::object, append("x")));
}

// A record made only while another record is as read: when that one
// changed, the maker is told without trying again, the record still
// missing.
TEST_F(RecordsTest, ACreateWithAFailedCompareAnswersAtOnce) {
  const std::string guest = "99999999-0000-4000-8000-0000000000a5";
  const std::string disk = "99999999-0000-4000-8000-0000000000a6";
  Json::Value obj;
  obj["name"] = "g";
  ASSERT_EQ(0, Dashboard(DashCate::Guest, guest).Set(obj, _k::object));
  Json::Value also(Json::arrayValue);
  also.append(EtcdCompareValue(Dashboard(DashCate::Guest, guest).PathOf(_k::object), "{}"));
  int calls = 0;
  EXPECT_EQ(9, UpdateOrCreateRecordObject(
                   DashCate::vDisk, disk,
                   [&](Json::Value& o) {
                     ++calls;
                     o["guest_id"] = "x";
                     return 0;
                   },
                   also, 9));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(2, Dashboard(DashCate::vDisk, disk).Exist(_k::object));
}

// Writes on other keys made with a compared write go with it: none when its
// compares fail, all when it is written (a put and a delete here).
TEST_F(RecordsTest, OtherKeysAreWrittenWithTheRecordOrNotAtAll) {
  const std::string guest = "99999999-0000-4000-8000-0000000000a7";
  const std::string group = "group-a7";
  Dashboard rec(DashCate::Guest, guest);
  const std::string mark = rec.PathOf("mark");
  const std::string gone = rec.PathOf("gone");
  ASSERT_EQ(0, rec.Set(Json::Value("x"), "gone"));
  Json::Value ops(Json::arrayValue);
  ops.append(Json::Value());
  ops[0]["request_put"]["key"] = mark;
  ops[0]["request_put"]["value"] = "\"" + group + "\"";
  ops.append(Json::Value());
  ops[1]["request_delete_range"]["key"] = gone;
  auto make = [&](Json::Value& o) {
    o["guests"].append(guest);
    return 0;
  };
  // The compare fails: no group, no mark, "gone" stays.
  Json::Value also(Json::arrayValue);
  also.append(EtcdCompareKeyExists(rec.PathOf(_k::object)));
  EXPECT_EQ(5, UpdateOrCreateRecordObject(DashCate::HAGroup, group, make, also, 5, ops));
  EXPECT_EQ(2, Dashboard(DashCate::HAGroup, group).Exist(_k::object));
  EXPECT_EQ(2, rec.Exist("mark"));
  EXPECT_EQ(0, rec.Exist("gone"));
  // It holds: the three at once.
  also[0] = EtcdCompareKeyAbsent(rec.PathOf(_k::object));
  ASSERT_EQ(0, UpdateOrCreateRecordObject(DashCate::HAGroup, group, make, also, 5, ops));
  std::string named;
  EXPECT_EQ(0, rec.Get(named, "mark"));
  EXPECT_EQ(named, group);
  EXPECT_EQ(2, rec.Exist("gone"));
  // The same on a record that exists: the mark goes with the change.
  ops.resize(1);
  ops[0] = Json::Value();
  ops[0]["request_delete_range"]["key"] = mark;
  EXPECT_EQ(0, UpdateNamedRecordObject(
                   DashCate::HAGroup, group,
                   [](Json::Value& o) {
                     o["guests"] = Json::Value(Json::arrayValue);
                     return 0;
                   },
                   Json::Value(Json::arrayValue), 0, ops));
  EXPECT_EQ(2, rec.Exist("mark"));
  Json::Value o;
  ASSERT_EQ(0, Dashboard(DashCate::HAGroup, group).Get(o, _k::object));
  EXPECT_TRUE(o["guests"].empty());
}

}  // namespace
}  // namespace UlvoQXC
