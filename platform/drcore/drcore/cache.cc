/*
 * Stores JSON values as one file per key and refreshes them through virtual hooks. The constructor
 * turns the key into a file path, and an empty path marks an entry that cannot be used. Load
 * reduces every unusable file to an absent entry, so Read only has to choose between the stored
 * value, a fresh one and the default. Writes from Read, Update and UpdateWithData all go through
 * Store, which stamps the time that IsStale later compares with the lifetime.
 */
#include "talvenor/privileges.h"
#include "drcore/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "drcore/internal.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoDRCore {

namespace {

// A key as one file name: letters, digits, '-', '_' and '.' stay, every
// other byte (and a leading '.') becomes %XX. Empty when unusable.
std::string KeyFileName(const std::string& key) {
  // The percent sign is escaped too, so different keys cannot share a name: "a/b" becomes "a%2Fb"
  // and "a%2Fb" becomes "a%252Fb". Escaping a leading dot turns ".." into "%2E.", which is no
  // longer the parent folder.
  if (key.empty()) return std::string();
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || (c == '.' && i > 0);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  // The limit applies to the escaped name, so 67 slashes make 201 characters and the key is
  // refused. Cutting the name short instead could make two keys collide.
  return out.size() <= 200 ? out : std::string();
}

constexpr size_t kMaxEntrySize = 64 << 20;

}  // namespace

Cache::Cache(const std::string& store_path, const std::string& key, int lifetime, bool keep_stale,
             int format)
    : store_(store_path.empty() ? std::string() : talvenor::NormalizePath(store_path)),
      key_(key),
      lifetime_(lifetime),
      keep_stale_(keep_stale),
      format_(format) {
  std::string name = KeyFileName(key);
  // A relative store path leaves file_ empty, since it would depend on the working directory of
  // each process.
  if (!store_.empty() && store_[0] == '/' && !name.empty())
    file_ = (store_ == "/" ? "" : store_) + "/" + name;
}

Json::Value Cache::GetInfo() const {
  Json::Value info(Json::objectValue);
  info["key"] = key_;
  return info;
}

Json::Value Cache::GetDefaultValue() const { return Json::Value(); }

bool Cache::GetUpdatedData(Json::Value& /*out*/) const { return false; }

bool Cache::IsValid(const Json::Value& /*value*/) const { return true; }

bool Cache::IsNeedUpdate(const Json::Value& /*value*/) const { return false; }

bool Cache::IsUpdatedDataRequired() const { return true; }

Cache::Entry Cache::Load() const {
  talvenor::ScopedRootIds root_ids;  // the library's own files are root's
  Entry e;
  if (file_.empty()) return e;
  // Only a folder of our own is trusted: anything else may be planted.
  struct stat dst;
  if (::lstat(store_.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != ::geteuid())
    return e;
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO at this path from hanging
  // the open. The checks below use the descriptor, so they apply to the very file that is read.
  int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP)
      DRCORE_LOG(LOG_WARNING, "WARN", "Refused cache entry [%s]: it is a link", file_.c_str());
    return e;
  }
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) <= kMaxEntrySize) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    // A read error drops the part already read, so a cut-off text is not parsed.
    if (n < 0) text.clear();
  } else {
    DRCORE_LOG(LOG_WARNING, "WARN", "Refused cache entry [%s]: not a plain file", file_.c_str());
  }
  ::close(fd);
  Json::Value doc;
  if (text.empty() || !talvenor::JsonParse(text, &doc) || !doc.isObject()) return e;
  if (!doc["format"].isInt() || doc["format"].asInt() != format_) return e;
  // The key is compared as well as the file name, so a file copied or renamed to this path counts
  // as absent.
  if (!doc["key"].isString() || doc["key"].asString() != key_) return e;
  if (!doc["update_time"].isNumeric()) return e;
  e.present = true;
  e.value = doc["value"];
  e.update_time = doc["update_time"].asDouble();
  return e;
}

bool Cache::IsStale(const Entry& entry) const {
  if (!entry.present) return true;
  // Tested before the clock, so a negative lifetime accepts even an update time in the future.
  if (lifetime_ < 0) return false;
  double now = internal::NowSeconds();
  // A time ahead of the clock (the clock was set back) cannot be trusted.
  if (entry.update_time > now + 1) return true;
  // With a lifetime of 60 and an update at 1000, the entry is fresh at 1059 and stale at 1060.
  return now - entry.update_time >= static_cast<double>(lifetime_);
}

bool Cache::Store(const Json::Value& value, const Json::Value& start,
                  const Json::Value& end) const {
  talvenor::ScopedRootIds root_ids;  // the library's own files are root's
  if (file_.empty()) {
    DRCORE_LOG(LOG_ERR, "ERR", "Cache key cannot be stored in [%s]", store_.c_str());
    return false;
  }
  if (!internal::EnsurePrivateDir(store_)) return false;
  struct stat st;
  // Only an existing path of another type is refused; when lstat finds nothing there, the entry is
  // simply created.
  if (::lstat(file_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    DRCORE_LOG(LOG_ERR, "ERR", "Refused to write cache entry [%s]: not a plain file",
               file_.c_str());
    return false;
  }
  Json::Value doc(Json::objectValue);
  doc["key"] = key_;
  doc["format"] = format_;
  doc["update_time"] = internal::NowSeconds();
  doc["value"] = value;
  if (!start.isNull()) doc["start"] = start;
  if (!end.isNull()) doc["end"] = end;
  doc["info"] = GetInfo();
  if (!talvenor::JsonToFile(doc, file_, 0600)) {
    DRCORE_LOG(LOG_ERR, "ERR", "Failed to write cache entry [%s]", file_.c_str());
    return false;
  }
  return true;
}

Json::Value Cache::Read() const {
  Entry e = Load();
  bool stored_ok = e.present && IsValid(e.value);
  // IsNeedUpdate is asked last, so that hook only sees stored values that are valid and not stale.
  if (stored_ok && !IsStale(e) && !IsNeedUpdate(e.value)) return e.value;
  if (IsUpdatedDataRequired()) {
    Json::Value fresh;
    if (GetUpdatedData(fresh) && IsValid(fresh)) {
      // The result of Store is ignored on purpose of the return value: the caller gets the fresh
      // value even if it could not be saved, and the next Read tries again.
      Store(fresh, Json::Value(), Json::Value());
      return fresh;
    }
  }
  if (keep_stale_ && stored_ok) return e.value;
  return GetDefaultValue();
}

// Skips IsValid and the lifetime, but Load still requires the matching key and format.
Json::Value Cache::GetCachedData() const { return Load().value; }

bool Cache::UpdateWithData(const Json::Value& value) const {
  return Store(value, Json::Value(), Json::Value());
}

bool Cache::UpdateWithData(const Json::Value& value, time_t start, time_t end) const {
  return Store(value, Json::Value(static_cast<Json::Int64>(start)),
               Json::Value(static_cast<Json::Int64>(end)));
}

bool Cache::Update() const {
  Json::Value fresh;
  if (!GetUpdatedData(fresh) || !IsValid(fresh)) return false;
  // Unlike Read, a failed write is reported here as false, even though a fresh value was made.
  return Store(fresh, Json::Value(), Json::Value());
}

bool Cache::Remove() const {
  talvenor::ScopedRootIds root_ids;  // the library's own files are root's
  if (file_.empty()) return false;
  // unlink removes the name itself, so a link at this path goes away and its target stays.
  if (::unlink(file_.c_str()) == 0 || errno == ENOENT) return true;
  DRCORE_LOG(LOG_ERR, "ERR", "Failed to remove cache entry [%s]: %s", file_.c_str(),
             strerror(errno));
  return false;
}

}  // namespace UlvoDRCore
