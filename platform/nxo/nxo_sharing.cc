/*
 * Serves get, set, delete and list requests for sharing links kept as rows of a SQLite table. Each
 * handler builds its own DB object, which opens the file and makes sure the table exists, and then
 * runs its statements through Stmt. Get and Delete share OpenLink, which settles the error answer
 * itself, so they simply return when it fails. Set does its own checks because a missing link
 * means an insert there, and it wraps the read and the write in one transaction. Whatever the
 * path, a row becomes an answer through RowLink, which expects the columns in kSelect's order.
 */
#include "nxo_sharing.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace NxoSharing {
namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr int kErrPermission = 105;
constexpr int kErrSettings = 117;
constexpr int kErrBadParam = 120;
constexpr int kErrNoLink = 2201;
constexpr char kDefaultProject[] = "ULVO.UDX.Talvenor.Application";

// One open database (root's file, opened with root ids held for the
// object's life); closed with the object.
class DB {
 public:
  DB() {
    const std::string dir = talvenor::RootPath("/var/lib/talvenor/nxo");
    // The error code overload keeps a failed directory creation from throwing. The result needs no
    // check of its own, since the open below then fails and leaves ok() false.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string path = dir + "/sharing.db";
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // SQLite usually hands back a handle even when the open fails, and it must still be closed.
      // Close also nulls db_, which is what ok() reports.
      Close();
      return;
    }
    ::chmod(path.c_str(), 0600);
    // Waits up to 10000 ms for another connection's lock before a statement fails as busy, so
    // brief overlaps between requests are not answered with 117.
    sqlite3_busy_timeout(db_, 10000);
    // Runs on every open and changes nothing once the table exists. If it fails the handle is
    // closed, so ok() covers both the open and the table.
    if (!Exec("CREATE TABLE IF NOT EXISTS sharing (id TEXT PRIMARY KEY, owner_user TEXT NOT NULL,"
              " project_name TEXT NOT NULL, members TEXT NOT NULL, create_time INTEGER NOT NULL,"
              " seq INTEGER NOT NULL)"))
      Close();
  }
  ~DB() { Close(); }
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  bool ok() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  void Close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  // Initialised before the constructor body runs and released after the destructor body, so the
  // root ids cover the open, every statement and the close.
  talvenor::ScopedRootIds root_;
  sqlite3* db_ = nullptr;
};

// A prepared statement with text binds; finalised with the object.
class Stmt {
 public:
  // A failed prepare leaves st_ null, so callers test ok() before binding. SQLite keeps its own
  // copy of the text, which lets ReadLink pass a temporary string.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  void Bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers depend on this when
    // they bind temporaries such as the result of JsonToString.
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  int Step() { return sqlite3_step(st_); }
  std::string Text(int col) const {
    // The pointer belongs to the statement and stops being valid at the next step, so the text is
    // copied out. An SQL NULL becomes an empty string.
    const unsigned char* t = sqlite3_column_text(st_, col);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// RowLink reads these columns by position, 0 for id up to 4 for create_time; a change of order
// here must be made there too. ReadLink and List append their own WHERE clauses.
constexpr char kSelect[] = "SELECT id, owner_user, project_name, members, create_time FROM sharing";

// The link of the current row.
Json::Value RowLink(const Stmt& st) {
  Json::Value link;
  // Members text that does not parse to an object counts as empty, so the link is still answered
  // with its column values.
  if (!talvenor::JsonParse(st.Text(3), &link) || !link.isObject()) link = Json::Value(Json::objectValue);
  // The columns are written after the parsed members, so they win over any member of the same
  // name.
  link["sharing_id"] = st.Text(0);
  link["owner_user"] = st.Text(1);
  link["project_name"] = st.Text(2);
  link["create_time"] = static_cast<Json::Int64>(st.Int(4));
  return link;
}

// Reads one link: 0 found, 1 none, -1 database failure.
int ReadLink(DB& db, const std::string& id, Json::Value& link) {
  Stmt st(db.get(), (std::string(kSelect) + " WHERE id = ?1").c_str());
  if (!st.ok()) return -1;
  st.Bind(1, id);
  int rc = st.Step();
  if (rc == SQLITE_ROW) {
    link = RowLink(st);
    return 0;
  }
  return rc == SQLITE_DONE ? 1 : -1;
}

bool MayUse(const APIRequest* request, const Json::Value& link) {
  return request->IsAdmin() || link["owner_user"].asString() == request->GetLoginUserName();
}

// The "sharing_id" parameter; false (answered 120) when it is not a
// non-empty text.
bool LinkId(APIRequest* request, APIResponse* response, std::string& id) {
  // Set stores an unknown id as the key of a new row, so the 256 byte limit here also bounds the
  // ids a caller can create.
  const Json::Value v = request->GetParam("sharing_id");
  if (!v.isString() || v.asString().empty() || v.asString().size() > 256) {
    response->SetError(kErrBadParam, "sharing_id");
    return false;
  }
  id = v.asString();
  return true;
}

// Opens the database and reads the link the request names, checking that
// the caller may use it. False when the answer is set.
bool OpenLink(APIRequest* request, APIResponse* response, DB& db, std::string& id,
              Json::Value& link) {
  // The checks run in a fixed order: a bad id gives 120, an unusable database 117, an absent row
  // 2201 and a foreign link 105. Ownership can only be judged once the row has been read.
  if (!LinkId(request, response, id)) return false;
  if (!db.ok()) {
    response->SetError(kErrSettings, Json::Value());
    return false;
  }
  int rc = ReadLink(db, id, link);
  if (rc != 0) {
    response->SetError(rc == 1 ? kErrNoLink : kErrSettings, Json::Value());
    return false;
  }
  if (!MayUse(request, link)) {
    response->SetError(kErrPermission, Json::Value());
    return false;
  }
  return true;
}

}  // namespace

void Get(APIRequest* request, APIResponse* response) {
  DB db;
  std::string id;
  Json::Value link;
  if (!OpenLink(request, response, db, id, link)) return;
  response->SetSuccess(link);
}

void Delete(APIRequest* request, APIResponse* response) {
  DB db;
  std::string id;
  Json::Value link;
  if (!OpenLink(request, response, db, id, link)) return;
  Stmt st(db.get(), "DELETE FROM sharing WHERE id = ?1");
  if (!st.ok()) {
    response->SetError(kErrSettings, Json::Value());
    return;
  }
  st.Bind(1, id);
  // A DELETE that matches no row also ends in SQLITE_DONE, so a link removed by another request
  // since OpenLink read it still counts as deleted.
  if (st.Step() != SQLITE_DONE) {
    response->SetError(kErrSettings, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void Set(APIRequest* request, APIResponse* response) {
  const Json::Value params = request->GetParam("");
  if (!params.isNull() && !params.isObject()) {
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  const Json::Value project = params.isObject() ? params["project_name"] : Json::Value();
  if (!project.isNull() && (!project.isString() || project.asString().empty())) {
    response->SetError(kErrBadParam, "project_name");
    return;
  }
  // The four reserved names have columns of their own or are set by the server, so they are left
  // out here; everything else the caller sends is kept as a member.
  Json::Value members(Json::objectValue);
  if (params.isObject()) {
    for (const auto& k : params.getMemberNames()) {
      if (k == "sharing_id" || k == "owner_user" || k == "project_name" || k == "create_time")
        continue;
      members[k] = params[k];
    }
  }
  DB db;
  // BEGIN IMMEDIATE takes the write lock before the link is read. With a plain BEGIN another
  // process could change the row between the read and the update, and its members would be lost in
  // the merge.
  if (!db.ok() || !db.Exec("BEGIN IMMEDIATE")) {
    response->SetError(kErrSettings, Json::Value());
    return;
  }
  // For failures after BEGIN: ends the transaction, then sets the answer.
  auto fail = [&](int code) {
    db.Exec("ROLLBACK");
    response->SetError(code, Json::Value());
  };
  std::string id;
  Json::Value link;
  // Starts as "no such link", so a request without an id takes the insert branch, just like one
  // whose id has no row.
  int rc = 1;
  if (params.isObject() && params.isMember("sharing_id")) {
    if (!LinkId(request, response, id)) {
      // LinkId has already set an answer naming the parameter, so only the rollback is done; fail
      // would replace that answer.
      db.Exec("ROLLBACK");
      return;
    }
    rc = ReadLink(db, id, link);
    if (rc < 0) return fail(kErrSettings);
  }
  if (rc == 0) {
    if (!MayUse(request, link)) return fail(kErrPermission);
    Json::Value stored = link;
    // Merges by top-level name: stored {"a":1,"b":2} and a request with {"b":3} give
    // {"a":1,"b":3}. A nested object is replaced whole.
    for (const auto& k : members.getMemberNames()) stored[k] = members[k];
    // RowLink added these four to the link; they are taken out again so that the members text does
    // not duplicate the columns.
    for (const char* k : {"sharing_id", "owner_user", "project_name", "create_time"})
      stored.removeMember(k);
    // Only the members change: an existing link keeps its owner, project, creation time and place
    // in the list.
    Stmt st(db.get(), "UPDATE sharing SET members = ?1 WHERE id = ?2");
    if (!st.ok()) return fail(kErrSettings);
    st.Bind(1, talvenor::JsonToString(stored));
    st.Bind(2, id);
    if (st.Step() != SQLITE_DONE) return fail(kErrSettings);
  } else {
    if (id.empty()) id = talvenor::RandomHex(8);
    // The sequence number is one above the highest present, or 1 in an empty table. The write lock
    // keeps two inserts from computing the same number. Links created within the same second still
    // list in order, which create_time alone could not ensure.
    Stmt st(db.get(),
            "INSERT INTO sharing (id, owner_user, project_name, members, create_time, seq) "
            "VALUES (?1, ?2, ?3, ?4, ?5, (SELECT IFNULL(MAX(seq), 0) + 1 FROM sharing))");
    if (!st.ok()) return fail(kErrSettings);
    st.Bind(1, id);
    st.Bind(2, request->GetLoginUserName());
    st.Bind(3, project.isString() ? project.asString() : std::string(kDefaultProject));
    st.Bind(4, talvenor::JsonToString(members));
    st.Bind(5, static_cast<int64_t>(std::time(nullptr)));
    if (st.Step() != SQLITE_DONE) return fail(kErrSettings);
  }
  if (!db.Exec("COMMIT")) return fail(kErrSettings);
  // Read back so that the answer shows the row as stored, including the generated id and the
  // creation time.
  if (ReadLink(db, id, link) != 0) {
    response->SetError(kErrSettings, Json::Value());
    return;
  }
  response->SetSuccess(link);
}

void List(APIRequest* request, APIResponse* response) {
  const Json::Value offset = request->GetParam("offset");
  const Json::Value limit = request->GetParam("limit");
  const Json::Value all = request->GetParam("all_entry");
  const Json::Value project = request->GetParam("project_name");
  if ((!offset.isNull() && (!offset.isIntegral() || offset.asInt64() < 0)) ||
      (!limit.isNull() && !limit.isIntegral()) || (!all.isNull() && !all.isBool()) ||
      (!project.isNull() && !project.isString())) {
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  DB db;
  if (!db.ok()) {
    response->SetError(kErrSettings, Json::Value());
    return;
  }
  // A caller who is not an administrator gets no error for all_entry; the list is just limited to
  // that caller's links.
  const bool everyone = all.isBool() && all.asBool() && request->IsAdmin();
  // The first test in each pair of brackets acts as a switch, so one fixed statement serves all
  // combinations of filters and no request text enters the SQL.
  std::string sql = std::string(kSelect) + " WHERE (?1 = 1 OR owner_user = ?2)" +
                    " AND (?3 = '' OR project_name = ?3) ORDER BY seq";
  Stmt st(db.get(), sql.c_str());
  if (!st.ok()) {
    response->SetError(kErrSettings, Json::Value());
    return;
  }
  st.Bind(1, static_cast<int64_t>(everyone ? 1 : 0));
  st.Bind(2, request->GetLoginUserName());
  st.Bind(3, project.isString() ? project.asString() : std::string());
  const int64_t from = offset.isIntegral() ? offset.asInt64() : 0;
  const int64_t most = limit.isIntegral() ? limit.asInt64() : -1;
  Json::Value data(Json::objectValue);
  data["sharings"] = Json::Value(Json::arrayValue);
  int64_t total = 0;
  int rc;
  // Stepping goes on after the page is full because total counts every matching row. With 5
  // matches, offset 1 and limit 2, the second and third links are returned and total is 5.
  while ((rc = st.Step()) == SQLITE_ROW) {
    if (total >= from && (most < 0 || static_cast<int64_t>(data["sharings"].size()) < most))
      data["sharings"].append(RowLink(st));
    ++total;
  }
  // The loop also ends on an error, and a partly read list must not be answered as a complete one.
  if (rc != SQLITE_DONE) {
    response->SetError(kErrSettings, Json::Value());
    return;
  }
  data["total"] = static_cast<Json::Int64>(total);
  response->SetSuccess(data);
}

}  // namespace NxoSharing
