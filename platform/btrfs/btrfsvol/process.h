// Running programs by argument vector, never through a shell.
//
// Thread safety: safe from any thread (posix_spawn); the descriptors passed in
// belong to the caller.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace talvenor::btrfs {

// Starts argv[0] (an absolute path) with argv. Each of in/out/err, when not
// -1, becomes the child's descriptor 0/1/2; other descriptors the caller
// opened with O_CLOEXEC stay closed in the child. Returns the pid or -1 with
// errno set.
pid_t Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd);

// Waits for `pid`; returns its wait status, or -1 on error.
int WaitStatus(pid_t pid);

// Exit code of a wait status: the exit status, 128+signal when killed, -1 on
// a failed wait.
int ExitCode(int status);

// Runs argv to completion with stdin from /dev/null, collecting stdout (and
// stderr when `err` is given). Returns the exit code (see ExitCode) or -1.
int RunCapture(const std::vector<std::string>& argv, std::string* out, std::string* err);

}  // namespace talvenor::btrfs
