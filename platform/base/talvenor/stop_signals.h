// The stop of a host daemon's main: SIGTERM and SIGINT set one flag the
// daemon's loop watches; SIGPIPE is ignored (a peer that went away is an
// error of the write, not the end of the daemon).
//
// Thread safety: call once, from main, before any thread starts.
#pragma once

#include <atomic>

namespace talvenor {

// Installs the handlers and answers the flag they set.
std::atomic<bool>& StopOnSignals();

}  // namespace talvenor
