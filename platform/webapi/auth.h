// Users, passwords, sessions, one-time codes and the cluster credential of
// one host.
//
// Users: <root>/etc/talvenor/users.json (0600):
//   {"<name>":{"hash":"pbkdf2-sha256$<iter>$<salt hex>$<hash hex>","admin":bool,
//              "otp_secret":"<base32 or empty>"}}
// Sessions: random 128-bit ids (32 hex digits) given to the client; only
// their SHA-256 is kept, in memory and as one file per session under
// <root>/var/lib/talvenor/sessions (folder 0700, files 0600) holding
// {"user","expires"[,"tag"]}, so sessions survive a restart. Logins expire
// after the session time-out; granted sessions after their own (or never).
// Cluster credential: the content of <root>/etc/talvenor/cluster.key,
// compared in constant time.
//
// Thread safety: Auth is shared by the front's request threads; every
// public member may be called concurrently.
#pragma once

#include <json/json.h>
#include <sys/stat.h>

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
};

class Auth {
 public:
  Auth(long long session_ttl_seconds, int pbkdf2_iterations);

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
  // kErrInternal when the session cannot be stored.
  int Login(const std::string& account, const std::string& password, const std::string& otp,
            std::string* sid);

  // kAuthOk and the caller in `who`; kErrSessionInvalid for an unknown or
  // expired session, or one whose user no longer exists.
  int CheckSession(const std::string& sid, Identity* who);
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
    time_t expires = 0;
    std::string tag;
  };
  // Stores a new session of `user` (existence already checked).
  int NewSession(const std::string& user, const std::string& tag, long long ttl_seconds,
                 std::string* sid);
  bool ReadUsers(Json::Value* users);  // cached by file change time; caller holds mu_
  bool WriteUsers(const Json::Value& users, std::string* error);
  std::string SessionDir() const;

  long long ttl_;
  int iterations_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;  // by SHA-256 hex of the id
  Json::Value users_cache_;
  struct timespec users_mtime_ = {0, 0};
  ino_t users_ino_ = 0;
  bool users_loaded_ = false;
};

}  // namespace apihost
