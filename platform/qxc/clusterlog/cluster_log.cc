/*
 * Stores log lines in an SQLite file and reads, numbers, copies and clears them. Each function
 * that touches the database builds a short-lived Db, which regains root, creates the file if
 * needed, opens it and applies the schema; a null get() afterwards means that a step failed, and
 * the call returns -EIO. Both add functions format their text and meet in AddLine, which also
 * trims old lines. A delete trigger records the highest deleted id for the sequence numbers.
 */
#include "qxc/clusterlog/cluster_log.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <filesystem>

#include "qxc/store/dashboard.h"
#include "qxc/local/root_privilege.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"

namespace UlvoQXC {
namespace {

// Lines kept: older ones are dropped as new ones arrive.
constexpr int64_t kKeepLines = 100000;

// AUTOINCREMENT keeps SQLite from reusing an id after a delete, so a reader can continue from the
// last id it saw. The schema runs on every open: it creates only what is absent, and OR IGNORE
// leaves a stored 'del' value alone.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS clusterlog("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL, user TEXT NOT NULL, priority INTEGER NOT NULL,"
    " text TEXT NOT NULL, host_id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS clusterlog_seq(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO clusterlog_seq(name, value) VALUES('del', 0);"
    "CREATE TRIGGER IF NOT EXISTS clusterlog_del AFTER DELETE ON clusterlog BEGIN"
    " UPDATE clusterlog_seq SET value = max(value, old.id) WHERE name = 'del'; END;";

// An open database; closes on scope exit.
class Db {
 public:
  Db() {
    std::string path = ClusterLogDBPath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Create the file ourselves so it is never readable by others.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to open cluster log [%s]: %s", __FILE__, __LINE__,
                    path.c_str(), strerror(errno));
      return;
    }
    close(fd);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      Fail("open");
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("schema");
  }
  ~Db() {
    if (db_) sqlite3_close(db_);
  }
  sqlite3* get() const { return db_; }
  // The log and its journal are root's files: a worker regains root while
  // it has the database open (constructed first, released last).
  void Fail(const char* what) {
    // The message is read before the close, since it belongs to the connection. Clearing db_ makes
    // get() report the failure and keeps the destructor from closing again.
    talvenor::Log(LOG_ERR, "%s:%d Cluster log %s failed: %s", __FILE__, __LINE__, what,
                  db_ ? sqlite3_errmsg(db_) : "no database");
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  ScopedRootPrivilege root_;
  sqlite3* db_ = nullptr;
};

// A prepared statement; finalised on scope exit.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    // With a null database or a failed prepare st_ stays null, and finalising null does nothing.
    if (db) sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

std::string Format(const char* fmt, va_list ap) {
  if (!fmt) return "";
  va_list copy;
  // The measuring pass works on a copy because it uses up the argument list, which the second pass
  // still needs. For "by %s" with "alice" it gives 8, so 9 bytes are taken to fit the final NUL
  // and then cut back to 8.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

int AddLine(const std::string& user, int priority, const std::string& text) {
  if (priority < kClusterLogError || priority > kClusterLogInfo) {
    talvenor::Log(LOG_ERR, "%s:%d Refused cluster log priority %d", __FILE__, __LINE__, priority);
    return -EINVAL;
  }
  Db db;
  if (!db.get()) return -EIO;
  std::string host = DB::DBLocalhostID();
  // A host id that cannot be found does not stop the line; it is stored with an empty one.
  if (host == DB::kErrorPath) host.clear();
  Stmt st(db.get(),
          "INSERT INTO clusterlog(time, user, priority, text, host_id) VALUES(?, ?, ?, ?, ?)");
  if (!st.get()) {
    db.Fail("prepare");
    return -EIO;
  }
  sqlite3_bind_int64(st.get(), 1, static_cast<int64_t>(std::time(nullptr)));
  sqlite3_bind_text(st.get(), 2, user.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st.get(), 3, priority);
  sqlite3_bind_text(st.get(), 4, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.get(), 5, host.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st.get()) != SQLITE_DONE) {
    db.Fail("insert");
    return -EIO;
  }
  int64_t id = sqlite3_last_insert_rowid(db.get());
  // Trimming runs only at ids divisible by 1000, so the table grows past the limit in between. At
  // id 101000 it deletes ids up to 1000 and keeps 1001 to 101000, at most 100000 lines. A failed
  // trim is ignored, as the new line is already stored.
  if (id % 1000 == 0 && id > kKeepLines) {
    Stmt trim(db.get(), "DELETE FROM clusterlog WHERE id <= ?");
    sqlite3_bind_int64(trim.get(), 1, id - kKeepLines);
    sqlite3_step(trim.get());
  }
  return 0;
}

}  // namespace

std::string ClusterLogDBPath() { return talvenor::RootPath("/var/lib/talvenor/clusterlog.db"); }

int ClusterLogAdd(const std::string& user, int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  return AddLine(user, priority, text);
}

int ClusterLogAddOnlyFromUser(const ULVO::APIRequest* request, int priority, const char* fmt, ...) {
  if (!request || request->GetLoginUserName().empty() || request->GetEnv("auth") == "cluster") {
    return 0;
  }
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  return AddLine(request->GetLoginUserName(), priority, text);
}

int ClusterLogRead(std::vector<ClusterLogEntry>* out, int64_t after_id, int limit) {
  out->clear();
  Db db;
  if (!db.get()) return -EIO;
  Stmt st(db.get(),
          "SELECT id, time, user, priority, text, host_id FROM clusterlog WHERE id > ?"
          " ORDER BY id LIMIT ?");
  if (!st.get()) return -EIO;
  sqlite3_bind_int64(st.get(), 1, after_id);
  // SQLite reads a negative LIMIT as no limit.
  sqlite3_bind_int64(st.get(), 2, limit > 0 ? limit : -1);
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    ClusterLogEntry e;
    e.id = sqlite3_column_int64(st.get(), 0);
    e.time = sqlite3_column_int64(st.get(), 1);
    auto text = [&](int col) {
      const unsigned char* p = sqlite3_column_text(st.get(), col);
      return std::string(p ? reinterpret_cast<const char*>(p) : "");
    };
    e.user = text(2);
    e.priority = sqlite3_column_int(st.get(), 3);
    e.text = text(4);
    e.host_id = text(5);
    out->push_back(std::move(e));
  }
  // Any other end is a read error; rows read so far stay in out.
  return rc == SQLITE_DONE ? 0 : -EIO;
}

int ClusterLogGetSeqNum(int64_t* add_seq, int64_t* del_seq) {
  Db db;
  if (!db.get()) return -EIO;
  *add_seq = 0;
  *del_seq = 0;
  {
    // SQLite keeps the highest id given in an AUTOINCREMENT table here, and deleting lines does
    // not lower it. Before the first insert there is no row, so SQLITE_DONE leaves the 0.
    Stmt st(db.get(), "SELECT seq FROM sqlite_sequence WHERE name = 'clusterlog'");
    if (!st.get()) return -EIO;
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW)
      *add_seq = sqlite3_column_int64(st.get(), 0);
    else if (rc != SQLITE_DONE)
      return -EIO;
  }
  Stmt st(db.get(), "SELECT value FROM clusterlog_seq WHERE name = 'del'");
  if (!st.get()) return -EIO;
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW)
    *del_seq = sqlite3_column_int64(st.get(), 0);
  else if (rc != SQLITE_DONE)
    return -EIO;
  return 0;
}

int ClusterLogBackupDB(std::string& path) {
  // The copy belongs to the caller (a worker sends and removes it).
  const uid_t caller_uid = geteuid();
  // Both ids must be taken before the Db is built, because it changes the effective user to root.
  const gid_t caller_gid = getegid();
  Db db;
  if (!db.get()) return -EIO;
  std::string dir = talvenor::RootPath("/tmp");
  if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
  std::string tmpl = dir + "/clusterlog-XXXXXX";
  int fd = mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return -errno;
  close(fd);
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(tmpl.c_str(), &dest, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", db.get(), "main");
    if (b) {
      // -1 copies all pages in one step; its success code is SQLITE_DONE, mapped to SQLITE_OK for
      // the checks below.
      rc = sqlite3_backup_step(b, -1);
      sqlite3_backup_finish(b);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    } else {
      rc = sqlite3_errcode(dest);
    }
  }
  sqlite3_close(dest);
  // The Db still holds root here, so a worker's copy can be handed over; otherwise the worker
  // could not open a 0600 file of root's. A failed chown joins the common error path, which
  // removes the copy.
  if (rc == SQLITE_OK && geteuid() != caller_uid && chown(tmpl.c_str(), caller_uid, caller_gid)) {
    rc = SQLITE_CANTOPEN;
  }
  if (rc != SQLITE_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Cluster log backup failed (%d)", __FILE__, __LINE__, rc);
    unlink(tmpl.c_str());
    return -EIO;
  }
  path = tmpl;
  return 0;
}

int ClusterLogDBClear() {
  Db db;
  if (!db.get()) return -EIO;
  if (sqlite3_exec(db.get(), "DELETE FROM clusterlog", nullptr, nullptr, nullptr) != SQLITE_OK) {
    db.Fail("clear");
    return -EIO;
  }
  return 0;
}

}  // namespace UlvoQXC
