/*
 * Turns signals into atomic flags for ordinary code to poll, and ends a stopped process with its
 * state recorded. The handlers only store a value; status files and logging are left to the finish
 * functions, which call _exit and do not return. Sending has its own pair of flags, while the
 * other handlers share stop_signal_, the one that stopRequested and waitReadable look at.
 */
#include "snapship/signal_handler.h"

#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "snapship/sync_status.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {

// A handler can interrupt a thread in the middle of an access to a flag; an atomic built on a lock
// could then deadlock.
static_assert(std::atomic<bool>::is_always_lock_free, "flags must be lock-free");
static_assert(std::atomic<int>::is_always_lock_free, "flags must be lock-free");

std::string SignalHandler::_token;
std::atomic<bool> SignalHandler::gblStopped{false};
std::atomic<bool> SignalHandler::gblPaused{false};
std::atomic<int> SignalHandler::stop_signal_{0};
SignalHandler::RecvEntryRemover SignalHandler::remover_ = nullptr;

void SignalHandler::handleSnapSend(int signal) {
  if (signal == SIGUSR1) {
    gblStopped.store(true);
  } else if (signal == SIGTERM || signal == SIGPIPE) {
    gblPaused.store(true);
  }
}

void SignalHandler::handleSnapExport(int signal) {
  if (signal == SIGTERM || signal == SIGPIPE) stop_signal_.store(signal);
}

void SignalHandler::handleSnapImport(int signal) {
  if (signal == SIGTERM || signal == SIGSYS || signal == SIGXFSZ) stop_signal_.store(signal);
}

void SignalHandler::handleTotalSizeProc(int signal) {
  if (signal == SIGTERM || signal == SIGPIPE) stop_signal_.store(signal);
}

bool SignalHandler::install(int signal, void (*handler)(int)) {
  // SIGKILL and SIGSTOP cannot be caught, and a SIGSEGV handler that merely returns would run the
  // faulting instruction again without end.
  if (signal == SIGSEGV || signal == SIGKILL || signal == SIGSTOP) return false;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART an interrupted blocking call can fail with EINTR, which lets its caller
  // look at the flags.
  sa.sa_flags = 0;
  return sigaction(signal, &sa, nullptr) == 0;
}

void SignalHandler::installSendHandlers() {
  install(SIGUSR1, handleSnapSend);
  install(SIGTERM, handleSnapSend);
  install(SIGPIPE, handleSnapSend);
}

void SignalHandler::installExportHandlers() { install(SIGTERM, handleSnapExport); }

void SignalHandler::installImportHandlers() {
  install(SIGTERM, handleSnapImport);
  install(SIGSYS, handleSnapImport);
  install(SIGXFSZ, handleSnapImport);
  // Writing to a closed pipe then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

void SignalHandler::installTotalSizeHandlers() {
  install(SIGTERM, handleTotalSizeProc);
  install(SIGPIPE, handleTotalSizeProc);
}

bool SignalHandler::stopRequested() { return stop_signal_.load() != 0; }

int SignalHandler::stopSignal() { return stop_signal_.load(); }

void SignalHandler::reset() {
  stop_signal_.store(0);
  gblStopped.store(false);
  gblPaused.store(false);
}

// Waits without a time limit: 1 when ppoll reports an event on fd (a hang-up or error counts too),
// 0 when the flag test finds a stop request, even if data is ready, -1 on another failure. The
// stop signals are blocked from before the test, and ppoll restores the old mask only while it
// waits; otherwise a signal arriving between the two would set the flag and the wait would go on
// regardless.
int SignalHandler::waitReadable(int fd) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGPIPE);
  sigaddset(&block, SIGSYS);
  sigaddset(&block, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &block, &old);
  int result;
  for (;;) {
    if (stopRequested()) {
      result = 0;
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int rc = ppoll(&p, 1, nullptr, &old);
    if (rc > 0) {
      result = 1;
      break;
    }
    if (rc < 0 && errno == EINTR) continue;
    result = -1;
    break;
  }
  // A signal still pending is delivered here, so the stop flag can be set although the result is
  // 1.
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return result;
}

void SignalHandler::finishExportStop() {
  if (!_token.empty()) {
    SyncStatus status;
    if (SyncStatus::initSyncStatus(status, _token) && !status.setStatus(SYNC_STATE_STOPPED, 0))
      talvenor::Log(LOG_DEBUG, "%s:%d Failed to set sync status as stopped", __FILE__, __LINE__);
  }
  _exit(SyncStatus::kStoppedExitStatus);
}

void SignalHandler::finishImportStop() {
  if (!_token.empty()) {
    SyncStatus status;
    if (SyncStatus::initSyncStatus(status, _token)) {
      if (!status.setStatus(SYNC_STATE_STOPPED, 0))
        talvenor::Log(LOG_DEBUG, "%s:%d Failed to set sync status as stopped", __FILE__, __LINE__);
      // The remover runs only when the status could be opened, but also when writing the stopped
      // state failed.
      if (remover_ != nullptr && !remover_(_token))
        talvenor::Log(LOG_DEBUG, "%s:%d Failed to remove token:(%s), err:(%d)", __FILE__, __LINE__,
                      _token.c_str(), errno);
    }
  }
  _exit(SyncStatus::kStoppedExitStatus);
}

void SignalHandler::finishTotalSizeStop(SyncStatus* own) {
  // Declared outside the branch because status may point to it until the end of the function.
  SyncStatus by_token;
  SyncStatus* status = nullptr;
  if (own != nullptr && own->isValid()) {
    status = own;
  } else if (!_token.empty() && SyncStatus::initSyncStatus(by_token, _token)) {
    status = &by_token;
  }
  if (status != nullptr && !status->setTotalSizeTaskState(TOTAL_SIZE_TASK_STOPPED)) {
    talvenor::Log(LOG_DEBUG, "%s:%d Failed to set total-size task STOPPED state, token: %s",
                  __FILE__, __LINE__, status->token().c_str());
  }
  _exit(SyncStatus::kStoppedExitStatus);
}

void SignalHandler::setRecvEntryRemover(RecvEntryRemover remover) { remover_ = remover; }

}  // namespace UlvoBtrfsReplicaCore
