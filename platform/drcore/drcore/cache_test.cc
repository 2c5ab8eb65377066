/*
 * Drives file-backed cache entries through their refresh, storage and refusal paths. TestCache
 * answers the cache's hooks from plain flags, so a test sets the flags, calls Read() or Update(),
 * then checks the value returned, the number of refreshes and the file left behind. Entries live
 * below the fixture's temporary folder, and two objects with the same store and key share one
 * entry. The later tests put odd keys and symbolic links in the way and expect the cache to stay
 * inside its store.
 */
#include "drcore/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "drcore/test_support.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoDRCore {
namespace {

using drcore_test::ModeOf;
using drcore_test::TempDir;

// A cache whose hooks are driven by the test.
class TestCache : public Cache {
 public:
  // Fixes the format number at 3, which the hand-written entry in RefusesLinkAtEntryPath must
  // match.
  TestCache(const std::string& store, const std::string& key, int lifetime, bool keep_stale)
      : Cache(store, key, lifetime, keep_stale, 3) {}
  bool GetUpdatedData(Json::Value& out) const override {
    // Counted before fresh_ok is looked at, so a failed refresh still counts as 1 in the table
    // below.
    ++refreshes;
    if (write_inside) UpdateWithData("written by the hook");  // as senders do while refreshing
    if (!fresh_ok) return false;
    out = fresh;
    return true;
  }
  bool IsValid(const Json::Value& v) const override { return !v.isNull() && v != "invalid"; }
  bool IsNeedUpdate(const Json::Value&) const override { return need_update; }
  bool IsUpdatedDataRequired() const override { return required; }
  Json::Value GetDefaultValue() const override { return "default"; }

  // Mutable because the hook that counts is const.
  mutable int refreshes = 0;
  Json::Value fresh = "fresh";
  bool fresh_ok = true, need_update = false, required = true, write_inside = false;
};

class CacheTest : public ::testing::Test {
 protected:
  // The doubled slash leaves the path unnormalized, which is why KeysStayInsideTheStore compares
  // against NormalizePath(Store()).
  std::string Store() const { return dir_.path() + "/tmp/.ulvodrcache//dr_node_conn_cache"; }
  TempDir dir_;
};

// Each row sets one combination of stored entry, lifetime and hook answers, then checks both the
// value and the refresh count. With "old" stored, lifetime 0 and a failing refresh, Read() asks
// the hook once, then gives "old" if keep_stale is set and "default" if not.
TEST_F(CacheTest, ReadRefreshesThroughHooks) {
  struct Case {
    const char* name;
    int lifetime;
    bool keep_stale, fresh_ok, need_update, required;
    const char* stored;  // JSON text or nullptr for no entry
    const char* expect;  // value Read gives
    int refreshes;
  } cases[] = {
      {"no entry refreshes", 3600, false, true, false, true, nullptr, "fresh", 1},
      {"fresh entry served", 3600, false, true, false, true, "\"old\"", "old", 0},
      {"stale entry refreshed", 0, false, true, false, true, "\"old\"", "fresh", 1},
      {"need update refreshes", 3600, false, true, true, true, "\"old\"", "fresh", 1},
      {"invalid stored refreshes", 3600, false, true, false, true, "\"invalid\"", "fresh", 1},
      {"refresh not required", 0, false, true, false, false, "\"old\"", "default", 0},
      {"refresh fails -> default", 0, false, false, false, true, "\"old\"", "default", 1},
      {"refresh fails -> keep stale", 0, true, false, false, true, "\"old\"", "old", 1},
      {"keep stale but stored invalid", 0, true, false, false, true, "\"invalid\"", "default", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All rows share one store, so each needs its own key (ending in .1, .2 and so on) or it would
    // read an entry left by an earlier row.
    std::string key = "conn_https_5001_192.0.2." + std::to_string(++n);
    TestCache cache(Store(), key, c.lifetime, c.keep_stale);
    if (c.stored) {
      Json::Value v;
      ASSERT_TRUE(talvenor::JsonParse(c.stored, &v));
      ASSERT_TRUE(cache.UpdateWithData(v, 100, 110)) << c.name;
    }
    cache.fresh_ok = c.fresh_ok;
    cache.need_update = c.need_update;
    cache.required = c.required;
    EXPECT_EQ(cache.Read(), Json::Value(c.expect)) << c.name;
    EXPECT_EQ(cache.refreshes, c.refreshes) << c.name;
    // A successful refresh must also be stored, not just returned.
    if (c.refreshes && c.fresh_ok) {
      EXPECT_EQ(cache.GetCachedData(), "fresh") << c.name;
    }
  }
}

TEST_F(CacheTest, StoreIsPrivateAndShared) {
  ASSERT_EQ(::mkdir((dir_.path() + "/tmp").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_.path() + "/tmp/.ulvodrcache").c_str(), 0755), 0);
  // The store folder exists beforehand with a wider mode, so the 0700 checked below shows that
  // Update() tightens an existing folder too.
  ASSERT_EQ(::mkdir((dir_.path() + "/tmp/.ulvodrcache/dr_node_conn_cache").c_str(), 0777), 0);
  TestCache writer(Store(), "node_valid_cred_n1", 5, false);
  writer.write_inside = true;
  EXPECT_TRUE(writer.Update());  // the hook's own write is overwritten by the refresh
  EXPECT_EQ(ModeOf(dir_.path() + "/tmp/.ulvodrcache/dr_node_conn_cache"), 0700u);
  EXPECT_EQ(ModeOf(writer.GetFilePath()), 0600u);
  // A second object with the same store and key has no value of its own, so "fresh" can only come
  // from the file.
  TestCache reader(Store(), "node_valid_cred_n1", 5, false);
  EXPECT_EQ(reader.GetCachedData(), "fresh");
  // Another format number does not read this entry.
  Cache other_format(Store(), "node_valid_cred_n1", 5, false, 4);
  EXPECT_TRUE(other_format.GetCachedData().isNull());

  EXPECT_TRUE(reader.Remove());
  // Removing an entry that is already gone still counts as success.
  EXPECT_TRUE(reader.Remove());
  EXPECT_TRUE(reader.GetCachedData().isNull());
}

TEST_F(CacheTest, KeysStayInsideTheStore) {
  for (const char* key : {"../../etc/passwd", "..", ".", "a/b", "x y\n"}) {
    TestCache cache(Store(), key, 60, false);
    const std::string& file = cache.GetFilePath();
    ASSERT_FALSE(file.empty()) << key;
    // Cutting the path at its last slash must give the store itself, so even a key such as "a/b"
    // adds no folder level.
    EXPECT_EQ(file.substr(0, file.rfind('/')), talvenor::NormalizePath(Store())) << key;
    EXPECT_TRUE(cache.UpdateWithData(key)) << key;
    EXPECT_EQ(cache.GetCachedData(), key) << key;
  }
  // An empty key gets no file path, so writes fail and cached reads give null, yet Read() still
  // delivers the hook's value.
  TestCache empty(Store(), "", 60, false);
  EXPECT_TRUE(empty.GetFilePath().empty());
  EXPECT_FALSE(empty.UpdateWithData(1));
  EXPECT_EQ(empty.Read(), "fresh");  // nothing can be kept: every read refreshes
  EXPECT_TRUE(empty.GetCachedData().isNull());
}

TEST_F(CacheTest, RefusesLinkAtEntryPath) {
  // keep_stale is on, so a planted value that got read could surface even when the refresh fails.
  TestCache cache(Store(), "cred_permission_c1", 3600, true);
  ASSERT_TRUE(cache.UpdateWithData(true));  // makes the store
  std::string target = dir_.path() + "/victim";
  {
    std::ofstream out(target);
    // Key and format number agree with the cache's own, so a mismatch in those cannot be what
    // rejects the entry.
    out << R"({"key":"cred_permission_c1","format":3,"update_time":1e12,"value":"planted"})";
  }
  // The real entry has to go first, since symlink() fails on a name that exists.
  ASSERT_EQ(::unlink(cache.GetFilePath().c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), cache.GetFilePath().c_str()), 0);

  EXPECT_TRUE(cache.GetCachedData().isNull());
  cache.fresh_ok = false;
  // With no fresh value and the link refused, only the default is left.
  EXPECT_EQ(cache.Read(), "default");
  EXPECT_FALSE(cache.UpdateWithData(false));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The refused write must not have reached the target through the link.
  EXPECT_NE(text.find("planted"), std::string::npos);
  struct stat st;
  // lstat() looks at the link itself, where stat() would follow it and report the plain target
  // file.
  ASSERT_EQ(::lstat(cache.GetFilePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(cache.Remove());  // removes the link, not its target
  EXPECT_EQ(::access(target.c_str(), F_OK), 0);
}

// The link's target is a 0700 folder made by this same process, so neither its mode nor its owner
// gives a reason to refuse it.
TEST_F(CacheTest, RefusesStoreDirThatIsALink) {
  std::string real = dir_.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  std::string store = dir_.path() + "/store";
  ASSERT_EQ(::symlink(real.c_str(), store.c_str()), 0);
  TestCache cache(store, "k", 60, false);
  EXPECT_FALSE(cache.UpdateWithData(1));
  EXPECT_TRUE(cache.GetCachedData().isNull());
}

}  // namespace
}  // namespace UlvoDRCore
