/*
 * Tests the shared front helpers in two groups. The first sends the logger to a temporary file,
 * triggers both log lines and reads the file back to see what they show and hide. The second feeds
 * small hand-built JSON values and replies to the pure functions.
 */
#include "Utils/road.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "talvenor/log.h"

namespace {

// Gives an empty string when the file cannot be opened. The tests for expected text then fail, so
// the tests for absent secrets cannot pass unnoticed on a missing log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Road, BadParameterAndBadResponseLinesMaskSecrets) {
  // The process id keeps test processes running at the same time from sharing a log file.
  std::string log = ::testing::TempDir() + "webfront_road." + std::to_string(getpid());
  std::remove(log.c_str());
  talvenor::SetLogFile(log);

  Json::Value params;
  params["hostname"] = "nas2";
  params["password"] = "hunter2-secret";
  ULVO::APIRequest req("ULVO.Talvenor.Host", 1, "add", params);
  ULVO::APIResponse resp;
  TalvenorWebAPI::AnswerBadParameters("host.cc", 12, &req, &resp);
  EXPECT_EQ(resp.GetError(), 401);
  EXPECT_TRUE(resp.GetBody().isNull());

  UlvoDRCore::Request sent;
  sent.setAPI("ULVO.QXC.Cluster");
  sent.setVersion(1);
  sent.setMethod("member_add");
  sent.addParam("password", "other-secret-77");
  UlvoDRCore::Response reply;
  reply.setError(507);
  TalvenorWebAPI::LogBadResponse("host.cc", 40, reply, sent);

  std::string text = ReadFile(log);
  EXPECT_NE(text.find("host.cc:12 Bad parameters, request: "), std::string::npos) << text;
  // An ordinary value must survive the redaction, or the line would be of no use.
  EXPECT_NE(text.find("nas2"), std::string::npos);
  EXPECT_NE(text.find("host.cc:40 Bad response ["), std::string::npos) << text;
  EXPECT_NE(text.find("]/ request ["), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("other-secret-77"), std::string::npos) << text;
  std::remove(log.c_str());
}

TEST(Road, CodesPasswordsAndCompoundReplies) {
  EXPECT_EQ(TalvenorWebAPI::MapClusterError(507), 407);
  EXPECT_EQ(TalvenorWebAPI::MapClusterError(510), 510);

  Json::Value p;
  p["password"] = "x";
  // JsonCpp turns the null "hosts" into an array on the first numeric index.
  p["hosts"][0]["password"] = "y";
  p["hosts"][0]["addr"] = "10.0.0.2";
  EXPECT_FALSE(TalvenorWebAPI::StripPassword(p).isMember("password"));
  // Only the top level is stripped here, so the host's own password stays.
  EXPECT_TRUE(TalvenorWebAPI::StripPassword(p)["hosts"][0].isMember("password"));
  Json::Value h = TalvenorWebAPI::StripHostPasswords(p);
  EXPECT_FALSE(h["hosts"][0].isMember("password"));
  EXPECT_EQ(h["hosts"][0]["addr"].asString(), "10.0.0.2");

  Json::Value ok(Json::objectValue);
  ok["success"] = true;
  ok["data"] = 1;
  Json::Value bad(Json::objectValue);
  bad["success"] = false;
  Json::Value data;
  data["result"].append(ok);
  UlvoDRCore::Response all_ok;
  all_ok.setSuccess(data);
  EXPECT_FALSE(UlvoTalvenor::HasFail(all_ok));
  // The list is now [ok, bad]: one failed call spoils the reply although the reply itself
  // succeeded.
  data["result"].append(bad);
  UlvoDRCore::Response one_bad;
  one_bad.setSuccess(data);
  EXPECT_TRUE(UlvoTalvenor::HasFail(one_bad));
  UlvoDRCore::Response failed;
  failed.setError(500);
  EXPECT_TRUE(UlvoTalvenor::HasFail(failed));
  UlvoDRCore::Response no_result;
  // Success with an empty object: "result" is missing, which must count as a failure.
  no_result.setSuccess(Json::Value(Json::objectValue));
  EXPECT_TRUE(UlvoTalvenor::HasFail(no_result));
}

}  // namespace
