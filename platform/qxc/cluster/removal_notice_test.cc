// The notice of a host removal on a real etcd member: only a notice made
// with the credential the removed host holds proves its removal.
#include "qxc/cluster/removal_notice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "talvenor/hostroot.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

constexpr char kHost[] = "5b9c1e2a-3d4f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kOther[] = "6c0d2f3b-4e5a-4b7c-9d8e-0f1a2b3c4d5e";

class RemovalNoticeTest : public Testing::EtcdSuiteTest {
 protected:
  static void Key(const std::string& key) {
    const std::string path = talvenor::RootPath("/etc/talvenor/cluster.key");
    fs::create_directories(fs::path(path).parent_path());
    if (key.empty()) {
      fs::remove(path);
      return;
    }
    std::ofstream(path) << key << "\n";
  }
};

TEST_F(RemovalNoticeTest, OnlyTheHoldersCredentialProvesTheRemoval) {
  Json::Value data;
  // No notice yet: not removed.
  ASSERT_EQ(RemovalNoticeServe(kHost, &data), 0);
  EXPECT_FALSE(data["removed"].asBool()) << data;
  EXPECT_FALSE(RemovalNoticeProves(data, kHost));

  Key("credential-at-removal");
  ASSERT_EQ(RemovalNoticeWrite(kHost), 0);
  ASSERT_EQ(RemovalNoticeServe(kHost, &data), 0);
  ASSERT_TRUE(data["removed"].asBool()) << data;
  ASSERT_TRUE(data["tag"].isString()) << data;
  EXPECT_EQ(data["tag"].asString().find("credential"), std::string::npos) << "the key leaks";
  EXPECT_TRUE(RemovalNoticeProves(data, kHost));

  // What proves nothing: the notice of another host, a tag changed, a
  // notice without its tag, and any notice once the host holds another
  // credential (added again since) or none.
  Json::Value tampered = data;
  std::string tag = tampered["tag"].asString();
  tag[0] = tag[0] == 'a' ? 'b' : 'a';
  tampered["tag"] = tag;
  Json::Value untagged = data;
  untagged.removeMember("tag");
  Json::Value denied = data;
  denied["removed"] = false;
  struct Case {
    const char* what;
    Json::Value answer;
    const char* host;
  } cases[] = {
      {"another host's id", data, kOther},
      {"a changed tag", tampered, kHost},
      {"no tag", untagged, kHost},
      {"removed false", denied, kHost},
      {"not an object", Json::Value("removed"), kHost},
  };
  for (const auto& c : cases) EXPECT_FALSE(RemovalNoticeProves(c.answer, c.host)) << c.what;
  Key("credential-of-a-later-join");
  EXPECT_FALSE(RemovalNoticeProves(data, kHost));
  Key("");
  EXPECT_FALSE(RemovalNoticeProves(data, kHost));
  // Without a credential no notice is made.
  EXPECT_EQ(RemovalNoticeWrite(kOther), -EIO);
  EXPECT_EQ(RemovalNoticeWrite("../x"), -EINVAL);
  ASSERT_EQ(RemovalNoticeServe(kOther, &data), 0);
  EXPECT_FALSE(data["removed"].asBool()) << data;
}

}  // namespace
}  // namespace UlvoQXC
