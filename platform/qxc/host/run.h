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

}  // namespace UlvoQXC
