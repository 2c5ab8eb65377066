// The user-visible cluster log of this host: one SQLite database,
// <root>/var/lib/talvenor/clusterlog.db (mode 0600), one row per line with
// the time, the user, the priority (1 error, 2 warning, 3 information), the
// text and this host's id. Values are always bound parameters.
//
// Thread safety: every function opens its own connection; calls from many
// threads and processes at once are serialised by SQLite (with a busy
// time-out of a few seconds).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ULVO {
class APIRequest;
}

namespace UlvoQXC {

enum ClusterLogPriority : int {
  kClusterLogError = 1,
  kClusterLogWarning = 2,
  kClusterLogInfo = 3,
};

// One line of the cluster log.
struct ClusterLogEntry {
  int64_t id = 0;
  int64_t time = 0;  // seconds since the epoch
  std::string user;
  int priority = 0;
  std::string text;
  std::string host_id;
};

// Appends one line: `fmt` and the values as printf. 0 when stored; negative
// when the priority is not 1, 2 or 3 or the database
// cannot be written (each logged to the system log).
int ClusterLogAdd(const std::string& user, int priority, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The same line in the name of the request's login user. Written only for a
// request a user sent: nothing (and 0) for a null request, a request with no
// login user, or one that another host of the cluster sent with the cluster
// credential (its environment "auth" is "cluster").
int ClusterLogAddOnlyFromUser(const ULVO::APIRequest* request, int priority, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Reads the lines with an id greater than `after_id`, oldest first, at most
// `limit` (0: no limit). 0 on success (also when there is none).
int ClusterLogRead(std::vector<ClusterLogEntry>* out, int64_t after_id = 0, int limit = 0);

// Sequence numbers of the last line added and the last line deleted
// (0 and 0 for a log that never had a line). 0 on success.
int ClusterLogGetSeqNum(int64_t* add_seq, int64_t* del_seq);

// Writes a consistent copy of the database to a new file (mode 0600) under
// <root>/tmp and gives its path. The caller removes it. 0 on success.
int ClusterLogBackupDB(std::string& path);

// Deletes every line (the deleted sequence number becomes the last added
// one). 0 on success.
int ClusterLogDBClear();

// The database file.
std::string ClusterLogDBPath();

}  // namespace UlvoQXC
