/*
 * Changes real variables of the test process and checks that two nested saves come back in reverse
 * order.
 */
#include "qxc/local/env_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

namespace {

using UlvoQXC::Utils::EnvBackup;
using UlvoQXC::Utils::EnvRestore;

const char* Get(const char* k) { return getenv(k); }

TEST(EnvGuard, PutsBackChangedRemovedAndAddedVariablesInNestedSaves) {
  setenv("TV_ENV_KEPT", "kept", 1);
  setenv("TV_ENV_CHANGED", "before", 1);
  setenv("TV_ENV_REMOVED", "here", 1);
  // Unset first, so a value inherited from outside cannot end up in the save.
  unsetenv("TV_ENV_ADDED");
  ASSERT_EQ(EnvBackup(), 0);
  setenv("TV_ENV_CHANGED", "after", 1);
  unsetenv("TV_ENV_REMOVED");
  setenv("TV_ENV_ADDED", "new", 1);
  // A save inside a save is put back first.
  ASSERT_EQ(EnvBackup(), 0);
  // Written after the second save, so the first restore must give "after" and the second "before".
  setenv("TV_ENV_CHANGED", "inner", 1);
  ASSERT_EQ(EnvRestore(), 0);
  EXPECT_STREQ(Get("TV_ENV_CHANGED"), "after");
  ASSERT_EQ(EnvRestore(), 0);
  EXPECT_STREQ(Get("TV_ENV_KEPT"), "kept");
  EXPECT_STREQ(Get("TV_ENV_CHANGED"), "before");
  EXPECT_STREQ(Get("TV_ENV_REMOVED"), "here");
  EXPECT_EQ(Get("TV_ENV_ADDED"), nullptr);
  // No save left: nothing to put back.
  EXPECT_EQ(EnvRestore(), -EINVAL);
}

}  // namespace
