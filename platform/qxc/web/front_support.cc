/*
 * Backs the web front with cluster settings, the cluster log, the advanced users' file and a
 * reachability summary of the hosts. Settings are changed by reading the stored object, replacing
 * the given members and writing the whole back, so a failed read must stop the write. The log is
 * read from SQLite and the users' file from disk, both under a scoped root privilege. Errors come
 * back as negative codes, mostly errno values.
 */
#include "qxc/web/front_support.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/services/host_state.h"
#include "qxc/web/mail.h"
#include "qxc/cluster/membership.h"
#include "qxc/store/etcd_client.h"
#include "qxc/services/service.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {

int ClConfGet(Json::Value& out) {
  out = Json::Value(Json::objectValue);
  Json::Value v;
  int rc = DB::Dashboard(DB::DashCate::Setting, DB::kSkipPath).Get(v, DB::_k::object);
  // Code 2 from the store counts as nothing saved yet: success with an empty object. Other
  // positive codes become -EIO, so callers see only 0 or a negative value.
  if (rc == 2) return 0;
  if (rc != 0) return rc < 0 ? rc : -EIO;
  if (v.isObject()) out = v;
  return 0;
}

int ClConfSet(const Json::Value& members) {
  if (!members.isObject()) return -EINVAL;
  Json::Value conf;
  int rc = ClConfGet(conf);
  if (rc != 0) return rc;
  // The merge is one level deep: a given member replaces the stored one whole, nested objects
  // included, and members not named stay.
  for (const auto& name : members.getMemberNames()) conf[name] = members[name];
  rc = DB::Dashboard(DB::DashCate::Setting, DB::kSkipPath).Set(conf, DB::_k::object);
  return rc == 0 ? 0 : -EIO;
}

bool ClConfShowBetaProgram() {
  Json::Value conf;
  if (ClConfGet(conf) != 0) return false;
  const Json::Value& v = conf[DB::_k::show_beta_program];
  // Only a JSON boolean counts; a stored 1 or "true" reads as off, as does a failed read.
  return v.isBool() && v.asBool();
}

namespace {

// A read-only connection to the cluster log (root's file); closes on scope
// exit. The log is created by ClusterLogGetSeqNum when it does not exist.
class LogDb {
 public:
  LogDb() {
    int64_t a = 0, d = 0;
    // A read-only open does not create a file, so this call must come first.
    if (ClusterLogGetSeqNum(&a, &d) != 0) return;
    if (sqlite3_open_v2(ClusterLogDBPath().c_str(), &db_,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to open cluster log: %s", __FILE__, __LINE__,
                    db_ ? sqlite3_errmsg(db_) : "no memory");
      // SQLite may hand out a handle even when the open fails, and it has to be closed; closing a
      // null one does nothing.
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    // A lock held by another connection is waited for up to 5 s before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~LogDb() {
    if (db_) sqlite3_close(db_);
  }
  sqlite3* get() const { return db_; }

 private:
  // As the first member it is constructed before the constructor's body opens the log, and
  // destroyed after the destructor's body has closed it. Keep it ahead of `db_`.
  ScopedRootPrivilege root_;
  sqlite3* db_ = nullptr;
};

// Escapes LIKE wildcards so a filter matches as plain text.
std::string LikePattern(const std::string& text) {
  // The filter 50%_a becomes %50\%\_a%, which finds the text 50%_a anywhere in a column.
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

std::string ColumnText(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  // SQLite's pointer lasts only until the next step or finalize, so the text is copied; a NULL
  // column becomes an empty string.
  return p ? reinterpret_cast<const char*>(p) : "";
}

}  // namespace

// Lists one page of the log, while `total` counts every entry that matches the filters, whatever
// the page. Both queries share the same condition and the same first three bindings, which keeps
// the count and the list in agreement.
int ClusterLogList(int64_t offset, int64_t limit, int order, bool descending, int priority,
                   const std::string& filter, std::vector<ClusterLogEntry>& out, int64_t& total) {
  out.clear();
  total = 0;
  LogDb db;
  if (!db.get()) return -EIO;
  const char* col = order == kLogByLevel ? "priority" : order == kLogByUser ? "user" : "time";
  const char* dir = descending ? "DESC" : "ASC";
  // Only fixed texts enter the statement; every value is bound.
  const std::string where =
      " WHERE (?1 = 0 OR priority = ?1) AND (?2 = '' OR user LIKE ?3 ESCAPE '\\'"
      " OR text LIKE ?3 ESCAPE '\\')";
  const std::string count_sql = "SELECT count(*) FROM clusterlog" + where;
  // The id breaks ties between rows with equal sort values, so that their order is fixed and pages
  // do not repeat or drop entries.
  const std::string list_sql = "SELECT id, time, user, priority, text, host_id FROM clusterlog" +
                               where + " ORDER BY " + col + " " + dir + ", id " + dir +
                               " LIMIT ?4 OFFSET ?5";
  const std::string pattern = LikePattern(filter);
  auto bind = [&](sqlite3_stmt* st) {
    // A level outside 1 to 3 is bound as 0, which switches the level condition off.
    sqlite3_bind_int(st, 1, priority >= 1 && priority <= 3 ? priority : 0);
    sqlite3_bind_text(st, 2, filter.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, pattern.c_str(), -1, SQLITE_TRANSIENT);
  };
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.get(), count_sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -EIO;
  bind(st);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) total = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return -EIO;

  if (sqlite3_prepare_v2(db.get(), list_sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -EIO;
  bind(st);
  // SQLite takes a negative LIMIT as no limit, so a limit of 0 or less returns all rows from the
  // offset on.
  sqlite3_bind_int64(st, 4, limit > 0 ? limit : -1);
  sqlite3_bind_int64(st, 5, offset > 0 ? offset : 0);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ClusterLogEntry e;
    e.id = sqlite3_column_int64(st, 0);
    e.time = sqlite3_column_int64(st, 1);
    e.user = ColumnText(st, 2);
    e.priority = sqlite3_column_int(st, 3);
    e.text = ColumnText(st, 4);
    e.host_id = ColumnText(st, 5);
    out.push_back(std::move(e));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    // A partial page is not handed out when a step fails; `total` keeps its count.
    out.clear();
    return -EIO;
  }
  return 0;
}

int ClusterLogDeleteAll() {
  // With the cluster enabled, a host in the minority gets -2 and its log stays; -1 means that
  // clearing failed.
  if (QXCIsEnabled() == 1 && QXCHostIsMinor()) return -2;
  return ClusterLogDBClear() == 0 ? 0 : -1;
}

namespace {

std::string AdvancedUsersPath() {
  return talvenor::RootPath("/var/lib/talvenor/qxc/advanced_users.json");
}

// The advanced users' file as an object; an absent file is empty. False
// when the file is unreadable, not root's, or not an object.
bool ReadAdvancedUsers(Json::Value* out) {
  ScopedRootPrivilege root;
  *out = Json::Value(Json::objectValue);
  std::string path = AdvancedUsersPath();
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the regular file test below. Only a
  // missing file counts as empty; other errors are failures.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) return false;
  Json::Value v;
  if (!talvenor::JsonFromFile(path, &v) || !v.isObject()) return false;
  *out = v;
  return true;
}

}  // namespace

// Three answers: 1 for a listed user, 0 for one not listed, negative when the file could not be
// read. Testing the result as a boolean would take an error for a yes.
int gaIsAdvancedUser(const std::string& user) {
  Json::Value users;
  if (!ReadAdvancedUsers(&users)) return -EIO;
  return users.isMember(user) ? 1 : 0;
}

int gaResourceDelete(const std::string& kind, const std::string& id) {
  Json::Value users;
  if (!ReadAdvancedUsers(&users)) return -EIO;
  bool changed = false;
  for (const auto& name : users.getMemberNames()) {
    Json::Value& list = users[name]["resources"][kind];
    // Looking up a user without this kind adds null members to the copy in memory; they are passed
    // over here.
    if (!list.isArray()) continue;
    Json::Value kept(Json::arrayValue);
    for (const auto& v : list) {
      if (v.isString() && v.asString() == id) {
        changed = true;
        continue;
      }
      kept.append(v);
    }
    list = kept;
  }
  // When no list held the id the file is left alone, and an absent one is not created.
  if (!changed) return 0;
  // The privilege taken in ReadAdvancedUsers ended with that call, so writing needs its own.
  ScopedRootPrivilege root;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(AdvancedUsersPath()).parent_path(), ec);
  return talvenor::JsonToFile(users, AdvancedUsersPath(), 0600) ? 0 : -EIO;
}

namespace Utils {

bool Retry(int tries, int interval_sec, const std::function<bool()>& pred) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    // No pause follows the last try: 3 tries at 2 s sleep 4 s at most. With `tries` of 0 or less
    // the predicate is not called and the answer is false.
    if (i + 1 < tries && interval_sec > 0) sleep(static_cast<unsigned>(interval_sec));
  }
  return false;
}

}  // namespace Utils
}  // namespace UlvoQXC

namespace UlvoQXC {

int NotifySettingSet(const Json::Value& members) {
  if (!members.isObject()) return -EINVAL;
  Json::Value cur;
  if (NotifySettingGet(cur) != 0) return -EIO;
  // A stored value that is not an object is dropped, and the given members start a new one.
  if (!cur.isObject()) cur = Json::Value(Json::objectValue);
  for (const auto& name : members.getMemberNames()) cur[name] = members[name];
  return DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath).Set(cur, "notify_setting") == 0
             ? 0
             : -EIO;
}

int QXCDBHostUpdatePreferConnect(const std::string& host_id, const std::string& addr) {
  DB::Dashboard host(DB::DashCate::Host, host_id);
  Json::Value obj;
  // The whole record is read first so that its other members survive the write; a host without a
  // record is refused, not created.
  if (host.Get(obj, DB::_k::object) != 0 || !obj.isObject()) return -1;
  obj["prefer_connect"] = addr;
  return host.Set(obj, DB::_k::object) == 0 ? 0 : -1;
}

int AnalyzeNetByHost(const std::string& host_id, Json::Value& out) {
  const std::string local = DB::DBLocalhostID();
  // Only the local host's view can be asked for. `out` is untouched on this error and when the
  // listing fails.
  if (host_id != local) return -EINVAL;
  std::vector<std::string> ids;
  if (DB::DashCate::Host.List(ids) != 0) return -EIO;
  out = Json::Value(Json::objectValue);
  out["state"] = Json::Value(Json::arrayValue);
  for (const auto& id : ids) {
    Json::Value obj;
    // One unreadable record fails the whole call, leaving in `out` the hosts gathered so far.
    if (DB::Dashboard(DB::DashCate::Host, id).Get(obj, DB::_k::object) != 0) return -EIO;
    Json::Value e(Json::objectValue);
    e["host_id"] = id;
    e["host_name"] = obj.get(DB::_k::hostname, "");
    // "ip" is used only when the management address is absent; one stored as an empty string stays
    // empty.
    const std::string ip = obj.get(DB::_k::management_ip, obj.get("ip", "")).asString();
    // The local host counts as alive without a probe, and a remote one with no address as not
    // alive, also without a probe.
    const bool alive = id == local || (!ip.empty() && Utils::isHostAlive(ip, 1, 1));
    e["webapi"] = alive ? "256" : "128";
    out["state"].append(e);
  }
  return 0;
}

}  // namespace UlvoQXC
