// Credential senders against a real host B: account logins, session calls,
// remote refusals, unreachable connections and what reaches logs and error
// values. This test process acts as host A.

#include "sitelink/sender.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "drcore/cache.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "testing.h"

namespace {

using sitelink_testing::ClientLog;
using sitelink_testing::Site;
using UlvoDRNode::Conn;

// Runs senders that hold a single credential against a live host B and checks what each call
// leaves: the response, the sender's error code and value, and the client log. An account sender
// logs in by itself and keeps that session for its lifetime, while a session sender is handed a
// session id; a cached verdict on the connection can stop a call before it is sent. B and this
// process's root are shared by the suite, so cache entries, log text and settings outlive a test.
// Tests therefore seed the verdicts they rely on, count sessions from a starting value and empty
// host.conf after changing it.
constexpr char kAdminPassword[] = "Admin-Test-Pass-1";
constexpr char kUserPassword[] = "Operator-Pass-7";

UlvoDRCore::Request Req(const std::string& api, const std::string& method,
                        const Json::Value& params = Json::Value()) {
  UlvoDRCore::Request r;
  r.setAPI(api);
  r.setVersion(1);
  r.setMethod(method);
  // A null value stands for "no parameters", and addParam is then left out altogether.
  if (!params.isNull()) r.addParam(params);
  return r;
}

UlvoDRCore::Cache ConnEntry(const Conn& c) {
  Json::Value j = c.toJson();
  return UlvoDRCore::Cache(talvenor::RootPath("/tmp/.ulvodrcache//dr_node_conn_cache"),
                           "conn_" + j["protocol"].asString() + "_" +
                               std::to_string(j["port"].asInt()) + "_" + j["addr"].asString(),
                           5, false, 3);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping hits count as well: "aa"
  // occurs twice in "aaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A loopback HTTP server that answers every request with a plain text page
// (no web-API envelope).
class PlainTextServer {
 public:
  PlainTextServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the system choose a free one; getsockname below reads
    // back which it was.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    // Started last, because Serve() uses the listening socket at once. A client may connect as
    // soon as the constructor returns: the listen queue holds it until accept runs.
    thread_ = std::thread([this] { Serve(); });
  }
  ~PlainTextServer() {
    // On Linux this wakes the thread blocked in accept, which then fails and ends Serve(). Closing
    // the descriptor alone need not wake it, and join would wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Handles one connection at a time and returns only when accept fails, which is how the
  // destructor ends the thread.
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t want = std::string::npos;
      // Reads the whole request before replying, since closing a socket with unread input can
      // reset the connection and lose the reply. Until the end of the header is seen, "want" is
      // npos and the loop goes on.
      while (want == std::string::npos || in.size() < want) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        in.append(buf, n);
        size_t end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t cl = in.find("Content-Length: ");
          // The full size is the header, its 4-byte end mark and the body; 16 is the length of
          // "Content-Length: ". With the mark at 100 and a length of 25, reading stops at 129
          // bytes. Without that header, or with the text found only in the body, the body counts
          // as 0.
          want = end + 4 + (cl != std::string::npos && cl < end ? atoi(in.c_str() + cl + 16) : 0);
        }
      }
      // The stated length of 5 matches "hello". The array also holds the terminating zero, hence
      // the minus 1 in the write.
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      (void)!write(c, reply, sizeof(reply) - 1);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class SenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    b_ = new Site();
    std::string error;
    ASSERT_TRUE(b_->Start(&error)) << error;
    // The flag false leaves this account without administrator rights, which the refusal in
    // SessionSenderAnswersAndPrivilege depends on.
    ASSERT_TRUE(b_->host().AddUser("operator", kUserPassword, false, &error)) << error;
    char tmpl[] = "/tmp/sitelink-a.XXXXXX";
    a_root_ = mkdtemp(tmpl);
    sitelink_testing::ActAs(a_root_);
  }
  static void TearDownTestSuite() {
    delete b_;
    std::string cmd = "rm -rf '" + a_root_ + "'";
    (void)!system(cmd.c_str());
  }

  // A pointer, so that B starts in the suite's set-up and ends in its tear-down, not during static
  // initialization.
  static Site* b_;
  static std::string a_root_;
};

Site* SenderTest::b_ = nullptr;
std::string SenderTest::a_root_;

// Login sessions B holds (one file each).
size_t SessionsOn(const Site& site) {
  size_t n = 0;
  std::string dir = site.root() + "/var/lib/talvenor/sessions";
  // A directory that cannot be opened counts as no sessions.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST_F(SenderTest, AccountSenderLogsInOnceAndRuns) {
  size_t before = SessionsOn(*b_);
  {
    // The inner block destroys the sender before the last count. Starting from 2 sessions, the
    // first call makes 3, the second stays at 3, and the end of the block brings it back to 2.
    UlvoDRNode::CredAccountSender sender(b_->conn(), "admin", kAdminPassword, "");
    ASSERT_TRUE(sender.isValid());
    UlvoDRCore::Response r = sender.process(Req("ULVO.DR.Node", "info"));
    EXPECT_EQ(0, sender.GetErrCode()) << sender.GetErr();
    ASSERT_TRUE(r.isSuccess()) << r.toStr();
    EXPECT_EQ(b_->NodeId(), r.getDataFieldtoStr("node_id"));
    EXPECT_TRUE(sender.isLoggedIn());
    EXPECT_EQ(before + 1, SessionsOn(*b_));
    r = sender.process(Req("ULVO.DR.Node", "test_privilege"));
    EXPECT_TRUE(r.isSuccess()) << r.toStr();
    EXPECT_EQ(before + 1, SessionsOn(*b_)) << "no second login";
  }
  EXPECT_EQ(before, SessionsOn(*b_)) << "the login ends with the sender";
}

TEST_F(SenderTest, AccountSenderRefusals) {
  struct Case {
    const char* name;
    const char* password;
    int err;
    bool initialized_tried;  // handles allocated (login attempted)
  };
  // The wrong password is refused at login with 501. The empty one gives 401, the code that an
  // invalid request gets in SecretsNeverReachLogsOrErrorValues.
  const Case cases[] = {
      {"wrong password", "Wrong-Secret-42", 501, true},
      {"empty password", "", 401, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UlvoDRNode::CredAccountSender sender(b_->conn(), "admin", c.password, "123456");
    UlvoDRCore::Response r = sender.process(Req("ULVO.DR.Node", "info"));
    EXPECT_FALSE(r.isValid());
    EXPECT_EQ(c.err, sender.GetErrCode()) << sender.GetErr();
    EXPECT_FALSE(sender.isInitialized());
    EXPECT_FALSE(sender.isLoggedIn());
  }
  std::string log = ClientLog(a_root_);
  EXPECT_NE(std::string::npos, log.find("invalid conn ["));
  EXPECT_NE(std::string::npos, log.find("Failed to login of server with resp["));
  EXPECT_EQ(std::string::npos, log.find("Wrong-Secret-42"));
  EXPECT_EQ(std::string::npos, b_->Log().find("Wrong-Secret-42"));
}

TEST_F(SenderTest, SessionSenderAnswersAndPrivilege) {
  std::string admin_sid = b_->host().Login("admin", kAdminPassword);
  std::string user_sid = b_->host().Login("operator", kUserPassword);
  ASSERT_FALSE(admin_sid.empty());
  ASSERT_FALSE(user_sid.empty());
  struct Case {
    const char* name;
    std::string sid;
    const char* method;
    bool success;
    int answer_code;  // remote error code when not a success
    int err;          // sender error
  };
  // Only the missing privilege becomes an error of the sender: 105 from B turns into 525. An
  // unknown method is passed on as 101 in the response while the sender's own code stays 0, so a
  // caller has to look at both.
  const Case cases[] = {
      {"admin session", admin_sid, "info", true, 0, 0},
      {"user without privilege", user_sid, "info", false, 105, 525},
      {"other remote error", admin_sid, "no_such_method", false, 101, 0},
      {"unknown session", std::string(32, 'a'), "info", false, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UlvoDRNode::CredSessionSender sender(b_->conn(), c.sid);
    UlvoDRCore::Response r = sender.process(Req("ULVO.DR.Node", c.method));
    ASSERT_TRUE(r.isValid());
    EXPECT_EQ(c.success, r.isSuccess()) << r.toStr();
    // Codes 0 and -1 are not compared: a success carries no error, and for the unknown session
    // only the failure itself is required.
    if (c.answer_code > 0) {
      EXPECT_EQ(c.answer_code, r.getErrCode());
    }
    EXPECT_EQ(c.err, sender.GetErrCode()) << sender.GetErr();
  }
  EXPECT_EQ(std::string::npos, ClientLog(a_root_).find(admin_sid));
  EXPECT_EQ(std::string::npos, ClientLog(a_root_).find(user_sid));
}

TEST_F(SenderTest, UnreachableConnectionIsCachedFalse) {
  Conn closed = Conn::http("127.0.0.1", talvenor::testing::FreeLoopbackPort());
  ASSERT_TRUE(ConnEntry(closed).UpdateWithData(Json::Value(true)));
  std::string sid = b_->host().Login("admin", kAdminPassword);

  // The cache still says reachable: the call is tried, fails to connect,
  // and the connection is cached unreachable.
  UlvoDRNode::CredSessionSender first(closed, sid);
  EXPECT_FALSE(first.process(Req("ULVO.DR.Node", "info")).isValid());
  EXPECT_EQ(500, first.GetErrCode());
  Json::Value stored = ConnEntry(closed).GetCachedData();
  ASSERT_TRUE(stored.isBool());
  EXPECT_FALSE(stored.asBool());

  // Now the cache answers: not sent, 500 with the connection as the value.
  UlvoDRNode::CredSessionSender second(closed, sid);
  EXPECT_FALSE(second.process(Req("ULVO.DR.Node", "info")).isValid());
  EXPECT_EQ(500, second.GetErrCode());
  EXPECT_EQ(closed.toJson(), second.GetErrMsg());
  std::string log = ClientLog(a_root_);
  std::string key = talvenor::JsonToString(closed.toJson());
  // Exactly one change is logged, because the second sender stops at the cached verdict and
  // changes nothing. The connection in the searched text keeps updates made by other tests out of
  // the count.
  EXPECT_EQ(1u, Count(log, "Update conn cache [" + key + "] from [true] to [false]"));
  EXPECT_NE(std::string::npos, log.find("not connectable"));
}

TEST_F(SenderTest, CredentialRequestFailuresMapToSenderErrors) {
  std::string error;
  // A host of its own with https on, so the shared B keeps its set-up.
  Site tls_host;
  ASSERT_TRUE(tls_host.Start(&error, {{"https_port", "-1"}})) << error;
  std::string sid = tls_host.host().Login("admin", kAdminPassword);
  ASSERT_FALSE(sid.empty());
  // This host trusts a CA that did not sign B's certificate.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=other-ca -days 1 -keyout '" +
      a_root_ + "/other.key' -out '" + a_root_ + "/etc/talvenor/other-ca.pem' >/dev/null 2>&1";
  ASSERT_EQ(0, system(cmd.c_str()));
  // The setting names the path as seen from within the root, while the certificate itself was
  // written below a_root_.
  std::ofstream(a_root_ + "/etc/talvenor/host.conf") << "cred_ca_file=/etc/talvenor/other-ca.pem\n";

  PlainTextServer plain;
  Json::Value status_200(Json::objectValue);
  status_200["http_status"] = 200;
  struct Case {
    const char* name;
    Conn conn;
    bool encrypted;
    int err;
    Json::Value value;
  };
  // The session comes from tls_host and serves only as filler in the other cases, since each call
  // is expected to fail for a reason other than the session.
  const Case cases[] = {
      {"certificate not trusted", Conn::https("127.0.0.1", tls_host.host().https_port()), false,
       526, Json::Value()},
      {"secrets over plain http off this host", Conn::http("198.51.100.250", 5000), true, 524,
       Json::Value(7)},
      {"answer without envelope", Conn::http("127.0.0.1", plain.port()), false, 519, status_200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A verdict of true lets the call get as far as the step under test. A cached false would end
    // it early with 500 and hide the expected code.
    ASSERT_TRUE(ConnEntry(c.conn).UpdateWithData(Json::Value(true)));
    UlvoDRNode::CredSessionSender sender(c.conn, sid);
    UlvoDRCore::Request req = Req("ULVO.DR.Node", "info");
    req.setEncryptRequired(c.encrypted);
    EXPECT_FALSE(sender.process(req).isValid());
    EXPECT_EQ(c.err, sender.GetErrCode()) << sender.GetErr();
    EXPECT_EQ(c.value, sender.GetErrMsg());
  }
  // Opening the file truncates it. The root is shared, so the foreign CA would otherwise stay in
  // force for the tests that follow.
  std::ofstream(a_root_ + "/etc/talvenor/host.conf") << "";
}

TEST_F(SenderTest, SecretsNeverReachLogsOrErrorValues) {
  // Each secret has a value of its own, so a hit in the searches below tells which field leaked.
  Json::Value params(Json::objectValue);
  params["account"] = "admin";
  params["password"] = "Pw-Secret-991";
  params["otpcode"] = "774411";
  params["session"] = "Sess-Secret-55";
  params["passwd"] = "Pw-Secret-992";

  // Invalid request: the error value shows the request, masked.
  UlvoDRNode::CredSessionSender s1(b_->conn(), "Token-Secret-1");
  // No API, version or method is set, which makes the request invalid although it has parameters.
  UlvoDRCore::Request bad;
  bad.addParam(params);
  s1.process(bad);
  EXPECT_EQ(401, s1.GetErrCode());
  std::string err1 = talvenor::JsonToString(s1.GetErr());

  // A request with secrets to an unreachable host: logged, masked.
  Conn closed = Conn::http("127.0.0.1", talvenor::testing::FreeLoopbackPort());
  UlvoDRNode::CredSessionSender s2(closed, "Token-Secret-2");
  UlvoDRCore::Request req = Req("ULVO.DR.Node.Credential", "test_create", params);
  // Sent twice, so that the log also covers a repeat on a connection that has already failed.
  s2.process(req);
  s2.process(req);
  EXPECT_EQ(500, s2.GetErrCode());
  std::string err2 = talvenor::JsonToString(s2.GetErr());

  std::string log = ClientLog(a_root_);
  // The searches below would pass on an empty log, so this first makes sure that the failure was
  // written at all.
  EXPECT_NE(std::string::npos, log.find("Failed to process request["));
  // The list includes the two session tokens given to the senders, which are not among the
  // request's parameters.
  for (const char* secret : {"Pw-Secret-991", "774411", "Sess-Secret-55", "Pw-Secret-992",
                             "Token-Secret-1", "Token-Secret-2"}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, err1.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, err2.find(secret)) << secret;
  }
}

TEST_F(SenderTest, RelayConnectionIsTranslatedOnce) {
  std::ofstream(talvenor::RootPath("/etc/talvenor/farlynx.json"))
      << R"({"nas-b":{"host":"127.0.0.1","protocol":"http","port":)" << b_->port() << "}}";
  std::string sid = b_->host().Login("admin", kAdminPassword);
  UlvoDRNode::CredSessionSender via_relay(Conn::farlynx("nas-b"), sid);
  // The alias is looked up during construction: getConn() shows B's connection before anything is
  // sent. An alias absent from farlynx.json leaves an invalid connection, and process() then
  // reports 401.
  EXPECT_EQ(b_->conn(), via_relay.getConn());
  EXPECT_TRUE(via_relay.process(Req("ULVO.DR.Node", "info")).isSuccess());

  UlvoDRNode::CredSessionSender unknown(Conn::farlynx("nas-unknown"), sid);
  EXPECT_FALSE(unknown.getConn().isValid());
  EXPECT_FALSE(unknown.process(Req("ULVO.DR.Node", "info")).isValid());
  EXPECT_EQ(401, unknown.GetErrCode());
}

TEST_F(SenderTest, RunIsInProcessAsAdmin) {
  // A static call that takes neither a connection nor a session.
  UlvoDRCore::Response r = UlvoDRNode::BaseSender::run(Req("ULVO.Core.Farlynx", "get"));
  EXPECT_TRUE(r.isSuccess()) << r.toStr();
  // An unknown API still gives a valid response, with the same code 101 that B answers for an
  // unknown method.
  r = UlvoDRNode::BaseSender::run(Req("ULVO.No.Such", "get"));
  EXPECT_TRUE(r.isValid());
  EXPECT_EQ(101, r.getErrCode());
}

}  // namespace
