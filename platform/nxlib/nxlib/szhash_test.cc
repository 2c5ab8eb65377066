/*
 * Checks the string map, the string list and the splitter at their limits, with capacities just
 * large enough that one more entry must fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "nxlib/nxlib.h"

TEST(NxlibSzHash, SetGetEnumAndCapacity) {
  PNXLIBC_SZHASH h = NXLIBCSzHashAlloc(2);
  PNXLIBC_SZLIST keys = NXLIBCSzListAlloc(2);
  ASSERT_TRUE(h && keys);
  EXPECT_EQ(NXLIBCSzHashSetValue(h, "b", "1"), 1);
  EXPECT_EQ(NXLIBCSzHashSetValue(h, "a", "2"), 2);
  EXPECT_EQ(NXLIBCSzHashSetValue(h, "a", "3"), 2);   // replace
  EXPECT_EQ(NXLIBCSzHashSetValue(h, "c", "4"), -1);  // full
  EXPECT_EQ(NXLIBCSzHashSetValue(h, "", "4"), -1);
  EXPECT_STREQ(NXLIBCSzHashGetValue(h, "a"), "3");
  EXPECT_EQ(NXLIBCSzHashGetValue(h, "c"), nullptr);
  ASSERT_EQ(NXLIBCSzHashEnumKey(h, keys), 2);
  // "b" was set first, yet "a" leads, because keys come from an ordered map.
  EXPECT_STREQ(NXLIBCSzListGet(keys, 0), "a");
  EXPECT_STREQ(NXLIBCSzListGet(keys, 1), "b");
  EXPECT_EQ(NXLIBCSzListGet(keys, 2), nullptr);
  NXLIBCSzListFree(keys);
  NXLIBCSzHashFree(h);
}

TEST(NxlibSzHash, StrTokSkipsEmptyPiecesAndRespectsCapacity) {
  PNXLIBC_SZLIST l = NXLIBCSzListAlloc(3);
  ASSERT_NE(l, nullptr);
  // The leading, doubled and trailing newlines give no pieces, which leaves a=1, b=2 and c,
  // exactly the capacity.
  ASSERT_EQ(NXLIBCStrTok("\na=1\n\nb=2\nc\n", "\n", l), 3);
  EXPECT_STREQ(NXLIBCSzListGet(l, 0), "a=1");
  EXPECT_STREQ(NXLIBCSzListGet(l, 2), "c");
  EXPECT_EQ(NXLIBCStrTok("1\n2\n3\n4", "\n", l), -1);
  EXPECT_EQ(NXLIBCSzListCount(l), 3);  // unchanged on failure
  NXLIBCSzListFree(l);
}
