// "ULVO.Core.Storage.Volume" of a harness host: `nxoapi` lists every
// /volumeN folder with the type and read-only flag of the file system that
// holds it; `nxfsvolume` (loaded first on the second host) only the
// volumes that are mount points of their own, with the same entries.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "testing/btrfs_image.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace fs = std::filesystem;

constexpr const char* kVolume = "ULVO.Core.Storage.Volume";

bool Sh(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  return std::system((cmd + ">/dev/null 2>&1").c_str()) == 0;
}

class NxoVolume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Modules are chosen per cluster: one one-host cluster per view, each
    // with the same layout.
    for (int i = 0; i < 2; ++i) {
      ClusterOptions o;
      o.hosts = 1;
      o.modules = i == 0 ? std::vector<std::string>{"libnxoapi.so"}
                         : std::vector<std::string>{"libnxfsvolume.so", "libnxoapi.so"};
      clusters_[i] = std::make_unique<Cluster>(o);
      if (!clusters_[i]->Up()) {
        error_ = clusters_[i]->error();
        return;
      }
      const std::string r = clusters_[i]->host(0).root;
      std::string err;
      images_[i] = talvenor::testing::BtrfsImage::Create(r + "/volume1", 256ull << 20, &err);
      if (!images_[i]) {
        error_ = err;
        return;
      }
      // volume2: a read-only view of volume1; volume3: a plain folder.
      fs::create_directories(r + "/volume2");
      fs::create_directories(r + "/volume3");
      if (!Sh({"mount", "--bind", r + "/volume1", r + "/volume2"})) {
        error_ = "bind mount";
        return;
      }
      mounted_.push_back(r + "/volume2");
      if (!Sh({"mount", "-o", "remount,bind,ro", r + "/volume2"})) {
        error_ = "read-only remount";
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    mounted_.clear();
    for (auto& img : images_) img.reset();
    for (auto& c : clusters_) c.reset();
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static CallResult Call(int cluster, const std::string& method, const Json::Value& p) {
    return clusters_[cluster]->Call(0, kVolume, 1, method, p);
  }

  static std::unique_ptr<Cluster> clusters_[2];
  static std::unique_ptr<talvenor::testing::BtrfsImage> images_[2];
  static std::vector<std::string> mounted_;
  static std::string error_;
};
std::unique_ptr<Cluster> NxoVolume::clusters_[2];
std::unique_ptr<talvenor::testing::BtrfsImage> NxoVolume::images_[2];
std::vector<std::string> NxoVolume::mounted_;
std::string NxoVolume::error_;

TEST_F(NxoVolume, ListAndGetCarryFileSystemTypeAndReadOnly) {
  CallResult all = Call(0, "list", Json::Value(Json::objectValue));
  ASSERT_TRUE(all.success()) << all.raw;
  const Json::Value& v = all.data()["volumes"];
  ASSERT_EQ(v.size(), 3u) << all.raw;
  EXPECT_EQ(all.data()["total"].asUInt(), 3u);
  EXPECT_EQ(v[0]["volume_path"].asString(), "/volume1");
  EXPECT_EQ(v[0]["fs_type"].asString(), "btrfs");
  EXPECT_EQ(v[0]["readonly"], Json::Value(false));
  EXPECT_EQ(v[1]["volume_path"].asString(), "/volume2");
  EXPECT_EQ(v[1]["fs_type"].asString(), "btrfs");
  EXPECT_EQ(v[1]["readonly"], Json::Value(true));
  // The plain folder is held by the file system of the host root.
  EXPECT_EQ(v[2]["volume_path"].asString(), "/volume3");
  EXPECT_FALSE(v[2]["fs_type"].asString().empty()) << all.raw;
  EXPECT_NE(v[2]["fs_type"].asString(), "btrfs") << all.raw;
  for (const auto& e : v) {
    EXPECT_TRUE(e["size_total_byte"].isString() && e["size_free_byte"].isString()) << e;
    EXPECT_EQ(e["status"].asString(), "normal");
  }

  // The mounted view: the same entries for the two mount points only.
  CallResult mounted = Call(1, "list", Json::Value(Json::objectValue));
  ASSERT_TRUE(mounted.success()) << mounted.raw;
  const Json::Value& m = mounted.data()["volumes"];
  ASSERT_EQ(m.size(), 2u) << mounted.raw;
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    EXPECT_EQ(m[i]["volume_path"], v[i]["volume_path"]);
    EXPECT_EQ(m[i]["fs_type"], v[i]["fs_type"]);
    EXPECT_EQ(m[i]["readonly"], v[i]["readonly"]);
  }

  // get: the same object; a plain folder is no volume of the mounted view.
  Json::Value p;
  p["volume_path"] = "/volume2";
  CallResult g = Call(0, "get", p);
  ASSERT_TRUE(g.success()) << g.raw;
  EXPECT_EQ(g.data()["volume"]["readonly"], Json::Value(true));
  EXPECT_EQ(g.data()["volume"]["fs_type"].asString(), "btrfs");
  p["volume_path"] = "/volume3";
  EXPECT_TRUE(Call(0, "get", p).success());
  EXPECT_EQ(Call(1, "get", p).error_code(), 117);
  for (const char* bad : {"/volume1/..", "/etc", "/volume", "/volume1234567"}) {
    p["volume_path"] = bad;
    EXPECT_EQ(Call(0, "get", p).error_code(), 120) << bad;
  }
  // Paging.
  Json::Value page;
  page["offset"] = 1;
  page["limit"] = 1;
  CallResult one = Call(0, "list", page);
  ASSERT_TRUE(one.success()) << one.raw;
  ASSERT_EQ(one.data()["volumes"].size(), 1u);
  EXPECT_EQ(one.data()["volumes"][0]["volume_path"].asString(), "/volume2");
  page["offset"] = -1;
  EXPECT_EQ(Call(0, "list", page).error_code(), 120);
}

}  // namespace
