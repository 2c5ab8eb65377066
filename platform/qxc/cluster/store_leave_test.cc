// The store membership of a clean stop and of the next start, on a real
// etcd member: the other host's side of a rejoin (refusals, a learner added
// once and not promoted before it is in step), the last member that stays,
// the service manager that will not start a member that left, and a start
// whose peers do not answer.
#include "qxc/cluster/store_leave.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "qxc/services/service.h"
#include "qxc/services/service_defs.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

using DB::Dashboard;
using DB::DashCate;

constexpr char kOther[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class StoreLeaveTest : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    Json::Value rec(Json::objectValue);
    rec["host_id"] = kOther;
    rec["hostname"] = "hB";
    rec["ip"] = "127.0.0.1";
    rec["management_ip"] = "127.0.0.1";
    rec["https_port"] = Testing::FreeLoopbackPort();
    ASSERT_EQ(Dashboard(DashCate::Host, kOther).Set(rec, "object"), 0);
    std::error_code ec;
    std::filesystem::remove(ServiceDefs::StoreLeftPath(), ec);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(ServiceDefs::StoreLeftPath(), ec);
    // No learner outlives its case.
    Json::Value members;
    ASSERT_EQ(EtcdClient().MemberList(&members), kEtcdOk);
    for (const auto& m : members)
      if (m["isLearner"].asBool()) EtcdClient().MemberRemove(m["ID"].asString());
  }
  static Json::Value Ask(const std::string& stage, const std::string& url) {
    Json::Value p(Json::objectValue);
    p["host_id"] = kOther;
    p["name"] = "hB";
    p["peer_url"] = url;
    p["stage"] = stage;
    return p;
  }
  static void WriteNote(const std::string& text) {
    std::filesystem::create_directories(
        std::filesystem::path(ServiceDefs::StoreLeftPath()).parent_path());
    std::ofstream(ServiceDefs::StoreLeftPath()) << text;
  }
};

TEST_F(StoreLeaveTest, ServeRefusesBadParametersUnknownHostsAndForeignAddresses) {
  const std::string url = "https://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
  struct Case {
    const char* what;
    Json::Value params;
    int rc;
  } cases[] = {
      {"no host", [&] { Json::Value p = Ask("add", url); p.removeMember("host_id"); return p; }(),
       -EINVAL},
      {"peer without a scheme", Ask("add", "127.0.0.1:2380"), -EINVAL},
      {"name with a comma", [&] { Json::Value p = Ask("add", url); p["name"] = "a,b"; return p; }(),
       -EINVAL},
      {"unknown stage", Ask("vote", url), -EINVAL},
      {"removed host",
       [&] { Json::Value p = Ask("add", url); p["host_id"] = "ffffffff-0000-0000-0000-000000000000"; return p; }(),
       -ENOENT},
      {"another host's address", Ask("add", "https://127.0.0.2:2380"), -EINVAL},
      {"promote of no member", [&] { Json::Value p = Ask("promote", url); p["member_id"] = "12345"; return p; }(),
       -ENOENT},
  };
  for (const auto& c : cases) {
    Json::Value data;
    std::string why;
    EXPECT_EQ(StoreRejoinServe(c.params, &data, &why), c.rc) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_EQ(StoreRejoinCode(c.rc), kStoreRejoinRefused) << c.what;
  }
  // Nothing was added by any of them.
  Json::Value members;
  ASSERT_EQ(EtcdClient().MemberList(&members), kEtcdOk);
  EXPECT_EQ(members.size(), 1u) << members;
}

TEST_F(StoreLeaveTest, ServeAddsALearnerOnceAndPromotesItOnlyInStep) {
  const std::string url = "https://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
  Json::Value data;
  std::string why;
  ASSERT_EQ(StoreRejoinServe(Ask("add", url), &data, &why), 0) << why;
  const std::string id = data["member_id"].asString();
  ASSERT_FALSE(id.empty()) << data;
  // Every member by its peer address, the new one by its own name.
  const std::string initial = data["initial_cluster"].asString();
  EXPECT_NE(initial.find("hB=" + url), std::string::npos) << initial;
  EXPECT_NE(initial.find("=" + etcd_->peer_url()), std::string::npos) << initial;
  std::string recorded;
  ASSERT_EQ(Dashboard(DashCate::Host, kOther).Get(recorded, "etcd_member_id"), 0);
  EXPECT_EQ(recorded, id);
  Json::Value members;
  ASSERT_EQ(EtcdClient().MemberList(&members), kEtcdOk);
  ASSERT_EQ(members.size(), 2u) << members;
  int learners = 0;
  for (const auto& m : members) learners += m["isLearner"].asBool();
  EXPECT_EQ(learners, 1) << members;
  // The store still takes writes: a learner changes no quorum.
  EXPECT_EQ(EtcdClient().Put("/talvenor/test/quorum", "1"), kEtcdOk);

  // Asked again (a start that failed after the add): the same member.
  Json::Value again;
  ASSERT_EQ(StoreRejoinServe(Ask("add", url), &again, &why), 0) << why;
  EXPECT_EQ(again["member_id"].asString(), id);
  ASSERT_EQ(EtcdClient().MemberList(&members), kEtcdOk);
  EXPECT_EQ(members.size(), 2u) << members;

  // It never started: not in step, not promoted.
  Json::Value promote = Ask("promote", url);
  promote["member_id"] = id;
  EXPECT_EQ(StoreRejoinServe(promote, &data, &why), -EAGAIN);
  EXPECT_EQ(StoreRejoinCode(-EAGAIN), kStoreRejoinBehind);
  ASSERT_EQ(EtcdClient().MemberList(&members), kEtcdOk);
  for (const auto& m : members) {
    if (m["ID"].asString() == id) {
      EXPECT_TRUE(m["isLearner"].asBool()) << m;
    }
  }
}

TEST_F(StoreLeaveTest, ServeTellsAHostWhoseLeaveNeverHappenedToStartAsBefore) {
  // The fixture's member stands for the returning host's: a voter at its
  // address. Named as the member the host had, it stayed; otherwise the
  // address is refused.
  Json::Value members;
  ASSERT_EQ(EtcdClient().MemberList(&members), kEtcdOk);
  ASSERT_EQ(members.size(), 1u) << members;
  const std::string id = members[0]["ID"].asString();
  Json::Value ask = Ask("add", etcd_->peer_url());
  Json::Value data;
  std::string why;
  EXPECT_EQ(StoreRejoinServe(ask, &data, &why), -EEXIST);
  ask["member_id"] = "12345";
  EXPECT_EQ(StoreRejoinServe(ask, &data, &why), -EEXIST);
  ask["member_id"] = id;
  ASSERT_EQ(StoreRejoinServe(ask, &data, &why), 0) << why;
  EXPECT_TRUE(data["stayed"].asBool()) << data;
  EXPECT_EQ(data["member_id"].asString(), id);
  ASSERT_EQ(EtcdClient().MemberList(&members), kEtcdOk);
  EXPECT_EQ(members.size(), 1u) << members;
}

TEST_F(StoreLeaveTest, TheLastMemberStays) {
  std::string said;
  EXPECT_EQ(StoreLeaveAtCleanStop(&said), 0);
  EXPECT_NE(said.find("the last member of the cluster store stays"), std::string::npos) << said;
  EXPECT_EQ(ServiceDefs::StoreLeftStage(), "");
  Json::Value members;
  ASSERT_EQ(EtcdClient().MemberList(&members), kEtcdOk);
  EXPECT_EQ(members.size(), 1u) << members;
}

TEST_F(StoreLeaveTest, AMemberThatLeftDoesNotStartOnItsOldData) {
  EXPECT_EQ(ServiceDefs::StoreLeftStage(), "");
  WriteNote("not json");
  EXPECT_EQ(ServiceDefs::StoreLeftStage(), "left");
  WriteNote(R"({"stage":"rejoining"})");
  EXPECT_EQ(ServiceDefs::StoreLeftStage(), "rejoining");
  WriteNote(R"({"stage":"left","hosts":[]})");
  EXPECT_EQ(ServiceDefs::StoreLeftStage(), "left");
  EXPECT_EQ(QXCServiceManage("etcd", kServiceStart), -ENOLINK);
  EXPECT_LE(QXCServicePid("etcd"), 0);
}

TEST_F(StoreLeaveTest, AStartWhosePeersDoNotAnswerSaysWhomToStart) {
  Json::Value rec;
  ASSERT_EQ(Dashboard(DashCate::Host, kOther).Get(rec, "object"), 0);
  Json::Value note(Json::objectValue);
  note["stage"] = "left";
  note["member_id"] = "1";
  Json::Value h(Json::objectValue);
  h["host_id"] = kOther;
  h["hostname"] = "hB";
  h["ip"] = "127.0.0.1";
  h["https_port"] = rec["https_port"];  // nothing listens there
  note["hosts"].append(h);
  WriteNote(talvenor::JsonToString(note));
  std::string told;
  EXPECT_EQ(StoreRejoinAtStart([&](const std::string& s) { told += s + "\n"; }, 1), -EHOSTUNREACH);
  EXPECT_NE(told.find("the cluster store's other members do not answer: start hB first"),
            std::string::npos)
      << told;
  // The note stays for the next start, and no member started.
  EXPECT_EQ(ServiceDefs::StoreLeftStage(), "left");
  EXPECT_LE(QXCServicePid("etcd"), 0);
  // A note that names no host cannot rejoin and says so.
  WriteNote(R"({"stage":"left","hosts":[]})");
  told.clear();
  EXPECT_EQ(StoreRejoinAtStart([&](const std::string& s) { told += s; }, 1), -EINVAL);
  EXPECT_NE(told.find("does not name the other hosts"), std::string::npos) << told;
}

}  // namespace
}  // namespace UlvoQXC
