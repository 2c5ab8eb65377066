/*
 * Turns typed values, conditions and commands into parameterised SQL and runs it on one SQLite
 * handle. A command's Build writes the text and collects the values in placeholder order;
 * SqliteDB::Run hands both to RunSql, which prepares, binds, steps and converts rows back into
 * value lists. Transactions and schema changes go through RunSql too, so errors, busy handling and
 * the change count are treated in one place. Names cannot be bound, so they are checked as
 * identifiers before being quoted into the text. The constructor opens the file, and a failed open
 * leaves a null handle that later operations report as not open.
 */
#include "talvenor/privileges.h"
#include "drcore/sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "drcore/internal.h"
#include "drcore/util.h"

namespace UlvoDRCore {

// The character tests are spelled out as ASCII ranges, so the locale has no influence. Since a
// quote can never pass, Quote needs no escaping; a name that skips this check must not reach
// Quote.
bool IsSqliteIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

namespace {

// A validated identifier in double quotes, so that keywords work as names.
std::string Quote(const std::string& name) { return "\"" + name + "\""; }

// Accepts the text only if strtoll consumes it to the end: "12" gives 12, while "12x" and "0x10"
// stop at the x and fail. out is written only on success.
bool ParseInt64(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not reset it on success, so an older error would
  // otherwise look like a range error.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = static_cast<int64_t>(v);
  return true;
}

}  // namespace

// ---- SqliteValue -----------------------------------------------------------

SqliteValue SqliteValue::Null(const std::string& column) {
  SqliteValue v;
  v.column_ = column;
  return v;
}

SqliteValue SqliteValue::Blob(const std::string& column, const std::string& bytes) {
  SqliteValue v;
  v.column_ = column;
  v.value_ = BlobBytes{bytes};
  return v;
}

bool SqliteValue::GetText(std::string& out) const {
  // The type is the index of the variant's active member, so the enum order in the header must
  // match the variant's order or std::get throws here.
  switch (GetType()) {
    case Type::kNull:
      return false;
    case Type::kInteger:
      out = std::to_string(std::get<int64_t>(value_));
      return true;
    case Type::kReal:
      // std::to_string would cut a real to six decimals, so the JSON number form is used instead.
      out = Json::Value(std::get<double>(value_)).asString();
      return true;
    case Type::kText:
      out = std::get<std::string>(value_);
      return true;
    case Type::kBlob:
      out = std::get<BlobBytes>(value_).bytes;
      return true;
  }
  return false;
}

bool SqliteValue::GetInt64(int64_t& out) const {
  switch (GetType()) {
    case Type::kInteger:
      out = std::get<int64_t>(value_);
      return true;
    case Type::kReal: {
      double d = std::get<double>(value_);
      // Whole numbers only: 5.0 gives 5 and 5.5 fails. The bound of 9.2e18 lies just inside the
      // int64 limit of about 9.223e18, which keeps the cast defined. NaN fails the first test,
      // because it differs from itself, and infinities fail the bounds.
      if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    case Type::kText:
      return ParseInt64(std::get<std::string>(value_), out);
    default:
      return false;
  }
}

bool SqliteValue::GetInt(int& out) const {
  int64_t v = 0;
  // Reads at full width first, so 3000000000 is refused on a 32-bit int rather than wrapped.
  if (!GetInt64(v) || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool SqliteValue::GetDouble(double& out) const {
  switch (GetType()) {
    case Type::kInteger:
      out = static_cast<double>(std::get<int64_t>(value_));
      return true;
    case Type::kReal:
      out = std::get<double>(value_);
      return true;
    case Type::kText: {
      const std::string& t = std::get<std::string>(value_);
      if (t.empty()) return false;
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(t.c_str(), &end);
      // Leftover characters as in "1.5x" and range errors as in "1e999" both refuse the text and
      // leave out untouched.
      if (errno != 0 || *end != '\0') return false;
      out = d;
      return true;
    }
    default:
      return false;
  }
}

Json::Value SqliteValue::ToJson() const {
  switch (GetType()) {
    case Type::kNull:
      return Json::Value();
    case Type::kInteger:
      return Json::Value(static_cast<Json::Int64>(std::get<int64_t>(value_)));
    case Type::kReal:
      return Json::Value(std::get<double>(value_));
    case Type::kText:
      return Json::Value(std::get<std::string>(value_));
    case Type::kBlob:
      return Json::Value(std::get<BlobBytes>(value_).bytes);
  }
  return Json::Value();
}

// ---- SqliteValueList -------------------------------------------------------

void SqliteValueList::AddValue(const SqliteValue& value) {
  // A replaced value keeps its old position: adding a, b and then a again leaves the order a, b
  // with the new a. Insert and update commands take their column order from this list.
  for (auto& v : values_) {
    if (v.GetColumn() == value.GetColumn()) {
      v = value;
      return;
    }
  }
  values_.push_back(value);
}

// The pointer refers into the list's own vector, so a later AddValue or Clear may invalidate it.
const SqliteValue* SqliteValueList::Find(const std::string& column) const {
  for (const auto& v : values_)
    if (v.GetColumn() == column) return &v;
  return nullptr;
}

bool SqliteValueList::GetValue(const std::string& column, std::string& out) const {
  const SqliteValue* v = Find(column);
  return v && v->GetText(out);
}

bool SqliteValueList::GetValue(const std::string& column, int& out) const {
  const SqliteValue* v = Find(column);
  return v && v->GetInt(out);
}

bool SqliteValueList::GetValue(const std::string& column, int64_t& out) const {
  const SqliteValue* v = Find(column);
  return v && v->GetInt64(out);
}

// Needed as a separate overload because int64_t and long long are distinct types here; the
// conversion rules remain those of the int64_t version.
bool SqliteValueList::GetValue(const std::string& column, long long& out) const {
  int64_t v = 0;
  if (!GetValue(column, v)) return false;
  out = static_cast<long long>(v);
  return true;
}

bool SqliteValueList::GetValue(const std::string& column, double& out) const {
  const SqliteValue* v = Find(column);
  return v && v->GetDouble(out);
}

std::vector<std::string> SqliteValueList::ListColumns() const {
  std::vector<std::string> out;
  for (const auto& v : values_) out.push_back(v.GetColumn());
  return out;
}

Json::Value SqliteValueList::ToJson() const {
  Json::Value out(Json::objectValue);
  for (const auto& v : values_) out[v.GetColumn()] = v.ToJson();
  return out;
}

// ---- Conditions ------------------------------------------------------------

SqliteEqual::SqliteEqual(const std::string& column, const SqliteValue& value)
    : column_(column), value_(value) {
  // The value may arrive tagged with another column; the condition's own column wins.
  value_.SetColumn(column);
}

bool SqliteEqual::AppendSql(std::string& sql, std::vector<SqliteValue>& binds) const {
  if (!IsSqliteIdentifier(column_)) return false;
  // In SQL, "= NULL" is never true, so a null needs IS NULL. That form has no placeholder, and
  // therefore nothing may be added to binds.
  if (value_.IsNull()) {
    sql += Quote(column_) + " IS NULL";
    return true;
  }
  sql += Quote(column_) + " = ?";
  binds.push_back(value_);
  return true;
}

std::unique_ptr<SqliteCondition> SqliteEqual::Clone() const {
  return std::make_unique<SqliteEqual>(*this);
}

// The parts are uniquely owned, so a copy has to clone each one.
SqliteAnd::SqliteAnd(const SqliteAnd& other) : SqliteCondition() {
  for (const auto& p : other.parts_) parts_.push_back(p->Clone());
}

SqliteAnd& SqliteAnd::operator=(const SqliteAnd& other) {
  if (this != &other) {
    // Clones into a local first, so an exception while cloning leaves the current parts as they
    // were.
    std::vector<std::unique_ptr<SqliteCondition>> copy;
    for (const auto& p : other.parts_) copy.push_back(p->Clone());
    parts_ = std::move(copy);
  }
  return *this;
}

SqliteAnd& SqliteAnd::Add(const SqliteCondition& condition) {
  parts_.push_back(condition.Clone());
  return *this;
}

// Looks through nesting: a conjunction holding only empty conjunctions is itself empty.
bool SqliteAnd::IsEmpty() const {
  for (const auto& p : parts_)
    if (!p->IsEmpty()) return false;
  return true;
}

// Appends one parenthesised group, so it can be nested inside another condition. With a = 1 and b
// null the result is ("a" = ? AND "b" IS NULL) and one bind. When a part fails, the text is left
// half written, and callers must discard it.
bool SqliteAnd::AppendSql(std::string& sql, std::vector<SqliteValue>& binds) const {
  bool first = true;
  sql += "(";
  for (const auto& p : parts_) {
    if (p->IsEmpty()) continue;
    if (!first) sql += " AND ";
    first = false;
    if (!p->AppendSql(sql, binds)) return false;
  }
  // With no active part, the constant 1 keeps the SQL well formed and matches every row.
  // AppendWhere leaves out such a condition before reaching this point.
  if (first) sql += "1";
  sql += ")";
  return true;
}

std::unique_ptr<SqliteCondition> SqliteAnd::Clone() const {
  return std::make_unique<SqliteAnd>(*this);
}

// ---- Commands --------------------------------------------------------------

SqliteCommand::SqliteCommand(const SqliteCommand& other)
    : table_(other.table_), condition_(other.condition_ ? other.condition_->Clone() : nullptr) {}

SqliteCommand& SqliteCommand::operator=(const SqliteCommand& other) {
  if (this != &other) {
    table_ = other.table_;
    condition_ = other.condition_ ? other.condition_->Clone() : nullptr;
  }
  return *this;
}

// Drops the collected values and returns only the text; a partly built statement is never
// returned.
std::string SqliteCommand::ToStr() const {
  std::string sql;
  std::vector<SqliteValue> binds;
  if (Build(sql, binds) != 0) return std::string();
  return sql;
}

// Returns true when there is nothing to append, so false always means that the condition itself
// could not be written.
bool SqliteCommand::AppendWhere(std::string& sql, std::vector<SqliteValue>& binds) const {
  if (!condition_ || condition_->IsEmpty()) return true;
  sql += " WHERE ";
  return condition_->AppendSql(sql, binds);
}

SelectCommand& SelectCommand::SetTable(const SqliteTableHandler& table) {
  table_ = table.GetName();
  return *this;
}
SelectCommand& SelectCommand::SetTable(const std::string& table) {
  table_ = table;
  return *this;
}
SelectCommand& SelectCommand::AddField(const std::string& column) {
  fields_.push_back(column);
  return *this;
}
SelectCommand& SelectCommand::SetFields(const std::vector<std::string>& columns) {
  fields_ = columns;
  return *this;
}
SelectCommand& SelectCommand::SetCondition(const SqliteCondition& condition) {
  condition_ = condition.Clone();
  return *this;
}
// Zero and negative counts are both stored as 0, which Build treats as no limit.
SelectCommand& SelectCommand::SetLimit(int rows) {
  limit_ = rows > 0 ? rows : 0;
  return *this;
}

// A missing table gives kBadCommand and an unacceptable name gives kBadIdentifier; Run words its
// message by that difference. On failure sql may hold a partial statement.
int SelectCommand::Build(std::string& sql, std::vector<SqliteValue>& binds) const {
  if (table_.empty()) return ERR::kBadCommand;
  if (!IsSqliteIdentifier(table_)) return ERR::kBadIdentifier;
  sql = "SELECT ";
  if (fields_.empty()) sql += "*";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!IsSqliteIdentifier(fields_[i])) return ERR::kBadIdentifier;
    if (i) sql += ", ";
    sql += Quote(fields_[i]);
  }
  sql += " FROM " + Quote(table_);
  binds.clear();
  if (!AppendWhere(sql, binds)) return ERR::kBadIdentifier;
  // The limit is a plain int printed in decimal, so it goes into the text and takes no bind slot.
  if (limit_ > 0) sql += " LIMIT " + std::to_string(limit_);
  return 0;
}

namespace {

// Shared precheck for insert and update. It runs before either touches sql or binds, so a refusal
// here leaves both outputs unchanged.
int BuildWithValues(const std::string& table, const SqliteValueList& values) {
  if (table.empty() || values.empty()) return ERR::kBadCommand;
  if (!IsSqliteIdentifier(table)) return ERR::kBadIdentifier;
  for (const auto& v : values.GetValues())
    if (!IsSqliteIdentifier(v.GetColumn())) return ERR::kBadIdentifier;
  return 0;
}

}  // namespace

InsertCommand& InsertCommand::SetTable(const SqliteTableHandler& table) {
  table_ = table.GetName();
  return *this;
}
InsertCommand& InsertCommand::SetTable(const std::string& table) {
  table_ = table;
  return *this;
}
InsertCommand& InsertCommand::SetFieldValues(const SqliteValueList& values) {
  values_ = values;
  return *this;
}
InsertCommand& InsertCommand::AddField(const SqliteValue& value) {
  values_.AddValue(value);
  return *this;
}

int InsertCommand::Build(std::string& sql, std::vector<SqliteValue>& binds) const {
  if (int rc = BuildWithValues(table_, values_)) return rc;
  std::string cols, marks;
  binds.clear();
  // Columns, question marks and binds grow in the same pass, which keeps them aligned. Columns
  // addr and port give ("addr", "port") VALUES (?, ?) with the two values in that order.
  for (const auto& v : values_.GetValues()) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += Quote(v.GetColumn());
    marks += "?";
    binds.push_back(v);
  }
  sql = "INSERT INTO " + Quote(table_) + " (" + cols + ") VALUES (" + marks + ")";
  return 0;
}

UpdateCommand& UpdateCommand::SetTable(const SqliteTableHandler& table) {
  table_ = table.GetName();
  return *this;
}
UpdateCommand& UpdateCommand::SetTable(const std::string& table) {
  table_ = table;
  return *this;
}
UpdateCommand& UpdateCommand::SetFieldValues(const SqliteValueList& values) {
  values_ = values;
  return *this;
}
UpdateCommand& UpdateCommand::AddField(const SqliteValue& value) {
  values_.AddValue(value);
  return *this;
}
UpdateCommand& UpdateCommand::SetCondition(const SqliteCondition& condition) {
  condition_ = condition.Clone();
  return *this;
}

int UpdateCommand::Build(std::string& sql, std::vector<SqliteValue>& binds) const {
  if (int rc = BuildWithValues(table_, values_)) return rc;
  binds.clear();
  sql = "UPDATE " + Quote(table_) + " SET ";
  bool first = true;
  for (const auto& v : values_.GetValues()) {
    if (!first) sql += ", ";
    first = false;
    sql += Quote(v.GetColumn()) + " = ?";
    // The SET values must be collected before AppendWhere adds the condition's values, because the
    // placeholders appear in that order. Setting port where addr matches binds port first and addr
    // second.
    binds.push_back(v);
  }
  if (!AppendWhere(sql, binds)) return ERR::kBadIdentifier;
  return 0;
}

DeleteCommand& DeleteCommand::SetTable(const SqliteTableHandler& table) {
  table_ = table.GetName();
  return *this;
}
DeleteCommand& DeleteCommand::SetTable(const std::string& table) {
  table_ = table;
  return *this;
}
DeleteCommand& DeleteCommand::SetCondition(const SqliteCondition& condition) {
  condition_ = condition.Clone();
  return *this;
}

int DeleteCommand::Build(std::string& sql, std::vector<SqliteValue>& binds) const {
  if (table_.empty()) return ERR::kBadCommand;
  if (!IsSqliteIdentifier(table_)) return ERR::kBadIdentifier;
  binds.clear();
  sql = "DELETE FROM " + Quote(table_);
  if (!AppendWhere(sql, binds)) return ERR::kBadIdentifier;
  return 0;
}

// ---- SqliteDB --------------------------------------------------------------

SqliteDB::SqliteDB(const std::string& path, int busy_wait, const std::string& info_table)
    : path_(path) {
  // A constructor cannot return the result, so callers learn of a failure through IsOpen or the
  // recorded error.
  Open(busy_wait, info_table);
}

SqliteDB::SqliteDB(SqliteDB&& other) noexcept
    : ErrRecorder(other), path_(std::move(other.path_)), db_(other.db_), changes_(other.changes_) {
  // Ownership of the handle moves; without this reset both destructors would close it. The source
  // then behaves like a database that was never opened.
  other.db_ = nullptr;
}

SqliteDB& SqliteDB::operator=(SqliteDB&& other) noexcept {
  if (this != &other) {
    // The handle held so far must be closed before it is overwritten, or it would leak.
    Close();
    ErrRecorder::operator=(other);
    path_ = std::move(other.path_);
    db_ = other.db_;
    changes_ = other.changes_;
    other.db_ = nullptr;
  }
  return *this;
}

SqliteDB::~SqliteDB() { Close(); }

void SqliteDB::Close() {
  if (db_) sqlite3_close_v2(db_);
  // Clearing the pointer makes a second Close harmless, which matters because the destructor also
  // runs after a failed open has closed the handle.
  db_ = nullptr;
}

std::string SqliteDB::GetErrCodeStr(int code) const {
  return code == 0 ? std::string() : ERR::ToString(code);
}

void SqliteDB::Fail(int code, const std::string& what, const std::string& sql) {
  Json::Value msg(Json::objectValue);
  msg["path"] = path_;
  msg["reason"] = what;
  if (!sql.empty()) msg["sql"] = sql;
  SetErr(code, msg);
  // Only the SQL text with placeholders and SQLite's own message are logged:
  // the bound values never reach the log.
  DRCORE_LOG(LOG_ERR, "ERR", "Failed sqlite [%s] on [%s]: %s", sql.c_str(), path_.c_str(),
             what.c_str());
}

bool SqliteDB::Open(int busy_wait, const std::string& info_table) {
  talvenor::ScopedRootIds root_ids;  // the library's own files are root's
  if (path_.empty()) {
    Fail(ERR::kDbOpen, "empty path", "");
    return false;
  }
  auto slash = path_.rfind('/');
  // Only a real parent part is created: "x.db" has no slash, and in "/x.db" the slash is at
  // position 0, so both skip this step.
  if (slash != std::string::npos && slash > 0 && !File::CreateDir(path_.substr(0, slash), 0755)) {
    Fail(ERR::kDbOpen, "cannot create its folder", "");
    return false;
  }
  // Create the file ourselves so that it is born 0600 whatever the umask.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_EXCL makes the open succeed only for a file created by this call. EEXIST is the normal case
  // of an existing database, whose mode is left alone; any other error ends the open.
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  } else if (errno != EEXIST) {
    Fail(ERR::kDbOpen, std::string("cannot create: ") + strerror(errno), "");
    return false;
  }
  struct stat st;
  // lstat examines the path itself, so a symbolic link, like a folder or a device, is refused
  // here.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail(ERR::kDbOpen, "not a regular file", "");
    return false;
  }
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails. Its message is copied into a
    // string before Close frees the handle that owns it.
    std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    Close();
    Fail(ERR::kDbOpen, why, "");
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  // Converts tenths of a second to milliseconds: 5 becomes 500. Zero or less turns waiting off, so
  // a locked file fails at once.
  sqlite3_busy_timeout(db_, busy_wait > 0 ? busy_wait * 100 : 0);
  if (!info_table.empty() && !EnsureInfoTable(info_table)) {
    Close();
    return false;
  }
  return true;
}

// Looks the table up first, so an existing one costs a single read and no write lock. If two
// processes both find it missing, IF NOT EXISTS and OR IGNORE let the later one succeed without
// changing the row.
bool SqliteDB::EnsureInfoTable(const std::string& info_table) {
  if (!IsSqliteIdentifier(info_table)) {
    Fail(ERR::kBadIdentifier, "bad info table name", "");
    return false;
  }
  std::vector<SqliteValueList> rows;
  SqliteValueList name;
  name.AddValue("name", info_table);
  if (!RunSql("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
              {name.GetValues()[0]}, &rows))
    return false;
  if (!rows.empty()) return true;
  SqliteTableHandler table(info_table, "key TEXT PRIMARY KEY, value TEXT");
  if (!CreateTable(table)) return false;
  return RunSql("INSERT OR IGNORE INTO " + Quote(info_table) + " (key, value) VALUES (?, ?)",
                {SqliteValue("key", "format"), SqliteValue("value", "1")}, nullptr);
}

// Runs exactly one statement to its end. Selected rows are appended to the caller's vector only
// after the whole statement succeeded, so a failure midway delivers none. Success also clears the
// recorded error.
bool SqliteDB::RunSql(const std::string& sql, const std::vector<SqliteValue>& binds,
                      std::vector<SqliteValueList>* rows) {
  talvenor::ScopedRootIds root_ids;  // the library's own files are root's
  if (!db_) {
    SetErr(ERR::kNotOpen);
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK || stmt == nullptr) {
    // The message is read before the statement is finalized, since later calls on the handle may
    // replace it.
    Fail((rc & 0xff) == SQLITE_BUSY ? ERR::kDbBusy : ERR::kDbStatement, sqlite3_errmsg(db_), sql);
    sqlite3_finalize(stmt);
    return false;
  }
  // Exactly one statement: anything after it is refused.
  for (; tail && *tail; ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r') {
      sqlite3_finalize(stmt);
      Fail(ERR::kDbStatement, "more than one statement", sql);
      return false;
    }
  }
  // Catches a text and value list that disagree; SQLite would otherwise silently treat an unbound
  // placeholder as NULL.
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(binds.size())) {
    sqlite3_finalize(stmt);
    Fail(ERR::kDbStatement, "placeholder count mismatch", sql);
    return false;
  }
  for (size_t i = 0; i < binds.size() && rc == SQLITE_OK; ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    int idx = static_cast<int>(i) + 1;
    const SqliteValue& v = binds[i];
    std::string text;
    int64_t n = 0;
    double d = 0;
    switch (v.GetType()) {
      case SqliteValue::Type::kNull:
        rc = sqlite3_bind_null(stmt, idx);
        break;
      case SqliteValue::Type::kInteger:
        v.GetInt64(n);
        rc = sqlite3_bind_int64(stmt, idx, n);
        break;
      case SqliteValue::Type::kReal:
        v.GetDouble(d);
        rc = sqlite3_bind_double(stmt, idx, d);
        break;
      case SqliteValue::Type::kText:
        v.GetText(text);
        rc =
            sqlite3_bind_text64(stmt, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case SqliteValue::Type::kBlob:
        v.GetText(text);
        rc = sqlite3_bind_blob64(stmt, idx, text.data(), text.size(), SQLITE_TRANSIENT);
        break;
    }
  }
  if (rc != SQLITE_OK) {
    Fail(ERR::kDbStatement, sqlite3_errmsg(db_), sql);
    sqlite3_finalize(stmt);
    return false;
  }
  std::vector<SqliteValueList> got;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // Without a receiver the rows are dropped, but stepping goes on so that the statement
    // completes.
    if (!rows) continue;
    SqliteValueList row;
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) {
      const char* cname = sqlite3_column_name(stmt, c);
      std::string col = cname ? cname : "";
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          row.AddValue(SqliteValue(col, static_cast<int64_t>(sqlite3_column_int64(stmt, c))));
          break;
        case SQLITE_FLOAT:
          row.AddValue(SqliteValue(col, sqlite3_column_double(stmt, c)));
          break;
        case SQLITE_TEXT: {
          // The text call has to come before the byte count, because it may convert the value and
          // change its length. Using that length keeps embedded zero bytes.
          const unsigned char* t = sqlite3_column_text(stmt, c);
          int len = sqlite3_column_bytes(stmt, c);
          row.AddValue(SqliteValue(col, std::string(reinterpret_cast<const char*>(t), len)));
          break;
        }
        case SQLITE_BLOB: {
          const void* b = sqlite3_column_blob(stmt, c);
          int len = sqlite3_column_bytes(stmt, c);
          // SQLite returns a null pointer for a zero-length blob; it becomes an empty blob value
          // and not a null.
          row.AddValue(SqliteValue::Blob(
              col, b ? std::string(static_cast<const char*>(b), len) : std::string()));
          break;
        }
        default:
          row.AddValue(SqliteValue::Null(col));
          break;
      }
    }
    got.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    // Extended codes carry the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xff is 5, SQLITE_BUSY. Comparing the full code would miss such variants.
    int primary = rc & 0xff;
    Fail(primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? ERR::kDbBusy : ERR::kDbStatement,
         sqlite3_errmsg(db_), sql);
    sqlite3_finalize(stmt);
    return false;
  }
  // SQLite keeps the count of the last insert, update or delete, so a select in between does not
  // reset it.
  changes_ = sqlite3_changes(db_);
  sqlite3_finalize(stmt);
  if (rows)
    for (auto& r : got) rows->push_back(std::move(r));
  ClearErr();
  return true;
}

bool SqliteDB::Run(const SqliteCommand& command, std::vector<SqliteValueList>* rows) {
  std::string sql;
  std::vector<SqliteValue> binds;
  int rc = command.Build(sql, binds);
  if (rc != 0) {
    Fail(rc, rc == ERR::kBadIdentifier ? "table or column name refused" : "incomplete command", "");
    return false;
  }
  return RunSql(sql, binds, rows);
}

bool SqliteDB::CreateTable(const SqliteTableHandler& table) {
  if (!IsSqliteIdentifier(table.GetName())) {
    Fail(ERR::kBadIdentifier, "table name refused", "");
    return false;
  }
  // The definitions are pasted into the statement as text, so they must come from code. An empty
  // string could not form a table.
  const std::string& schema = table.GetSchema();
  if (schema.empty() || schema.find(';') != std::string::npos) {
    Fail(ERR::kBadCommand, "no usable table definition", "");
    return false;
  }
  return RunSql("CREATE TABLE IF NOT EXISTS " + Quote(table.GetName()) + " (" + schema + ")", {},
                nullptr);
}

bool SqliteDB::AddColumn(const SqliteTableHandler& table, const std::string& column,
                         const std::string& type) {
  // The type is pasted without quotes and must be a single word: "TEXT" passes, "TEXT NOT NULL"
  // does not.
  if (!IsSqliteIdentifier(table.GetName()) || !IsSqliteIdentifier(column) ||
      !IsSqliteIdentifier(type)) {
    Fail(ERR::kBadIdentifier, "table, column or type name refused", "");
    return false;
  }
  std::vector<SqliteValueList> info;
  // Each result row describes one column, with its name under "name". Finding the column already
  // there counts as success, so the call can be repeated.
  if (!RunSql("PRAGMA table_info(" + Quote(table.GetName()) + ")", {}, &info)) return false;
  for (const SqliteValueList& row : info) {
    std::string name;
    if (row.GetValue("name", name) && name == column) return true;
  }
  return RunSql("ALTER TABLE " + Quote(table.GetName()) + " ADD COLUMN " + Quote(column) + " " +
                    type,
                {}, nullptr);
}

bool SqliteDB::SelectRecords(const SelectCommand& command, std::vector<SqliteValueList>& rows) {
  return Run(command, &rows);
}

bool SqliteDB::SelectRecord(const SelectCommand& command, SqliteValueList& row) {
  // Works on a copy, so the caller's command keeps its own limit. On failure row stays untouched;
  // with no match it is emptied, so callers must check it for emptiness.
  SelectCommand one = command;
  one.SetLimit(1);
  std::vector<SqliteValueList> rows;
  if (!Run(one, &rows)) return false;
  row = rows.empty() ? SqliteValueList() : std::move(rows[0]);
  return true;
}

bool SqliteDB::InsertRecord(const InsertCommand& command) { return Run(command, nullptr); }

bool SqliteDB::UpdateRecord(const UpdateCommand& command) { return Run(command, nullptr); }

bool SqliteDB::DeleteRecord(const SqliteCondition& condition, const SqliteTableHandler& table) {
  DeleteCommand command;
  command.SetTable(table).SetCondition(condition);
  return Run(command, nullptr);
}

bool SqliteDB::DeleteRecord(const DeleteCommand& command) { return Run(command, nullptr); }

// IMMEDIATE takes the write lock at the start, so a competing writer shows up here as a busy error
// after the wait, not at a later statement. SQLite does not nest these: a second begin before
// commit or rollback fails.
bool SqliteDB::BeginTransaction() { return RunSql("BEGIN IMMEDIATE", {}, nullptr); }
bool SqliteDB::CommitTransaction() { return RunSql("COMMIT", {}, nullptr); }
bool SqliteDB::RollbackTransaction() { return RunSql("ROLLBACK", {}, nullptr); }

}  // namespace UlvoDRCore
