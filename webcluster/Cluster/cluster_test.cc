// The network summary of member add and the disjoin worker's refusal of
// incomplete input, on a real etcd member.
#include "Cluster/cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "qxc/store/dashboard.h"
#include "talvenor/json_util.h"
#include "testing/etcd_suite.h"

namespace UlvoQXCWebAPI {
namespace {

using UlvoQXC::DB::Dashboard;
using UlvoQXC::DB::DashCate;

class NetStateTest : public UlvoQXC::Testing::EtcdSuiteTest {
 protected:
  static void SetUpTestSuite() {
    UlvoQXC::Testing::EtcdSuiteTest::SetUpTestSuite();
    for (const auto& [id, ip, name] : {std::tuple{"a", "10.0.0.1", "h0"}, std::tuple{"b", "10.0.0.2", "h2"}}) {
      Json::Value obj;
      obj["hostname"] = name;
      obj["management_ip"] = ip;
      ASSERT_EQ(Dashboard(DashCate::Host, id).Set(obj, "object"), 0);
    }
  }
  static Json::Value Parse(const char* text) {
    Json::Value v;
    EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
    return v;
  }
};

TEST_F(NetStateTest, SummarySortsMergesAndFilters) {
  struct Case {
    const char* status;
    const char* summary;
  } cases[] = {
      // Denials of several hosts merge, sorted and without duplicates; a
      // route equal to a denied port is left out; "occupied" counts only
      // from the new host.
      {R"({"10.0.0.2":{"fw_deny":["2380","2379"],"occupied":["2379"]},
           "10.0.0.9":{"fw_deny":["2381"],"occupied":["2380"]},
           "10.0.0.1":{"fw_deny":["2379"],"route_unavail":[["2379","10.0.0.9"]]}})",
       R"({"fw_deny":{"hosts":["h0","h2","h9"],"ports":["2379","2380","2381"]},
           "occupied":{"host":"h9","ports":["2380"]},"route_unavail":["10.0.0.9"]})"},
      // Hosts without ports are not a denial.
      {R"({"10.0.0.1":{"fw_deny":[]}})", "null"},
      // An unknown reporter contributes nothing.
      {R"({"192.0.2.1":{"fw_deny":["2380"],"occupied":["1"]}})", "null"},
  };
  for (const auto& k : cases) {
    Json::Value out;
    ASSERT_EQ(ClusterAPI::NetStateJsonParser("h9", "10.0.0.9", Parse(k.status), out), 0);
    EXPECT_EQ(out, Parse(k.summary)) << k.status << "\n" << talvenor::JsonToString(out);
  }
}

TEST_F(NetStateTest, DisjoinWorkerRefusesMissingNames) {
  EXPECT_EQ(ClusterAPI::DisjoinHost("", "a", "h0", "10.0.0.1", false, false, false), -1);
  EXPECT_EQ(ClusterAPI::DisjoinHost("1", "a", "", "10.0.0.1", false, false, false), -1);
  EXPECT_EQ(ClusterAPI::GetClusterHostCount(), 2);
}

// A loopback HTTP server that answers the API-info query with every API
// served at "entry.cgi" and every other request with `body` (status 200).
class FakeHost {
 public:
  explicit FakeHost(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHost() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      while (true) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (need == std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          if (cl == std::string::npos) cl = req.find("content-length: ");
          need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
        }
        if (req.size() >= need) break;
      }
      std::string body = req.find("query.cgi") != std::string::npos
                             ? R"({"success":true,"data":{"ULVO.QXC.Cluster.Member":{"path":"entry.cgi"},)"
                               R"("ULVO.QXC.Cluster":{"path":"entry.cgi"}}})"
                             : body_;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(NetStateTest, AnAnswerThatDoesNotParseIsAnErrorNotSuccess) {
  FakeHost host("<html>proxy error</html>");
  ASSERT_GT(host.port(), 0);
  NewMemberCredential cred;
  ASSERT_EQ(ULVOCredItemSetHost(cred.cred(), "127.0.0.1"), 0);
  ASSERT_EQ(ULVOCredItemSetPort(cred.cred(), host.port()), 0);
  ASSERT_EQ(ULVOCredItemSetProtocol(cred.cred(), "http"), 0);
  ASSERT_EQ(ULVOCredItemSetRemoteAccount(cred.cred(), "admin"), 0);
  ULVO::APIResponse response;
  response.SetSuccess(Json::Value());
  Json::Value out(Json::objectValue);
  EXPECT_EQ(ClusterAPI::CredWebAPIRequest(&response, cred.cred(), cred.sess(), "ULVO.QXC.Cluster.Member",
                                          "export", 1, Json::Value(Json::objectValue), out),
            -1);
  EXPECT_EQ(response.GetError(), 404);
  EXPECT_TRUE(out.isNull());
}

TEST_F(NetStateTest, AFailedForcedNewClusterWithoutCodeIsARefusal) {
  // The leaving host answers a failure without an error code.
  FakeHost host(R"({"success":false,"error":{"code":0,"errors":null}})");
  ASSERT_GT(host.port(), 0);
  ASSERT_EQ(Dashboard(DashCate::Host, "b").RmDirForce(), 0);
  Json::Value obj;
  obj["hostname"] = "hx";
  obj["management_ip"] = "127.0.0.1";
  obj["ip"] = "127.0.0.1";
  obj["http_port"] = host.port();
  ASSERT_EQ(Dashboard(DashCate::Host, "x").Set(obj, "object"), 0);
  ASSERT_EQ(Dashboard(DashCate::Host, "a").RmDirForce(), 0);
  std::ofstream(etcd_->root() + "/etc/talvenor/cluster.key") << "k1";
  EXPECT_EQ(ClusterAPI::DisjoinHost("7", "x", "hx", "127.0.0.1", false, true, false), 502);
  // Nothing was removed.
  EXPECT_EQ(Dashboard(DashCate::Host, "x").Exist("object"), 0);
}

}  // namespace
}  // namespace UlvoQXCWebAPI
