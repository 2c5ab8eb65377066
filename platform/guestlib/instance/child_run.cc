// Child programs of the guest core (guestlib/instance/child_run.h).
#include "guestlib/instance/child_run.h"

#include <atomic>

#include "qxc/local/run.h"

namespace UlvoQXC {
namespace {

// Atomic because a signal handler may read it while another thread's run changes it.
std::atomic<pid_t> g_child{0};

}  // namespace

pid_t OvaChildPid() { return g_child.load(); }

int OvaRunChild(const std::vector<std::string>& argv, std::string* out,
                const std::function<void(const std::string&)>& on_line, std::string* err) {
  talvenor::ChildRun run;
  run.running = &g_child;
  run.on_line = on_line;
  const int rc = QXCRunChild(argv, &run);
  // Both texts are handed over whatever the exit code, so a caller can report why the program
  // failed.
  if (out) *out = std::move(run.out);
  if (err) *err = std::move(run.err);
  return rc;
}

}  // namespace UlvoQXC
