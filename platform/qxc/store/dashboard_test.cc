/*
 * Checks the record layer by writing through Dashboard and reading back through Dashboard and
 * DashCate, against the store of the suite's fixture. The last two tests call EtcdClient directly
 * for membership and for an unreachable store. No test opens a ReadSnapshot, so the reads here go
 * to the store itself. The listing test expects to find no Repository record at its start.
 */
#include "qxc/store/dashboard.h"

#include <gtest/gtest.h>

#include "qxc/store/etcd_client.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace DB {
namespace {

using DashboardTest = Testing::EtcdSuiteTest;

// Follows one guest record from its first write to its removal, covering the three shapes a part
// can have: a JSON object, a plain text, and a bare directory of sub-parts.
TEST_F(DashboardTest, RoundTripOfObjectsTextsAndSubParts) {
  Dashboard guest(DashCate::Guest, "0b5d1a6e-1111-4a4a-9b9b-000000000001");
  Json::Value obj;
  obj[_k::name] = "web-1";
  obj[_k::host_id] = "h1";
  obj[_k::vcpu_num] = 4;
  ASSERT_EQ(0, guest.Set(obj, _k::object));
  // The quotes must survive being stored as JSON text and come back without escapes.
  ASSERT_EQ(0, guest.Set(std::string("text with \"quotes\""), "note"));
  // Only the keys below "nics" are written, never "nics" itself, so later reads of it must compose
  // the value.
  ASSERT_EQ(0, guest.Set(Json::Value("m1"), std::string(_k::nics) + "/nic-a/" + _k::name));
  ASSERT_EQ(0, guest.Set(Json::Value("m2"), std::string(_k::nics) + "/nic-b/" + _k::name));

  Json::Value back;
  ASSERT_EQ(0, guest.Get(back, _k::object));
  EXPECT_EQ(obj, back);
  std::string text;
  ASSERT_EQ(0, guest.Get(text, "note"));
  EXPECT_EQ("text with \"quotes\"", text);
  ASSERT_EQ(0, guest.Get(text, _k::object));  // non-text parts read as JSON text
  Json::Value reparsed;
  ASSERT_TRUE(Json::Reader().parse(text, reparsed));
  EXPECT_EQ(obj, reparsed);

  // A part with only sub-parts reads as the object they make up.
  ASSERT_EQ(0, guest.Get(back, _k::nics));
  EXPECT_EQ("m2", back["nic-b"][_k::name].asString());

  std::vector<std::string> names;
  ASSERT_EQ(0, guest.Ls(_k::nics, names));
  EXPECT_EQ((std::vector<std::string>{"nic-a", "nic-b"}), names);
  // With the vector first, this picks the other Ls overload. The empty part lists the record
  // itself, and "nics" appears once although two keys lie below it.
  ASSERT_EQ(0, guest.Ls(names, ""));  // the record's own parts
  EXPECT_EQ((std::vector<std::string>{"nics", "note", "object"}), names);
  EXPECT_EQ(2, guest.Ls(_k::vdisks, names));

  EXPECT_EQ(0, guest.Exist(_k::object));
  EXPECT_EQ(0, guest.Exist(_k::nics));
  EXPECT_EQ(2, guest.Exist(_k::vdisks));
  EXPECT_EQ(2, guest.Get(back, _k::vdisks));
  EXPECT_EQ(2, guest.Get(text, "no"));
  // A part that only shares a prefix with another is not that part.
  EXPECT_EQ(2, guest.Exist("nic"));

  // "nics" has no value of its own, so this relies on the second delete, the one for everything
  // below the part.
  ASSERT_EQ(0, guest.RmDirForce(_k::nics));
  EXPECT_EQ(2, guest.Exist(_k::nics));
  EXPECT_EQ(0, guest.Exist(_k::object));
  ASSERT_EQ(0, guest.RmDirForce());
  EXPECT_EQ(2, guest.Exist(_k::object));
  EXPECT_EQ(0, guest.RmDirForce());  // removing nothing succeeds
}

TEST_F(DashboardTest, CategoryRecordAndList) {
  std::vector<std::string> ids;
  EXPECT_EQ(2, DashCate::List(DashCate::Repository, ids));
  EXPECT_TRUE(ids.empty());

  // Written out of order so that the sorted result below proves something.
  for (const char* id : {"r2", "r1", "r3"}) {
    Json::Value obj;
    obj[_k::name] = id;
    ASSERT_EQ(0, Dashboard(DashCate::Repository, id).Set(obj, _k::object));
  }
  ASSERT_EQ(0, DashCate::Repository.List(ids));
  EXPECT_EQ((std::vector<std::string>{"r1", "r2", "r3"}), ids);

  // The category's own record reaches whole records by their key.
  Dashboard repos(DashCate::Repository, kSkipPath);
  EXPECT_EQ(0, repos.Exist("r1"));
  EXPECT_EQ(2, repos.Exist("r4"));
  ASSERT_EQ(0, repos.RmDirForce("r2"));
  ASSERT_EQ(0, DashCate::List(DashCate::Repository, ids));
  EXPECT_EQ((std::vector<std::string>{"r1", "r3"}), ids);
  // It refuses to wipe the category in one call.
  EXPECT_LT(repos.RmDirForce(), 0);
  // Still 0 rather than 2: the refused call left r1 and r3 in place.
  EXPECT_EQ(0, DashCate::List(DashCate::Repository, ids));

  // ClusterController fields live in the category's own record.
  Dashboard cc(DashCate::ClusterController, kSkipPath);
  // Stored at "/talvenor/dashboard/ClusterController/max_size_cluster", with no key segment
  // between category and part.
  ASSERT_EQ(0, cc.Set(std::string("8"), _k::max_size_cluster));
  std::string v;
  ASSERT_EQ(0, cc.Get(v, _k::max_size_cluster));
  EXPECT_EQ("8", v);
}

TEST_F(DashboardTest, RefusedNamesAndLocalhostId) {
  // The first three cases have a bad key, the others a bad part. "/abs" and "a//b" fail because
  // splitting at '/' leaves an empty segment.
  struct Case {
    std::string key;
    std::string part;
  } cases[] = {{"", "object"}, {"a/b", "object"}, {"..", "object"},   {"g1", "../Host"},
               {"g1", "/abs"}, {"g1", "a//b"},    {"g1", "bad\npart"}};
  for (const auto& c : cases) {
    Dashboard d(DashCate::Guest, c.key);
    Json::Value v;
    // Negative, not 2: a refused name must not look like a record that is merely absent.
    EXPECT_LT(d.Set(Json::Value(1), c.part), 0) << c.key << " " << c.part;
    EXPECT_LT(d.Get(v, c.part), 0) << c.key << " " << c.part;
    EXPECT_LT(d.Exist(c.part), 0) << c.key << " " << c.part;
  }
  EXPECT_EQ("11111111-2222-3333-4444-555555555555", DBLocalhostID());
  ASSERT_TRUE(etcd_->WriteHostConf("", ""));
  EXPECT_EQ(kErrorPath, DBLocalhostID());
  // Puts back the id that the first check above expects, so that the changed settings do not
  // outlast this test.
  ASSERT_TRUE(etcd_->WriteHostConf("11111111-2222-3333-4444-555555555555", ""));
}

TEST_F(DashboardTest, MembershipOfTheStore) {
  EtcdClient etcd;
  Json::Value members;
  ASSERT_EQ(kEtcdOk, etcd.MemberList(&members));
  // The counts and the peer address hold for a store with a single member.
  ASSERT_EQ(1u, members.size());
  EXPECT_EQ(etcd_->peer_url(), members[0]["peerURLs"][0].asString());
  // A malformed id is a bad argument, while a well-formed id that no member has is "not found".
  EXPECT_EQ(kEtcdBadArgument, etcd.MemberRemove("12; rm"));
  EXPECT_EQ(kEtcdNotFound, etcd.MemberRemove("12345"));
}

// Uses a client of its own, so the fixture's store keeps running. The code must differ from
// kEtcdNotFound, or callers would take an outage for a missing record.
TEST_F(DashboardTest, StoreDownIsAnErrorNotAbsence) {
  // A client aimed at a port nobody listens on.
  EtcdClient dead("http://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort()), 1);
  std::string v;
  EXPECT_EQ(kEtcdUnreachable, dead.Get("/x", &v));
}

}  // namespace
}  // namespace DB
}  // namespace UlvoQXC
