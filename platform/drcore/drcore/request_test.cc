/*
 * Checks requests and replies of the DR core library as in-memory objects, with no server
 * involved. The request tests set fields or parse JSON, then compare validity, the JSON form and
 * the log forms. The response tests do the same for parsed replies and for one object refilled by
 * its setters. Most tests run a table of cases and print the failing input.
 */
#include "drcore/request.h"

#include <gtest/gtest.h>

#include "talvenor/json_util.h"

namespace UlvoDRCore {
namespace {

// Uses EXPECT, since a fatal gtest ASSERT cannot be used in a function that returns a value; after
// a parse failure the caller still gets whatever v holds.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
  return v;
}

// Starting from the one valid row, an empty API, a version of 0 or an empty method is each enough
// to make the request invalid.
TEST(RequestTest, Validity) {
  struct Case {
    const char* api;
    int version;
    const char* method;
    bool valid;
  } cases[] = {
      {"", 0, "", false},
      {"ULVO.DR.Node", 1, "", false},
      {"", 1, "info", false},
      {"ULVO.DR.Node", 0, "info", false},
      {"ULVO.DR.Node", 1, "info", true},
  };
  EXPECT_FALSE(Request().isValid());
  for (const auto& c : cases) {
    Request r;
    r.setAPI(c.api);
    r.setVersion(c.version);
    r.setMethod(c.method);
    EXPECT_EQ(r.isValid(), c.valid) << c.api << " " << c.version << " " << c.method;
  }
}

TEST(RequestTest, ParamsJsonRoundTripAndRedaction) {
  Request r;
  r.setAPI("ULVO.DR.Node.Credential");
  r.setVersion(1);
  r.setMethod("create");
  r.setTimeout(600);
  r.setEncryptRequired();
  EXPECT_TRUE(r.addParam("account", "admin"));
  EXPECT_TRUE(r.addParam("passwd", "first"));
  // The inner quote forces escaping, so the round trip below also covers a value that JSON cannot
  // hold verbatim.
  EXPECT_TRUE(r.addParam("passwd", "s3cr\"et"));  // replaces
  EXPECT_TRUE(r.addParam(Parse(R"({"addr":"192.0.2.7","protocol":"https","port":5001})")));
  EXPECT_TRUE(r.addParam(Json::Value(Json::objectValue)));
  // A parameter may not take the name of a request field; the getMethod check below proves that
  // "create" survived the attempt.
  EXPECT_FALSE(r.addParam("method", "evil"));
  EXPECT_FALSE(r.addParam(Json::Value("not an object")));
  EXPECT_EQ(r.getMethod(), "create");
  EXPECT_EQ(r.getTimeout(), 600);
  EXPECT_TRUE(r.isEncryptRequired());

  // Parameters sit beside api, version and method in one flat object. The timeout of 600 and the
  // encrypt flag are absent from the expected JSON, so they do not travel with it.
  Json::Value json = r.toJson();
  EXPECT_EQ(json, Parse(R"({"api":"ULVO.DR.Node.Credential","version":1,"method":"create",
      "account":"admin","passwd":"s3cr\"et","addr":"192.0.2.7","protocol":"https","port":5001})"));

  Request back(json);
  EXPECT_TRUE(back.isValid());
  EXPECT_EQ(back.getAPI(), r.getAPI());
  EXPECT_EQ(back.getVersion(), 1);
  EXPECT_EQ(back.getParams(), r.getParams());
  EXPECT_EQ(back.toJson(), json);

  // Log forms never carry the secret; the faithful form does.
  for (const std::string& text : {r.toStr(), r.toLogStr(), talvenor::JsonToString(r.toLogJson())}) {
    // The searched prefix ends before the quote, so it would be found whether or not the text is
    // escaped.
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_NE(text.find("192.0.2.7"), std::string::npos) << text;
  }

  r.clear();
  EXPECT_FALSE(r.isValid());
  EXPECT_TRUE(r.getParams().isNull());
  EXPECT_EQ(r.getTimeout(), Request::kDefaultTimeout);
}

TEST(RequestTest, FromBadJsonGivesEmptyRequest) {
  for (const char* text :
       {R"("x")", R"({"api":"a","method":"m"})", R"({"api":"a","version":"1","method":"m"})",
        R"({"api":1,"version":1,"method":"m"})"}) {
    Request r;
    EXPECT_FALSE(r.fromJson(Parse(text))) << text;
    EXPECT_FALSE(r.isValid());
    // Nothing is kept from a refused input: two of the texts carry a well-formed api "a", yet it
    // must read back empty.
    EXPECT_TRUE(r.getAPI().empty());
  }
}

// Code 100 is expected whenever a reply is not a success and brings no code of its own, even when
// it is not a valid reply at all.
TEST(ResponseTest, ReadsReplies) {
  struct Case {
    const char* reply;
    bool valid, success;
    int code;
    const char* errors;  // JSON text of getErrMsg
    const char* data;    // JSON text of getData
  } cases[] = {
      {R"({"success":true,"data":{"speed":"12","n":5}})", true, true, 0, "null",
       R"({"speed":"12","n":5})"},
      {R"({"success":false,"error":{"code":105,"errors":{"ip":"x"}}})", true, false, 105,
       R"({"ip":"x"})", "null"},
      {R"({"success":false})", true, false, 100, "null", "null"},
      {R"({"data":1})", false, false, 100, "null", "null"},
      {R"([1,2])", false, false, 100, "null", "null"},
  };
  for (const auto& c : cases) {
    Response r(Parse(c.reply));
    EXPECT_EQ(r.isValid(), c.valid) << c.reply;
    EXPECT_EQ(r.isSuccess(), c.success) << c.reply;
    EXPECT_EQ(r.getErrCode(), c.code) << c.reply;
    EXPECT_EQ(r.getErrMsg(), Parse(c.errors)) << c.reply;
    EXPECT_EQ(r.getData(), Parse(c.data)) << c.reply;
  }
  Response text;
  EXPECT_FALSE(text.setResp(std::string("not json")));
  EXPECT_FALSE(text.isValid());
  EXPECT_TRUE(text.setResp(std::string(R"({"success":true,"data":null})")));
  EXPECT_FALSE(text.hasData());
}

TEST(ResponseTest, DataFieldsAndRedaction) {
  Response r(
      Parse(R"({"success":true,"data":{"speed":"12","n":5,"ok":true,"o":{"a":1},"sid":"S1D"}})"));
  struct Case {
    const char* field;
    bool has;
    const char* text;
  } cases[] = {{"speed", true, "12"},
               {"n", true, "5"},
               {"ok", true, "true"},
               {"o", true, R"({"a":1})"},
               {"missing", false, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.hasDataField(c.field), c.has) << c.field;
    EXPECT_EQ(r.getDataFieldtoStr(c.field), c.text) << c.field;
  }
  EXPECT_TRUE(r.getDataField("missing").isNull());
  // The same sid must stay readable in toJson and be missing from toStr.
  EXPECT_EQ(r.toJson()["data"]["sid"].asString(), "S1D");
  EXPECT_EQ(r.toStr().find("S1D"), std::string::npos);

  // One object is reused on purpose: setSuccess has to take over from the earlier error, and clear
  // has to end in an invalid response.
  Response built;
  built.setError(525, Parse(R"({"cred_id":"c1"})"));
  EXPECT_EQ(Response(built.toJson()).getErrCode(), 525);
  built.setSuccess(Parse(R"({"task_id":"t"})"));
  EXPECT_EQ(built.getDataFieldtoStr("task_id"), "t");
  built.clear();
  EXPECT_FALSE(built.isValid());
}

}  // namespace
}  // namespace UlvoDRCore
