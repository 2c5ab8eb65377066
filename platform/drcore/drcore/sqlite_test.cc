/*
 * Tests that the SQLite layer sends values apart from the statement text, refuses names that are
 * not plain identifiers, keeps its file private and converts values between types. The fixture
 * creates a database with one table in a fresh temporary folder before a test body runs. The tests
 * then mostly reopen that file through short-lived handles, so what they read back has gone
 * through the file. The conversion test needs no database and works on a value list alone.
 */
#include "drcore/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "drcore/test_support.h"
#include "drcore/util.h"

namespace UlvoDRCore {
namespace {

using drcore_test::ModeOf;
using drcore_test::TempDir;

// Holds quotes of both kinds, a semicolon and a comment mark, so it would break a statement that
// pasted it into its own text.
const char kNasty[] = "O'Brien \"q\" '; DROP TABLE x;--";

// A record mapped to the test table, as the node records map theirs.
struct Node : SqliteRecord {
  std::string addr, cred_id;
  int port = -1;
  std::vector<std::string> ListSqliteField() const override { return {"addr", "port", "cred_id"}; }
  // Values come out in the order of the requested fields, which fixes the column order of the
  // INSERT text checked below; an unknown field adds nothing.
  SqliteValueList ToSqliteValues(const std::vector<std::string>& fields) const override {
    SqliteValueList out;
    for (const auto& f : fields) {
      if (f == "addr") out.AddValue(f, addr);
      if (f == "port") out.AddValue(f, port);
      if (f == "cred_id") out.AddValue(f, cred_id);
    }
    return out;
  }
  bool FromSqliteValues(const SqliteValueList& v) override {
    // The three reads finish before their results are joined. Calls chained directly with || would
    // stop at the first success and leave the later members unset.
    bool a = v.GetValue("addr", addr), b = v.GetValue("port", port),
         c = v.GetValue("cred_id", cred_id);
    return a || b || c;
  }
};

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent folders do not exist yet, so opening the database has to create them too.
    path_ = dir_.path() + "/etc/ulvodr/node.db";
    SqliteDB db(path_, 20, "ulvodrcore_db_info");
    ASSERT_TRUE(db.IsOpen()) << db.GetErr().toStyledString();
    ASSERT_TRUE(db.CreateTable(table_));
  }
  SqliteDB Open() { return SqliteDB(path_, 20, "ulvodrcore_db_info"); }
  // Names no fields, yet the callers read addr, port and cred_id from the rows: an empty field
  // list selects whole rows.
  std::vector<SqliteValueList> All() {
    std::vector<SqliteValueList> rows;
    SelectCommand all;
    all.SetTable(table_);
    EXPECT_TRUE(Open().SelectRecords(all, rows));
    return rows;
  }

  // gtest builds a new fixture for each test, so no rows carry over from one test to the next.
  TempDir dir_;
  std::string path_;
  SqliteTableHandler table_{"node_cred", "addr TEXT, port INTEGER, cred_id TEXT"};
};

TEST_F(SqliteTest, RoundTripKeepsValuesVerbatim) {
  Node n;
  n.addr = kNasty;
  n.port = 5001;
  n.cred_id = "c1";
  InsertCommand ins;
  ins.SetTable(table_).SetFieldValues(n.ToSqliteRecord());
  EXPECT_EQ(ins.ToStr(),
            "INSERT INTO \"node_cred\" (\"addr\", \"port\", \"cred_id\") VALUES (?, ?, ?)");
  ASSERT_TRUE(Open().InsertRecord(ins));
  Node other;
  other.addr = "10.0.0.5";
  other.port = 5000;
  other.cred_id = "c2";
  ASSERT_TRUE(
      Open().InsertRecord(InsertCommand().SetTable(table_).SetFieldValues(other.ToSqliteRecord())));

  // Select by the nasty value itself: it is data, never SQL.
  SelectCommand sel;
  sel.SetTable(table_).SetCondition(SqliteEqual("addr", kNasty));
  EXPECT_EQ(sel.ToStr().find("DROP"), std::string::npos);
  SqliteValueList row;
  ASSERT_TRUE(Open().SelectRecord(sel, row));
  Node back;
  ASSERT_TRUE(back.FromSqliteValues(row));
  EXPECT_EQ(back.addr, kNasty);
  EXPECT_EQ(back.port, 5001);
  EXPECT_EQ(back.cred_id, "c1");

  // Update one row under a conjunction of conditions.
  UpdateCommand upd;
  // Placeholders follow the AddField calls and then the conditions, here 6001, a'b, c1 and 5001.
  upd.SetTable(table_).AddField("port", 6001).AddField("addr", "a'b");
  upd.SetCondition(SqliteAnd(SqliteEqual("cred_id", "c1"), SqliteEqual("port", 5001)));
  EXPECT_EQ(upd.ToStr(),
            "UPDATE \"node_cred\" SET \"port\" = ?, \"addr\" = ? WHERE (\"cred_id\" = ? AND "
            "\"port\" = ?)");
  // The update and GetChanges share one handle because SQLite counts changed rows per connection.
  SqliteDB db = Open();
  ASSERT_TRUE(db.UpdateRecord(upd));
  EXPECT_EQ(db.GetChanges(), 1);

  auto rows = All();
  ASSERT_EQ(rows.size(), 2u);
  std::string addr;
  int port = 0;
  EXPECT_TRUE(rows[0].GetValue("addr", addr));
  EXPECT_TRUE(rows[0].GetValue("port", port));
  EXPECT_EQ(addr, "a'b");
  EXPECT_EQ(port, 6001);

  // A select that matches nothing succeeds with an empty row.
  SqliteValueList none;
  // A leftover that the select has to clear; if it stayed, a caller could take the old content for
  // a match.
  none.AddValue("stale", 1);
  ASSERT_TRUE(Open().SelectRecord(SelectCommand().SetTable(table_).AddField("cred_id").SetCondition(
                                      SqliteEqual("cred_id", "zz")),
                                  none));
  EXPECT_TRUE(none.empty());

  ASSERT_TRUE(Open().DeleteRecord(SqliteEqual("cred_id", "c2"), table_));
  rows = All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].GetValue("cred_id", addr));
  EXPECT_EQ(addr, "c1");
}

TEST_F(SqliteTest, FileIsPrivateAndCarriesInfoTable) {
  EXPECT_EQ(ModeOf(path_), 0600u);
  SqliteDB db = Open();
  std::vector<SqliteValueList> rows;
  // The name given as the third constructor argument turns up as a table with a single row.
  ASSERT_TRUE(db.SelectRecords(SelectCommand().SetTable("ulvodrcore_db_info"), rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ToJson()["key"].asString(), "format");
}

TEST_F(SqliteTest, RefusesNamesThatAreNotIdentifiers) {
  const char* bad[] = {"", "a b", "1abc", "x;DROP TABLE node_cred", "t\"x", "n--", "é"};
  for (const char* name : bad) {
    // A fresh handle per name keeps the error of an earlier name from satisfying the code check
    // below.
    SqliteDB db = Open();
    std::vector<SqliteValueList> rows;
    EXPECT_FALSE(db.SelectRecords(SelectCommand().SetTable(name), rows)) << name;
    EXPECT_FALSE(db.SelectRecords(SelectCommand().SetTable(table_).AddField(name), rows)) << name;
    EXPECT_FALSE(db.InsertRecord(InsertCommand().SetTable(table_).AddField(name, "v"))) << name;
    EXPECT_FALSE(db.UpdateRecord(
        UpdateCommand().SetTable(table_).AddField("addr", "v").SetCondition(SqliteEqual(name, 1))))
        << name;
    EXPECT_FALSE(db.DeleteRecord(SqliteEqual(name, 1), table_)) << name;
    EXPECT_FALSE(db.CreateTable(SqliteTableHandler(name, "a TEXT"))) << name;
    int code = db.GetErrCode();
    EXPECT_TRUE(code == ERR::kBadIdentifier || code == ERR::kBadCommand) << name << " " << code;
    EXPECT_TRUE(SelectCommand().SetTable(name).ToStr().empty()) << name;
  }
  // Nothing was touched.
  EXPECT_TRUE(All().empty());
  SqliteDB db = Open();
  // The table name is valid here; it is the column text that closes its list and starts a second
  // statement.
  EXPECT_FALSE(db.CreateTable(SqliteTableHandler("t2", "a TEXT); DROP TABLE node_cred; --")));
  EXPECT_FALSE(db.InsertRecord(InsertCommand().SetTable(table_)));  // no fields
  EXPECT_EQ(db.GetErrCode(), ERR::kBadCommand);
  EXPECT_EQ(db.GetErr()["err_code_str"].asString(), "ERR_BAD_COMMAND");
}

TEST_F(SqliteTest, RefusesLinkAtPath) {
  std::string link = dir_.path() + "/link.db";
  // The link leads to the working database made in SetUp, so the refusal is due to the link and
  // not to its target.
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  SqliteDB db(link, 20, "ulvodrcore_db_info");
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(db.GetErrCode(), ERR::kDbOpen);
  std::vector<SqliteValueList> rows;
  EXPECT_FALSE(db.SelectRecords(SelectCommand().SetTable(table_), rows));
}

TEST(SqliteValueTest, Conversions) {
  SqliteValueList v;
  v.AddValue("t", "42");
  v.AddValue("i", 7);
  v.AddValue("r", 2.5);
  v.AddValue(SqliteValue::Null("n"));
  v.AddValue("w", "x");
  v.AddValue("w", "y");  // replaces
  // t, i, r, n and w make five; the second w overwrote the first.
  EXPECT_EQ(v.size(), 5u);
  int i = -1;
  std::string s;
  double d = 0;
  EXPECT_TRUE(v.GetValue("t", i));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(v.GetValue("i", s));
  EXPECT_EQ(s, "7");
  // 2.5 has no exact int form, so the read fails instead of cutting it to 2.
  EXPECT_FALSE(v.GetValue("r", i));
  EXPECT_TRUE(v.GetValue("r", d));
  // A null and an absent name both read as false, so GetValue alone cannot tell them apart.
  EXPECT_FALSE(v.GetValue("n", s));
  EXPECT_FALSE(v.GetValue("absent", s));
  EXPECT_FALSE(v.GetValue("w", i));
  EXPECT_TRUE(v.GetValue("w", s));
  EXPECT_EQ(s, "y");
}

}  // namespace
}  // namespace UlvoDRCore
