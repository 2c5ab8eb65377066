#include "qxc/local/run.h"

#include <syslog.h>

#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {

namespace {

// A failed run's error text that the caller does not take goes to the log
// (below error priority: the caller states its own failure).
void LogUntaken(const std::vector<std::string>& argv, int rc, const std::string& err) {
  if (rc == 0 || argv.empty()) return;
  const std::string line = talvenor::ChildErrorLine(err);
  if (line.empty()) return;
  talvenor::Log(LOG_INFO, "run.cc:%d %s answered %d: %s", __LINE__, argv[0].c_str(), rc,
                talvenor::LogText(line, 512).c_str());
}

}  // namespace

int QXCRunChild(const std::vector<std::string>& argv, talvenor::ChildRun* run) {
  talvenor::ScopedRootIds root;
  return talvenor::RunChild(argv, run);
}

int QXCRunArgv(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  talvenor::ChildRun run;
  const int rc = QXCRunChild(argv, &run);
  if (out) *out = std::move(run.out);
  if (err)
    *err = std::move(run.err);
  else
    LogUntaken(argv, rc, run.err);
  return rc;
}

int QXCRunArgvToFd(const std::vector<std::string>& argv, int out_fd, std::string* err) {
  if (out_fd < 0) return -1;
  talvenor::ChildRun run;
  run.out_fd = out_fd;
  const int rc = QXCRunChild(argv, &run);
  if (err)
    *err = std::move(run.err);
  else
    LogUntaken(argv, rc, run.err);
  return rc;
}

}  // namespace UlvoQXC
