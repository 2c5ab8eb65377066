// Child programs of the guest core: one program run with root ids, its
// output collected, while the process remembers which child it waits for
// so that a cancel can stop just that one (OVA export and import, screen
// recording).
//
// Thread safety: any thread; the running-child slot (OvaChildPid) holds the
// one child program of the calling process that a cancel should stop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace UlvoQXC {

// The pid of the child program an OVA call of this process is waiting for
// (0 when none); read from a signal handler to stop just that child.
pid_t OvaChildPid();

// Runs argv (no shell) with root ids as every child runs (qxc/local/run.h),
// the child recorded as OvaChildPid while it runs; its standard output goes
// to `out` (at most 1 MiB) when given and each line of it to `on_line`, its
// standard error to `err` when given. Exit code, or -1 (also for a child
// ended by a signal).
int OvaRunChild(const std::vector<std::string>& argv, std::string* out,
                const std::function<void(const std::string&)>& on_line = nullptr,
                std::string* err = nullptr);

}  // namespace UlvoQXC
