/*
 * Decides whether a connection can be reached and remembers the verdict in a cache folder that
 * belongs to root. ProbeConn makes the actual request; ConnCache ties it to the cache, which calls
 * GetUpdatedData when it needs a new value. BaseSender::IsConnectable always probes and then
 * stores, GetCachedConnectable goes through Read and may probe, and GetCachedConnVerdict only
 * looks at what is stored. Each cache gets its location from DRCacheStorePath, which returns an
 * empty path when the folder is refused.
 */
#include "talvenor/privileges.h"
#include "sitelink/conn_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "cred/cred.h"
#include "drcore/cache.h"
#include "drcore/util.h"
#include "sitelink/dr_log.h"
#include "sitelink/sender.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {

namespace {

// Messages of the probe use the sender's source name: it is the sender's
// probe that runs here.
constexpr const char* kSrc = "sender";
constexpr const char* kCacheTop = "/tmp/.ulvodrcache";

std::string ConnText(const Conn& conn) { return talvenor::JsonToString(conn.toJson()); }

// Anything other than a boolean, including the null of a missing entry, reads as reachable. A
// first failed probe is therefore logged as a change from true to false.
bool VerdictOf(const Json::Value& value) { return value.isBool() ? value.asBool() : true; }

const char* Word(bool b) { return b ? "true" : "false"; }

class ConnCache : public UlvoDRCore::Cache {
 public:
  // The base is initialised before conn_, so the key has to be built from the parameter and not
  // from the member.
  explicit ConnCache(const Conn& conn)
      : UlvoDRCore::Cache(DRCacheStorePath("dr_node_conn_cache"), ConnCacheKey(conn), 5, false, 3),
        conn_(conn) {}
  ~ConnCache() override = default;

  Json::Value GetInfo() const override {
    Json::Value info(Json::objectValue);
    info["name"] = "conn cache";
    info["conn"] = conn_.toJson();
    return info;
  }
  // Probes the connection; no data when the probe could not be set up.
  bool GetUpdatedData(Json::Value& out) const override {
    bool checked = true;
    bool verdict = ProbeConn(conn_, &checked);
    out = verdict;
    // The false already placed in out does not count here: the return value tells the cache that
    // no verdict was obtained.
    if (!checked) return false;
    bool old = VerdictOf(GetCachedData());
    if (old != verdict) {
      DRNODE_NOTICE(kSrc, "Update conn cache [%s] from [%s] to [%s]", ConnText(conn_).c_str(),
                    Word(old), talvenor::JsonToString(out).c_str());
    }
    return true;
  }
  bool IsValid(const Json::Value& value) const override { return value.isBool(); }
  bool IsUpdatedDataRequired() const override { return VerdictOf(GetCachedData()); }

 private:
  Conn conn_;
};

// True the first time a process refuses the store folder: an unprivileged
// process would otherwise log on every cache use.
bool FirstRefusal() {
  static std::atomic<bool> logged{false};
  // exchange returns the previous value, so with several threads exactly one of them sees false
  // and logs.
  return !logged.exchange(true);
}

double Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::string DRCacheStorePath(const std::string& name) {
  talvenor::ScopedRootIds root_ids;  // node files and caches are root's
  const std::string top = talvenor::RootPath(kCacheTop);
  auto slash = top.rfind('/');
  // For "/tmp/.ulvodrcache" the parent is "/tmp". A slash at position 0 would give an empty
  // string, hence the special case.
  std::string parent = slash == 0 ? "/" : top.substr(0, slash);
  struct stat st;
  // lstat looks at the name itself, so a link counts as existing and goes on to the open below,
  // which refuses it.
  if (::lstat(top.c_str(), &st) != 0) {
    if (errno != ENOENT) return "";
    // Only root makes the store; any other user would make one that root refuses.
    if (::geteuid() != 0) return "";
    if (!UlvoDRCore::File::CreateDir(parent, 01777)) return "";
    // EEXIST is accepted because another process may create the folder after the lstat; the checks
    // below then apply to that folder too.
    if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) {
      DRNODE_ERR("conn_probe", "Failed to create cache dir [%s]: %s", top.c_str(), strerror(errno));
      return "";
    }
  }
  // O_NOFOLLOW makes a link fail here. Owner and mode are then checked and changed through this
  // descriptor, so they concern the very folder that was opened, even if the name is replaced
  // meanwhile.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (FirstRefusal())
      DRNODE_ERR("conn_probe", "Refused cache dir [%s]: %s", top.c_str(), strerror(errno));
    return "";
  }
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
  // A root-owned folder with another mode is narrowed rather than refused, for example 0755
  // becomes 0700.
  if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ok) {
    if (FirstRefusal())
      DRNODE_ERR("conn_probe", "Refused cache dir [%s]: not a private folder of root", top.c_str());
    return "";
  }
  return talvenor::RootPath(std::string(kCacheTop) + "//" + name);
}

std::string ConnCacheKey(const Conn& conn) {
  return "conn_" + conn.protocol + "_" + std::to_string(conn.port) + "_" + conn.addr;
}

// False has two meanings, told apart by checked: it stays true when the request was made and
// failed, and becomes false when the request could not be set up. The pointer may be null if the
// caller does not care.
bool ProbeConn(const Conn& conn, bool* checked) {
  double start = Now();
  if (checked) *checked = true;
  ULVO::CredRequest call;
  if (!call.SetURL(conn.protocol, conn.addr, conn.port, "webapi/query.cgi")) {
    DRNODE_ERR(kSrc, "Failed to set url of conn [%s]", ConnText(conn).c_str());
    if (checked) *checked = false;
    return false;
  }
  if (!call.SetDefaultTimeout(10)) {
    DRNODE_ERR(kSrc, "Failed to set timeout of conn [%s]", ConnText(conn).c_str());
    if (checked) *checked = false;
    return false;
  }
  if (call.Process(true, 2)) return true;
  DRNODE_DEBUG(kSrc, "Detect conn [%s] disconnect costs [%.f]sec", conn.addr.c_str(),
               Now() - start);
  DRNODE_NOTICE(kSrc, "Conn [%s] is not connectable since cred error[%d]", ConnText(conn).c_str(),
                call.GetError());
  return false;
}

bool GetCachedConnVerdict(const Conn& conn) { return VerdictOf(ConnCache(conn).GetCachedData()); }

bool SetConnCacheVerdict(const Conn& conn, bool verdict) {
  ConnCache cache(conn);
  bool old = VerdictOf(cache.GetCachedData());
  if (old != verdict) {
    DRNODE_NOTICE(kSrc, "Update conn cache [%s] from [%s] to [%s]", ConnText(conn).c_str(),
                  Word(old), Word(verdict));
  }
  // The verdict is stored even when it is unchanged; only the log line depends on a difference.
  return cache.UpdateWithData(Json::Value(verdict));
}

bool BaseSender::IsConnectable(const Conn& conn) {
  // The two times enclose the probe alone and are handed to the cache together with the verdict.
  time_t start = ::time(nullptr);
  bool checked = true;
  bool verdict = ProbeConn(conn, &checked);
  time_t end = ::time(nullptr);
  // A probe that could not be set up is logged separately, but its false verdict is still stored
  // and returned like any other.
  if (!checked) {
    DRNODE_NOTICE(kSrc, "Failed to check connectable of conn[%s]", ConnText(conn).c_str());
  }
  ConnCache cache(conn);
  bool old = VerdictOf(cache.GetCachedData());
  if (old != verdict) {
    DRNODE_NOTICE(kSrc, "Update conn cache [%s] from [%s] to [%s]", ConnText(conn).c_str(),
                  Word(old), Word(verdict));
  }
  cache.UpdateWithData(Json::Value(verdict), start, end);
  return verdict;
}

bool BaseSender::GetCachedConnectable(const Conn& conn) {
  // Unlike GetCachedConnVerdict, this uses Read, which probes again when the entry is stale or was
  // never stored.
  return VerdictOf(ConnCache(conn).Read());
}

}  // namespace UlvoDRNode
