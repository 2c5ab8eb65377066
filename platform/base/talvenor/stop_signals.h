// The stop of a host daemon's main: SIGTERM and SIGINT set one flag the
// daemon's loop watches; SIGPIPE is ignored (a peer that went away is an
// error of the write, not the end of the daemon).
//
// The daemons' timed loops wait with SleepUnlessStopped: a flag that the
// stop signals set wakes them at once through a descriptor, so a loop that
// acts once a second wakes once a second, not ten times to look at the
// flag. Any other flag (a test's, say) is looked at every 100 ms, as before.
//
// Thread safety: StopOnSignals and StopWakeOnSignal once, from main, before
// any thread starts; StopWake from anywhere, signal handlers included;
// SleepUnlessStopped from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace talvenor {

// Installs the handlers and answers the flag they set.
std::atomic<bool>& StopOnSignals();

// Marks `flag` as one that a signal handler of the caller's own sets and
// then calls StopWake for (StopOnSignals does so for its flag).
void StopWakeOnSignal(const std::atomic<bool>* flag);

// Wakes every sleeper on a marked flag. Async-signal-safe. Call it after
// setting the flag.
void StopWake();

// Waits `wait`, or less once `stop` is set; true when `stop` is set.
bool SleepUnlessStopped(const std::atomic<bool>& stop, std::chrono::milliseconds wait);

}  // namespace talvenor
