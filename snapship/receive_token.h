// Receive tokens: the random texts (UUIDs) that a receiving host issues for a
// destination folder and that a transfer (a receiver session or an import
// job) presents to be admitted into it.
//
// The tokens of one host live in one JSON file, the token map
// ("/usr/ulvo/etc/ulvobtrfsreplica/btrfs_snap_replica_recv_token" under the
// host root): {"<token>": {"time": <issue time>, "lock": "yes"|"no",
// "recv_path": <destination>, "recv_vol_path": <its volume>,
// "recv_backup_path": <backup subvolume of an interrupted transfer or "">}}.
// Every operation reads the map under a whole-file record lock on
// "/run/lock/ulvobtrfsreplicacore/btrfs_snap_replica_recv_token.lock" (shared
// for reads, exclusive for changes) and writes it back whole (temporary file
// and rename). Nothing is kept in memory between calls.
//
// A token names files (status files, the working folder on the destination
// volume), so every operation refuses a token that is not UUID text before
// it touches anything: such a token has no entry.
//
// Result codes: 0 success, 1 failure, 32 no such token, 40 token expired,
// 41 token in use.
//
// Thread safety: the class has no state. Record locks are POSIX locks owned
// by the process: they exclude other processes; two threads of one process
// must not use the map at the same time.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoBtrfsReplicaCore {

class RecvToken {
 public:
  static constexpr int kTokenOk = 0;
  static constexpr int kTokenFailure = 1;
  static constexpr int kNoSuchToken = 32;
  static constexpr int kTokenExpired = 40;
  static constexpr int kTokenInUse = 41;

  // Default time-out of an unclaimed token, seconds.
  static constexpr unsigned kDefaultTimeout = 120;

  // Paths of the map and of its lock file (under the host root).
  static std::string mapPath();
  static std::string lockPath();
  // Name of the folder, directly under a receiving volume, that holds the
  // tokens' working folders.
  static const char* receivingDirName();

  // True when `token` is UUID text (8-4-4-4-12 hexadecimal digits).
  static bool isTokenSyntaxValid(const std::string& token);

  // `receive_token_timeout` of the transfer configuration file, read at
  // every call; 120 when absent or not a number.
  static unsigned getRecvTokenTimeout();

  // False when the map cannot be reached; true otherwise, `attr` then holds
  // the token's entry, or is left untouched when there is none.
  static bool getRecvTokenAttr(const std::string& token, Json::Value& attr);
  // Sets member `key` of the token's entry (creating the entry) and writes
  // the map; false for a malformed token or a failed write.
  static bool setRecvTokenAttr(const std::string& token, const std::string& key,
                               const std::string& value);
  // Replaces the token's entry.
  static bool setRecvTokenAttr(const std::string& token, const Json::Value& entry);
  // Removes the token's entry; true also when there was none (or the token
  // is malformed: nothing then names it).
  static bool removeRecvTokenAttr(const std::string& token);
  // `lock` "yes" / "no".
  static bool setTokenLocked(const std::string& token, bool locked);

  // Members of the token's entry; false when absent.
  static bool getRecvPath(const std::string& token, std::string& path);
  static bool getRecvVolPath(const std::string& token, std::string& volPath);
  static bool getRecvBkupPath(const std::string& token, std::string& path);
  static bool setRecvBkupPath(const std::string& token, const std::string& path);

  // Whether a presented token may start a transfer: 0, 1 (clock failure),
  // 32, 40, 41. A token with a backup path never expires; one exactly at
  // the time-out is still valid.
  static int isValidToken(const std::string& token);
  // The same check and, when it gives 0, `lock` set to "yes", in one
  // exclusive access to the map: of two transfers presenting the same token
  // only one is admitted.
  static int checkAndLockToken(const std::string& token);

  // Whether a transfer holds, or may still start on, `recvPath`. Removes
  // entries without a destination and the first expired one for the folder.
  static bool isRecvPathBusy(const std::string& recvPath);
  // 1 a resumable token for `recvPath` (backup subvolume alive) is in
  // `token`; 0 none (entries for the folder without a live backup are
  // removed); -1 failure.
  static int findResumableToken(const std::string& recvPath, std::string& token);
  // Issues the token for a transfer into the existing folder `recvPath`:
  // 0 (`token` set: the resumable one, or a new one), -1 failure, -2 the
  // folder is busy. The busy check, the search for a resumable token and the
  // new entry happen in one exclusive access to the map.
  static int genRecvToken(const std::string& recvPath, std::string& token);
  // 0 removed, 1 failure, 32 no such token, 41 in use or resumable.
  static int cleanToken(const std::string& token);
  // Every `lock` "yes" set to "no".
  static bool cleanAllLock();
  // Deletes the map file.
  static void purgeAllToken();

  // The token's working folder "<recv_vol_path>/@sharesnap_receiving/<token>",
  // created when missing.
  static bool getOrCreateReceiveTmpDir(const std::string& token, std::string& dir);
  // Deletes the subvolumes directly in the token's working folder on
  // `volPath` and then the folder when empty. True also when the folder does
  // not exist; false for a malformed token (nothing is touched).
  static bool removeReceiveTmpDir(const std::string& volPath, const std::string& token);
  static bool removeReceiveTmpDir(const std::string& token);
};

}  // namespace UlvoBtrfsReplicaCore
