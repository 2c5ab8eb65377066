// Signal handling of transfer jobs.
//
// A job is stopped or paused from outside by a signal. Handlers only record
// the request in lock-free process-wide flags; locking files, writing the
// status record, logging and leaving the process happen in the job's own
// flow, which checks the flags between its steps and waits for input with
// waitReadable so that a request wakes it at once:
//   - send job: SIGUSR1 sets gblStopped, SIGTERM and SIGPIPE set gblPaused;
//     the sender winds down by its own path (results 250 and 249).
//   - export job, import job, total-size task: SIGTERM (and SIGPIPE, plus
//     SIGSYS and SIGXFSZ for the import job) record a stop request; the flow
//     then calls the matching finish* function, which writes the record and
//     ends the process with exit status 250.
// SIGSEGV is never handled: a fault keeps its default action.
//
// Thread safety: all members are process-wide; the handlers are
// async-signal-safe. The finish* functions and install are called from the
// job's main flow.
#pragma once

#include <atomic>
#include <string>

namespace UlvoBtrfsReplicaCore {

class SyncStatus;

class SignalHandler {
 public:
  // Token of the export or import job of this process ("" for a send job).
  // A forked child starts with its parent's value.
  static std::string _token;

  // Send-job flags (lock-free).
  static std::atomic<bool> gblStopped;
  static std::atomic<bool> gblPaused;

  // Handlers.
  static void handleSnapSend(int signal);
  static void handleSnapExport(int signal);
  static void handleSnapImport(int signal);
  static void handleTotalSizeProc(int signal);

  // Installs `handler` for `signal` without SA_RESTART, so a blocking wait is
  // interrupted. SIGSEGV and SIGKILL are refused (false) and left alone.
  static bool install(int signal, void (*handler)(int));
  // The handler sets of each job kind.
  static void installSendHandlers();
  static void installExportHandlers();
  static void installImportHandlers();
  static void installTotalSizeHandlers();

  // True once an export, import or total-size handler recorded a stop.
  static bool stopRequested();
  // The signal that requested the stop (0 when none).
  static int stopSignal();
  // Forgets recorded requests and flags (a process reusing its handlers).
  static void reset();

  // Waits until `fd` is readable, letting stop signals in only while
  // waiting (no request is lost between the check and the wait).
  // 1 readable, 0 a stop was requested, -1 error.
  static int waitReadable(int fd);

  // Ends a stopped export job: state 3, errcode 0 for _token when it is set
  // and its record can be bound; then _exit(250).
  [[noreturn]] static void finishExportStop();
  // Ends a stopped import job: as export, then removes the token's receive
  // entry through the remover set below; then _exit(250).
  [[noreturn]] static void finishImportStop();
  // Ends a stopped total-size task: "total_size_task_state" 4 in the task's
  // own record (`own`, when bound) or else in _token's; then _exit(250).
  [[noreturn]] static void finishTotalSizeStop(SyncStatus* own);

  // Remover of a token's receive entry, used by finishImportStop; returns
  // false on failure. Set by the import job.
  using RecvEntryRemover = bool (*)(const std::string& token);
  static void setRecvEntryRemover(RecvEntryRemover remover);

 private:
  static std::atomic<int> stop_signal_;
  static RecvEntryRemover remover_;
};

}  // namespace UlvoBtrfsReplicaCore
