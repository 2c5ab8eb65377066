// The senders against a real etcd member and a small HTTP peer on the
// loopback: what travels on the wire, and every failure the sender records
// itself. The exchange between real hosts is covered by tests/cluster.
#if __has_include("drcore/request.h")
#include "qxc/peer/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cred/cred.h"
#include "qxc/store/dashboard.h"
#include "sitelink/sender.h"
#include "talvenor/hostroot.h"
#include "talvenor/member_tls.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"
#include "testing/etcd_fixture.h"
#include "testing/member_pki.h"

namespace UlvoQXC {
namespace {

namespace DB = UlvoQXC::DB;
namespace Pkit = talvenor::testing;

// A one-thread peer standing in for a member on the loopback. With a
// server identity it speaks member TLS: it requires a client certificate
// of `ca`, answers method "garbage" with a text that is no envelope,
// "refuse" with error 904 and its reason in words, and
// every other call with a success whose data shows the call's body, its
// cluster credential header, its session header, the TLS server name asked
// for and the unit of the client certificate. Without one it is a plain listener that answers
// nothing and keeps every byte it received (raw()).
class Peer {
 public:
  explicit Peer(const Pkit::TestPair* ca = nullptr, const Pkit::TestPair* server = nullptr) {
    if (server) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(server->cert.data(), static_cast<int>(server->cert.size()));
      BIO* kb = BIO_new_mem_buf(server->key.data(), static_cast<int>(server->key.size()));
      BIO* ab = BIO_new_mem_buf(ca->cert.data(), static_cast<int>(ca->cert.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      X509* trust = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), trust);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      X509_free(cert);
      EVP_PKEY_free(key);
      X509_free(trust);
      BIO_free(cb);
      BIO_free(kb);
      BIO_free(ab);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int calls() const { return calls_; }
  std::string raw() {
    std::lock_guard<std::mutex> lk(mu_);
    return raw_;
  }

 private:
  void Loop() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      if (ctx_) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) Serve(ssl);
        SSL_free(ssl);
      } else {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof(buf))) > 0) {
          std::lock_guard<std::mutex> lk(mu_);
          raw_.append(buf, static_cast<size_t>(n));
        }
      }
      ::close(c);
    }
  }
  void Serve(SSL* ssl) {
    std::string in;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t need = 0;
    while (true) {
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos &&
          (header_end = in.find("\r\n\r\n")) != std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        need = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      }
      if (header_end != std::string::npos && in.size() >= header_end + 4 + need) break;
    }
    ++calls_;
    std::string body = in.substr(header_end + 4, need);
    Json::Value req;
    // A multipart upload is no JSON body.
    if (!talvenor::JsonParse(body, &req) || !req.isObject()) req = Json::Value(Json::objectValue);
    auto header = [&](const std::string& name) {
      size_t h = in.find(name + ": ");
      if (h == std::string::npos || h > header_end) return std::string();
      size_t v = h + name.size() + 2;
      return in.substr(v, in.find("\r\n", h) - v);
    };
    const std::string cred = header("X-Talvenor-Cluster");
    std::string answer;
    if (req.get("method", "").asString() == "garbage") {
      answer = "<html>not an answer</html>";
    } else if (req.get("method", "").asString() == "refuse") {
      answer = R"({"success":false,"error":{"code":904,"errors":null,)"
               R"("reason":"Export of disk [d] not reached"}})";
    } else {
      Json::Value env;
      env["success"] = true;
      env["data"]["body"] = req;
      env["data"]["cred"] = cred;
      env["data"]["sid"] = header("X-Talvenor-Sid");
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      env["data"]["sni"] = sni ? sni : "";
      char ou[64] = "";
      if (X509* peer = SSL_get0_peer_certificate(ssl))
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_organizationalUnitName, ou,
                                  sizeof(ou));
      env["data"]["client_unit"] = ou;
      answer = talvenor::JsonToString(env);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    SSL_shutdown(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> calls_{0};
  std::thread thread_;
  std::mutex mu_;
  std::string raw_;
};

// The cluster's test CA and this host's member identity, and a member
// identity for the peer, made once for the whole suite.
struct Pki {
  Pki() {
    Pkit::MakeTestCa("talvenor-sender", &ca);
    Pkit::IssueTestCert(ca, "127.0.0.1", "member", &self);
    Pkit::IssueTestCert(ca, "127.0.0.1", "member", &peer);
  }
  Pkit::TestPair ca, self, peer;
};
const Pki& TestPki() {
  static const Pki pki;
  return pki;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.Start(kLocal, "https_port=" + std::to_string(peer_.port())));
    talvenor::SetLogFile(etcd_.root() + "/talvenor.log");
    ASSERT_TRUE(Pkit::WriteMemberFiles(etcd_.root(), TestPki().ca,
                                          Pkit::TestCrl(TestPki().ca, {}), TestPki().self));
    std::ofstream(talvenor::RootPath("/etc/talvenor/cluster.key")) << kKey << "\n";
    AddHost("h-ok", "127.0.0.1", peer_.port());
    AddHost("h-closed", "127.0.0.1", Testing::FreeLoopbackPort());
    AddHost("h-badip", "127.0.0.1/x?y", peer_.port());
    AddHost("h-badport", "127.0.0.1", 70000);
  }
  void TearDown() override { talvenor::SetLogFile(""); }

  static void AddHost(const std::string& id, const std::string& ip, int port) {
    Json::Value rec;
    rec["ip"] = ip;
    rec["https_port"] = port;
    ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, id).Set(rec, DB::_k::object), 0);
  }
  static UlvoDRCore::Request Req(const std::string& method) {
    UlvoDRCore::Request r;
    r.setAPI("ULVO.Test");
    r.setVersion(2);
    r.setMethod(method);
    return r;
  }
  std::string Log() const {
    std::ifstream in(etcd_.root() + "/talvenor.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static constexpr const char* kLocal = "11111111-2222-3333-4444-555555555555";
  static constexpr const char* kKey = "k3y-0123456789abcdef";
  Peer peer_{&TestPki().ca, &TestPki().peer};
  Testing::EtcdFixture etcd_;
};

TEST_F(SenderTest, PostsTheCallWithTheClusterCredential) {
  UlvoDRCore::Request r = Req("do");
  r.addParam("passwd", "hunter2");
  r.addParam("n", 5);
  for (Sender s : {Sender("h-ok"), Sender::localhost()}) {
    UlvoDRCore::Response resp = s.process(r);
    ASSERT_TRUE(resp.isSuccess()) << resp.toStr();
    Json::Value body = resp.getDataField("body");
    EXPECT_EQ(body["api"].asString(), "ULVO.Test");
    EXPECT_EQ(body["version"].asInt(), 2);
    EXPECT_EQ(body["method"].asString(), "do");
    EXPECT_EQ(body["params"]["n"].asInt(), 5);
    EXPECT_EQ(body["params"]["passwd"].asString(), "hunter2");
    EXPECT_EQ(resp.getDataFieldtoStr("cred"), kKey);
    // Over member TLS, showing this host's member identity.
    EXPECT_EQ(resp.getDataFieldtoStr("sni"), talvenor::kMemberTlsName);
    EXPECT_EQ(resp.getDataFieldtoStr("client_unit"), "member");
  }
}

TEST_F(SenderTest, TheCredentialGoesOnlyToAVerifiedMember) {
  // Whom the sender must not hand the credential to: a plain listener, and
  // TLS peers whose certificate is of another CA, of another unit, for
  // another address, or revoked.
  Pkit::TestPair other_ca, foreign, export_client, elsewhere, revoked;
  ASSERT_TRUE(Pkit::MakeTestCa("talvenor-other", &other_ca));
  ASSERT_TRUE(Pkit::IssueTestCert(other_ca, "127.0.0.1", "member", &foreign));
  ASSERT_TRUE(Pkit::IssueTestCert(TestPki().ca, "127.0.0.1", "disk-export", &export_client));
  ASSERT_TRUE(Pkit::IssueTestCert(TestPki().ca, "127.0.0.2", "member", &elsewhere));
  ASSERT_TRUE(Pkit::IssueTestCert(TestPki().ca, "127.0.0.1", "member", &revoked));
  struct Case {
    const char* name;
    const Pkit::TestPair* server;  // null: plain listener
  } cases[] = {{"plain listener", nullptr},
               {"certificate of another CA", &foreign},
               {"certificate of another unit", &export_client},
               {"certificate for another address", &elsewhere},
               {"revoked certificate", &revoked}};
  ASSERT_TRUE(Pkit::WriteMemberFiles(etcd_.root(), TestPki().ca,
                                        Pkit::TestCrl(TestPki().ca, {revoked.cert}),
                                        TestPki().self));
  for (const auto& k : cases) {
    Peer impostor(&TestPki().ca, k.server);
    AddHost("h-impostor", "127.0.0.1", impostor.port());
    UlvoDRCore::Response resp = Sender("h-impostor").process(Req("do"));
    EXPECT_EQ(resp.getErrCode(), kSenderUnreachable) << k.name << ": " << resp.toStr();
    EXPECT_EQ(impostor.calls(), 0) << k.name;
    if (!k.server) {
      // The listener saw a TLS hello, never the request or the credential.
      EXPECT_FALSE(impostor.raw().empty());
      EXPECT_EQ(impostor.raw().find(kKey), std::string::npos);
      EXPECT_EQ(impostor.raw().find("X-Talvenor"), std::string::npos);
    }
  }
  // A record without the HTTPS port (an older host's) is not called.
  Json::Value rec;
  rec["ip"] = "127.0.0.1";
  rec["http_port"] = peer_.port();
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, "h-old").Set(rec, DB::_k::object), 0);
  UlvoDRCore::Response old = Sender("h-old").process(Req("do"));
  EXPECT_EQ(old.getErrCode(), kSenderUnknownHost) << old.toStr();
  // Without a member identity nothing is sent.
  std::filesystem::remove(talvenor::RootPath("/etc/talvenor/cluster_pki/member.key"));
  int before = peer_.calls();
  EXPECT_EQ(Sender("h-ok").process(Req("do")).getErrCode(), kSenderNoCredential);
  EXPECT_EQ(peer_.calls(), before);
  EXPECT_EQ(Log().find(kKey), std::string::npos);
}

// The site link's calls toward a member (node credentials and what runs
// over them, the disk upload of a storage move) take the sender's
// connection: member TLS both ways, never plain HTTP.
TEST_F(SenderTest, CredentialCallsToAMemberGoOverMemberTls) {
  const std::string kSid = "s3ss10n-fedcba9876543210";
  UlvoDRNode::Conn conn = Sender("h-ok").getConn();
  EXPECT_EQ(conn, UlvoDRNode::Conn::member("127.0.0.1", peer_.port()));
  // A record without the HTTPS port (an older host's) gives no connection.
  Json::Value rec;
  rec["ip"] = "127.0.0.1";
  rec["http_port"] = peer_.port();
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, "h-old").Set(rec, DB::_k::object), 0);
  EXPECT_FALSE(Sender("h-old").getConn().isValid());

  // A session call (as the node credential's registration and the replica
  // engine make) and an upload as the disk move sends it.
  auto session_call = [&](const UlvoDRNode::Conn& to) {
    UlvoDRNode::CredSessionSender s(to, kSid);
    return s.process(Req("do"));
  };
  auto upload_call = [&](const UlvoDRNode::Conn& to) {
    std::string file = etcd_.root() + "/disk.qcow2";
    std::ofstream(file) << "QFI-disk-bytes";
    ULVOCred* cred = ULVOCredAlloc();
    ULVOCredSess* sess = ULVOCredSessAlloc();
    ULVO::CredRequest call;
    bool ok = ULVOCredItemSetProtocol(cred, to.protocol.c_str()) == 0 &&
              ULVOCredItemSetHost(cred, to.addr.c_str()) == 0 &&
              ULVOCredItemSetPort(cred, to.port) == 0 &&
              ULVOCredSessItemSetAccessToken(sess, kSid.c_str()) == 0 &&
              ULVO::CredRequest::CreateWebAPIRequest(call, cred, sess, "ULVO.QXC.VDisk.Move", 1,
                                                     "receive", Json::Value()) &&
              call.IsMemberCall() && call.SetUploadFile(file, "file") && call.SetEncryptMode(2);
    ULVOCredSessFree(sess);
    ULVOCredFree(cred);
    return ok && call.Process(true, 2) ? call.GetResponse() : std::string();
  };

  UlvoDRCore::Response resp = session_call(conn);
  ASSERT_TRUE(resp.isSuccess()) << resp.toStr();
  EXPECT_EQ(resp.getDataFieldtoStr("sid"), kSid);
  EXPECT_EQ(resp.getDataFieldtoStr("sni"), talvenor::kMemberTlsName);
  EXPECT_EQ(resp.getDataFieldtoStr("client_unit"), "member");
  UlvoDRCore::Response up;
  ASSERT_TRUE(up.setResp(upload_call(conn)));
  EXPECT_EQ(up.getDataFieldtoStr("sid"), kSid);
  EXPECT_EQ(up.getDataFieldtoStr("client_unit"), "member");

  // Whom neither call hands the session or the disk to: a plain listener,
  // and a TLS peer whose certificate names another address.
  Pkit::TestPair elsewhere;
  ASSERT_TRUE(Pkit::IssueTestCert(TestPki().ca, "127.0.0.2", "member", &elsewhere));
  const Pkit::TestPair* servers[] = {nullptr, &elsewhere};
  for (const Pkit::TestPair* server : servers) {
    Peer impostor(&TestPki().ca, server);
    AddHost("h-impostor", "127.0.0.1", impostor.port());
    UlvoDRNode::Conn to = Sender("h-impostor").getConn();
    ASSERT_TRUE(to.isMember());
    EXPECT_FALSE(session_call(to).isSuccess());
    EXPECT_EQ(upload_call(to), "");
    EXPECT_EQ(impostor.calls(), 0);
    if (!server) {
      // Only TLS hellos arrived.
      const std::string raw = impostor.raw();
      EXPECT_FALSE(raw.empty());
      EXPECT_EQ(raw[0], '\x16');
      EXPECT_EQ(raw.find(kSid), std::string::npos);
      EXPECT_EQ(raw.find("QFI-disk-bytes"), std::string::npos);
      EXPECT_EQ(raw.find("X-Talvenor"), std::string::npos);
    }
  }
  // Without a member identity a member call sends nothing.
  std::filesystem::remove(talvenor::RootPath("/etc/talvenor/cluster_pki/member.key"));
  int before = peer_.calls();
  EXPECT_EQ(upload_call(conn), "");
  EXPECT_EQ(peer_.calls(), before);
  EXPECT_EQ(Log().find(kSid), std::string::npos);
}

TEST_F(SenderTest, FailuresAreResponsesWithCodesAndMaskedLogLines) {
  UlvoDRCore::Request secret = Req("do");
  secret.addParam("passwd", "hunter2");
  struct Case {
    const char* name;
    Sender sender;
    UlvoDRCore::Request req;
    int code;
  } cases[] = {
      {"aimed at no host", Sender(), Req("do"), kSenderBadRequest},
      {"invalid request", Sender("h-ok"), UlvoDRCore::Request(), kSenderBadRequest},
      {"unknown host", Sender("h-none"), secret, kSenderUnknownHost},
      {"address that is no address", Sender("h-badip"), Req("do"), kSenderUnknownHost},
      {"port out of range", Sender("h-badport"), Req("do"), kSenderUnknownHost},
      {"refused connection", Sender("h-closed"), secret, kSenderUnreachable},
      {"answer that is no envelope", Sender("h-ok"), Req("garbage"), kSenderBadAnswer},
  };
  int before = peer_.calls();
  for (auto& k : cases) {
    UlvoDRCore::Response resp = k.sender.process(k.req);
    EXPECT_TRUE(resp.isValid()) << k.name;
    EXPECT_FALSE(resp.isSuccess()) << k.name;
    EXPECT_EQ(resp.getErrCode(), k.code) << k.name << ": " << resp.toStr();
  }
  EXPECT_EQ(peer_.calls(), before + 1) << "only the garbage call reaches the peer";

  std::filesystem::remove(talvenor::RootPath("/etc/talvenor/cluster.key"));
  EXPECT_EQ(Sender("h-ok").process(Req("do")).getErrCode(), kSenderNoCredential);
  EXPECT_EQ(peer_.calls(), before + 1);

  std::string log = Log();
  EXPECT_NE(log.find("ULVO.Test.do on host [h-closed] failed: 500 "), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
}

// A member's refusal comes back with its code and errors as they were, and
// its reason in words becomes the calling request's reason; a failure of
// the sender itself says why in words too.
TEST_F(SenderTest, AFailedAnswersReasonIsTheCallersReason) {
  {
    talvenor::ReasonScope request;
    UlvoDRCore::Response resp = Sender("h-ok").process(Req("refuse"));
    EXPECT_EQ(resp.getErrCode(), 904) << resp.toStr();
    EXPECT_TRUE(resp.getErrMsg().isNull()) << resp.toStr();
    EXPECT_EQ(talvenor::CurrentReason(), "Export of disk [d] not reached");
    EXPECT_EQ(SenderFailureReason(resp), "Export of disk [d] not reached");
  }
  EXPECT_NE(Log().find("ULVO.Test.refuse on host [h-ok] failed: 904 Export of disk [d] not reached"),
            std::string::npos)
      << Log();
  talvenor::ReasonScope request;
  EXPECT_EQ(Sender("h-closed").process(Req("do")).getErrCode(), kSenderUnreachable);
  EXPECT_EQ(talvenor::CurrentReason().rfind("ULVO.Test.do on host [h-closed] failed: 500 ", 0), 0u)
      << talvenor::CurrentReason();
}

TEST_F(SenderTest, MultiSenderGivesOneAnswerPerHost) {
  MultiSender all = MultiSender::allHosts();
  EXPECT_EQ(all.getHostList(),
            (std::vector<std::string>{"h-badip", "h-badport", "h-closed", "h-ok"}));

  MultiSender ms({"h-ok", "h-closed", "h-none", "h-ok"});
  MultiResponse reply;
  MultiResponse tmp = ms.process(Req("do"));
  reply = std::move(tmp);
  EXPECT_TRUE(tmp.getHostList().empty());
  EXPECT_FALSE(reply.isSuccess());
  EXPECT_EQ(reply.getHostList(), (std::vector<std::string>{"h-closed", "h-none", "h-ok"}));
  EXPECT_TRUE(reply.getResponse("h-ok").isSuccess());
  EXPECT_EQ(reply.getResponse("h-closed").getErrCode(), kSenderUnreachable);
  EXPECT_EQ(reply.getResponse("h-none").getErrCode(), kSenderUnknownHost);
  EXPECT_FALSE(reply.getResponse("not-addressed").isValid());
  EXPECT_EQ(reply.getRequest("h-ok").getMethod(), "do");
  reply.logBadResponse();
  EXPECT_NE(Log().find("host [h-closed]"), std::string::npos);

  MultiSender one;
  one.addHostRequest("h-ok", Req("first"));
  one.addHostRequest("h-ok", Req("second"));
  MultiResponse r1 = one.process();
  EXPECT_TRUE(r1.isSuccess());
  EXPECT_EQ(r1.getResponse("h-ok").getDataField("body")["method"].asString(), "second");
}

TEST_F(SenderTest, FunctorRefusesParametersThatAreNotAnObject) {
  WebapiFunctor f("ULVO.Test", 3);
  UlvoDRCore::Response resp;
  int before = peer_.calls();
  f("m", Json::Value(Json::arrayValue).append(1), resp, "h-ok");
  EXPECT_EQ(resp.getErrCode(), kSenderBadRequest);
  EXPECT_EQ(peer_.calls(), before);
  Json::Value p;
  p["a"] = 1;
  f("m", p, resp, "");
  EXPECT_TRUE(resp.isSuccess()) << resp.toStr();
  EXPECT_EQ(resp.getDataField("body")["version"].asInt(), 3);
}

TEST_F(SenderTest, FunctorSendsOnlyTheParametersOfEachCall) {
  WebapiFunctor f("ULVO.Test", 1);
  UlvoDRCore::Response resp;
  Json::Value first;
  first["a"] = 1;
  first["secret_only_first"] = "x";
  f("one", first, resp, "h-ok");
  ASSERT_TRUE(resp.isSuccess()) << resp.toStr();
  Json::Value second;
  second["b"] = 2;
  f("two", second, resp, "h-ok");
  ASSERT_TRUE(resp.isSuccess()) << resp.toStr();
  Json::Value body = resp.getDataField("body");
  EXPECT_EQ(body["method"].asString(), "two");
  EXPECT_EQ(body["params"], second);
  f("three", Json::Value(), resp, "h-ok");
  ASSERT_TRUE(resp.isSuccess()) << resp.toStr();
  Json::Value none = resp.getDataField("body")["params"];
  EXPECT_TRUE(none.isNull() || none.empty()) << none;
}

}  // namespace
}  // namespace UlvoQXC
#endif  // __has_include("drcore/request.h")
