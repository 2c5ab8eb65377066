/*
 * Serves the cluster log over a web API: a page of lines as JSON, a wipe, and a download. List and
 * Export check their parameters, pack them into a Filter and call ReadLogs, which turns log
 * entries into JSON rows. List answers with those rows; Export hands them to CsvBody or HtmlBody
 * and streams the result from a temporary file. The row keys time, level, user and event are the
 * contract between ReadLogs and both body builders.
 */
#include "Log/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "Utils/road.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/web/front_support.h"
#include "qxc/web/web_utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace TalvenorWebAPI {
namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Log/log.cc";
// Also answered when the export file cannot be created, written or streamed.
constexpr int kErrRead = 1200;
constexpr int kErrClear = 1201;
constexpr int kErrMinor = 1202;

// Built on the first call; the language runs the initialiser once even when several handlers
// arrive together.
const ULVO::StringBundle& Bundle() {
  static const ULVO::StringBundle bundle({"common", "log", "tree"});
  return bundle;
}

// In the order in which CsvBody and HtmlBody lay out the cells: level, time, user, event. HtmlBody
// indexes this array with a fixed 0 to 3.
const char* const kColumns[] = {"logattr", "log_time", "log_account", "log_action"};

// Empty when the time cannot be converted. The text must stay under 64 characters; both formats
// used here give 19 for a four-digit year.
std::string LocalTime(int64_t t, const char* fmt) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  char buf[64] = {0};
  if (localtime_r(&tt, &tmv) == nullptr) return "";
  strftime(buf, sizeof(buf), fmt, &tmv);
  return buf;
}

// ReadLogs maps the same words back to these numbers for its level filter, so the two must change
// together.
const char* LevelText(int priority) {
  switch (priority) {
    case 1: return "error";
    case 2: return "warning";
    case 3: return "information";
    default: return "unknown";
  }
}

std::string LevelWord(const std::string& level) {
  if (level == "error") return "Error";
  if (level == "information") return "Information";
  if (level == "warning") return "Warning";
  return "Unknown";
}

// The text a, "b" becomes "a, ""b""". A line break stays as it is inside the quotes, so one record
// can span several physical lines.
std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string ExportName(time_t now, const char* ext) {
  return "Talvenor-" + LocalTime(now, "%Y-%m-%d-%H-%M-%S") + ext;
}

}  // namespace

bool LogAPI::ReadLogs(const Filter& filter, Json::Value& rows, int64_t& total) {
  // An unknown sort key is no error: it leaves the order by time, which is also how "time" itself
  // is handled.
  int order = UlvoQXC::kLogByTime;
  if (filter.sort_by == "level") order = UlvoQXC::kLogByLevel;
  if (filter.sort_by == "user") order = UlvoQXC::kLogByUser;
  const bool descending = filter.sort_dir != "ASC";
  // 0 remains for an empty or unknown level and selects lines of every level.
  int priority = 0;
  if (filter.level == "information") priority = 3;
  if (filter.level == "warning") priority = 2;
  if (filter.level == "error") priority = 1;
  std::vector<UlvoQXC::ClusterLogEntry> lines;
  if (UlvoQXC::ClusterLogList(filter.offset, filter.limit, order, descending, priority,
                              filter.content, lines, total) != 0)
    return false;
  // Replaced only after a successful read, and an array even without matches, so List then answers
  // an empty array and not null.
  rows = Json::Value(Json::arrayValue);
  for (const auto& e : lines) {
    Json::Value row(Json::objectValue);
    row["time"] = LocalTime(e.time, "%Y/%m/%d %H:%M:%S");
    row["level"] = LevelText(e.priority);
    row["user"] = e.user;
    row["event"] = e.text;
    rows.append(row);
  }
  return true;
}

std::string LogAPI::CsvBody(const Json::Value& rows) {
  std::string out = CsvField(Bundle().Get("")) + "\r\n";
  if (!rows.empty()) {
    // Each title brings its own comma, so this line ends in one; the records below do not.
    for (const char* c : kColumns) out += CsvField(Bundle().Get(c)) + ",";
    out += "\r\n";
  }
  for (const auto& r : rows) {
    out += CsvField(LevelWord(r["level"].asString())) + "," + CsvField(r["time"].asString()) +
           "," + CsvField(r["user"].asString()) + "," + CsvField(r["event"].asString()) + "\r\n";
  }
  return out;
}

// Only the fixed markup and the keys in kColumns go in unescaped. New text taken from a row must
// pass EncodeHtml, or an event holding markup would be rendered by the browser.
std::string LogAPI::HtmlBody(const Json::Value& rows) {
  using WebUtils::EncodeHtml;
  std::string out =
      "<html><head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8;\">\n"
      "</head>\n"
      "<body>\n";
  out += "<center><h2> " + EncodeHtml(Bundle().Get(""), false) + " </h2></center>\n";
  out += "<table border=1 width=95%>\n";
  if (!rows.empty()) {
    out += "<tr>";
    for (const char* c : kColumns) out += "<th>" + EncodeHtml(Bundle().Get(c), false) + "</th>";
    out += "</tr>\n";
  }
  for (const auto& r : rows) {
    const std::string cells[] = {LevelWord(r["level"].asString()), r["time"].asString(),
                                 r["user"].asString(), r["event"].asString()};
    out += "<tr>";
    for (int i = 0; i < 4; ++i)
      out += std::string("<td align=\"") + kColumns[i] + "\" >" + EncodeHtml(cells[i], false) +
             "</td>";
    out += "</tr>";
  }
  out += "</table></body></html>";
  return out;
}

void LogAPI::List(APIRequest* request, APIResponse* response) {
  auto offset = request->GetAndCheckIntegral<int64_t>("offset");
  auto limit = request->GetAndCheckIntegral<int64_t>("limit");
  // The level and content must be sent but may be empty, meaning no filter. The sort texts must
  // not be empty, though their values are left to ReadLogs.
  auto level = request->GetAndCheckString("loglevel");
  auto content = request->GetAndCheckString("filter_content");
  auto sort_by = request->GetAndCheckString("sort_by", ULVO::PARAM_REQUIRED, [](const std::string& s) { return !s.empty(); });
  auto sort_dir = request->GetAndCheckString("sort_dir", ULVO::PARAM_REQUIRED, [](const std::string& s) { return !s.empty(); });
  if (offset.IsInvalid() || limit.IsInvalid() || level.IsInvalid() || content.IsInvalid() ||
      sort_by.IsInvalid() || sort_dir.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  // Filled by position: the four strings would compile in any order, so keep to the field order of
  // Filter.
  Filter f{offset.Get(), limit.Get(), sort_by.Get(), sort_dir.Get(), level.Get(), content.Get()};
  Json::Value rows;
  int64_t total = 0;
  if (!ReadLogs(f, rows, total)) {
    response->SetError(kErrRead, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["logs"] = rows;
  data["total"] = static_cast<Json::Int64>(total);
  response->SetSuccess(data);
}

void LogAPI::Clear(APIRequest* request, APIResponse* response) {
  int rc = UlvoQXC::ClusterLogDeleteAll();
  if (rc == 0) {
    // Added after the delete, or it would be wiped with the rest.
    UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), UlvoQXC::kClusterLogInfo,
                           "Logs have been successfully cleared.");
    response->SetSuccess(Json::Value());
  } else if (rc == -1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to clear logs: db operation failed.", kFile, __LINE__);
    response->SetError(kErrClear, Json::Value());
  } else if (rc == -2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to clear logs: host became minor.", kFile, __LINE__);
    response->SetError(kErrMinor, Json::Value());
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Failed to clear logs: error code [%d].", kFile, __LINE__, rc);
    response->SetError(kErrClear, Json::Value());
  }
}

void LogAPI::Export(APIRequest* request, APIResponse* response) {
  const time_t now = time(nullptr);
  auto format = request->GetAndCheckString("format");
  auto level = request->GetAndCheckString("loglevel");
  auto content = request->GetAndCheckString("filter_content");
  if (format.IsInvalid() || level.IsInvalid() || content.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  // Offset 0 with limit 0 asks for every match, not a page.
  Filter f{0, 0, "time", "ASC", level.Get(), content.Get()};
  Json::Value rows;
  int64_t total = 0;
  if (!ReadLogs(f, rows, total)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get cluster log.", kFile, __LINE__);
    response->SetError(kErrRead, Json::Value());
    return;
  }
  // Any format other than "csv" gives HTML; "pdf" does too.
  const bool csv = format.Get() == "csv";
  const std::string body = csv ? CsvBody(rows) : HtmlBody(rows);
  const std::string name = ExportName(now, csv ? ".csv" : ".html");

  // The body goes through a private temporary file that the framework
  // streams; the name is gone before the answer leaves.
  // The file is root's (0600) in the host's temporary folder; only the
  // open descriptor leaves this scope.
  talvenor::ScopedRootIds root;
  std::error_code ec;
  // An error here is not answered on its own: without the folder mkstemp fails, and that is
  // reported.
  std::filesystem::create_directories(talvenor::RootPath("/tmp"), ec);
  std::string path = talvenor::RootPath("/tmp") + "/talvenor_log_export_XXXXXX";
  // mkstemp writes the chosen name over the six X, so it needs a writable copy with a closing
  // null.
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create export file.", kFile, __LINE__);
    response->SetError(kErrRead, Json::Value());
    return;
  }
  path = tmpl.data();
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done. The size comparison
  // after close tells a complete file from a short one.
  while (done < body.size()) {
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != body.size()) {
    unlink(path.c_str());
    talvenor::Log(LOG_ERR, "%s:%d Failed to write export file.", kFile, __LINE__);
    response->SetError(kErrRead, Json::Value());
    return;
  }
  ULVO::APIDownload download(response);
  download.SetHeader("Content-Type", csv ? "text/csv" : "application/xxx");
  download.SetHeader("Content-Disposition",
                     "attachment; filename=\"" + WebUtils::EncodeURL(name) + "\"");
  // Off while the download is the answer; a failed Output turns it on again before the error is
  // set.
  response->SetEnableOutput(false);
  bool ok = download.Output(path);
  // Runs on success and failure alike. An open descriptor keeps the data readable after the name
  // is gone.
  unlink(path.c_str());
  if (!ok) {
    response->SetEnableOutput(true);
    response->SetError(kErrRead, Json::Value());
  }
}

}  // namespace TalvenorWebAPI
