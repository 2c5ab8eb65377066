// Running a program as a child: the one way this system starts a program
// whose answer it reads.
//
// The child runs argv without a shell, with these guarantees:
//   - its standard input is /dev/null: it never waits for, nor reads, what
//     its caller's input holds;
//   - it has no controlling terminal: when the caller has one (a host
//     started from a terminal), the child runs in a session of its own, so
//     that nothing it starts (a password agent of a client library) takes
//     the terminal or writes to it. A caller without a terminal keeps the
//     child in the caller's process group, so a stop sent to that group (a
//     background task's stop) reaches the child too;
//   - its standard output is what the caller reads as its answer, its
//     standard error is kept apart: warnings and noise never enter the
//     answer, and the error text stays available as the reason of a
//     failure;
//   - the caller's memory is not copied for it (posix_spawn);
//   - SIGPIPE, SIGTERM, SIGINT, SIGHUP and SIGQUIT start at their default
//     action and no signal is blocked in it, whatever the caller set.
//
// Thread safety: safe from any thread. The caller's ids are the child's:
// a caller that needs root raises its ids around the call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace talvenor {

// What a child run gathers, and where its output goes.
struct ChildRun {
  // Where the standard output goes: gathered into `out` when negative, else
  // into this open descriptor (a file the caller made with the mode it
  // needs); the descriptor stays the caller's.
  int out_fd = -1;
  // Called with each line of the standard output as it comes (without its
  // end, "\n" or "\r"; at most 4 KiB a line); only for gathered output.
  std::function<void(const std::string&)> on_line;
  // Holds the child's pid while it runs, 0 otherwise (for a caller that
  // must stop just this child, e.g. from a signal handler).
  std::atomic<pid_t>* running = nullptr;

  // Results: the standard output (at most 1 MiB) and the standard error (at
  // most 1 MiB), each as written.
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) as a child as described above, fills `run`
// and answers its exit code: 127 when the program could not be started
// (no such file, not executable), -1 when it could not be run (no pipe,
// empty argv) or it ended by a signal.
int RunChild(const std::vector<std::string>& argv, ChildRun* run);

// The last non-empty line of a child's standard error, trimmed (at most 512
// bytes), for a reason in words; "" when it wrote none.
std::string ChildErrorLine(const std::string& err);

}  // namespace talvenor
