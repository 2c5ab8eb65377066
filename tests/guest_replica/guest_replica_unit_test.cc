// The failure texts of a replication sync and the cluster-to-front code map
// of the protection plans, without hosts.
#include <gtest/gtest.h>

#include "GuestReplica/replication.h"
#include "Protection/GuestPlan.h"
#include "talvenor/json_util.h"

namespace {

using UlvoQXCWebAPI::GuestReplicaAPI;

// Malformed JSON is recorded as a non-fatal failure that prints the text, so the caller still gets
// a value back and its remaining rows run.
Json::Value Parse(const char* text) {
  Json::Value v;
  EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
  return v;
}

// Each row gives SyncErrorMap a parsed reply and checks two results: the returned code and the
// text written into data. For err 329 the text depends on which sites report reason 1618; for err
// 600 it depends on dr_repo_state. Replies lacking those details fall back to the generic text,
// and err 604 alone yields 1721.
TEST(GuestReplicaSync, FailureReasonsByReplicationError) {
  const std::string limit_src =
      "Maximum number of snapshots in source. Please delete snapshots or apply retention policy "
      "and unlock snapshots for retention";
  const std::string limit_both =
      "Maximum number of snapshots in source and destination. Please delete snapshots or apply "
      "retention policy and unlock snapshots for retention";
  const std::string limit_dst =
      "Maximum number of snapshots in destination. Please delete snapshots or apply retention "
      "policy and unlock snapshots for retention";
  struct Case {
    const char* resp;
    int code;
    std::string reason;
  } cases[] = {
      {R"({"err":329,"err_info":{"main_site":{"reason":1618},"dr_site":{"reason":1618}}})", 1701,
       limit_both},
      {R"({"err":329,"err_info":{"main_site":{"reason":1618}}})", 1701, limit_src},
      {R"({"err":329,"err_info":{"dr_site":{"reason":1618}}})", 1701, limit_dst},
      // main_site present with another reason: the text stays generic, even
      // when dr_site says 1618.
      {R"({"err":329,"err_info":{"main_site":{"reason":1617},"dr_site":{"reason":1618}}})", 1701,
       "System internal error"},
      {R"({"err":329,"err_info":{}})", 1701, "System internal error"},
      {R"({"err":329})", 1701, "System internal error"},
      {R"({"err":600,"err_info":{"dr_repo_state":"full"}})", 1701,
       "Insufficient space in repository"},
      {R"({"err":600,"err_info":{"dr_repo_state":"provision_warning"}})", 1701,
       "Insufficient space in repository"},
      {R"({"err":600,"err_info":{"dr_repo_state":"crashed"}})", 1701, "Abnormal repository state"},
      {R"({"err":600})", 1701, "System internal error"},
      {R"({"err":601})", 1701, "Insufficient space in repository"},
      {R"({"err":602})", 1701, "Connection failed. Please check the network connection"},
      {R"({"err":604})", 1721, "User stop replication manually"},
      {R"({"err":603})", 1701, "System internal error"},
      {R"({})", 1701, "System internal error"},
  };
  for (const auto& c : cases) {
    // A fresh object per row keeps a text written for an earlier reply from satisfying this one.
    Json::Value data(Json::objectValue);
    EXPECT_EQ(GuestReplicaAPI::SyncErrorMap(Parse(c.resp), data), c.code) << c.resp;
    EXPECT_EQ(data["sync_fail_reason"].asString(), c.reason) << c.resp;
    // The lookup above inserts a null member if the key is absent, so a missing text shows up in
    // that comparison, while this count catches extra keys.
    EXPECT_EQ(data.size(), 1u) << c.resp;
  }
}

// Codes without a mapping must come back unchanged. 1699 and 1722 border the mapped 1700 and 1721,
// and 1617 lies between 1616 (1713) and 1618 (1714), so a mapping by whole range would fail here.
TEST(GuestPlanErrorMap, ClusterCodesToFrontCodes) {
  const std::pair<int, int> cases[] = {
      {402, 401},   {403, 1922},  {500, 403},   {939, 1709},  {1614, 913},  {1615, 1708},
      {1616, 1713}, {1618, 1714}, {1619, 1715}, {1620, 1716}, {1700, 1900}, {1719, 1919},
      {1721, 1921}, {1699, 1699}, {1722, 1722}, {1617, 1617}, {2201, 2201}, {-1, -1},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(TalvenorWebAPI::GuestPlanAPI::PlanErrorMap(in), out) << in;
}

}  // namespace
