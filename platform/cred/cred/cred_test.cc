// Credential library against a real apihost: login, session calls, logout,
// API paths, transport failures, TLS and the relay directory.

#include "cred/cred.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "testing/apihost_fixture.h"

namespace {

constexpr char kPassword[] = "Admin-Test-Pass-1";

// A file that cannot be opened reads as "" and raises no failure. PinnedPeer uses the size of the
// returned text as an offset into the log for a later search.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns one credential and one session for the length of a test. The destructor also runs when an
// ASSERT leaves the test early. A copy would free both handles twice, so the helpers take it by
// reference.
struct Handles {
  ULVOCred* cred = ULVOCredAlloc();
  ULVOCredSess* sess = ULVOCredSessAlloc();
  ~Handles() {
    ULVOCredFree(cred);
    ULVOCredSessFree(sess);
  }
};

// All tests of the suite share one running apihost and one temporary host root. What a test leaves
// on the host or in cred.log is visible to the tests after it; host.conf alone is emptied before
// each one.
class CredTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/credtest.XXXXXX";
    // mkdtemp fills in the X's inside tmpl and returns that same array, so root_ has to copy the
    // text before the function ends.
    root_ = mkdtemp(tmpl);
    // The library looks up host.conf, the CA file and farlynx.json under this root, so it is set
    // before any test makes a call.
    talvenor::SetHostRoot(root_);
    talvenor::SetLogFile(root_ + "/cred.log");
    // mkdir makes one level at a time, and the ofstream in WriteHostConf creates no directories,
    // so both levels must exist before the first SetUp.
    mkdir((root_ + "/etc").c_str(), 0755);
    mkdir((root_ + "/etc/talvenor").c_str(), 0755);
    host_ = new talvenor::testing::ApiHost();
    talvenor::testing::ApiHostOptions opt;
    opt.https = true;
    std::string error;
    ASSERT_TRUE(host_->Start(opt, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }
  // Clears settings such as cred_plain_http=allow or a CA path written by an earlier test, which
  // would otherwise change the outcome of this one.
  void SetUp() override { WriteHostConf(""); }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next library call. Tests also call this halfway through, relying on
  // later calls seeing the new settings.
  static void WriteHostConf(const std::string& text) {
    std::ofstream(root_ + "/etc/talvenor/host.conf") << text;
  }
  // Needs values the setters accept, so a non-empty account and a port in 1..65535. A failed
  // ASSERT returns from Fill alone; the calling test carries on.
  static void Fill(Handles& h, const std::string& protocol, int port, const std::string& account,
                   const std::string& password) {
    ASSERT_EQ(0, ULVOCredItemSetProtocol(h.cred, protocol.c_str()));
    ASSERT_EQ(0, ULVOCredItemSetHost(h.cred, "127.0.0.1"));
    ASSERT_EQ(0, ULVOCredItemSetPort(h.cred, port));
    ASSERT_EQ(0, ULVOCredItemSetRemoteAccount(h.cred, account.c_str()));
    ASSERT_EQ(0, ULVOCredItemSetRemotePasswd(h.cred, password.c_str()));
  }
  // An authenticated call with the session; the answer envelope.
  static Json::Value Call(Handles& h, const std::string& api, const std::string& method) {
    auto call = ULVO::CredRequest::CreateWebAPIRequest(h.cred, h.sess, api, 1, method,
                                                       Json::Value(Json::objectValue));
    // Stays null when the call could not be built or no usable answer came. Reading "success" from
    // a null value gives false, so a true result proves an answer while a false one does not.
    Json::Value out;
    if (!call || !call->Process(true, 0)) return out;
    talvenor::JsonParse(call->GetResponse(), &out);
    return out;
  }

  static std::string root_;
  static talvenor::testing::ApiHost* host_;
};

std::string CredTest::root_;
talvenor::testing::ApiHost* CredTest::host_ = nullptr;

TEST_F(CredTest, LoginSessionCallAndLogout) {
  Handles h;
  Fill(h, "http", host_->port(), "admin", kPassword);
  Json::Value reply;
  ASSERT_TRUE(ULVO::CredRequestUtil::LoginWithOTP(h.cred, "", h.sess, reply))
      << reply.toStyledString();
  // Copied now because Logout clears the handle, and the old id is needed again below.
  std::string sid = ULVOCredSessItemGetAccessToken(h.sess);
  EXPECT_FALSE(sid.empty());
  EXPECT_FALSE(reply["data"].isMember("sid")) << "the session id stays in the session handle";

  Json::Value answer = Call(h, "ULVO.API.Task", "list");
  EXPECT_TRUE(answer["success"].asBool()) << answer.toStyledString();

  EXPECT_TRUE(ULVO::CredRequestUtil::Logout(h.cred, h.sess));
  EXPECT_EQ("", ULVOCredSessItemGetAccessToken(h.sess));
  // Puts the ended id back into the handle. The next call therefore carries a token, and its
  // failure shows that the host ended the session, not merely that the handle forgot it.
  ASSERT_EQ(0, ULVOCredSessItemSetAccessToken(h.sess, sid.c_str()));
  answer = Call(h, "ULVO.API.Task", "list");
  EXPECT_FALSE(answer["success"].asBool()) << "the ended session is refused";
  // The id has by now been through login, two calls and a logout, each a chance for it to be
  // logged.
  EXPECT_EQ(std::string::npos, ReadFile(root_ + "/cred.log").find(sid));
}

TEST_F(CredTest, LoginRefusalAndTransportFailure) {
  // Each row sets one of the two codes and leaves the other 0, meaning "not checked": a host that
  // answered gives its own envelope, a failed transfer gives the library's cred_error.
  struct Case {
    const char* name;
    bool closed_port;
    const char* password;
    int reply_code;  // error code of the host's envelope
    int cred_error;  // {"cred_error"} when no envelope came
  };
  const Case cases[] = {
      {"wrong password", false, "Wrong-Pass-9", 400, 0},
      {"closed port", true, kPassword, 0, ULVO::kCredErrConnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handles h;
    Fill(h, "http", c.closed_port ? talvenor::testing::FreeLoopbackPort() : host_->port(), "admin",
         c.password);
    Json::Value reply;
    EXPECT_FALSE(ULVO::CredRequestUtil::LoginWithOTP(h.cred, "", h.sess, reply));
    EXPECT_EQ("", ULVOCredSessItemGetAccessToken(h.sess));
    if (c.reply_code != 0) {
      EXPECT_EQ(c.reply_code, reply["error"]["code"].asInt()) << reply;
    }
    if (c.cred_error != 0) {
      EXPECT_EQ(c.cred_error, reply["cred_error"].asInt()) << reply;
      EXPECT_EQ(reply["cred_reason"].asString(), ULVO::CredErrorText(c.cred_error)) << reply;
    }
  }
  // The wrong password was really sent in the first row, so this covers the logging of a refused
  // login.
  EXPECT_EQ(std::string::npos, ReadFile(root_ + "/cred.log").find("Wrong-Pass-9"));
}

TEST_F(CredTest, WebAPIPath) {
  Handles h;
  Fill(h, "http", host_->port(), "admin", kPassword);
  // No login comes first: the API-info query works without a session. The unknown name below gives
  // the same "" that a failed query would give through this overload.
  EXPECT_EQ("entry.cgi", ULVO::CredRequestUtil::GetWebAPIPath(h.cred, "ULVO.API.Auth"));
  EXPECT_EQ("", ULVO::CredRequestUtil::GetWebAPIPath(h.cred, "ULVO.No.Such"));
}

TEST_F(CredTest, UrlChecks) {
  struct Case {
    const char* protocol;
    const char* host;
    int port;
    const char* path;
    bool ok;
  };
  // Ports 0 and 65536 sit just outside the two ends of the range. A host holding "/" or "?" would
  // end the host part early and push the port into the query; one holding "@" would turn the text
  // before it into user information. The upper-case row shows that the protocol match is
  // case-sensitive.
  const Case cases[] = {
      {"http", "127.0.0.1", 5000, "webapi/query.cgi", true},
      {"https", "::1", 5001, "webapi/entry.cgi", true},
      {"flx", "127.0.0.1", 443, "x", false},
      {"HTTP", "127.0.0.1", 5000, "x", false},
      {"http", "evil.example/x?", 5000, "x", false},
      {"http", "user@127.0.0.1", 5000, "x", false},
      {"http", "127.0.0.1", 0, "x", false},
      {"http", "127.0.0.1", 65536, "x", false},
      {"http", "127.0.0.1", 5000, "a b", false},
  };
  for (const Case& c : cases) {
    // A new object for each row, so the error checked below cannot be left over from the row
    // before.
    ULVO::CredRequest call;
    EXPECT_EQ(c.ok, call.SetURL(c.protocol, c.host, c.port, c.path))
        << c.protocol << " " << c.host << " " << c.port << " " << c.path;
    if (!c.ok) {
      EXPECT_EQ(ULVO::kCredErrUrl, call.GetError());
    }
  }
  ULVO::CredRequest call;
  EXPECT_TRUE(call.SetURL("http", "::1", 5000, "webapi/query.cgi"));
  // An IPv6 address needs brackets in a URL, as its own colons could not be told from the one
  // before the port.
  EXPECT_EQ("http://[::1]:5000/webapi/query.cgi", call.GetURL());
}

TEST_F(CredTest, EncryptedCallNeedsTlsOffLoopback) {
  // Refused before any connection is made.
  ULVO::CredRequest call;
  ASSERT_TRUE(call.SetURL("http", "198.51.100.250", 5000, "webapi/entry.cgi"));
  ASSERT_TRUE(call.SetEncryptMode(2));
  call.SetBody("{}", "application/json");
  // The one-second connect limit keeps the test short should the refusal ever stop coming before
  // the connection.
  EXPECT_FALSE(call.Process(true, 1));
  EXPECT_EQ(ULVO::kCredErrInsecure, call.GetError());

  // Loopback traffic stays on the host.
  ULVO::CredRequest local;
  ASSERT_TRUE(local.SetURL("http", "127.0.0.1", host_->port(), "webapi/query.cgi"));
  ASSERT_TRUE(local.SetEncryptMode(2));
  // host.conf is empty here, so the loopback exemption alone lets this through. Without a body the
  // call is a GET, and any status but 401 or 403 counts as success.
  EXPECT_TRUE(local.Process(true, 0)) << local.GetError();
}

TEST_F(CredTest, MemberCallsRunOnlyOverMemberTls) {
  // The member protocol names https; a complete URL never makes a member call.
  ULVO::CredRequest call;
  ASSERT_TRUE(call.SetURL("member", "127.0.0.1", host_->port(), "webapi/entry.cgi"));
  EXPECT_TRUE(call.IsMemberCall());
  EXPECT_EQ("https://127.0.0.1:" + std::to_string(host_->port()) + "/webapi/entry.cgi",
            call.GetURL());
  // The identity is compared with an address in the certificate, so a host name is refused even
  // when well formed.
  EXPECT_FALSE(call.SetMemberIdentity("nas.example"));
  ULVO::CredRequest url;
  EXPECT_FALSE(url.SetURL("member://127.0.0.1:5001/webapi/entry.cgi"));
  // A host without a member identity sends nothing, whatever the settings
  // allow for other calls.
  WriteHostConf("cred_plain_http=allow\n");
  call.SetBody("{}", "application/json");
  ASSERT_TRUE(call.SetEncryptMode(2));
  EXPECT_FALSE(call.Process(true, 1));
  // The TLS error, not kCredErrInsecure, shows that the missing member identity stopped the call;
  // the temporary root was given no member certificate.
  EXPECT_EQ(ULVO::kCredErrTls, call.GetError());
}

TEST_F(CredTest, HttpsVerification) {
  // No CA configured: the call runs and a warning says the peer is unverified.
  {
    Handles h;
    Fill(h, "https", host_->https_port(), "admin", kPassword);
    Json::Value reply;
    EXPECT_TRUE(ULVO::CredRequestUtil::LoginWithOTP(h.cred, "", h.sess, reply)) << reply;
    EXPECT_NE(std::string::npos,
              ReadFile(root_ + "/cred.log").find("no CA configured (cred_ca_file)"));
    // The apihost is shared by the suite, so the session is ended here and not left open for later
    // tests.
    ULVO::CredRequestUtil::Logout(h.cred, h.sess);
  }
  // A CA that did not sign the host's certificate: refused with the TLS error.
  std::string ca = "/etc/talvenor/other-ca.pem";
  // Makes a self-signed certificate with a fresh key. It is a valid CA file that loads, so the
  // failure below comes from verification and not from an unreadable file.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=other-ca -days 1 -keyout '" +
      root_ + "/other.key' -out '" + talvenor::RootPath(ca) + "' >/dev/null 2>&1";
  ASSERT_EQ(0, system(cmd.c_str()));
  WriteHostConf("cred_ca_file=" + ca + "\n");
  ULVO::CredRequest call;
  ASSERT_TRUE(call.SetURL("https", "127.0.0.1", host_->https_port(), "webapi/query.cgi"));
  EXPECT_FALSE(call.Process(true, 0));
  EXPECT_EQ(ULVO::kCredErrTls, call.GetError());
}

// The host's certificate fingerprint as its front shows it without a login,
// and as openssl computes it from the certificate file.
TEST_F(CredTest, PinnedPeer) {
  // Asked over plain http without a session, since an administrator has to see the fingerprint
  // before any pinned login is possible.
  ULVO::CredRequest info;
  ASSERT_TRUE(info.SetURL("http", "127.0.0.1", host_->port(), "webapi/entry.cgi"));
  info.SetBody(R"({"api":"ULVO.API.Info","version":1,"method":"certificate"})",
               "application/json");
  ASSERT_TRUE(info.Process(true, 0)) << info.GetError();
  Json::Value shown;
  ASSERT_TRUE(talvenor::JsonParse(info.GetResponse(), &shown)) << info.GetResponse();
  const std::string pin = shown["data"]["fingerprint_sha256"].asString();
  EXPECT_TRUE(shown["data"]["https"].asBool()) << shown;
  std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + host_->root() +
                    "/etc/talvenor/ssl/host.crt' > '" + root_ + "/fp.txt'";
  ASSERT_EQ(0, system(cmd.c_str()));
  // The leading "=" and the closing newline make the match cover the whole value openssl printed,
  // so a shortened fingerprint would not pass.
  EXPECT_NE(std::string::npos, ReadFile(root_ + "/fp.txt").find("=" + pin + "\n")) << pin;
  EXPECT_NE(std::string::npos, ReadFile(host_->log_file()).find("fingerprint " + pin));

  // Another certificate's fingerprint (as an interceptor's would differ).
  std::string other = pin;
  // Changes one hex digit and keeps the form valid: "3F:..." becomes "AF:...", "A0:..." becomes
  // "B0:...". The setter therefore accepts it, and the refusal has to come from the handshake.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  // The pin is the whole test: a CA setting that would refuse the
  // self-signed certificate does not matter.
  WriteHostConf("cred_ca_file=/etc/talvenor/no-such-ca.pem\n");
  struct Case {
    const char* name;
    std::string fingerprint;
    bool logs_in;
    int cred_error;
  };
  std::string lower = pin;
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  // The 95 characters of the normal form without their 31 colons: 64 digits.
  std::string bare;
  for (char ch : pin)
    if (ch != ':') bare.push_back(ch);
  const Case cases[] = {
      {"shown form", pin, true, 0},
      {"lower case", lower, true, 0},
      {"without colons", bare, true, 0},
      {"another certificate", other, false, ULVO::kCredErrPeerMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log already holds requests from earlier rows and tests; searching from this offset looks
    // at this row alone.
    size_t mark = ReadFile(host_->log_file()).size();
    Handles h;
    Fill(h, "https", host_->https_port(), "admin", kPassword);
    ASSERT_EQ(0, ULVOCredItemSetPeerFingerprint(h.cred, c.fingerprint.c_str()));
    // The getter gives the normal form whichever spelling was set, so all three accepted rows
    // compare equal to pin.
    EXPECT_EQ(c.logs_in ? pin : other, ULVOCredItemGetPeerFingerprint(h.cred));
    Json::Value reply;
    EXPECT_EQ(c.logs_in, ULVO::CredRequestUtil::LoginWithOTP(h.cred, "", h.sess, reply)) << reply;
    if (c.logs_in) {
      EXPECT_TRUE(Call(h, "ULVO.API.Task", "list")["success"].asBool());
      // Starts at a value that is no error number, so the check for kCredErrNone proves that the
      // function wrote it. The refused branch starts at 0 for the same reason.
      int error = -1;
      EXPECT_EQ("entry.cgi", ULVO::CredRequestUtil::GetWebAPIPath(h.cred, "ULVO.API.Auth", &error));
      EXPECT_EQ(ULVO::kCredErrNone, error);
      ULVO::CredRequestUtil::Logout(h.cred, h.sess);
    } else {
      EXPECT_EQ(c.cred_error, reply["cred_error"].asInt()) << reply;
      int error = 0;
      EXPECT_EQ("", ULVO::CredRequestUtil::GetWebAPIPath(h.cred, "ULVO.API.Auth", &error));
      EXPECT_EQ(c.cred_error, error);
      // Nothing reached the host: the handshake ended before any request.
      EXPECT_EQ(std::string::npos, ReadFile(host_->log_file()).find("request from", mark));
    }
  }
}

// A call that carries the cluster's own secrets goes over https to a pinned
// peer only: not over plain http (loopback and cred_plain_http=allow
// included), not to an unpinned https peer.
TEST_F(CredTest, ClusterSecretsNeedAPinnedHttpsPeer) {
  // This setting would let a mode 2 call go over plain http, so the refusals below come from the
  // stricter rule of mode 3.
  WriteHostConf("cred_plain_http=allow\n");
  struct Case {
    const char* name;
    const char* protocol;
    const char* host;
    bool pinned;
  };
  const Case cases[] = {
      {"plain http off the host", "http", "198.51.100.250", false},
      {"plain http to loopback", "http", "127.0.0.1", false},
      {"plain http with a pin", "http", "127.0.0.1", true},
      {"https without a pin", "https", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULVO::CredRequest call;
    // The conversion to std::string compares the text; == on two char pointers would compare
    // addresses.
    int port = std::string(c.protocol) == "https" ? host_->https_port() : host_->port();
    ASSERT_TRUE(call.SetURL(c.protocol, c.host, port, "webapi/entry.cgi"));
    if (c.pinned) {
      // 64 digits are well formed, so the pin is accepted and the call is refused for its
      // protocol, before any certificate could be compared.
      ASSERT_TRUE(call.SetPeerFingerprint(std::string(64, 'a')));
    }
    ASSERT_TRUE(call.SetEncryptMode(3));
    call.SetBody("{}", "application/json");
    EXPECT_FALSE(call.Process(true, 1));
    EXPECT_EQ(ULVO::kCredErrInsecure, call.GetError());
  }
  EXPECT_NE(std::string::npos, ReadFile(root_ + "/cred.log").find("refused to send the cluster's secrets"));
}

TEST(CredFingerprint, NormalForm) {
  const std::string hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
  std::string norm;
  ASSERT_TRUE(ULVO::NormalizeFingerprint(hex, &norm));
  // 64 digits and 31 colons between the 32 pairs make 95. The first 8 pairs with their 7 colons
  // are the 23 characters compared next.
  EXPECT_EQ(95u, norm.size());
  EXPECT_EQ("01:23:45:67:89:AB:CD:EF", norm.substr(0, 23));
  std::string again;
  ASSERT_TRUE(ULVO::NormalizeFingerprint(norm, &again));
  EXPECT_EQ(norm, again);
  // In order: empty, 62 digits, 66 digits, a leading colon, a trailing colon, a colon inside a
  // pair, a doubled colon, digits that are not hex, and a trailing blank. The two rows with
  // misplaced inner colons still hold 64 digits, so counting digits alone would let them through.
  for (const std::string& bad :
       {std::string(), hex.substr(2), hex + "00", ":" + hex, hex + ":", "0:1" + hex.substr(2),
        "01::23" + hex.substr(4), "zz" + hex.substr(2), std::string(64, 'a') + " "}) {
    SCOPED_TRACE(bad);
    // A marker that shows a refused text leaves the output as it was.
    std::string out = "kept";
    EXPECT_FALSE(ULVO::NormalizeFingerprint(bad, &out));
    EXPECT_EQ("kept", out);
  }
  Handles h;
  EXPECT_EQ(-1, ULVOCredItemSetPeerFingerprint(h.cred, "AB:CD"));
  EXPECT_EQ(-1, ULVOCredItemSetPeerFingerprint(nullptr, hex.c_str()));
  EXPECT_EQ(0, ULVOCredItemSetPeerFingerprint(h.cred, hex.c_str()));
  EXPECT_EQ(norm, ULVOCredItemGetPeerFingerprint(h.cred));
  // The empty text that NormalizeFingerprint refuses is accepted here, because the setter takes it
  // as the order to remove the pin.
  EXPECT_EQ(0, ULVOCredItemSetPeerFingerprint(h.cred, ""));
  EXPECT_EQ("", ULVOCredItemGetPeerFingerprint(h.cred));
  ULVO::CredRequest call;
  EXPECT_FALSE(call.SetPeerFingerprint("AB"));
  EXPECT_FALSE(call.SetEncryptMode(4));
}

TEST_F(CredTest, RelayDirectory) {
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. The "bad" entry differs in kind: its port is a string, not a number.
  std::ofstream(root_ + "/etc/talvenor/farlynx.json")
      << R"({"nas-a":{"host":"198.51.100.11","protocol":"https","port":5001},)"
      << R"("bad":{"host":"198.51.100.12","protocol":"https","port":"5001"}})";
  Json::Value info;
  EXPECT_TRUE(ULVO::CredRequestFarlynx::GetConnInfo("nas-a", info, nullptr));
  EXPECT_EQ("198.51.100.11", info["host"].asString());
  EXPECT_EQ(5001, info["port"].asInt());
  // On the first pass info still holds the values of nas-a, so the null check shows that a failed
  // lookup clears old data instead of leaving another host's address in place.
  for (const char* id : {"bad", "unknown", ""}) {
    EXPECT_FALSE(ULVO::CredRequestFarlynx::GetConnInfo(id, info, nullptr)) << id;
    EXPECT_TRUE(info.isNull());
  }
}

TEST_F(CredTest, StreamedAndSelfRunTransfers) {
  // Answer body into a file.
  std::string path = root_ + "/health.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  ULVO::CredRequest streamed;
  ASSERT_TRUE(streamed.SetURL(host_->base_url() + "/healthz"));
  ASSERT_TRUE(streamed.SetRespStream(f));
  EXPECT_TRUE(streamed.Process(true, 10)) << streamed.GetError();
  // Closing flushes the buffered text to disk, which ReadFile needs since it opens the path anew.
  // It must come after Process, which writes to this stream.
  fclose(f);
  EXPECT_EQ("ok\n", ReadFile(path));
  EXPECT_EQ("", streamed.GetResponse());

  // Prepared only; the caller runs the libcurl handle itself.
  ULVO::CredRequest prepared;
  ASSERT_TRUE(prepared.SetURL(host_->base_url() + "/healthz"));
  ASSERT_TRUE(prepared.Process(false, 0));
  // Set after Process(false, ...) has prepared the handle, as a caller would adjust it. It turns
  // the request into a HEAD, so no body is expected.
  curl_easy_setopt(prepared.GetCurlHandler(), CURLOPT_NOBODY, 1L);
  EXPECT_EQ(CURLE_OK, curl_easy_perform(prepared.GetCurlHandler()));
  // libcurl writes a long for this query; a narrower type would be overrun.
  long status = 0;
  curl_easy_getinfo(prepared.GetCurlHandler(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(200, status);
}

TEST(CredHandles, SettersRefuseBadValues) {
  Handles h;
  EXPECT_EQ(-1, ULVOCredItemSetProtocol(h.cred, "ftp"));
  EXPECT_EQ(-1, ULVOCredItemSetHost(h.cred, "a/b"));
  EXPECT_EQ(-1, ULVOCredItemSetPort(h.cred, -1));
  EXPECT_EQ(-1, ULVOCredItemSetRemoteAccount(h.cred, ""));
  // The host name itself is acceptable, so the refusal comes from the null handle.
  EXPECT_EQ(-1, ULVOCredItemSetHost(nullptr, "a"));
  EXPECT_EQ(-1, ULVOCredSessItemSetAccessToken(nullptr, "t"));
  // No port was accepted above. The unset value -1 lies outside 1..65535 and cannot be mistaken
  // for a real port.
  EXPECT_EQ(-1, ULVOCredItemGetPort(h.cred));
}

}  // namespace
