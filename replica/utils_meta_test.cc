// Share snapshot metadata: key=value text into a string hash, and the hash
// into a JSON object.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "talvenor/json_util.h"
#include "replica/utils.h"

namespace {

using UlvoBtrfsReplica::Utils::fillShareSnapMeta;
using UlvoBtrfsReplica::Utils::hashToJson;

// One metadata text with the result expected from filling a fresh hash; json is checked for
// failing rows too, as they show what was stored before the stop.
struct MetaCase {
  const char* name;
  std::string text;
  bool ok;
  const char* json;  // the hash afterwards, as hashToJson gives it
};

TEST(ReplicaSnapMeta, FillAndConvert) {
  std::string many;
  // Makes 1025 lines, one more than the list asked for inside fillShareSnapMeta. That row expects
  // an empty hash, while the empty-key row keeps "a" because its lines were split first and stored
  // one by one.
  for (int i = 0; i < 1025; ++i) many += "k" + std::to_string(i) + "=v\n";
  const MetaCase cases[] = {
      {"lines", "name=snap_1\nvmid=a-b\n", true, R"({"name":"snap_1","vmid":"a-b"})"},
      {"first '=' splits", "desc=a=b\nempty=\n", true, R"({"desc":"a=b","empty":""})"},
      {"blank and bare lines skipped", "\n\nnoequals\nx=1", true, R"({"x":"1"})"},
      {"later line wins", "x=1\nx=2\n", true, R"({"x":"2"})"},
      {"empty text", "", true, "{}"},
      {"empty key stops at once", "a=1\n=2\nb=3\n", false, R"({"a":"1"})"},
      {"more lines than the list holds", many, false, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NXLIBSZHASH hash = NXLIBCSzHashAlloc(1024);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(fillShareSnapMeta(c.text, hash), c.ok);
    Json::Value out(Json::objectValue), want;
    EXPECT_TRUE(hashToJson(hash, out));
    // Comparing parsed values rather than text keeps the order of the hash's keys from mattering.
    ASSERT_TRUE(talvenor::JsonParse(c.json, &want));
    EXPECT_EQ(out, want);
    NXLIBCSzHashFree(hash);
  }
}

TEST(ReplicaSnapMeta, FullHashFailsAndConversionKeepsOtherMembers) {
  // With room for a single key, "a" is stored and "b" is refused, so the fill fails with half its
  // input kept.
  NXLIBSZHASH hash = NXLIBCSzHashAlloc(1);
  ASSERT_NE(hash, nullptr);
  EXPECT_FALSE(fillShareSnapMeta("a=1\nb=2\n", hash));
  Json::Value out(Json::objectValue);
  out["keep"] = 7;
  // A member whose key is also in the hash is overwritten, here from "old" to "1", while "keep"
  // has no such key and survives.
  out["a"] = "old";
  EXPECT_TRUE(hashToJson(hash, out));
  EXPECT_EQ(out["keep"].asInt(), 7);
  EXPECT_EQ(out["a"].asString(), "1");
  EXPECT_FALSE(out.isMember("b"));
  NXLIBCSzHashFree(hash);
  // A missing hash enumerates nothing and still answers true.
  Json::Value none(Json::objectValue);
  EXPECT_TRUE(hashToJson(nullptr, none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
