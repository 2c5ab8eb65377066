// File-backed JSON cache entries shared by every process of the host.
//
// A store is a folder (the store path) that only this user may enter
// (created 0700); each entry is one file in it, named after its key, holding
// {"key", "value", "update_time", "start", "end", "info", "format"}. Files
// are written whole and atomically (0600), so a reader sees the old or the
// new entry, never a mix; concurrent writers of one entry race and the last
// rename wins. A link (or anything but a plain file) at an entry's path is
// never followed: reads treat it as no entry and writes are refused.
//
// Constructor arguments: the store path (already resolved under the host
// root by the caller), the key, the lifetime in seconds (0: every Read
// refreshes; negative: a stored value never goes stale), `keep_stale`
// (when a refresh yields nothing usable, Read falls back to the stored value
// if it is still valid instead of the default value), and the entry format
// number (an entry written with another format number counts as absent).
//
// Read: a stored value that is valid (IsValid), not stale and does not need
// an update (IsNeedUpdate) is returned as it is. Otherwise, when
// IsUpdatedDataRequired holds, GetUpdatedData is asked for a new value; a
// usable one (hook true and IsValid) is stored and returned. Without a new
// value Read returns the fallback above, else GetDefaultValue. No lock is
// held while a hook runs, so hooks may read and write entries themselves.
//
// Thread safety: a Cache object is meant to live on one thread's stack for
// one use; the store itself may be shared by any number of processes.
#pragma once

#include <json/json.h>

#include <ctime>
#include <string>

namespace UlvoDRCore {

class Cache {
 public:
  Cache(const std::string& store_path, const std::string& key, int lifetime, bool keep_stale,
        int format);
  virtual ~Cache() = default;

  // Hooks, in slot order.
  // What the entry is about, stored beside the value for people reading
  // the store: {"key"} by default.
  virtual Json::Value GetInfo() const;
  // The value Read gives when nothing usable is stored or refreshed: null.
  virtual Json::Value GetDefaultValue() const;
  // Produces a fresh value into `out`; false when none could be made. The
  // base makes none.
  virtual bool GetUpdatedData(Json::Value& out) const;
  // Whether a value (stored or fresh) may be used; the base accepts any.
  virtual bool IsValid(const Json::Value& value) const;
  // Whether a stored, unexpired value must still be refreshed; base: false.
  virtual bool IsNeedUpdate(const Json::Value& value) const;
  // Whether Read may refresh a stale entry through GetUpdatedData; base: true.
  virtual bool IsUpdatedDataRequired() const;

  // The value, refreshed through the hooks when stale (see above).
  Json::Value Read() const;
  // The stored value as it is (null when absent); no refresh, no checks.
  Json::Value GetCachedData() const;
  // Stores `value` now. False when the store or the entry file is refused
  // or cannot be written.
  bool UpdateWithData(const Json::Value& value) const;
  // Stores `value` with the times (seconds) of the work that produced it.
  bool UpdateWithData(const Json::Value& value, time_t start, time_t end) const;
  // Refreshes now through GetUpdatedData; true when a usable value was stored.
  bool Update() const;
  // Removes the entry; true when it is gone (also when it never existed).
  bool Remove() const;

  const std::string& GetKey() const { return key_; }
  const std::string& GetStorePath() const { return store_; }
  // The entry's file; empty when the key cannot name a file.
  const std::string& GetFilePath() const { return file_; }
  int GetLifetime() const { return lifetime_; }

 protected:
  Cache(const Cache&) = default;
  Cache& operator=(const Cache&) = default;

 private:
  struct Entry {
    bool present = false;
    Json::Value value;
    double update_time = 0;
  };
  Entry Load() const;
  bool Store(const Json::Value& value, const Json::Value& start, const Json::Value& end) const;
  bool IsStale(const Entry& entry) const;

  std::string store_;
  std::string key_;
  std::string file_;
  int lifetime_;
  bool keep_stale_;
  int format_;
};

}  // namespace UlvoDRCore
