// Running a program of this host: argv without a shell, with root ids,
// its output gathered.
//
// Thread safety: safe from any thread; the argument list is built before
// the fork.
#pragma once

#include <string>
#include <vector>

namespace UlvoQXC {

// Runs a program (argv, no shell) with root ids, output to `out` when given
// (at most 1 MiB); its exit code, or -1.
int QXCRunArgv(const std::vector<std::string>& argv, std::string* out = nullptr);

// Runs a program (argv, no shell) with root ids, its standard output into
// the open descriptor `out_fd` (a file the caller made with the mode it
// needs), its standard error to `err` when given (at most 1 MiB); its exit
// code, or -1 (also for a negative `out_fd`).
int QXCRunArgvToFd(const std::vector<std::string>& argv, int out_fd, std::string* err = nullptr);

}  // namespace UlvoQXC
