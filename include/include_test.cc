/*
 * Tests the small shared headers: the result carrier, the error recorder, the root-privilege
 * wrapper and the layout of method-table rows. The carrier and recorder tests compare whole JSON
 * values, so an extra member fails them as surely as a missing one. The tests that change process
 * ids do so in a forked child and report through its exit status, because effective ids belong to
 * the whole process and would leak into later tests. Those that need root are skipped without it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <thread>

#include "api_table.h"
#include "err_recorder.h"
#include "err_resp.h"
#include "grant_privileges.h"
#include "talvenor/privileges.h"

namespace {

using UlvoQXCWebAPI::ERR::Resp;

// An empty list gives an empty object, not null, and a repeated key keeps its last value.
Json::Value Obj(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value v(Json::objectValue);
  for (auto& [k, val] : members) v[k] = val;
  return v;
}

TEST(Resp, SetAPIResponseSendsEmptyDataAsNull) {
  struct Case {
    int code;
    Json::Value data;
    bool success;
    Json::Value expect;
  } cases[] = {
      {0, Json::Value(Json::objectValue), true, Json::Value()},
      {411, Json::Value(Json::arrayValue), false, Json::Value()},
      {0, Obj({{"a", 1}}), true, Obj({{"a", 1}})},
  };
  // Success follows from the code alone: an empty object and an empty array both go out as null,
  // one as a success and the other as error 411.
  for (const auto& c : cases) {
    Resp r;
    r.code = c.code;
    r.data = c.data;
    ULVO::APIResponse out;
    r.SetAPIResponse(&out);
    EXPECT_EQ(out.IsSuccess(), c.success);
    EXPECT_EQ(out.GetError(), c.code);
    EXPECT_EQ(out.GetBody(), c.expect);
  }
}

TEST(Resp, SetDataMergesObjectsOnly) {
  Resp r;
  r.SetData(Obj({{"x", 0}, {"y", 2}}));
  // The second merge replaces x, 0 becoming 1, and leaves y at 2.
  r.SetData(Obj({{"x", 1}}));
  EXPECT_EQ(r.data, Obj({{"x", 1}, {"y", 2}}));
  Json::Value arr(Json::arrayValue);
  arr.append(1);
  // An array, a string and an empty object each leave the merged data as it was.
  for (const Json::Value& ignored : {arr, Json::Value("s"), Json::Value(Json::objectValue)}) {
    r.SetData(ignored);
    EXPECT_EQ(r.data, Obj({{"x", 1}, {"y", 2}}));
  }
  r.SetError(5);
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.data.isNull());
}

TEST(Resp, UnfilledCarrierIsSuccessWithNull) {
  Resp r;
  ULVO::APIResponse out;
  r.SetAPIResponse(&out);
  EXPECT_TRUE(out.IsSuccess());
  EXPECT_TRUE(out.GetBody().isNull());
}

// Knows the text of code 7 only; for other codes the text is empty, which makes GetErr drop
// err_code_str.
struct Recorder : UlvoDRCore::ErrRecorder {
  std::string GetErrCodeStr(int code) const override { return code == 7 ? "seven" : ""; }
};
// The base has a protected constructor and destructor, so even its default behaviour can only be
// tested through a derived type.
struct Plain : UlvoDRCore::ErrRecorder {};

TEST(ErrRecorder, GetErrHasOnlyWhatIsSet) {
  Plain p;
  EXPECT_EQ(p.GetErr(), Obj({{"err_code", 0}}));
  Recorder r;
  r.SetErr(7, "boom");
  EXPECT_EQ(r.GetErr(), Obj({{"err_code", 7}, {"err_code_str", "seven"}, {"err_msg", "boom"}}));
}

TEST(GrantPrivileges, AsRootChangesNothingAndReturnsTheResult) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // A nonzero start value, so that the 0 expected below proves the call cleared errno.
  errno = 3;
  int r = UlvoQXC::Utils::GrantPrivileges([](int a, int b) { return a + b; }, 2, 3);
  EXPECT_EQ(r, 5);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(geteuid(), 0u);
}

TEST(GrantPrivileges, RaisesForTheCallAndRestoresEvenWhenTheCallChangesIds) {
  if (getuid() != 0) GTEST_SKIP() << "needs root as real user";
  pid_t pid = fork();
  if (pid == 0) {
    // Worker-like process: real/saved root, effective nobody.
    if (setresgid(-1, 65534, -1) != 0 || setresuid(-1, 65534, -1) != 0) _exit(10);
    uid_t inside = UlvoQXC::Utils::GrantPrivileges([] { return geteuid(); });
    // Each exit code names the step that failed; _exit keeps the child from running the test
    // program's own exit handlers.
    if (inside != 0) _exit(11);
    if (geteuid() != 65534 || getegid() != 65534) _exit(12);
    // The call drops to another user itself; the saved ids still come back.
    UlvoQXC::Utils::GrantPrivileges([] { return setresuid(-1, 1, -1); });
    if (geteuid() != 65534 || getegid() != 65534) _exit(13);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // A child killed by a signal has no exit status to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// A library's own root scopes on another thread (talvenor::ScopedRootIds),
// opened and ended while calls run: no call runs without root, and the
// worker's ids come back at the end.
TEST(GrantPrivileges, RootScopesOfOtherThreadsNeverDropTheCallsIds) {
  if (getuid() != 0) GTEST_SKIP() << "needs root as real user";
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, as changing it needs the root user id that the second call gives up.
    // Real and saved ids stay 0, which is what allows the later raise.
    if (setresgid(-1, 65534, -1) != 0 || setresuid(-1, 65534, -1) != 0) _exit(10);
    std::atomic<bool> stop{false};
    std::thread other([&] {
      while (!stop) talvenor::ScopedRootIds root;
    });
    int unprivileged = 0;
    // A lost id would show only when the two threads interleave badly, hence many short calls that
    // are counted instead of a single check.
    for (int i = 0; i < 20000; ++i)
      if (UlvoQXC::Utils::GrantPrivileges([] { return geteuid() != 0 || getegid() != 0; }))
        ++unprivileged;
    // The other thread has to be joined before the ids are read, since a root scope it still held
    // would keep them at 0.
    stop = true;
    other.join();
    if (unprivileged != 0) _exit(11);
    if (geteuid() != 65534 || getegid() != 65534) _exit(12);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "11: a call ran without root; 12: the ids did not come back";
}

TEST(APITableEntry, LayoutIsFixed) {
  // A 4-byte version after the 8-byte pointer leaves 4 bytes of padding, which puts method at 16
  // and handler at 24; 8 more bytes make the 32-byte row.
  EXPECT_EQ(offsetof(APITableEntry, version), 8u);
  EXPECT_EQ(offsetof(APITableEntry, method), 16u);
  EXPECT_EQ(offsetof(APITableEntry, handler), 24u);
}

}  // namespace
