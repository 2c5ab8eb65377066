// Client of the cluster store: the etcd v3 JSON gateway of this host's etcd
// member, spoken over HTTP with libcurl. Keys and values travel base64
// encoded; this class hides that and works with plain byte strings. Its
// sockets are opened as root (the real account of every process that
// talks to the store; talvenor/privileges.h): the store's ports admit
// root's sockets alone (qxc/services/store_guard.h).
//
// Also the reader of the host settings file (<root>/etc/talvenor/host.conf),
// which names the store's endpoint and this host's identity.
//
// Thread safety: an EtcdClient holds only its endpoint and time-out; each
// call uses its own HTTP handle, so one client may be used from several
// threads at once. HostSetting re-reads the settings file on every call.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace UlvoQXC {

// Value of `key` in the host settings, `def` when the file or the key is
// absent. Lines are "key=value"; blanks around both are trimmed; lines
// starting with '#' are comments; when a key appears twice the last wins.
std::string HostSetting(const std::string& key, const std::string& def = "");
// The settings file's text, for several look-ups in one read (false, and
// the text empty, when it cannot be read).
bool HostSettingsRead(std::string* text);
// Value of `key` in settings `text` read so, by the rules of HostSetting.
std::string HostSettingIn(std::string_view text, std::string_view key, const std::string& def = "");

// Result codes of the store calls.
enum : int {
  kEtcdOk = 0,
  kEtcdNotFound = 2,      // no such key (or nothing in the range)
  kEtcdUnreachable = -1,  // no HTTP answer (member down, time-out)
  kEtcdBadAnswer = -2,    // HTTP error status or an answer that does not parse
  kEtcdBadArgument = -3,  // empty key or other refused input
  kEtcdCompacted = -4,    // a watch asked for history the store dropped
  kEtcdLockLost = -5,     // a write fenced by a record lock this thread no longer holds
  kEtcdStalled = -6,      // a watch heard nothing from its member within its deadline
};

// One key with its value as read from the store.
struct EtcdKv {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t lease = 0;
};

// One change a watch delivered: a key written (its new value) or deleted
// (key and mod_revision only).
struct EtcdEvent {
  bool deleted = false;
  EtcdKv kv;
};

// What a watch (EtcdClient::Watch) asks of its member besides the changes:
// progress notices (the member's "everything up to revision R came", sent
// while the watch has nothing else to say, at the member's interval,
// etcd's --experimental-watch-progress-notify-interval) and how long the
// stream may stay silent. The deadline holds only once the member has
// shown it sends notices (`expect_progress`, or one came on this stream),
// so a member without the interval set is not given up on every few
// seconds. The deadline holds for each watch of the stream on its own.
struct EtcdWatchProgress {
  int deadline_ms = 0;           // 0: no deadline, no notices asked for
  bool expect_progress = false;  // the member sent notices on an earlier stream
  bool progress_seen = false;    // set when a notice came on this stream
  std::string stalled_on;        // set when the deadline ended the stream: what was silent
};

// How a running watch (EtcdClient::Watch) is ended from another thread:
// Cut ends its stream at once, as a lost connection would, and every watch
// started with the control afterwards ends at once too, until Rearm. A
// control serves one watch at a time.
class EtcdWatchControl {
 public:
  void Cut();
  void Rearm();

  // Used by the watch: the stream's socket opened (false: it was cut
  // already) and closed.
  bool Opened(int fd);
  void Closed(int fd);

 private:
  std::mutex mu_;
  int fd_ = -1;  // the stream's socket while it is open
  bool cut_ = false;
};

class EtcdClient {
 public:
  // `endpoint` like "http://127.0.0.1:2379"; empty: the etcd_client_url
  // host setting (default "http://127.0.0.1:2379"). `timeout_sec` bounds
  // each HTTP exchange.
  explicit EtcdClient(std::string endpoint = "", int timeout_sec = 5);

  const std::string& endpoint() const { return endpoint_; }

  // Stores `value` under `key`, attached to `lease` when not 0.
  int Put(const std::string& key, const std::string& value, int64_t lease = 0) const;

  // Reads one key: kEtcdOk with the value, kEtcdNotFound when absent.
  int Get(const std::string& key, std::string* value) const;
  // The same with the key's revisions and lease (`kv` whole).
  int GetKv(const std::string& key, EtcdKv* kv) const;

  // Every key starting with `prefix`, sorted by key. kEtcdOk even when the
  // range is empty. With `keys_only` the values are left empty. `revision`
  // (optional) gets the store revision the answer reflects; `at_revision`
  // (when not 0) reads the keys as they were at that revision
  // (kEtcdCompacted when it is older than the kept history).
  int GetPrefix(const std::string& prefix, std::vector<EtcdKv>* out, bool keys_only = false,
                int64_t* revision = nullptr, int64_t at_revision = 0) const;

  // Follows every key under each of `prefixes` from `start_revision` (> 0)
  // on one stream: `on_events` gets each batch of changes in the store's
  // order (events of several prefixes interleave by revision) and ends the
  // watch by answering false. Runs until then, until `control` (optional)
  // cuts it, or until the stream fails. kEtcdOk when `on_events` ended it;
  // kEtcdCompacted when `start_revision` is older than the kept history
  // (`compact_revision`, optional, gets the oldest revision kept);
  // kEtcdUnreachable when the stream could not start, was lost or cut (also
  // when the member lost its cluster's leader: the member then ends it);
  // kEtcdBadAnswer for a refused watch or a message that does not parse;
  // kEtcdStalled when `progress` (optional) set a deadline and the member
  // said nothing for that long (a paused or stuck member) on any one of
  // the stream's watches (notices come per watch: one watch silent while
  // the others hear on ends the stream all the same; a watch is allowed a
  // second more, as the member skips its next notice after a change), or
  // did not create them all within that. Any watch the member cancels ends the stream too.
  // One stream takes about a dozen prefixes (its create requests in 3.5 KiB,
  // etcd_client.cc WatchRequestBody); more are refused (kEtcdBadArgument).
  int Watch(const std::vector<std::string>& prefixes, int64_t start_revision,
            const std::function<bool(const std::vector<EtcdEvent>&)>& on_events,
            EtcdWatchControl* control, int64_t* compact_revision = nullptr,
            EtcdWatchProgress* progress = nullptr) const;

  // Deletes one key (`prefix` false) or every key starting with it.
  // `deleted` (optional) gets the number of keys removed.
  int Delete(const std::string& key, bool prefix = false, int64_t* deleted = nullptr) const;

  // Runs one transaction. `txn` is the gateway's TxnRequest with keys and
  // values in plain text (this call encodes the members "key",
  // "range_end" and "value" at any depth). `succeeded` gets whether the
  // compares held; `response` (optional) the raw answer.
  //
  // Put, Delete and Txn made by a thread that holds record locks carry the
  // locks' fences (qxc/store/lock_fence.h) in the same transaction: when a
  // lock is no longer held nothing is written and they answer
  // kEtcdLockLost.
  int Txn(const Json::Value& txn, bool* succeeded, Json::Value* response = nullptr) const;
  // A transaction without the fences, for the record locks' own keys
  // (taking and releasing a lock is no write made under one).
  int TxnUnfenced(const Json::Value& txn, bool* succeeded, Json::Value* response = nullptr) const;

  // Leases: grant one living `ttl_sec` seconds, renew it, revoke it (which
  // deletes every key attached). KeepAlive answers kEtcdNotFound once the
  // lease has expired.
  int LeaseGrant(int ttl_sec, int64_t* lease_id) const;
  int LeaseKeepAlive(int64_t lease_id) const;
  int LeaseRevoke(int64_t lease_id) const;

  // kEtcdOk when the member answers its status call.
  int Ping() const;
  // This member's status: `db_size` the bytes of its database file,
  // `db_in_use` the bytes of it that hold data (the rest is free pages a
  // defragmentation gives back), `revision` the store's newest revision
  // (each optional).
  int Status(int64_t* db_size, int64_t* db_in_use, int64_t* revision = nullptr) const;
  // Defragments this member's database file (the member answers nothing
  // else meanwhile: give the client a time-out to match).
  int Defragment() const;
  // Drops the history before `revision` (the members compact on their own
  // as well; see qxc/services/service_defs.cc).
  int Compact(int64_t revision) const;

  // Cluster membership, as the gateway gives it: `members` gets the array
  // of {"ID" (decimal text), "name", "peerURLs", "clientURLs"}; MemberAdd
  // gives the new member's object in `added` (optional). A member that has
  // not started yet has an empty name.
  int MemberList(Json::Value* members) const;
  int MemberAdd(const std::vector<std::string>& peer_urls, Json::Value* added) const;
  int MemberRemove(const std::string& member_id) const;
  // A member that does not vote ("isLearner" in the list) until promoted:
  // its start changes no quorum. MemberPromote answers kEtcdBadAnswer
  // while the learner is behind its leader, kEtcdNotFound for no such
  // member.
  int MemberAddLearner(const std::vector<std::string>& peer_urls, Json::Value* added) const;
  int MemberPromote(const std::string& member_id) const;
  // Replaces the peer URLs of a member.
  int MemberUpdate(const std::string& member_id, const std::vector<std::string>& peer_urls) const;

  // The first key after every key that starts with `prefix` (range_end of
  // a prefix range).
  static std::string PrefixEnd(const std::string& prefix);

 private:
  int Call(const std::string& path, const Json::Value& body, Json::Value* answer) const;
  // Logs a write refused by the fences of the locks `tags`; kEtcdLockLost.
  int LockLost(const std::string& what, const std::string& tags) const;

  std::string endpoint_;
  int timeout_sec_;
};

// Compares of a transaction (EtcdClient::Txn) on whether one key exists:
// it was created and not deleted since, or it is absent.
Json::Value EtcdCompareKeyExists(const std::string& key);
Json::Value EtcdCompareKeyAbsent(const std::string& key);
// A compare on whether `key` holds exactly `value`.
Json::Value EtcdCompareValue(const std::string& key, const std::string& value);
// A compare on whether `key` was last written at `mod_revision` (nothing
// wrote it since it was read).
Json::Value EtcdCompareModRevision(const std::string& key, int64_t mod_revision);

// Base64 (standard alphabet, padded) helpers used with the gateway.
std::string Base64Encode(const std::string& in);
bool Base64Decode(const std::string& in, std::string* out);

}  // namespace UlvoQXC
