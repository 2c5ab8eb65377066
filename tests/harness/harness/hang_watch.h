// The hang watch of a test process: ctest ends a test that outlives its
// limit without a word (no teardown, no logs). With TALVENOR_TEST_TIMEOUT
// set (the test's limit in seconds, as talvenor_test sets it), a minute
// before that limit the process writes to its error output what each of its
// threads and each process it started waits in (the kernel's wait channel
// and stack) and the last lines of every live cluster's host logs, and
// keeps those logs when TALVENOR_KEEP_LOGS names a folder.
#pragma once

namespace talvenor::test {

class Cluster;

// A cluster whose logs the watch reports (the first call starts the watch).
void HangWatchAdd(const Cluster* c);
void HangWatchRemove(const Cluster* c);

}  // namespace talvenor::test
