/*
 * Checks that TaskHandler turns each outcome of a handler into the right return code and response,
 * and that the incompatible-upgrade flag can be set, read and cleared. The handler cases need no
 * store, while the flag test starts its own and later points the host at a port meant to have no
 * listener.
 */
#include "qxc/web/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "qxc/cluster/upgrade.h"
#include "testing/etcd_fixture.h"
#include "webapi/webapi.h"

namespace UlvoQXC {
namespace {

void Succeeds(ULVO::APIRequest* req, ULVO::APIResponse* resp) {
  Json::Value data;
  data["method"] = req->GetAPIMethod();
  resp->SetSuccess(data);
}
void Throws(ULVO::APIRequest* req, ULVO::APIResponse*) {
  // A library exception, as jsoncpp throws on a mistyped access.
  (void)req->GetParam("")["x"].asInt();
  throw std::runtime_error("boom");
}

// Each row gets a fresh response, so an error left by one case cannot pass for the result of the
// next. The null handler must still produce an answer.
TEST(TaskHandlerTest, RunsHandlerAndContainsFailures) {
  ULVO::APIRequest req("ULVO.QXC.Guest", 1, "list", Json::Value(Json::objectValue));
  struct Case {
    TaskHandlerFn fn;
    int rc;
    bool success;
    int code;
  } cases[] = {
      {Succeeds, 0, true, 0},
      {Throws, -2, false, ULVO::kErrNoOutcome},
      {nullptr, -1, false, ULVO::kErrNoOutcome},
  };
  for (const auto& c : cases) {
    ULVO::APIResponse resp;
    Utils::PriorityPromoter promoter;
    EXPECT_EQ(c.rc, TaskHandler(c.fn, &req, &resp));
    EXPECT_EQ(c.success, resp.IsSuccess());
    EXPECT_EQ(c.code, resp.GetError());
  }
  ULVO::APIResponse resp;
  Succeeds(&req, &resp);
  EXPECT_EQ("list", resp.GetBody()["method"].asString());
}

TEST(UpgradeFlagTest, SetUnsetAndStoreDown) {
  Testing::EtcdFixture etcd;
  ASSERT_TRUE(etcd.Start());
  EXPECT_EQ(0, QXCIsIncompatibleUpgrading());
  ASSERT_EQ(0, QXCSetIncompatibleUpgrading());
  EXPECT_EQ(1, QXCIsIncompatibleUpgrading());
  ASSERT_EQ(0, QXCUnsetIncompatibleUpgrading());
  EXPECT_EQ(0, QXCIsIncompatibleUpgrading());
  // Clearing a flag that is already clear counts as success.
  EXPECT_EQ(0, QXCUnsetIncompatibleUpgrading());
  // Set again on purpose: the 0 expected below can then only come from the unreachable store, not
  // from a cleared flag.
  ASSERT_EQ(0, QXCSetIncompatibleUpgrading());
  // A host whose store is down answers "not upgrading" rather than hanging
  // or refusing everything.
  ASSERT_TRUE(etcd.WriteHostConf("h", "etcd_client_url=http://127.0.0.1:" +
                                          std::to_string(Testing::FreeLoopbackPort()) + "\n"));
  EXPECT_EQ(0, QXCIsIncompatibleUpgrading());
}

}  // namespace
}  // namespace UlvoQXC
