/*
 * Table-driven tests of the functions that build web API requests for nodes, sessions and
 * credentials. One test feeds good arguments and compares the whole request: API name, method,
 * version, parameters and encryption flag. The second feeds arguments the builders refuse and
 * expects an empty request plus a log line that leaks no password, one-time code or session. The
 * last checks which requests count as a relayed privilege test. Rows hold lambdas, so a builder
 * runs inside the loop that checks it.
 */
#include "sitelink/node_api.h"

#include <gtest/gtest.h>

#include <functional>

#include "talvenor/json_util.h"
#include "testing/temp_root.h"

namespace UlvoDRNode {
namespace WebAPI {
namespace {

// Namespace scope lets the lambdas without a capture list use both connections. The address
// belongs to the range reserved for documentation, and building a request only needs the
// connection's values.
const Conn kConn = Conn::https("192.0.2.7", 5001);
// Differs from kConn in the port alone, so whatever a builder does differently with it comes from
// the port of -1.
const Conn kBadConn = Conn::https("192.0.2.7", -1);
// Must stay equal in value to the JSON the builders emit for kConn; a change to the address, port
// or protocol there has to be repeated here. Key order is free, because the text is parsed before
// the comparison.
constexpr const char* kConnJson = R"({"addr":"192.0.2.7","port":5001,"protocol":"https"})";

// A parse failure is recorded with the offending text but does not stop the test. The text "null"
// yields a null value, which is how a row states that a request has no parameters.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
  return v;
}

// Replaces each marker with the connection's JSON. The 5 is the length of the marker, and the loop
// ends because the inserted text contains no marker itself. For example, {"conn":$CONN} becomes an
// object whose "conn" member is the nested connection object.
std::string WithConn(const std::string& text) {
  std::string out = text;
  for (size_t at; (at = out.find("$CONN")) != std::string::npos;) out.replace(at, 5, kConnJson);
  return out;
}

// To cover a new builder, add a row; the loop below needs no change. Optional arguments get rows
// of their own: an empty one-time code must leave "otpcode" out of the parameters, and an empty
// info list must give no parameters at all.
TEST(NodeApiTest, EachBuilderProducesItsParameters) {
  struct Row {
    const char* what;
    // Deferred so that the call happens under the row's trace, and a failure is reported with the
    // row's label.
    std::function<Request()> build;
    const char* api;
    const char* method;
    int version;
    std::string params;  // JSON text; "null" for none; $CONN = the connection's JSON
    bool encrypted;
  } rows[] = {
      {"user get", [] { return UlvoCoreUserGetAPI("bob"); }, "ULVO.Core.User", "get", 1,
       R"({"name":"bob"})", false},
      {"session create", [] { return getDRNodeSessionCreateAPI("n1"); }, "ULVO.DR.Node.Session",
       "create", 2, R"({"node_id":"n1"})", false},
      {"session temp create", [] { return getDRNodeSessionTempCreateAPI(); },
       "ULVO.DR.Node.Session", "temp_create", 1, "null", false},
      {"session delete", [] { return getDRNodeSessionDeleteAPI("s1"); }, "ULVO.DR.Node.Session",
       "delete", 1, R"({"session":"s1"})", false},
      {"session get", [] { return getDRNodeSessionGetAPI("s1"); }, "ULVO.DR.Node.Session", "get", 1,
       R"({"session":"s1"})", false},
      {"info, no list", [] { return getDRNodeInfoAPI({}); }, "ULVO.DR.Node", "info", 1, "null",
       false},
      {"info",
       [] {
         // The two entries must come out as a JSON array in the order given.
         return getDRNodeInfoAPI({"timezone", "x"});
       },
       "ULVO.DR.Node", "info", 1, R"({"additional":["timezone","x"]})", false},
      {"cred create by session", [] { return getDRNodeCredCreateAPI(kConn, "s1", "dir"); },
       "ULVO.DR.Node.Credential", "create", 1,
       R"({"session":"s1","conn":$CONN,"auth":"session","cred_direction":"dir"})", true},
      {"cred create by account",
       [] { return getDRNodeCredCreateAPI(kConn, "acc", "pw", "123456", "dir"); },
       "ULVO.DR.Node.Credential", "create", 1,
       R"({"account":"acc","password":"pw","otpcode":"123456","conn":$CONN,"auth":"account",
           "cred_direction":"dir"})",
       true},
      {"cred create by account, no otp",
       [] { return getDRNodeCredCreateAPI(kConn, "acc", "pw", "", "dir"); },
       "ULVO.DR.Node.Credential", "create", 1,
       R"({"account":"acc","password":"pw","conn":$CONN,"auth":"account","cred_direction":"dir"})",
       true},
      {"cred create by cred id", [] { return getDRNodeCredCreateAPI(std::string("c1")); },
       "ULVO.DR.Node.Credential", "create", 1,
       R"({"cred_id":"c1","auth":"cred_id","cred_direction":"unidirection"})", false},
      {"cred get", [] { return getDRNodeCredGetAPI("c1"); }, "ULVO.DR.Node.Credential", "get", 1,
       R"({"cred_id":"c1"})", false},
      {"cred set", [] { return getDRNodeCredSetAPI("c1", kConn, "acc", "pw", "99"); },
       "ULVO.DR.Node.Credential", "set", 1,
       R"({"account":"acc","password":"pw","otpcode":"99","cred_id":"c1",
           "addr":"192.0.2.7","protocol":"https","port":5001})",
       true},
      {"sync speed", [] { return getDRNodeTestSyncSpeedAPI("n1", 0, 0); }, "ULVO.DR.Node",
       "test_sync_speed", 1, R"({"node_id":"n1","retries":0,"timeout":0})", false},
      {"download speed", [] { return getDRNodeTestDownloadSpeedAPI("http://h/f", 3, 30); },
       "ULVO.DR.Node", "test_download_speed", 1, R"({"url":"http://h/f","retries":3,"timeout":30})",
       false},
      {"privilege", [] { return getDRNodeTestPrivilegeAPI(); }, "ULVO.DR.Node", "test_privilege", 1,
       "null", false},
      {"relay", [] { return getDRNodeCredRelayAPI("c1", getDRNodeTestPrivilegeAPI()); },
       "ULVO.DR.Node.Credential", "relay", 1,
       R"({"webapi":{"api":"ULVO.DR.Node","method":"test_privilege","version":1},"cred_id":"c1"})",
       false},
      {"test connection",
       [] {
         // An invalid connection is dropped instead of failing the request: two go in, and "conns"
         // is expected to hold just kConn. With none left the builder refuses, as the next test
         // shows.
         return getDRNodeTestConnectionAPI({kBadConn, kConn});
       },
       "ULVO.DR.Node", "test_connection", 1, R"({"conns":[$CONN]})", false},
      {"reverse create", [] { return getDRNodeCredReverseCreateAPI("c1", kConn); },
       "ULVO.DR.Node.Credential", "reverse_create", 1, R"({"cred_id":"c1","conn":$CONN})", false},
      {"reverse create, bad conn", [] { return getDRNodeCredReverseCreateAPI("c1", kBadConn); },
       "ULVO.DR.Node.Credential", "reverse_create", 1, R"({"cred_id":"c1"})", false},
      {"test reverse create", [] { return getDRNodeTestCredReverseCreateAPI("c1", kConn); },
       "ULVO.DR.Node.Credential", "test_reverse_create", 1, R"({"cred_id":"c1","conn":$CONN})",
       false},
      {"test create by session", [] { return getDRNodeTestCredCreateAPI(kConn, "acc", "s1"); },
       "ULVO.DR.Node.Credential", "test_create", 1,
       R"({"account":"acc","session":"s1","conn":$CONN,"auth":"session"})", true},
      {"test create by account",
       [] { return getDRNodeTestCredCreateAPI(kConn, "acc", "pw", "12"); },
       "ULVO.DR.Node.Credential", "test_create", 1,
       R"({"account":"acc","password":"pw","conn":$CONN,"auth":"account","otpcode":"12"})", true},
      {"test set", [] { return getDRNodeTestCredSetAPI("c1", kConn, "acc", "pw", ""); },
       "ULVO.DR.Node.Credential", "test_set", 1,
       R"({"account":"acc","password":"pw","cred_id":"c1",
           "addr":"192.0.2.7","protocol":"https","port":5001})",
       true},
      {"temp create by account",
       [] { return getDRNodeTempCredCreateAPI(kConn, "acc", "pw", "12"); },
       "ULVO.DR.Node.Credential", "temp_create", 1,
       R"({"account":"acc","password":"pw","conn":$CONN,"auth":"account","otpcode":"12"})", true},
      {"temp create by session", [] { return getDRNodeTempCredCreateAPI(kConn, "s1"); },
       "ULVO.DR.Node.Credential", "temp_create", 1,
       R"({"session":"s1","conn":$CONN,"auth":"session"})", true},
      {"temp reverse create", [] { return getDRNodeTempCredReverseCreateAPI("c1", kBadConn); },
       "ULVO.DR.Node.Credential", "temp_reverse_create", 1, R"({"cred_id":"c1"})", false},
  };
  // By reference, so the strings and function objects are not copied for each row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Request r = row.build();
    EXPECT_TRUE(r.isValid());
    EXPECT_EQ(r.getAPI(), row.api);
    EXPECT_EQ(r.getMethod(), row.method);
    EXPECT_EQ(r.getVersion(), row.version);
    // Compares parsed values, so member order and spacing don't matter, but a missing, extra or
    // differently typed member fails the row.
    EXPECT_EQ(r.getParams(), Parse(WithConn(row.params)));
    // True is expected for the rows that send a password and for those that create or test a
    // credential from a session. Merely carrying a session is not enough: session get and delete
    // expect false.
    EXPECT_EQ(r.isEncryptRequired(), row.encrypted);
  }
}

// A refusal is reported by returning a request with nothing filled in, so callers must check
// isValid(). Most refusals also log the reason, and the expected fragments show that account names
// and ids may appear there while secrets may not.
TEST(NodeApiTest, RefusedBuildsAreEmptyAndLogNoSecret) {
  // Gives the test access to the log output; it has to outlive the loop, which clears and reads
  // the log for each row.
  sitelink_test::TempRoot root;
  // The three secrets are distinctive strings, so finding one in the log means that a builder
  // wrote out its argument.
  const std::string pw = "Secret-Pw-42";
  const std::string otp = "918273";
  const std::string sess = "SessionId-XYZ";
  // The request handed to the relay builder together with an empty credential id. That refusal
  // logs the inner request as well, so the password placed here shows whether its text is masked.
  Request with_secret;
  with_secret.setAPI("ULVO.X");
  with_secret.setMethod("m");
  with_secret.addParam("password", pw);
  struct Row {
    const char* what;
    std::function<Request()> build;
    const char* log;  // nullptr: refused without a line
  } rows[] = {
      {"user get", [] { return UlvoCoreUserGetAPI(""); }, nullptr},
      {"session create", [] { return getDRNodeSessionCreateAPI(""); }, "Bad nodeId[]"},
      {"session delete", [] { return getDRNodeSessionDeleteAPI(""); }, "Bad sessionId"},
      {"session get", [] { return getDRNodeSessionGetAPI(""); }, nullptr},
      {"create by session", [&] { return getDRNodeCredCreateAPI(kBadConn, sess, "d"); },
       "/empty session or bad credType[d]"},
      {"create by account", [&] { return getDRNodeCredCreateAPI(kConn, "acc", pw, otp, ""); },
       "or empty account[acc]/password or bad credType[]"},
      {"create by cred id", [] { return getDRNodeCredCreateAPI(std::string()); },
       "Invalid credId[]"},
      {"cred get", [] { return getDRNodeCredGetAPI(""); }, "credId[]"},
      {"cred set", [&] { return getDRNodeCredSetAPI("", kConn, "acc", pw, otp); },
       "or empty account[acc]/password/credId[]"},
      {"sync speed", [] { return getDRNodeTestSyncSpeedAPI("n", -1, 0); }, "retries[-1]"},
      {"download speed", [] { return getDRNodeTestDownloadSpeedAPI("u", 0, -1); }, "timeout[-1]"},
      {"relay of nothing", [] { return getDRNodeCredRelayAPI("c1", Request()); },
       "Invalid credId [c1] or relayAPI ["},
      {"relay, no cred", [&] { return getDRNodeCredRelayAPI("", with_secret); },
       "Invalid credId [] or relayAPI ["},
      {"test connection", [] { return getDRNodeTestConnectionAPI({kBadConn}); },
       "Empty connections"},
      {"test connection, none", [] { return getDRNodeTestConnectionAPI({}); }, "Empty connections"},
      {"reverse", [] { return getDRNodeCredReverseCreateAPI("", kConn); }, "Bad credId[]"},
      {"test reverse", [] { return getDRNodeTestCredReverseCreateAPI("", kConn); },
       "Bad credId []"},
      {"temp reverse", [] { return getDRNodeTempCredReverseCreateAPI("", kConn); }, "Bad credId[]"},
      {"test create by session", [&] { return getDRNodeTestCredCreateAPI(kConn, "", sess); },
       "or empty account [] /empty session"},
      {"test create by account", [&] { return getDRNodeTestCredCreateAPI(kBadConn, "a", pw, otp); },
       "or empty account [a] /empty password"},
      {"test set", [&] { return getDRNodeTestCredSetAPI("c", kConn, "a", "", otp); },
       "invalid credId[c] or conn["},
      {"temp create by account", [&] { return getDRNodeTempCredCreateAPI(kConn, "", pw, otp); },
       "or empty account [] /empty password"},
      {"temp create by session", [&] { return getDRNodeTempCredCreateAPI(kBadConn, sess); },
       "/empty session"},
  };
  // Several rows make just one argument bad, for instance an empty password beside a good
  // connection, which ties the refusal to that argument.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this, text from an earlier row would still be there: "session get" expects an empty
    // log but follows "session delete", which writes a line.
    root.ClearLog();
    Request r = row.build();
    EXPECT_FALSE(r.isValid());
    // Being invalid is not enough; no half-built API name, method or parameters may remain in a
    // refused request.
    EXPECT_TRUE(r.getAPI().empty() && r.getMethod().empty() && r.getParams().isNull());
    // Read after the build, and once, so that the checks below look at the same text.
    std::string log = root.Log();
    if (row.log) {
      EXPECT_NE(log.find(row.log), std::string::npos) << log;
      // The line must also carry the source tag and the error level, not just the message.
      EXPECT_NE(log.find("node_api:"), std::string::npos);
      EXPECT_NE(log.find("[ERR]"), std::string::npos);
    } else {
      // Silent refusals are part of the expected behaviour, so a newly added log line would fail
      // here.
      EXPECT_EQ(log, "");
    }
    // Looks for all three secrets in every row, including rows that pass none of them, so a row
    // needs no list of what it must hide.
    for (const std::string& secret : {pw, otp, sess})
      EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

// A request counts only if the outer API and method are the credential relay and the inner ones
// are the privilege test. The negative cases start from something close to a match and spoil one
// part of it.
TEST(NodeApiTest, RelayedPrivilegeTest) {
  // Keeps the method "test_privilege" but moves it to another API, so matching the inner method
  // alone would wrongly accept it.
  Request other_api = getDRNodeTestPrivilegeAPI();
  other_api.setAPI("ULVO.DR.Node.Credential");
  // The right API and method but no parameters, which checks that a relay without an inner request
  // gives false.
  Request bare_relay;
  bare_relay.setAPI("ULVO.DR.Node.Credential");
  bare_relay.setMethod("relay");
  bare_relay.setVersion(1);
  // Starts as a real relayed test and changes just the outer API, so its parameters still hold a
  // matching inner request.
  Request wrong_api = getDRNodeCredRelayAPI("c1", getDRNodeTestPrivilegeAPI());
  wrong_api.setAPI("ULVO.DR.Node");
  struct Case {
    const char* what;
    // Held as a finished request, not a function as in the tables above, because the building is
    // not what is being tested here.
    Request request;
    bool relayed_test;
  } cases[] = {
      {"relayed test", getDRNodeCredRelayAPI("c1", getDRNodeTestPrivilegeAPI()), true},
      {"relayed info", getDRNodeCredRelayAPI("c1", getDRNodeInfoAPI({})), false},
      {"relayed test of another api", getDRNodeCredRelayAPI("c1", other_api), false},
      {"relay without parameters", bare_relay, false},
      {"relay on another api", wrong_api, false},
      {"plain test", getDRNodeTestPrivilegeAPI(), false},
  };
  // The label is streamed into the message, since there is a single check per case and no trace is
  // needed.
  for (const Case& c : cases)
    EXPECT_EQ(isRelayTestPrivilegeAPI(c.request), c.relayed_test) << c.what;
}

}  // namespace
}  // namespace WebAPI
}  // namespace UlvoDRNode
