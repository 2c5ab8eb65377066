/*
 * Tests the connection type through its rules for validity, its JSON and database forms, its
 * fingerprint and the translation of relay names. Most checks are round trips: a connection is
 * written out, read back and compared as a whole. Where a log message or a relay directory
 * matters, a TempRoot redirects the files, so it has to exist before the call that uses them.
 */
#include "sitelink/conn.h"

#include <gtest/gtest.h>

#include "talvenor/json_util.h"
#include "testing/temp_root.h"

namespace UlvoDRNode {
namespace {

// Rows sit on both sides of each limit: ports 0 and 65536 are refused, and "HTTP" fails because
// case counts. A relay passes with port -1 but not with an empty name.
TEST(ConnTest, Validity) {
  struct Case {
    Conn conn;
    bool valid;
  } cases[] = {
      {Conn(), false},
      {Conn::http("10.0.0.5", 5000), true},
      {Conn::https("nas.example", -1), false},
      {Conn::https("nas.example", 5001), true},
      {Conn::http("10.0.0.5", 0), false},
      {Conn::http("10.0.0.5", 65536), false},
      {Conn::http("", 5000), false},
      {Conn("10.0.0.5", "HTTP", 5000), false},
      {Conn("10.0.0.5", "ftp", 21), false},
      {Conn::member("10.0.0.5", 5001), true},
      {Conn::member("10.0.0.5", -1), false},
      {Conn::farlynx("my-relay"), true},
      {Conn("my-relay", "flx", -1), true},
      {Conn::farlynx(""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.conn.isValid(), c.valid) << talvenor::JsonToString(c.conn.toJson());
  }
  // The factory gives a relay port 443 even though validity does not depend on it.
  EXPECT_EQ(Conn::farlynx("r").port, 443);
  EXPECT_FALSE(isValidProtocol(""));
}

TEST(ConnTest, JsonFormsAndComparison) {
  Json::Value def = Conn().toJson();
  // The default port is -1, and an unset fingerprint leaves no member behind.
  EXPECT_EQ(talvenor::JsonToString(def), R"({"addr":"","port":-1,"protocol":""})");

  Conn c = Conn::https("192.0.2.7", 5001);
  EXPECT_EQ(Conn::fromJson(c.toJson()), c);
  EXPECT_NE(c, Conn::https("192.0.2.7", 5002));
  // Tests operator!= on equal values, which EXPECT_EQ would not call.
  EXPECT_FALSE(c != Conn::https("192.0.2.7", 5001));

  sitelink_test::TempRoot root;
  // An unknown protocol parses without a warning; isValid decides later.
  Json::Value odd;
  odd["addr"] = "h";
  odd["protocol"] = "gopher";
  odd["port"] = 70;
  Conn parsed = Conn::fromJson(odd);
  EXPECT_EQ(parsed.protocol, "gopher");
  EXPECT_FALSE(parsed.isValid());
  EXPECT_EQ(root.Log().find("Bad Parameter"), std::string::npos);

  // A port given as text is refused; the warning masks secrets of the value.
  Json::Value bad = c.toJson();
  // Only the port's type is wrong; the extra password member is there to check that the warning
  // hides it.
  bad["port"] = "5001";
  bad["password"] = "Pa55-word-xyz";
  EXPECT_EQ(Conn::fromJson(bad), Conn());
  std::string log = root.Log();
  EXPECT_NE(log.find("Bad Parameter to parse conn: ["), std::string::npos);
  EXPECT_EQ(log.find("Pa55-word-xyz"), std::string::npos);
  // A plain string has no members, so it must be refused before any member is looked up.
  EXPECT_EQ(Conn::fromJson(Json::Value("text")), Conn());
}

TEST(ConnTest, ConfirmedFingerprintTravelsWithTheConnection) {
  // The normal form is 32 upper-case hex pairs joined by colons, 95 characters in all. The 64
  // lower-case digits set below must turn into exactly this text.
  const std::string fp =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
      "67:89";
  Conn c = Conn::https("192.0.2.7", 5001);
  EXPECT_FALSE(c.toJson().isMember("fingerprint")) << "unpinned: the form older nodes speak";
  ASSERT_TRUE(c.setFingerprint("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"));
  EXPECT_EQ(c.fingerprint, fp);
  EXPECT_EQ(c.toJson()["fingerprint"].asString(), fp);
  EXPECT_EQ(Conn::fromJson(c.toJson()), c);
  EXPECT_NE(c, Conn::https("192.0.2.7", 5001)) << "another pin is another connection";

  sitelink_test::TempRoot root;
  // The three rows fail for different reasons: two bytes are too few, 64 letters g have the right
  // length but are not hex, and 12 is not a string, so it is refused before normalising.
  struct Case {
    const char* name;
    Json::Value fingerprint;
  } bad[] = {{"too short", "AB:CD"}, {"not hex", std::string(64, 'g')}, {"a number", 12}};
  for (const Case& k : bad) {
    Json::Value j = Conn::https("192.0.2.7", 5001).toJson();
    j["fingerprint"] = k.fingerprint;
    EXPECT_EQ(Conn::fromJson(j), Conn()) << k.name;
  }
  Conn kept = c;
  // A failed set must leave the earlier fingerprint in place instead of clearing it.
  EXPECT_FALSE(kept.setFingerprint("zz"));
  EXPECT_EQ(kept.fingerprint, fp);

  // Stored and read back through the node database's columns.
  Conn back;
  ASSERT_TRUE(back.FromSqliteValues(c.ToSqliteRecord()));
  EXPECT_EQ(back, c);
}

TEST(ConnTest, RelayTranslation) {
  sitelink_test::TempRoot root;
  // mkdir creates one level at a time, so the parent folder has to come first.
  ASSERT_EQ(::mkdir((root.path() + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root.path() + "/etc/talvenor").c_str(), 0755), 0);
  Json::Value dir;
  dir["relay-a"]["host"] = "198.51.100.20";
  dir["relay-a"]["protocol"] = "https";
  dir["relay-a"]["port"] = 5001;
  ASSERT_TRUE(talvenor::JsonToFile(dir, root.path() + "/etc/talvenor/farlynx.json", 0644));

  Conn plain = Conn::http("198.51.100.9", 5000);
  // A connection that is not a relay comes back unchanged, without needing a directory entry.
  EXPECT_EQ(Conn::translateFarlynx(plain), plain);
  EXPECT_EQ(Conn::translateFarlynx(Conn::farlynx("relay-a")), Conn::https("198.51.100.20", 5001));
  EXPECT_EQ(Conn::translateFarlynx(Conn::farlynx("relay-unknown")), Conn());
  // The message must show null, which holds only if the failed lookup result was not indexed
  // before logging.
  EXPECT_NE(root.Log().find("Failed to find info[null] of farlynx[relay-unknown]"),
            std::string::npos);
}

TEST(ConnTest, RowMapping) {
  Conn c = Conn::http("10.0.0.5", 5000);
  EXPECT_EQ(c.ListSqliteField(),
            (std::vector<std::string>{"addr", "protocol", "port", "fingerprint"}));
  // Connections have no cred_id column, so that name is skipped and one value remains.
  UlvoDRCore::SqliteValueList only_port = c.ToSqliteValues({"port", "cred_id"});
  ASSERT_EQ(only_port.size(), 1u);
  int port = 0;
  EXPECT_TRUE(only_port.GetValue("port", port));
  EXPECT_EQ(port, 5000);

  // Starts from other values to show that a partial row replaces just the port, 1 becoming 5000,
  // and keeps address and protocol.
  Conn back("keep", "https", 1);
  UlvoDRCore::SqliteValueList partial;
  partial.AddValue("port", 5000);
  EXPECT_TRUE(back.FromSqliteValues(partial));
  EXPECT_EQ(back, Conn("keep", "https", 5000));
  // No known column was found, so the result is false.
  EXPECT_FALSE(back.FromSqliteValues(UlvoDRCore::SqliteValueList()));
  EXPECT_TRUE(back.FromSqliteValues(c.ToSqliteRecord()));
  EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace UlvoDRNode
