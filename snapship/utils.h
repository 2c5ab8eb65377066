// Static helpers of the replication transport and of the btrfs replica
// module: job tokens, checked process signalling, btrfs subvolume and volume
// checks and deletions, record locks and atomic writes of small JSON files,
// digest and list texts, the 63/64-bit word splits of the wire protocol, the
// host and package versions, the transfer configuration file and the reset of
// a job's status record.
//
// Thread safety: the functions keep no state of their own. Record locks are
// POSIX locks: they exclude other processes, not other descriptors of the
// same process, and closing any descriptor of the file drops them.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace UlvoBtrfsReplicaCore {

class Utils {
 public:
  // Sends `signal` to `pid`: 0 sent, -1 not sent (pid below 1, no such
  // process, not permitted). Use only for a process the caller started itself
  // and still holds (its own child); a pid read from a file goes through the
  // checked form below.
  static int killByPID(const int& pid, const int& signal);

  // Checked signalling of a pid read from a status record: the signal is sent
  // only when the process's start time (field 22 of /proc/<pid>/stat, clock
  // ticks since boot) equals `start_time`, so a reused pid is never hit. A
  // start time of 0 (not recorded) refuses. 0 sent, -1 not sent.
  static int killByPID(const int& pid, const int& signal, unsigned long long start_time);

  // Start time of a process (field 22 of /proc/<pid>/stat); 0 when unknown.
  static unsigned long long processStartTime(pid_t pid);

  // A new UUID text (lowercase, 36 characters). False on failure.
  static bool genToken(std::string& token);

  // True when `path` is a btrfs subvolume; a failing check is logged.
  static bool isBtrfsSubvol(const std::string& path);
  // Every snapshot, the parent (when not empty) and every non-empty clone
  // source must be subvolumes; the first that is not is logged.
  static bool isValidSubvols(std::vector<std::string> snapshots, std::string parent,
                             std::vector<std::string> cloneSources);
  // True when the file system holding `path` is btrfs.
  static bool isBtrfsPath(const std::string& path);

  // Opens `path` (created 0644; write-only for exclusive, read-only for
  // shared) and takes a whole-file POSIX record lock, waiting until granted.
  // On a lock failure fd stays open (release it with unlockJsonFile).
  static bool lockJsonFile(const std::string& path, bool exclusive, int& fd);
  // Releases the lock and closes fd (when not negative).
  static bool unlockJsonFile(const int& fd);

  // Atomic JSON write: temporary file beside `path`, flushed (file and
  // folder), renamed over it. A new file gets mode 0600; an existing one keeps
  // its owner and group and gets mode 0644. False on failure, the old file
  // then untouched.
  static bool JsonToFile(const Json::Value& value, const std::string& path);
  // Reads and parses a whole JSON file. False when unreadable or not JSON.
  static bool JsonFromFile(Json::Value& value, const std::string& path);

  // 32 lowercase hex digits of a 16-byte digest, NUL-terminated, allocated
  // with malloc (release with free); null when the allocation fails.
  static char* MD5ToString(unsigned char* digest);
  // Items joined by "," (no spaces, no trailing comma).
  static std::string vectorToString(const std::vector<std::string>& items);

  // Deletes one subvolume: 0 or -1.
  static int BtrfsDeleteSubvol(const char* path);
  // Deletes every subvolume below `dir` (and `dir` itself when removeDir):
  // 0 done, 1 failure (not btrfs, list or delete failed), 14 not a directory.
  static int BtrfsDeleteSubvols(const std::string& dir, bool removeDir);

  // Word splits of the wire protocol.
  // hi = bits 62..31, lo = (bits 30..0) << 1 | 1 (always odd); bit 63 lost.
  static void covertU63ToU32(const unsigned long long& value, unsigned& hi, unsigned& lo);
  static void covertU32ToU63(const unsigned& hi, const unsigned& lo, unsigned long long& value);
  // hi = bits 63..32, lo = bits 31..0.
  static void covertU64ToU32(const unsigned long long& value, unsigned& hi, unsigned& lo);
  static void covertU32ToU64(const unsigned& hi, const unsigned& lo, unsigned long long& value);

  // "buildnumber.smallfixnumber" of the host's version file: 0 found, 1 not
  // (version then holds the build number alone when only that was found).
  static int getNXOVer(std::string& version);
  // "version" of the package's INFO file: 0 found, 1 not.
  static int getPackageVer(std::string& version);

  // Value of `key` in a key=value file (surrounding blanks and one pair of
  // double quotes removed). False when the file or the key is missing.
  static bool getKeyValue(const std::string& file, const std::string& key, std::string& value);
  // Path of the transfer configuration file (under the host root).
  static std::string transferConfigPath();
  // Value of `key` in the transfer configuration file.
  static bool getTransferConfig(const std::string& key, std::string& value);

  // Resets the token's status record for a new send or export job: state 0,
  // errcode 0, pid -1, and both byte counters 0 unless a total is recorded
  // (a resumed transfer keeps its progress).
  static bool initSendStatus(const std::string& token);

  // Node probe against the node a stored credential names: 14 for an empty
  // credential id, host or port out of range, 1 when the credential is not
  // found, 0 when the receiver at host:port answers with that node's id,
  // else 4. Built when the site link library is part of the build.
  static int ValidateConnect(const std::string& credId, const std::string& host, unsigned port);
};

}  // namespace UlvoBtrfsReplicaCore
