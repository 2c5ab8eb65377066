// The status record of one transfer job (send, receive, export, import): one
// JSON object in a status file named after the job's token, shared by the job
// process, its children and the replica engine that reports on the job.
//
// Every getter takes a shared record lock on the token's lock file, every
// setter an exclusive one, so the processes that share a token see whole
// records. A setter rewrites the whole record and truncates the file to it
// under its lock: a record is never cut, whatever its length. A setter whose
// lock cannot be taken fails without writing.
//
// The total-size task (a forked child that publishes the running estimate of
// the bytes a send moves) is driven from here as well.
//
// Thread safety: an object is used by one thread. Record locks are POSIX
// locks and belong to the process: they exclude other processes, not two
// objects of one process.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace UlvoBtrfsReplicaCore {

// Job states ("state").
enum SyncState : int {
  SYNC_STATE_STANDBY = 0,
  SYNC_STATE_RUNNING = 1,
  SYNC_STATE_ERROR = 2,
  SYNC_STATE_STOPPED = 3,
  SYNC_STATE_PAUSED = 4,
  SYNC_STATE_DONE = 5,
};

// Total-size task states ("total_size_task_state").
enum TotalSizeTaskState : int {
  TOTAL_SIZE_TASK_STANDBY = 0,
  TOTAL_SIZE_TASK_DOING = 1,
  TOTAL_SIZE_TASK_FAILED = 2,
  TOTAL_SIZE_TASK_DONE = 3,
  TOTAL_SIZE_TASK_STOPPED = 4,
};

class SyncStatus {
 public:
  // Exit status of a job process (and of the total-size task) that was stopped.
  static constexpr int kStoppedExitStatus = 250;

  // Unbound object.
  SyncStatus() = default;
  // Binds to `token` with no suffix; a failure leaves the object unbound.
  explicit SyncStatus(const std::string& token);
  // Closes the status file. A total-size task this object started and that
  // has ended is reaped.
  ~SyncStatus();
  SyncStatus(const SyncStatus&) = delete;
  SyncStatus& operator=(const SyncStatus&) = delete;

  // Binds the object: creates the folders, opens (creating 0644) the status
  // file. True when already bound (even to another token); false for an
  // empty token or when a folder or the file cannot be made.
  bool init(std::string token, const std::string& suffix);
  static bool initSyncStatus(SyncStatus& status, const std::string& token,
                             const std::string& suffix);
  static bool initSyncStatus(SyncStatus& status, const std::string& token);

  bool isValid() const;
  // Status path set and the file exists.
  bool isFileExist() const;

  const std::string& token() const { return token_; }
  const std::string& statusPath() const { return status_path_; }

  // Paths (under the host root). The suffix is "" for send, export and import
  // jobs and "recv" for the receiver.
  static std::string getFileName(const std::string& token, const std::string& suffix);
  static std::string getFileLockName(const std::string& token, const std::string& suffix);
  // Creates the dump folder when missing.
  static std::string getDumpFileName(const std::string& token);

  // Removes the status, lock and dump files of a record when its status file
  // exists. Always true.
  static bool cleanFile(const std::string& token, const std::string& suffix);
  static bool cleanFile(const std::string& token);

  // Writes bytes that could not be sent to the token's dump file, created
  // with mode 0600 (it may hold guest data) and truncated.
  static void dumpBufferToFile(const std::string& token, const char* data, unsigned long length);

  // Record lock (shared or exclusive), waiting until granted.
  bool lockFile(bool exclusive);
  bool unlockFile();

  // Raw access without locking: the parsed record (null when unbound,
  // unreadable or empty) and the whole-record write (truncating the file).
  Json::Value getJsonStatusAttr();
  bool setJsonStatusAttr(const Json::Value& record);

  // Getters: true when every key is present; outputs untouched otherwise.
  bool getState(int& state, int& errcode);
  bool getProgress(unsigned long long& synced, unsigned long long& total);
  bool getStateAndProgress(int& state, int& errcode, unsigned long long& synced,
                           unsigned long long& total);
  bool getSyncedSize(unsigned long long& synced);
  bool getPid(int& pid);
  // The pid with its recorded start time (0 when none was recorded).
  bool getPid(int& pid, unsigned long long& start_time);
  bool getTotalSizeTaskPid(int& pid);
  bool getTotalSizeTaskPid(int& pid, unsigned long long& start_time);
  bool getTotalSizeTaskState(int& state);
  bool getSenderNXO(std::string& value);
  bool getSenderPkgVer(std::string& value);
  bool getParent(std::string& value);
  bool getCloneSrc(std::string& value);
  // Emptied first; a null value gives an empty list and true.
  bool getSuccessSnapshots(std::vector<std::string>& names);
  // "total_sync_size", 0 when missing.
  unsigned long long getTotalSize();

  // Setters: one exclusive-locked read-modify-write each.
  // State and error code together, in one cycle.
  bool setStatus(const int& state, const int& errcode);
  bool setSyncedSize(const unsigned long long& synced);
  bool setTotalSize(const unsigned long long& total);
  // Records the pid and its start time ("pid_start_time"; 0 for pid < 1).
  bool setPid(const int& pid);
  bool setTotalSizeTaskPid(const int& pid);
  bool setTotalSizeTaskState(const int& state);
  bool setSenderNXO(const std::string& value);
  bool setSenderPkgVer(const std::string& value);
  bool setParent(const std::string& value);
  bool setCloneSrc(const std::string& value);
  // An empty list is stored as null.
  bool setSuccessSnapshots(const std::vector<std::string>& names);

  // Checked signalling of the recorded processes: the signal goes only to
  // the process whose pid and start time the record holds. 0 sent, -1 not.
  int signalJobProcess(int signal);
  int signalTotalSizeTask(int signal);

  // --- Total-size task ---

  // Checks the paths (parent, snapshots, clone sources must be subvolumes;
  // empty clone entries skipped) and starts the size estimate; `stream`
  // yields "About:%llu" lines. An empty snapshot list is true with nothing
  // started. `size` is left as given.
  static bool getTotalSize(std::vector<std::string> snapshots, std::string parent,
                           std::vector<std::string> cloneSources, unsigned long long& size,
                           FILE** stream);
  // Publishes every "About:%llu" line of the stream as "total_sync_size".
  // False for a null stream, a failed write, or a stop request (SIGTERM
  // handled by the job's handler) while waiting for a line. The stream's
  // descriptor is read directly (nothing may have been read through the
  // FILE before); the stream is not closed here.
  bool setTotalSize(FILE* stream);
  // Body of the task: 0 success (state 3 with the last estimate), 1 failure
  // (state 2). A stop request ends the process with status 250 after state 4
  // was written.
  int processTotalSize(const std::vector<std::string>& snapshots, const std::string& parent,
                       const std::vector<std::string>& cloneSources);
  // Prepares the task fields (total 0, pid -1, state 0) and forks the task:
  // 0 started, 1 a field write failed, 17 the fork failed. The child's pid is
  // stored in `task_pid` when given; the caller reaps it (waitTotalSizeTask)
  // or leaves it to this object's destructor.
  int setTotalSizeAsync(const std::vector<std::string>& snapshots, const std::string& parent,
                        const std::vector<std::string>& cloneSources, pid_t* task_pid = nullptr);
  // Reaps a total-size task this process started: true when it has ended
  // (exit status in `exit_status`: its exit code, or 128 + signal). With
  // `block` false, returns false at once while it runs.
  static bool waitTotalSizeTask(pid_t pid, int* exit_status, bool block);
  // The same for the task this object started last; true also when there is
  // none left to reap.
  bool waitTotalSizeTask(int* exit_status, bool block);

  // The size estimate behind getTotalSize: starts a stream of "About:%llu"
  // lines for (snapshots, clone sources, parent) and closes it (reaping what
  // runs behind it). The platform's btrfs estimate by default; a process may
  // put another in place (null restores the default).
  using SizeEstimateStart = bool (*)(const std::vector<std::string>& snapshots,
                                     const std::vector<std::string>& clone_sources,
                                     const std::string& parent, FILE** stream);
  using SizeEstimateClose = int (*)(FILE* stream);
  static void setSizeEstimator(SizeEstimateStart start, SizeEstimateClose close);

 private:
  // Shared-locked read of the record.
  Json::Value readLocked();
  // Exclusive-locked read-modify-write; false when unbound, the lock cannot
  // be taken or the write fails.
  template <typename Fn>
  bool update(Fn&& fn);
  bool getString(const char* key, std::string& value);
  bool setValue(const char* key, const Json::Value& value);

  std::string token_;
  std::string status_path_;
  std::string lock_path_;
  int status_fd_ = -1;
  int lock_fd_ = -1;
  pid_t task_pid_ = -1;
};

}  // namespace UlvoBtrfsReplicaCore
