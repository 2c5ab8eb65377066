// tvsched: the host's task scheduler (tasks in
// <root>/var/lib/talvenor/sched/tasks.json; see ulvosched/ulvosched.h).
//
//   tvsched daemon    runs due tasks until SIGTERM (a host service started
//                     through the cluster core's service manager)
//   tvsched run ID    runs task ID now, waits for it and exits with its
//                     exit status (127 when it could not start, 2 when no
//                     such task)
//   tvsched list      prints every task as one JSON line
//
// Every start and end is written to <root>/var/log/talvenor/tvsched.log.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "talvenor/json_util.h"
#include "ulvosched/ulvosched.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnTerm(int) { g_stop = 1; }

int Usage() {
  fprintf(stderr, "usage: tvsched daemon | run ID | list\n");
  return 2;
}

bool ParseId(const char* text, int& id) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 0x7fffffff) return false;
  id = static_cast<int>(v);
  return true;
}

int Daemon() {
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::map<pid_t, int> running;  // pid -> task id
  while (!g_stop) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = running.find(pid);
      UlvoDR::UlvoSchedTaskLogExit(it == running.end() ? -1 : it->second, pid, status);
      if (it != running.end()) running.erase(it);
    }
    std::vector<std::pair<int, pid_t>> started;
    UlvoDR::UlvoSchedRunDue(time(nullptr), started);
    for (const auto& [id, p] : started) running[p] = id;
    sleep(1);
  }
  return 0;
}

int RunOne(const char* arg) {
  int id = 0;
  if (!ParseId(arg, id)) return Usage();
  UlvoDR::UlvoSchedTask task;
  if (!UlvoDR::UlvoSchedTaskGet(id, task)) {
    fprintf(stderr, "No such task [%d]\n", id);
    return 2;
  }
  pid_t pid = UlvoDR::UlvoSchedTaskStart(task);
  if (pid < 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  UlvoDR::UlvoSchedTaskLogExit(id, pid, status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int List() {
  std::vector<UlvoDR::UlvoSchedTask> tasks;
  if (UlvoDR::UlvoSchedTaskList(tasks) != 0) {
    fprintf(stderr, "Failed to read tasks\n");
    return 1;
  }
  for (const auto& t : tasks) printf("%s\n", talvenor::JsonToString(t.ToJson()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "daemon" && argc == 2) return Daemon();
  if (cmd == "run" && argc == 3) return RunOne(argv[2]);
  if (cmd == "list" && argc == 2) return List();
  return Usage();
}
