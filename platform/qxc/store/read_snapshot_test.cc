// The read snapshot of whole store categories: reads of its categories come
// from the view taken at construction, everything else from the store.
#include <gtest/gtest.h>

#include <thread>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace DB {
namespace {

using ReadSnapshotTest = Testing::EtcdSuiteTest;

Json::Value Named(const std::string& name) {
  Json::Value o;
  o[_k::name] = name;
  return o;
}

// Writes behind the records' backs, as another host would.
void PutRaw(const DashCate& c, const std::string& key, const std::string& part,
            const Json::Value& v) {
  ASSERT_EQ(kEtcdOk, EtcdClient().Put(std::string(kDashboardPrefix) + c.name() + "/" + key + "/" +
                                          part,
                                      talvenor::JsonToString(v)));
}

TEST_F(ReadSnapshotTest, AnswersItsCategoriesFromOneView) {
  ASSERT_EQ(0, Dashboard(DashCate::Guest, "g1").Set(Named("one"), _k::object));
  ASSERT_EQ(0, Dashboard(DashCate::Guest, "g1").Set(std::string("running"), _k::state));
  ASSERT_EQ(0, Dashboard(DashCate::Guest, "g10").Set(Named("ten"), _k::object));
  ASSERT_EQ(0, Dashboard(DashCate::Host, "h1").Set(Named("host"), _k::object));
  {
    ReadSnapshot view({DashCate::Guest});
    ASSERT_TRUE(view.active());
    // Changes made meanwhile by others are not seen in the view's
    // categories, and are seen in the others.
    PutRaw(DashCate::Guest, "g1", _k::object, Named("changed"));
    PutRaw(DashCate::Guest, "g2", _k::object, Named("new"));
    PutRaw(DashCate::Host, "h1", _k::object, Named("host2"));
    Json::Value v;
    ASSERT_EQ(0, Dashboard(DashCate::Guest, "g1").Get(v, _k::object));
    EXPECT_EQ("one", v[_k::name].asString());
    std::string state;
    ASSERT_EQ(0, Dashboard(DashCate::Guest, "g1").Get(state, _k::state));
    EXPECT_EQ("running", state);
    // "g1" is no prefix match of "g10".
    ASSERT_EQ(0, Dashboard(DashCate::Guest, "g10").Get(v, _k::object));
    EXPECT_EQ("ten", v[_k::name].asString());
    EXPECT_EQ(2, Dashboard(DashCate::Guest, "g2").Get(v, _k::object));
    EXPECT_EQ(2, Dashboard(DashCate::Guest, "g1").Exist(_k::vdisks));
    EXPECT_EQ(0, Dashboard(DashCate::Guest, "g1").Exist(_k::state));
    std::vector<std::string> ids;
    ASSERT_EQ(0, DashCate::Guest.List(ids));
    EXPECT_EQ((std::vector<std::string>{"g1", "g10"}), ids);
    ASSERT_EQ(0, Dashboard(DashCate::Host, "h1").Get(v, _k::object));
    EXPECT_EQ("host2", v[_k::name].asString());

    // Another thread reads the store.
    std::string seen;
    std::thread([&] {
      Json::Value o;
      Dashboard(DashCate::Guest, "g1").Get(o, _k::object);
      seen = o[_k::name].asString();
    }).join();
    EXPECT_EQ("changed", seen);

    // A nested view of another category answers for it; the outer one
    // still answers for its own.
    {
      ReadSnapshot inner({DashCate::Host});
      PutRaw(DashCate::Host, "h1", _k::object, Named("host3"));
      ASSERT_EQ(0, Dashboard(DashCate::Host, "h1").Get(v, _k::object));
      EXPECT_EQ("host2", v[_k::name].asString());
      ASSERT_EQ(0, Dashboard(DashCate::Guest, "g1").Get(v, _k::object));
      EXPECT_EQ("one", v[_k::name].asString());
    }
    ASSERT_EQ(0, Dashboard(DashCate::Host, "h1").Get(v, _k::object));
    EXPECT_EQ("host3", v[_k::name].asString());

    // A write of this thread ends the view: its own change is read back.
    ASSERT_EQ(0, Dashboard(DashCate::Guest, "g3").Set(Named("three"), _k::object));
    EXPECT_FALSE(view.active());
    ASSERT_EQ(0, Dashboard(DashCate::Guest, "g1").Get(v, _k::object));
    EXPECT_EQ("changed", v[_k::name].asString());
    ASSERT_EQ(0, Dashboard(DashCate::Guest, "g3").Get(v, _k::object));
    EXPECT_EQ("three", v[_k::name].asString());
  }
  // Without a view every read goes to the store.
  PutRaw(DashCate::Guest, "g1", _k::object, Named("last"));
  Json::Value v;
  ASSERT_EQ(0, Dashboard(DashCate::Guest, "g1").Get(v, _k::object));
  EXPECT_EQ("last", v[_k::name].asString());
}

TEST_F(ReadSnapshotTest, AViewOfAKeptCopyLastsAcrossWritesAndNestedViewsShareIt) {
  const std::string g = std::string(kDashboardPrefix) + "Guest/";
  auto copy = std::make_shared<const ReadSnapshot::Held>(ReadSnapshot::Held{
      {g + "c1/object", "{\"name\":\"kept\"}"}, {g + "c2/object", "{\"name\":\"two\"}"}});
  ASSERT_EQ(0, Dashboard(DashCate::Guest, "c1").Set(Named("stored"), _k::object));
  {
    ReadSnapshot none({DashCate::Guest}, nullptr);
    EXPECT_FALSE(none.active());
  }
  ReadSnapshot view({DashCate::Guest}, copy);
  ASSERT_TRUE(view.active());
  Json::Value v;
  ASSERT_EQ(0, Dashboard(DashCate::Guest, "c1").Get(v, _k::object));
  EXPECT_EQ("kept", v[_k::name].asString());
  {
    // Held by the outer view: read from it, nothing read from the store.
    ReadSnapshot inner({DashCate::Guest});
    ASSERT_TRUE(inner.active());
    std::vector<std::string> ids;
    ASSERT_EQ(0, DashCate::Guest.List(ids));
    EXPECT_EQ((std::vector<std::string>{"c1", "c2"}), ids);
    // A write leaves both views answering from the copy.
    ASSERT_EQ(0, Dashboard(DashCate::Guest, "c3").Set(Named("three"), _k::object));
    EXPECT_TRUE(inner.active());
    EXPECT_EQ(2, Dashboard(DashCate::Guest, "c3").Get(v, _k::object));
  }
  EXPECT_TRUE(view.active());
  ASSERT_EQ(0, Dashboard(DashCate::Guest, "c1").Get(v, _k::object));
  EXPECT_EQ("kept", v[_k::name].asString());
  // Other categories come from the store.
  ASSERT_EQ(0, Dashboard(DashCate::Host, "h9").Set(Named("host"), _k::object));
  ASSERT_EQ(0, Dashboard(DashCate::Host, "h9").Get(v, _k::object));
  EXPECT_EQ("host", v[_k::name].asString());
}

TEST_F(ReadSnapshotTest, NothingHeldWhenTheStoreCannotBeRead) {
  ASSERT_EQ(0, Dashboard(DashCate::Guest, "g1").Set(Named("one"), _k::object));
  ASSERT_TRUE(etcd_->WriteHostConf("11111111-2222-3333-4444-555555555555",
                                   "etcd_client_url=http://127.0.0.1:" +
                                       std::to_string(Testing::FreeLoopbackPort())));
  {
    ReadSnapshot view({DashCate::Guest});
    EXPECT_FALSE(view.active());
    Json::Value v;
    EXPECT_LT(Dashboard(DashCate::Guest, "g1").Get(v, _k::object), 0);
  }
  ASSERT_TRUE(etcd_->WriteHostConf("11111111-2222-3333-4444-555555555555", ""));
}

}  // namespace
}  // namespace DB
}  // namespace UlvoQXC
