// Running a program of this host: argv without a shell, with root ids, as
// every child of this system runs (talvenor/child.h): standard input
// /dev/null, no controlling terminal, its standard output the answer and
// its standard error kept apart.
//
// Thread safety: safe from any thread; the argument list is built before
// the child starts.
#pragma once

#include <string>
#include <vector>

#include "talvenor/child.h"

namespace UlvoQXC {

// Runs a program (argv, no shell) with root ids; `run` as RunChild fills
// it. Its exit code (127 when it could not be started), or -1.
int QXCRunChild(const std::vector<std::string>& argv, talvenor::ChildRun* run);

// Runs a program (argv, no shell) with root ids, its standard output to
// `out` and its standard error to `err` when given (at most 1 MiB each); a
// failed run's error text that no caller takes is logged. Its exit code
// (127 when it could not be started), or -1.
int QXCRunArgv(const std::vector<std::string>& argv, std::string* out = nullptr,
               std::string* err = nullptr);

// Runs a program (argv, no shell) with root ids, its standard output into
// the open descriptor `out_fd` (a file the caller made with the mode it
// needs), its standard error to `err` when given (at most 1 MiB); its exit
// code, or -1 (also for a negative `out_fd`).
int QXCRunArgvToFd(const std::vector<std::string>& argv, int out_fd, std::string* err = nullptr);

}  // namespace UlvoQXC
