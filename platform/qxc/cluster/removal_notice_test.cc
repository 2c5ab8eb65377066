// The notice of a host removal on a real etcd member: only a notice made
// with the credential the removed host holds proves its removal.
#include "qxc/cluster/removal_notice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qxc/ca/cluster_ca.h"
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

constexpr char kHost[] = "5b9c1e2a-3d4f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kOther[] = "6c0d2f3b-4e5a-4b7c-9d8e-0f1a2b3c4d5e";
constexpr char kMember[] = "7d1e3a4c-5f6b-4c8d-8e9f-1a2b3c4d5e6f";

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

// A member's word that no re-key of the CA is pending for a host counts only
// with a tag of that host's credential and only for the CA the host's own
// files trust alone: the removed host (old credential) cannot say it, and a
// host still on the former CA while the job names the new one is not taken
// as done. An entry of the job counts only with the credential's tag too.
TEST_F(RemovalNoticeTest, NothingPendingCountsOnlyForTheCaThisHostTrustsAlone) {
  Key("credential-now");
  ASSERT_EQ(ClusterCaCreate(), 0);
  CertPair ca;
  ASSERT_TRUE(ClusterCaLoad(&ca));
  Json::Value data;
  ASSERT_EQ(RemovalNoticeServe(kMember, &data), 0);
  ASSERT_EQ(data["ca_fp"].asString(), ClusterCaFingerprint(ca.cert)) << data;
  EXPECT_EQ(RekeyAnswerCheck(data, kMember, "m").kind, RekeyAskResult::kCurrent);

  CertPair other;
  ASSERT_TRUE(ClusterCaMake(&other));
  Json::Value other_ca = data;
  other_ca["ca_fp"] = ClusterCaFingerprint(other.cert);
  Json::Value untagged = data;
  untagged.removeMember("ca_tag");
  Json::Value bare(Json::objectValue);
  bare["removed"] = false;
  struct Case {
    const char* what;
    Json::Value answer;
    const char* host;
  } unproven[] = {
      {"another CA under the same tag", other_ca, kMember},
      {"no tag", untagged, kMember},
      {"a bare \"nothing pending\" (an older build, or the removed host)", bare, kMember},
      {"the answer for another host", data, kOther},
  };
  for (const auto& c : unproven)
    EXPECT_EQ(RekeyAnswerCheck(c.answer, c.host, "m").kind, RekeyAskResult::kNoAnswer) << c.what;
  Key("credential-before-renewal");
  EXPECT_EQ(RekeyAnswerCheck(data, kMember, "m").kind, RekeyAskResult::kNoAnswer);
  Key("credential-now");

  // The job moved the cluster to a new CA and no longer lists this host,
  // while its files trust the former one (beside the new one): not done.
  CertPair next;
  ASSERT_TRUE(ClusterCaMakeNext(ca, &next));
  ASSERT_EQ(ClusterCaRekeyAccept(next), 0);
  DB::Dashboard cc(DB::DashCate::ClusterController, DB::kSkipPath);
  Json::Value job(Json::objectValue);
  job["ca"] = next.cert;
  job["pending"] = Json::Value(Json::objectValue);
  job["settled"] = true;
  ASSERT_EQ(cc.Set(job, "ca_rekey"), 0);
  ASSERT_EQ(RemovalNoticeServe(kMember, &data), 0);
  EXPECT_EQ(data["ca_fp"].asString(), ClusterCaFingerprint(next.cert)) << data;
  EXPECT_EQ(RekeyAnswerCheck(data, kMember, "m").kind, RekeyAskResult::kNotCurrent);
  EXPECT_EQ(ClusterCaTrustedFingerprints().size(), 2u) << "nothing dropped on that word";
  // While its stages are still being sent, the job names no CA to a member
  // it does not list (its sender is one).
  job.removeMember("settled");
  ASSERT_EQ(cc.Set(job, "ca_rekey"), 0);
  ASSERT_EQ(RemovalNoticeServe(kMember, &data), 0);
  EXPECT_FALSE(data.isMember("ca_fp")) << data;
  EXPECT_EQ(RekeyAnswerCheck(data, kMember, "m").kind, RekeyAskResult::kNoAnswer);
  job["settled"] = true;

  // Listed: the entry, with the job's state; under another credential it
  // is not taken.
  job["pending"][kMember]["sealed_ca"]["ct"] = "x";
  job["pending"][kMember]["next_crl"] = "";
  ASSERT_EQ(cc.Set(job, "ca_rekey"), 0);
  ASSERT_EQ(RemovalNoticeServe(kMember, &data), 0);
  const RekeyAskResult listed = RekeyAnswerCheck(data, kMember, "m");
  EXPECT_EQ(listed.kind, RekeyAskResult::kEntry) << data;
  EXPECT_TRUE(listed.settled);
  Key("credential-before-renewal");
  EXPECT_EQ(RekeyAnswerCheck(data, kMember, "m").kind, RekeyAskResult::kForeignTag);
  ASSERT_EQ(cc.RmDirForce("ca_rekey"), 0);
}

}  // namespace
}  // namespace UlvoQXC
