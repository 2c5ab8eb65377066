// The network summary of member add and the disjoin worker's refusal of
// incomplete input, on a real etcd member.
#include "Cluster/cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "qxc/ca/cluster_ca.h"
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
  // With `tls` (a PEM certificate and key), it answers over TLS with that
  // identity, as an interceptor with a certificate of its own would.
  explicit FakeHost(std::string body, const UlvoQXC::CertPair* tls = nullptr)
      : body_(std::move(body)) {
    if (tls != nullptr && !UseTls(*tls)) return;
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
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Every request text that arrived (decrypted, over TLS), in order.
  std::string Received() {
    std::lock_guard<std::mutex> hold(mu_);
    return received_;
  }

 private:
  bool UseTls(const UlvoQXC::CertPair& id) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(id.cert.data(), static_cast<int>(id.cert.size()));
    BIO* kb = BIO_new_mem_buf(id.key.data(), static_cast<int>(id.key.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    bool ok = ctx_ != nullptr && cert != nullptr && key != nullptr &&
              SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return ok;
  }
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          close(c);
          continue;
        }
      }
      auto in = [&](char* b, size_t n) -> ssize_t {
        return ssl != nullptr ? SSL_read(ssl, b, static_cast<int>(n)) : recv(c, b, n, 0);
      };
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      while (true) {
        ssize_t n = in(buf, sizeof(buf));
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
      {
        std::lock_guard<std::mutex> hold(mu_);
        received_ += req;
      }
      if (ssl != nullptr) {
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::string received_;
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

// The SHA-256 fingerprint of a PEM certificate, in the pinned form.
std::string FingerprintOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  int len = cert != nullptr ? i2d_X509(cert, &der) : -1;
  std::string out = len > 0 ? ULVO::FingerprintOfDer(der, static_cast<size_t>(len)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The join hands over the cluster credential and the CA key: never over
// plain http (cred_plain_http=allow and loopback included), and over https
// only to the host whose certificate fingerprint was confirmed. An
// interceptor with a certificate of its own at the host's address receives
// nothing at all; the same server, confirmed, does receive the join (so the
// check above is not passing for another reason).
TEST_F(NetStateTest, TheJoinHandsItsSecretsOnlyToTheConfirmedHost) {
  ASSERT_EQ(UlvoQXC::ClusterCaCreate(), 0);
  std::ofstream(etcd_->root() + "/etc/talvenor/cluster.key") << "k1-secret-credential";
  std::ofstream(etcd_->root() + "/etc/talvenor/host.conf", std::ios::app) << "cred_plain_http=allow\n";
  const std::string ca_key = UlvoQXC::ClusterSecretsExport()["ca_key"].asString();
  ASSERT_FALSE(ca_key.empty());

  UlvoQXC::CertPair meant, interceptor;
  ASSERT_TRUE(UlvoQXC::ClusterCaMake(&meant));
  ASSERT_TRUE(UlvoQXC::ClusterCaMake(&interceptor));
  const std::string ok = R"({"success":true,"data":null})";
  struct Case {
    const char* name;
    bool tls;
    std::string pin;
    int code;
    bool delivered;
  };
  const Case cases[] = {
      {"plain http", false, "", 530, false},
      {"plain http with a pin", false, FingerprintOf(meant.cert), 530, false},
      {"https without a pin", true, "", 530, false},
      {"interceptor's own certificate", true, FingerprintOf(meant.cert), 531, false},
      {"the confirmed host", true, FingerprintOf(interceptor.cert), 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeHost host(ok, k.tls ? &interceptor : nullptr);
    ASSERT_GT(host.port(), 0);
    NewMemberCredential cred;
    ASSERT_EQ(ULVOCredItemSetHost(cred.cred(), "127.0.0.1"), 0);
    ASSERT_EQ(ULVOCredItemSetPort(cred.cred(), host.port()), 0);
    ASSERT_EQ(ULVOCredItemSetProtocol(cred.cred(), k.tls ? "https" : "http"), 0);
    ASSERT_EQ(ULVOCredItemSetRemoteAccount(cred.cred(), "admin"), 0);
    ASSERT_EQ(ULVOCredItemSetPeerFingerprint(cred.cred(), k.pin.c_str()), 0);
    ULVO::APIResponse response;
    int rc = ClusterAPI::RemoteJoin(&response, cred.cred(), cred.sess(), "", "h0=https://x:2380",
                                    "tok", "127.0.0.1", "u-1", Json::Value(Json::arrayValue));
    const std::string got = host.Received();
    if (k.delivered) {
      EXPECT_EQ(rc, 0);
      EXPECT_NE(got.find("clusterSecrets"), std::string::npos);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(response.GetError(), k.code);
    EXPECT_EQ(got, "") << "the host received: " << got.substr(0, 200);
    EXPECT_TRUE(response.GetBody()["reason"].isString());
  }
}

TEST_F(NetStateTest, AFailedForcedNewClusterWithoutCodeIsARefusal) {
  // The leaving host answers a failure without an error code, over member
  // TLS (members call each other only so): both hold member identities of
  // one cluster CA.
  UlvoQXC::CertPair ca, leaving;
  ASSERT_TRUE(UlvoQXC::ClusterCaMake(&ca));
  ASSERT_EQ(UlvoQXC::ClusterCaWriteFiles(UlvoQXC::ClusterCaDir(), ca), 0);
  ASSERT_EQ(UlvoQXC::ClusterCaWriteMemberFiles(ca, "127.0.0.1"), 0);
  ASSERT_TRUE(UlvoQXC::ClusterCaIssueClient(ca, "127.0.0.1", UlvoQXC::kMemberUnit, &leaving, true));
  FakeHost host(R"({"success":false,"error":{"code":0,"errors":null}})", &leaving);
  ASSERT_GT(host.port(), 0);
  ASSERT_EQ(Dashboard(DashCate::Host, "b").RmDirForce(), 0);
  Json::Value obj;
  obj["hostname"] = "hx";
  obj["management_ip"] = "127.0.0.1";
  obj["ip"] = "127.0.0.1";
  obj["https_port"] = host.port();
  ASSERT_EQ(Dashboard(DashCate::Host, "x").Set(obj, "object"), 0);
  ASSERT_EQ(Dashboard(DashCate::Host, "a").RmDirForce(), 0);
  std::ofstream(etcd_->root() + "/etc/talvenor/cluster.key") << "k1";
  EXPECT_EQ(ClusterAPI::DisjoinHost("7", "x", "hx", "127.0.0.1", false, true, false), 502);
  // Nothing was removed.
  EXPECT_EQ(Dashboard(DashCate::Host, "x").Exist("object"), 0);
}

}  // namespace
}  // namespace UlvoQXCWebAPI
