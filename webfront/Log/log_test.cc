// The cluster log handlers on a temporary host root: sorting and filtering
// of "list", the line "clear" leaves, and the export files as the framework
// streams them (headers, CSV quoting, HTML escaping).
#include "Log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "qxc/clusterlog/cluster_log.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "webapi/webapi.h"

namespace TalvenorWebAPI {
namespace {

// Every test starts on a fresh host root, and so on an empty log, which the exact counts below
// rely on.
class LogApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/front-log-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/etc/talvenor");
    std::filesystem::create_directories(root_ + "/tmp");
  }
  void TearDown() override {
    // With an error_code the removal reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Calls the handler directly, with no web server between. The user set here is the one Clear
  // writes into its log line.
  static ULVO::APIResponse Run(void (*fn)(ULVO::APIRequest*, ULVO::APIResponse*),
                               const Json::Value& params) {
    ULVO::APIRequest rq("ULVO.Talvenor.Log", 1, "x", params);
    rq.SetUser("admin", true);
    ULVO::APIResponse rs;
    fn(&rq, &rs);
    return rs;
  }
  // The defaults filter nothing, and a page of 50 holds more lines than a test writes, so paging
  // cuts nothing off unless a test changes it.
  static Json::Value ListParams(const char* sort_by, const char* dir, const char* level = "",
                                const char* content = "") {
    Json::Value p(Json::objectValue);
    p["offset"] = 0;
    p["limit"] = 50;
    p["loglevel"] = level;
    p["filter_content"] = content;
    p["sort_by"] = sort_by;
    p["sort_dir"] = dir;
    return p;
  }
  // The streamed answer: body and headers.
  static std::string Body(const ULVO::APIResponse& rs) {
    std::string out;
    const auto& f = rs.GetDownload();
    if (!f) return out;
    char buf[4096];
    ssize_t n;
    // The descriptor may stand at any offset after the handler, so reading starts from the
    // beginning. Export has already unlinked the file; this descriptor is the way left to its
    // content.
    lseek(f->fd, 0, SEEK_SET);
    while ((n = read(f->fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  static std::string Header(const ULVO::APIResponse& rs, const std::string& name) {
    // Needs a download: the pointer is followed unchecked, so callers assert GetDownload() first.
    // A missing header gives an empty text.
    for (const auto& [k, v] : rs.GetDownload()->headers)
      if (k == name) return v;
    return "";
  }
  std::string root_;
};

TEST_F(LogApiTest, ListSortsFiltersAndCounts) {
  // The three lines differ in user, level and text, so the first row of a result shows which order
  // or filter was applied.
  ASSERT_EQ(0, UlvoQXC::ClusterLogAdd("bob", 1, "first %s", "disk failed"));
  ASSERT_EQ(0, UlvoQXC::ClusterLogAdd("admin", 3, "second"));
  ASSERT_EQ(0, UlvoQXC::ClusterLogAdd("carol", 2, "third 100%% _x_"));

  // Only "ASC" is ascending; lower case sorts descending like any other text.
  auto rs = Run(LogAPI::List, ListParams("time", "asc"));
  ASSERT_TRUE(rs.IsSuccess());
  EXPECT_EQ(rs.GetBody()["total"].asInt(), 3);
  EXPECT_EQ(rs.GetBody()["logs"][0]["event"].asString(), "third 100% _x_");
  // "event" is not a sort key of ReadLogs, so the order falls back to time and the oldest line
  // comes first.
  rs = Run(LogAPI::List, ListParams("event", "ASC"));
  EXPECT_EQ(rs.GetBody()["logs"][0]["event"].asString(), "first disk failed");
  EXPECT_EQ(rs.GetBody()["logs"][0]["level"].asString(), "error");
  EXPECT_TRUE(std::regex_match(rs.GetBody()["logs"][0]["time"].asString(),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
  rs = Run(LogAPI::List, ListParams("user", "ASC"));
  EXPECT_EQ(rs.GetBody()["logs"][0]["user"].asString(), "admin");

  // Level and content filters; wildcards in the content match as text.
  rs = Run(LogAPI::List, ListParams("time", "ASC", "warning"));
  ASSERT_EQ(rs.GetBody()["logs"].size(), 1u);
  EXPECT_EQ(rs.GetBody()["total"].asInt(), 1);
  // As a wildcard, % would match all three lines; as text it is found only in the third.
  rs = Run(LogAPI::List, ListParams("time", "ASC", "", "%"));
  EXPECT_EQ(rs.GetBody()["total"].asInt(), 1);
  // No event text holds "bob": the content filter looks at the user too, and ignores case.
  rs = Run(LogAPI::List, ListParams("time", "ASC", "", "BOB"));
  EXPECT_EQ(rs.GetBody()["total"].asInt(), 1);

  // Paging: total counts every match.
  Json::Value page = ListParams("time", "ASC");
  // In time order the lines are first, second, third; skipping one and taking one leaves the
  // second.
  page["offset"] = 1;
  page["limit"] = 1;
  rs = Run(LogAPI::List, page);
  ASSERT_EQ(rs.GetBody()["logs"].size(), 1u);
  EXPECT_EQ(rs.GetBody()["logs"][0]["event"].asString(), "second");
  EXPECT_EQ(rs.GetBody()["total"].asInt(), 3);

  // Three kinds of bad input get the same answer: an empty sort key, an offset sent as text, and
  // no offset at all.
  Json::Value bad = ListParams("", "ASC");
  EXPECT_EQ(Run(LogAPI::List, bad).GetError(), 401);
  bad = ListParams("time", "ASC");
  bad["offset"] = "0";
  EXPECT_EQ(Run(LogAPI::List, bad).GetError(), 401);
  bad.removeMember("offset");
  EXPECT_EQ(Run(LogAPI::List, bad).GetError(), 401);
}

TEST_F(LogApiTest, ClearLeavesOnlyItsOwnLine) {
  ASSERT_EQ(0, UlvoQXC::ClusterLogAdd("bob", 1, "old"));
  auto rs = Run(LogAPI::Clear, Json::Value(Json::objectValue));
  ASSERT_TRUE(rs.IsSuccess());
  std::vector<UlvoQXC::ClusterLogEntry> lines;
  // Reads the store itself and not through List, so the stored priority number can be checked.
  ASSERT_EQ(0, UlvoQXC::ClusterLogRead(&lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Logs have been successfully cleared.");
  EXPECT_EQ(lines[0].user, "admin");
  EXPECT_EQ(lines[0].priority, 3);
}

TEST_F(LogApiTest, ExportWritesSafeCsvAndHtml) {
  // Events that would break a naive file: a comma, quotes, line breaks that
  // try to forge a row, and markup.
  ASSERT_EQ(0, UlvoQXC::ClusterLogAdd("admin", 3, "%s", "plain"));
  // Passing the event as an argument of "%s" keeps its characters out of the format.
  ASSERT_EQ(0, UlvoQXC::ClusterLogAdd("admin", 1, "%s", "a, \"b\""));
  ASSERT_EQ(0, UlvoQXC::ClusterLogAdd("admin", 2, "%s", "x\r\nError,2020/01/01 00:00:00,root,forged"));
  ASSERT_EQ(0, UlvoQXC::ClusterLogAdd("admin", 3, "%s", "<script>alert(1)</script>"));

  Json::Value p(Json::objectValue);
  p["format"] = "csv";
  p["loglevel"] = "";
  p["filter_content"] = "";
  auto rs = Run(LogAPI::Export, p);
  ASSERT_TRUE(rs.GetDownload()) << rs.GetError();
  EXPECT_EQ(Header(rs, "Content-Type"), "text/csv");
  EXPECT_TRUE(std::regex_match(
      Header(rs, "Content-Disposition"),
      std::regex(R"(attachment; filename="Talvenor-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.csv")")))
      << Header(rs, "Content-Disposition");
  std::string csv = Body(rs);
  std::vector<std::string> lines;
  // Cuts at each CRLF, quoted or not, so it counts physical lines: the title, the column titles,
  // four events, and one more for the break inside the third event.
  for (size_t at = 0; at < csv.size();) {
    size_t end = csv.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(csv.substr(at, end - at));
    at = end + 2;
  }
  // Title, column titles, then one record per event, the forged row kept
  // inside its quoted field (so a CSV reader sees 6 records, not 7).
  ASSERT_EQ(lines.size(), 7u) << csv;
  EXPECT_EQ(lines[0], "Cluster Log");
  EXPECT_EQ(lines[1], "Severity,Time,User,Event,");
  EXPECT_TRUE(lines[2].find("Information,") == 0 && lines[2].size() > 5);
  EXPECT_NE(lines[2].find(",admin,plain"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(",admin,\"a, \"\"b\"\"\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("Warning,"), std::string::npos);
  EXPECT_NE(lines[4].find(",admin,\"x"), std::string::npos) << lines[4];
  // The closing quote belongs to the field opened on the line before, which shows that both are
  // one field.
  EXPECT_EQ(lines[5], "Error,2020/01/01 00:00:00,root,forged\"");
  // Markup stays as it is in CSV: it holds none of the characters that call for quotes, and only
  // HTML escapes it.
  EXPECT_NE(lines[6].find(",<script>alert(1)</script>"), std::string::npos);

  p["format"] = "pdf";
  rs = Run(LogAPI::Export, p);
  ASSERT_TRUE(rs.GetDownload());
  EXPECT_EQ(Header(rs, "Content-Type"), "application/xxx");
  EXPECT_NE(Header(rs, "Content-Disposition").find(".html\""), std::string::npos);
  std::string html = Body(rs);
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("<table border=1 width=95%>\n<tr><th>Severity</th>"), std::string::npos);
  EXPECT_NE(html.find("<td align=\"log_action\" >a, &quot;b&quot;</td>"), std::string::npos);
  // The closing text is 22 characters long, so nothing may follow it.
  EXPECT_EQ(html.substr(html.size() - 22), "</table></body></html>");

  // An empty selection: title, no column titles.
  p["format"] = "csv";
  p["filter_content"] = "nothing matches this";
  rs = Run(LogAPI::Export, p);
  EXPECT_EQ(Body(rs), "Cluster Log\r\n");

  // Parameters are checked before any file is made, so a rejected request leaves no download
  // behind.
  p.removeMember("format");
  rs = Run(LogAPI::Export, p);
  EXPECT_EQ(rs.GetError(), 401);
  EXPECT_FALSE(rs.GetDownload());
}

}  // namespace
}  // namespace TalvenorWebAPI
