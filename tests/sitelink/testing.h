// Helpers of the site link tests: hosts (real apihost processes with the DR
// node and NAS modules), this test process acting as one of them, and the
// node database rows the senders read.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sitelink/conn.h"
#include "testing/apihost_fixture.h"

namespace sitelink_testing {

std::string ReadFile(const std::string& path);

// One host: an apihost on a fixed loopback port (so it can restart on the
// same port) with drnodeapi and nxoapi loaded, and its own root.
class Site {
 public:
  Site() = default;
  ~Site();
  // Starts the host; `extra` adds host.conf settings, `modules` more modules.
  // The host's one interface is 127.0.0.1 (nxo.json) and the speed-test
  // scripts are installed under its root.
  bool Start(std::string* error, const std::map<std::string, std::string>& extra = {},
             const std::vector<std::string>& modules = {});
  // Replaces the interfaces nxoapi reports (a JSON array text).
  void SetInterfaces(const std::string& interfaces);
  // Stops apihost, keeping the root.
  void Stop();
  // Starts again on the same port and root.
  bool Restart(std::string* error);

  talvenor::testing::ApiHost& host() { return *host_; }
  const std::string& root() const { return root_; }
  int port() const { return port_; }
  UlvoDRNode::Conn conn() const { return UlvoDRNode::Conn::http("127.0.0.1", port_); }
  // The node id this host gives itself (ULVO.DR.Node info).
  std::string NodeId();
  // Everything this host's apihost logged so far.
  std::string Log() const;

 private:
  std::unique_ptr<talvenor::testing::ApiHost> host_;
  talvenor::testing::ApiHostOptions options_;
  std::string root_;
  int port_ = 0;
};

// Makes this test process act as the host whose root is `root`: paths,
// caches and the node database resolve under it, logs go to
// <root>/var/log/client.log, and the host's modules are loaded in process.
void ActAs(const std::string& root);
std::string ClientLog(const std::string& root);

// Adds a credential row for `node_id` to this process's node database
// (lasting, or temporary when `temp`).
bool AddCred(const std::string& node_id, const std::string& cred_id, const UlvoDRNode::Conn& conn,
             const std::string& session, bool temp = false);

// A suite with two hosts, A and B, started once for all of its tests and
// stopped after the last; a_id_ and b_id_ are their (distinct) node ids.
class TwoSiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSites(); }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }
  // Starts A and B and reads their node ids; a fatal failure when any step
  // fails (derived suites check HasFatalFailure() before going on).
  static void StartSites() {
    std::string error;
    a_ = new Site();
    b_ = new Site();
    ASSERT_TRUE(a_->Start(&error)) << error;
    ASSERT_TRUE(b_->Start(&error)) << error;
    a_id_ = a_->NodeId();
    b_id_ = b_->NodeId();
    ASSERT_FALSE(a_id_.empty());
    ASSERT_FALSE(b_id_.empty());
    ASSERT_NE(a_id_, b_id_);
  }

  static inline Site* a_ = nullptr;
  static inline Site* b_ = nullptr;
  static inline std::string a_id_, b_id_;
};

}  // namespace sitelink_testing
