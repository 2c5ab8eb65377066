// Users, passwords, sessions, one-time codes and the cluster credential of
// one host.
//
// Users: <root>/etc/talvenor/users.json (0600):
//   {"<name>":{"hash":"pbkdf2-sha256$<iter>$<salt hex>$<hash hex>","admin":bool,
//              "otp_secret":"<base32 or empty>"}}
// Sessions: random 128-bit ids (32 hex digits) given to the client; only
// their SHA-256 is kept, in memory and as one file per session under
// <root>/var/lib/talvenor/sessions (folder 0700, files 0600) holding
// {"user","account","expires"[,"tag"]}, so sessions survive a restart.
// Logins expire after the session time-out; granted sessions after their
// own (or never). A session belongs to its account as it was when the
// session was made ("account": a digest of the name and the stored password
// hash, whose salt is drawn anew at every password set): an account made
// again under the same name, or whose password is set, ends every session
// made before (a removed account's sessions are refused meanwhile). Session
// files without "account" (older ones) are dropped when read.
// Cluster credential: the content of <root>/etc/talvenor/cluster.key,
// compared in constant time.
//
// Thread safety: Auth is shared by the front's request threads; every
// public member may be called concurrently.
#pragma once

#include <json/json.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace apihost {

struct Identity {
  std::string user;
  bool admin = false;
  bool cluster = false;  // authenticated by the cluster credential
};

// Framework error codes (docs/platform.md).
enum AuthCode : int {
  kAuthOk = 0,
  kErrInternal = 100,  // no session could be made or kept
  kErrPermission = 105,
  kErrSessionInvalid = 106,
  kErrNotLoggedIn = 119,
  kErrBadAccount = 400,
  kErrOtp = 403,
  kErrLoginThrottled = 407,  // too many failed logins: wait before the next try
};

// Failed logins in a row per key (an account name, a client address). The
// first kFree failures cost nothing more; after that each attempt must wait
// a delay that doubles with every failure (1 s, 2 s, 4 s ... kMaxDelay). A
// success forgets the key's failures; so does a quiet time of kForget after
// its last failure, which ends the burst.
//
// Attempts in progress are counted too (Begin, End): a key is busy while its
// recorded failures plus its attempts in progress reach kFree, so that
// parallel guesses get no more password checks than sequential ones, while
// correct logins are never refused for failures that did not happen (a busy
// key's attempt waits for the one before it, it is not refused).
//
// Thread safety: none; Auth guards its throttle with a mutex.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFree = 5;
  static constexpr std::chrono::seconds kMaxDelay{60};
  static constexpr std::chrono::seconds kForget{900};
  static constexpr size_t kMaxKeys = 10000;

  // Whole seconds (rounded up) `key` must still wait; 0 when it may try.
  long long Wait(const std::string& key, Clock::time_point now) const;
  // True when an attempt of `key` must wait for one in progress to end:
  // attempts in progress plus recorded failures reach kFree (so in a burst
  // past the free failures, attempts go one at a time).
  bool Busy(const std::string& key, Clock::time_point now) const;
  // An attempt of `key` starts; End must follow once it is decided.
  void Begin(const std::string& key, Clock::time_point now);
  // An attempt of `key` has been decided (call before Fail or Succeed).
  void End(const std::string& key);
  // Counts a failure of `key`; true when it begins a burst (the key had
  // no failure counted).
  bool Fail(const std::string& key, Clock::time_point now);
  // Forgets the failures of `key`; the failures it had counted.
  int Succeed(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    int in_progress = 0;
    Clock::time_point last;
  };
  // The delay after `failures` failures in a row.
  static Clock::duration Delay(int failures);
  // The failures of `e` that still count at `now`.
  static int Counted(const Entry& e, Clock::time_point now);
  // The entry of `key`, made room for within kMaxKeys.
  Entry& Slot(const std::string& key, Clock::time_point now);
  std::map<std::string, Entry> entries_;
};

class Auth {
 public:
  Auth(long long session_ttl_seconds, int pbkdf2_iterations);
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // Creates the users file with the administrator "admin" when it holds no
  // user: password `admin_password` when not empty, else a generated one
  // returned in `generated`. False on a write failure.
  bool EnsureAdmin(const std::string& admin_password, std::string* generated, std::string* error);

  // Adds or replaces a user. False on bad input or a write failure.
  bool SetUser(const std::string& name, const std::string& password, bool admin,
               const std::string& otp_secret, std::string* error);

  // kAuthOk with a new session id in `sid`; kErrBadAccount for an unknown
  // account or a wrong password (same answer and cost for both); kErrOtp when
  // the account needs a one-time code and `otp` is missing or wrong;
  // kErrInternal when the session cannot be stored. Failures are throttled
  // per account and per client address `remote` (LoginThrottle): while
  // either must wait, the answer is kErrLoginThrottled with the seconds
  // left in `retry_after`, and no password is checked; while either is busy
  // the attempt first waits for the attempts in progress to end. The outcome is
  // logged: a success, and the first failure of a burst (later failures of
  // the burst are counted, and the success that ends it says how many).
  int Login(const std::string& account, const std::string& password, const std::string& otp,
            const std::string& remote, std::string* sid, long long* retry_after = nullptr);

  // kAuthOk and the caller in `who`; kErrSessionInvalid for an unknown or
  // expired session, one whose account no longer exists or is no longer
  // the one it was made for (made again, password set since), or one bound to an
  // address (tag "remote_ip:<address>") that is used from any other peer
  // address `peer` (such a session stays, for its own address).
  int CheckSession(const std::string& sid, Identity* who, const std::string& peer = "");
  void Logout(const std::string& sid);

  // A session granted without a password (for a module, see
  // webapi/session.h): kAuthOk and the id in `sid`; kErrBadAccount when
  // `user` does not exist; kErrInternal when it cannot be stored. The tag is
  // kept with the session; `ttl_seconds` <= 0 never expires.
  int Grant(const std::string& user, const std::string& tag, long long ttl_seconds,
            std::string* sid);
  // Ends a session; when `only_user` is not empty, only a session of that
  // user. True when a matching session was ended.
  bool Revoke(const std::string& sid, const std::string& only_user);

  // The session store as the NAS CGI session library sees it (webapi/session.h
  // "store" calls). GrantMeta is Grant with a record of options `meta`
  // {"app","extra","hidden","keep_id"}; with keep_id the id itself is kept
  // in the (root-only) record so that it can be handed out again.
  int GrantMeta(const std::string& user, const Json::Value& meta, long long ttl_seconds,
                std::string* sid);
  // Live sessions: [{"key","user","app","extra","hidden"[,"sid"]}]; "key" is
  // the stored digest, "sid" only for sessions granted with keep_id.
  Json::Value ListSessions();
  // Ends the session stored under digest `key`; true when it existed.
  bool RemoveKey(const std::string& key);
  // The record (as ListSessions) of a live session; false when unknown.
  bool FindSession(const std::string& sid, Json::Value* record);

  // True when `presented` equals the cluster credential (a missing or empty
  // key file matches nothing).
  bool CheckClusterKey(const std::string& presented);

  // Reads the session files left by an earlier run; drops expired ones.
  void LoadSessions();

  // Password hashing: "pbkdf2-sha256$<iter>$<salt hex>$<hash hex>".
  static std::string HashPassword(const std::string& password, int iterations);
  static bool VerifyPassword(const std::string& password, const std::string& stored);
  // TOTP (RFC 6238: HMAC-SHA1, 30 s steps, 6 digits) for a base32 secret.
  static std::string TotpCode(const std::string& base32_secret, time_t now);
  // Accepts the code of the current step and of one step either side.
  static bool TotpCheck(const std::string& base32_secret, const std::string& code, time_t now);
  // A random password of 20 letters and digits.
  static std::string RandomPassword();

 private:
  struct Session {
    std::string user;
    std::string account;  // the account's identity when made (AccountBinding)
    time_t expires = 0;
    std::string tag;
    Json::Value meta;  // GrantMeta options; null for other sessions
  };
  // kAuthOk when the password (and the one-time code an account needs)
  // are right, else kErrBadAccount or kErrOtp.
  // On success `binding` gets the account's identity (see Session).
  int CheckLogin(const std::string& account, const std::string& password, const std::string& otp,
                 std::string* binding);
  // The identity of existing account `user` in `binding`; false when there
  // is no such account.
  bool Binding(const std::string& user, std::string* binding);
  // Whether session `s` (stored under `key`) still belongs to its account
  // as `users` (null: unreadable) has it: kYes for the same account with
  // the same password; kNo while there is no such account (or no readable
  // file); kEnded when the name's account was made again or its password
  // set since: the session's file is then gone, and the caller drops it
  // from sessions_. Caller holds mu_.
  enum class Bound { kYes, kNo, kEnded };
  Bound StillBound(const std::string& key, const Session& s, const Json::Value* users);
  // Stores a new session of `user` whose identity is `binding` (existence
  // already checked).
  int NewSession(const std::string& user, const std::string& binding, const std::string& tag,
                 long long ttl_seconds, std::string* sid, const Json::Value& meta = Json::Value());
  // The ListSessions record of one stored session; caller holds mu_.
  static Json::Value SessionRecord(const std::string& key, const Session& s);
  bool ReadUsers(Json::Value* users);  // a copy of FreshUsers(); caller holds mu_
  // The users file is read again only when it changed. Once read, it stays
  // open (held_fd_), and a look at it is one fstat of that descriptor: a
  // file edited in place shows a new size, mtime or ctime, one moved away a
  // new ctime (a rename changes the inode's ctime), one removed or replaced
  // by rename st_nlink 0 or a new ctime; any difference sends the next read
  // to the path. The descriptor alone is trusted only once the file's ctime
  // lies a second before the read began (see SettledBefore): until then
  // every look reads the file again by its path, so that a second change
  // within the same timestamp tick is seen too. A symbolic link in the
  // file's place is never held: it is looked at by path every time.
  struct UsersLook {
    int rc = -1;
    int look_errno = 0;
    bool by_fd = false;  // a look at the held descriptor, not the path
    struct stat st {};
  };
  // Looks at the held descriptor when it is trusted, else at the path. Runs
  // outside mu_: the descriptor number stays open for the life of Auth.
  UsersLook LookAtUsers() const;
  // The cached users file, read again when it changed; null when it cannot
  // be read (an empty object when there is none). Caller holds mu_. With
  // `looked`, the file's state as the caller found it just before (a
  // LookAtUsers result), so that the look runs outside the lock.
  const Json::Value* FreshUsers(const UsersLook* looked = nullptr);
  // Reads the file by its path and holds it open; caller holds mu_.
  const Json::Value* ReloadUsers();
  // Forgets what is known of the file (the next look reads it by path).
  void DistrustUsers();
  bool WriteUsers(const Json::Value& users, std::string* error);
  std::string SessionDir() const;

  long long ttl_;
  int iterations_;
  std::mutex throttle_mu_;
  std::condition_variable throttle_cv_;  // an attempt ended
  LoginThrottle throttle_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;  // by SHA-256 hex of the id
  Json::Value users_cache_;
  std::string users_text_;     // the bytes users_cache_ was parsed from
  bool users_parsed_ = false;  // users_text_ is valid
  struct stat users_st_ {};    // the held file as it was read
  bool users_loaded_ = false;  // users_cache_ holds the file's content
  bool users_absent_ = false;  // there was no file: users_cache_ is empty
  // The descriptor number the users file is held open on (a newer file is
  // put on the same number with dup3, so that a look outside mu_ never meets
  // a closed or reused number); -1 before the first read.
  int held_fd_ = -1;
  // held_fd_ while a fstat of it that matches users_st_ proves the file
  // unchanged; -1 while the path must be looked at.
  std::atomic<int> users_fd_{-1};
};

// Answers a worker's "store_*" side request (webapi/session.h) on behalf of
// the request `who` is serving: administrators only, except store_grant of
// the caller's own user.
Json::Value SessionStoreSide(Auth& auth, const Json::Value& ask, const Identity& who);

}  // namespace apihost
