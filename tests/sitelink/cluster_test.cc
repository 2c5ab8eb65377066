// Node senders between hosts in network namespaces of their own (each with
// its own address, root and apihost): host 0 reaches host 1 through a stored
// credential, from a process of host 0 and through host 0's apihost.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness/harness.h"
#include "sitelink/node_sender.h"
#include "testing.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;

UlvoDRCore::Request Info() {
  UlvoDRCore::Request r;
  r.setAPI("ULVO.DR.Node");
  r.setVersion(1);
  r.setMethod("info");
  return r;
}

// Sends `info` to node `node_id` from inside host 0: {"ok","node_id","err"}.
Json::Value SendFromHost0(Cluster& c, const std::string& node_id) {
  Json::Value out;
  c.RunInJson(
      0,
      [&] {
        sitelink_testing::ActAs(c.host(0).root);
        UlvoDRNode::NodeSender sender(node_id);
        UlvoDRCore::Response r = sender.process(Info());
        Json::Value v(Json::objectValue);
        v["ok"] = r.isSuccess();
        v["node_id"] = r.getDataFieldtoStr("node_id");
        v["err"] = sender.GetErrCode();
        return v;
      },
      &out);
  return out;
}

TEST(SitelinkCluster, NodeSenderAcrossNamespaces) {
  ClusterOptions o;
  o.hosts = 2;
  o.etcd = false;
  o.register_hosts = false;
  o.modules = {DRNODEAPI_MODULE, NXOAPI_MODULE};
  Cluster c(o);
  ASSERT_TRUE(c.Up()) << c.error();

  auto info = c.Call(1, "ULVO.DR.Node", 1, "info");
  ASSERT_TRUE(info.success()) << info.raw;
  std::string b_id = info.data()["node_id"].asString();
  Json::Value login(Json::objectValue);
  login["account"] = "admin";
  login["passwd"] = c.admin_password();
  auto l = c.Call(1, "ULVO.API.Auth", 1, "login", login, Auth::kNone);
  ASSERT_TRUE(l.success()) << l.raw;
  std::string sid = l.data()["sid"].asString();

  ASSERT_EQ(0, c.RunIn(0, [&] {
    sitelink_testing::ActAs(c.host(0).root);
    return sitelink_testing::AddCred(b_id, "cred-b", UlvoDRNode::Conn::http(c.host(1).addr, 5000),
                                     sid)
               ? 0
               : 1;
  }));

  Json::Value r = SendFromHost0(c, b_id);
  EXPECT_TRUE(r["ok"].asBool()) << r;
  EXPECT_EQ(b_id, r["node_id"].asString());

  // Host 0's apihost relays the request through the same credential.
  Json::Value params(Json::objectValue);
  params["cred_id"] = "cred-b";
  params["webapi"] = Info().toJson();
  auto relay = c.Call(0, "ULVO.DR.Node.Credential", 1, "relay", params);
  ASSERT_TRUE(relay.success()) << relay.raw;
  EXPECT_EQ(b_id, relay.data()["node_id"].asString());

  ASSERT_TRUE(c.Stop(1));
  r = SendFromHost0(c, b_id);
  EXPECT_FALSE(r["ok"].asBool());
  EXPECT_EQ(500, r["err"].asInt()) << r;

  ASSERT_TRUE(c.Start(1)) << c.error();
  bool ok = false;
  for (int i = 0; i < 60 && !ok; ++i) {
    ok = SendFromHost0(c, b_id)["ok"].asBool();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string::npos, c.LogContents(0).find(sid));
}

}  // namespace
