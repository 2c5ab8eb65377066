// Engine pieces that need no peer: the parent and clone-source choice, the
// snapshot path rule and the checks on an empty record.

#include "replica/snap_replica.h"

#include <gtest/gtest.h>

#include "replica/utils.h"

namespace {

using UlvoBtrfsReplica::SnapReplica;

// The last candidate becomes the parent; those before it, walked backwards, become clone sources
// without repeats. For a to h the parent is h and five clones follow, g to c, leaving out b and a.
// In a, b, a the first a is dropped because it is already the parent.
TEST(FindParentAndCloneSrc, Table) {
  struct Case {
    std::vector<std::string> candidates;
    std::string parent;
    std::vector<std::string> clones;
  } cases[] = {
      {{"a", "b", "c", "d", "e", "f", "g", "h"}, "h", {"g", "f", "e", "d", "c"}},
      {{"a"}, "a", {}},
      {{"a", "b", "a"}, "a", {"b"}},
      {{}, "keep", {}},
  };
  for (const Case& c : cases) {
    // The seed shows in the empty row that having no candidates leaves the parent unchanged and
    // still returns 0.
    std::string parent = "keep";
    std::vector<std::string> clones;
    EXPECT_EQ(0, SnapReplica::FindParentAndCloneSrcSnap(c.candidates, parent, clones));
    EXPECT_EQ(c.parent, parent);
    EXPECT_EQ(c.clones, clones);
  }
}

TEST(SnapReplicaEmpty, RefusesWithoutRecord) {
  SnapReplica engine("6f1c1f0e-2b1d-4c55-9a3e-0d9b7f1e2a19");
  std::vector<std::string> out;
  EXPECT_EQ(1006, engine.ListSnaps(out, false));
  EXPECT_EQ(1006, engine.SetRoleSender(false));
  EXPECT_EQ(1006, engine.SendPreCheck());
  EXPECT_EQ(1006, engine.Delete());
  // Arguments are judged before the missing record is reported, so these names answer 1001 and
  // 1043 rather than 1006.
  EXPECT_EQ(1001, engine.DeleteSnap("", false));
  EXPECT_EQ(1043, engine.DeleteSnap("../x", false));
  EXPECT_EQ(1001, engine.SnapSendBegin("", 5566, false));
  EXPECT_EQ(1023, engine.SnapSendStart({"s1"}, "", {}));
  EXPECT_EQ(1001, SnapReplica::ValidateConnect("", "h", 5566));
}

TEST(SnapReplicaEmpty, JobControlWithoutRecord) {
  SnapReplica engine("6f1c1f0e-2b1d-4c55-9a3e-0d9b7f1e2a19");
  // Unlikely seeds make a write by a failing call visible: state must still be -7 after the 1006.
  int state = -7, err = -7;
  uint64_t done = 9, total = 9;
  EXPECT_EQ(1006, engine.Stop());
  EXPECT_EQ(1006, engine.Pause());
  EXPECT_EQ(1006, engine.GetProgress(state, done, total, err));
  EXPECT_EQ(-7, state);
  EXPECT_EQ(1001, engine.SnapExportStart("", "", {"s1"}, "", {}));
  EXPECT_EQ(1001, engine.SnapExportStart("/tmp/x", "", {}, "", {}));
  std::vector<std::string> names;
  EXPECT_EQ(1001, engine.SnapImportBegin("", names));
  EXPECT_EQ(1001, engine.SnapImportBegin("/nonexistent/file", names));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(1001, engine.SnapImportStart("", "", "", "", names));
}

// Six job codes fold into 1055 or 1056; the others tried, 0 and -1 included, pass through
// unchanged.
TEST(ErrCodeMap, Table) {
  struct Case {
    int job, code;
  } cases[] = {{5, 1055}, {33, 1055}, {36, 1055}, {37, 1055}, {21, 1056}, {35, 1056},
               {7, 7},     {0, 0},     {-1, -1},   {250, 250}};
  for (const Case& c : cases) EXPECT_EQ(c.code, SnapReplica::ErrCodeMap(c.job)) << c.job;
}

TEST(SnapUtils, NamesAndPaths) {
  using namespace UlvoBtrfsReplica::Utils;
  EXPECT_FALSE(isSnapPath("snap_1"));
  EXPECT_TRUE(isSnapPath("/volume1/share/snap_1"));
  // basename drops the trailing slash, so the text differs from its last component. Empty text
  // differs too, since basename turns it into a dot.
  EXPECT_TRUE(isSnapPath("snap_1/"));
  EXPECT_TRUE(isSnapPath(""));
  std::string name;
  EXPECT_TRUE(findShareName("/volume1/@data@", name));
  EXPECT_EQ("data", name);
  EXPECT_TRUE(findShareName("/volume1/@data", name));
  EXPECT_EQ("@data", name);
  EXPECT_FALSE(findShareName("", name));
  uint64_t id = 1;
  // Parsing the UUID fails before the descriptor is used, so -1 will do here.
  EXPECT_FALSE(getSubvolIdByRuuid(-1, "not a uuid", id));
}

}  // namespace
