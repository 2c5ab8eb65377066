#include "qxc/services/service.h"

#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "qxc/ca/cluster_ca.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/local/host_addr.h"
#include "qxc/services/self_fence.h"
#include "qxc/services/service_defs.h"
#include "qxc/services/store_guard.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/state/stated.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/small_file.h"
#include "talvenor/log.h"

extern char** environ;

namespace UlvoQXC {
namespace {

using namespace ServiceDefs;
using Clock = std::chrono::steady_clock;
using ArgvFn = std::function<std::vector<std::string>()>;

// The cluster daemon: the supervisor of the other services.
constexpr const char* kSupervisorService = "ulvoqxcd";
constexpr const char* kHostWatchService = "hostwatch";

std::mutex g_service_mu;
std::map<std::string, ArgvFn>& Registry() {
  static std::map<std::string, ArgvFn> reg;
  return reg;
}

bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string PidFilePath(const std::string& service) {
  return talvenor::RootPath("/run/talvenor/" + service + ".pid");
}

std::string ArgvFilePath(const std::string& service) {
  return talvenor::RootPath("/run/talvenor/" + service + ".argv");
}

std::string PausedFilePath() { return talvenor::RootPath("/run/talvenor/paused.json"); }

// One start, stop or revival of a service at a time: within this process
// a mutex per service, across processes a write lock (fcntl, owned by the
// process, so a child forked meanwhile does not keep it) on
// <root>/run/talvenor/<service>.lock, for the scope. A stop holds it from
// its signal until its pid file is gone, so the supervisor never takes a
// stopping daemon for a dead one.
class ServiceLock {
 public:
  ServiceLock(const std::string& service, bool wait) {
    {
      std::lock_guard<std::mutex> lk(g_service_mu);
      static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
      auto& m = mutexes[service];
      if (!m) m = std::make_unique<std::mutex>();
      mu_ = m.get();
    }
    if (wait) {
      mu_->lock();
    } else if (!mu_->try_lock()) {
      mu_ = nullptr;
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(talvenor::RootPath("/run/talvenor"), ec);
    fd_ = open(talvenor::RootPath("/run/talvenor/" + service + ".lock").c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    while ((rc = fcntl(fd_, wait ? F_SETLKW : F_SETLK, &fl)) != 0 && errno == EINTR) {
    }
    held_ = rc == 0;
  }
  ~ServiceLock() {
    if (fd_ >= 0) close(fd_);
    if (mu_) mu_->unlock();
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  // False when the lock could not be had (another holds it, without wait).
  bool held() const { return held_; }

 private:
  std::mutex* mu_ = nullptr;
  int fd_ = -1;
  bool held_ = false;
};

bool ArgvFor(const std::string& service, std::vector<std::string>* argv) {
  if (BuiltinServiceArgv(service, argv)) return true;
  ArgvFn fn;
  {
    std::lock_guard<std::mutex> lk(g_service_mu);
    auto it = Registry().find(service);
    if (it == Registry().end()) return false;
    fn = it->second;
  }
  *argv = fn ? fn() : std::vector<std::string>{};
  return true;
}

// The pid file holds the pid and the program it runs.
bool ReadPidFile(const std::string& service, pid_t* pid, std::string* program) {
  std::string text;
  if (!talvenor::ReadSmallFile(PidFilePath(service), &text)) return false;
  std::istringstream in(text);
  long p = 0;
  if (!(in >> p) || p <= 1) return false;
  in >> std::ws;
  std::getline(in, *program);
  *pid = static_cast<pid_t>(p);
  return true;
}

// True while `pid` is a living (not zombie) process running `program`.
bool Alive(pid_t pid, const std::string& program) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string line;
  if (!talvenor::ReadSmallFile(proc + "/stat", &line) || line.empty()) return false;
  line.resize(std::min(line.find('\n'), line.size()));
  size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
  char state = line[close_paren + 2];
  if (state == 'Z' || state == 'X') return false;
  if (program.empty()) return true;
  std::string argv0;
  talvenor::ReadSmallFile(proc + "/cmdline", &argv0);
  if (argv0.empty()) {
    // A process on its way out has released its memory (so its command line
    // reads empty) before its descriptors: its sockets still take
    // connections. It counts as alive until it is a zombie, unless it is a
    // kernel thread that took the number over (flags, the stat's ninth field).
    std::istringstream rest(line.substr(close_paren + 2));
    std::string field;
    unsigned long flags = 0;
    for (int i = 3; i <= 9 && rest >> field; ++i) {
      if (i == 9) flags = std::strtoul(field.c_str(), nullptr, 10);
    }
    constexpr unsigned long kKernelThread = 0x00200000;
    return (flags & kKernelThread) == 0;
  }
  argv0.resize(std::min(argv0.find('\0'), argv0.size()));
  return argv0 == program;
}

pid_t RunningPid(const std::string& service) {
  pid_t pid = 0;
  std::string program;
  if (!ReadPidFile(service, &pid, &program)) return -1;
  return Alive(pid, program) ? pid : -1;
}

// Starts argv as a daemon (own session, reparented away from us) with its
// output appended to `log_path`. The calling process may have threads: the
// children make only async-signal-safe calls until exec. Returns the
// daemon's pid, or -errno.
pid_t SpawnDaemon(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  const std::string& log_path) {
  std::vector<char*> argv;
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The daemon sees this process's host root even when it was set in code.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    // The daemon's own settings come from us alone.
    if (std::strncmp(*e, "TALVENOR_ROOT=", 14) != 0 && std::strncmp(*e, "ETCD_", 5) != 0) {
      env_store.emplace_back(*e);
    }
  }
  for (const auto& e : extra_env) env_store.push_back(e);
  env_store.push_back("TALVENOR_ROOT=" +
                      (talvenor::HostRoot().empty() ? std::string("/") : talvenor::HostRoot()));
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return -errno;
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pid_pipe[2];
  int exec_pipe[2];
  if (null_fd < 0 || pipe2(pid_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close(log_fd);
    if (null_fd >= 0) close(null_fd);
    return -err;
  }
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close(log_fd);
    close(null_fd);
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    return -err;
  }
  pid_t child = fork();
  if (child == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) {
      ssize_t w = write(pid_pipe[1], &grandchild, sizeof(grandchild));
      _exit(w == sizeof(grandchild) ? 0 : 1);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    int err = errno;
    ssize_t w = write(exec_pipe[1], &err, sizeof(err));
    (void)w;
    _exit(127);
  }
  close(log_fd);
  close(null_fd);
  close(pid_pipe[1]);
  close(exec_pipe[1]);
  if (child < 0) {
    int err = errno;
    close(pid_pipe[0]);
    close(exec_pipe[0]);
    return -err;
  }
  int status = 0;
  waitpid(child, &status, 0);
  pid_t daemon_pid = -1;
  ssize_t r = read(pid_pipe[0], &daemon_pid, sizeof(daemon_pid));
  close(pid_pipe[0]);
  int exec_err = 0;
  ssize_t e = read(exec_pipe[0], &exec_err, sizeof(exec_err));
  close(exec_pipe[0]);
  if (r != sizeof(daemon_pid) || daemon_pid <= 0) return -ECHILD;
  if (e == sizeof(exec_err)) return -exec_err;
  return daemon_pid;
}

// True when process `pid` blocks or ignores SIGTERM (its status's SigBlk
// or SigIgn mask holds it).
bool HoldsBackTerm(pid_t pid) {
  std::string status;
  if (!talvenor::ReadSmallFile("/proc/" + std::to_string(pid) + "/status", &status)) return false;
  const unsigned long long term = 1ull << (SIGTERM - 1);
  for (const char* field : {"\nSigBlk:", "\nSigIgn:"}) {
    const size_t at = status.find(field);
    if (at == std::string::npos) continue;
    const unsigned long long mask =
        std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
    if (mask & term) return true;
  }
  return false;
}

// Sends SIGTERM to a service's process. A launcher that holds it back
// (libvirtd's `unshare --fork` waits for the daemon it started and passes
// a signal on only when it is killed itself) gets it to its children, the
// daemon: the launcher ends right after the daemon has ended, so waiting
// for the launcher waits for the daemon.
void TermService(pid_t pid) {
  kill(pid, SIGTERM);
  if (!HoldsBackTerm(pid)) return;
  std::string children;
  const std::string id = std::to_string(pid);
  talvenor::ReadSmallFile("/proc/" + id + "/task/" + id + "/children", &children);
  std::istringstream list(children);
  for (long child; list >> child;) kill(static_cast<pid_t>(child), SIGTERM);
}

int StopService(const std::string& service) {
  ServiceLock lock(service, true);
  pid_t pid = 0;
  std::string program;
  if (ReadPidFile(service, &pid, &program) && Alive(pid, program)) {
    TermService(pid);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Alive(pid, program) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (Alive(pid, program)) {
      kill(pid, SIGKILL);
      deadline = Clock::now() + std::chrono::seconds(2);
      while (Alive(pid, program) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (Alive(pid, program)) {
      talvenor::Log(LOG_ERR, "%s:%d Service [%s] (pid %d) does not stop", __FILE__, __LINE__,
                    service.c_str(), static_cast<int>(pid));
      return -EBUSY;
    }
  }
  unlink(PidFilePath(service).c_str());
  // The store's guard goes with the last of its members on this host.
  if ((service == "etcd" && RunningPid("etcd-hyper") <= 0) ||
      (service == "etcd-hyper" && RunningPid("etcd") <= 0))
    StoreGuardRemove();
  return 0;
}

// Set when the store's peer certificate was issued anew and its serial is
// not recorded yet (recorded once the store takes writes).
std::atomic<bool> peer_cert_unrecorded{false};

// Before a store member starts: its peer certificate is one the members
// admit (ClusterCaPeerCertCurrent) and only root and the front's workers
// reach its client ports (StoreGuardInstall). A guard that cannot be
// installed is an error of the cluster log, but the store still starts:
// without it the cluster has no store at all.
void PrepareStoreMember(const std::vector<std::string>& argv) {
  bool tls = std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
    return a.rfind("--peer-cert-file=", 0) == 0;
  });
  if (tls && ClusterCaPeerCertCurrent() == 1) peer_cert_unrecorded = true;
  int rc = StoreGuardInstall();
  if (rc != 0) {
    ClusterLogAdd("SYSTEM", kClusterLogError,
                  "The cluster store of this host admits every local account to its client "
                  "ports: its guard could not be installed (%d)", rc);
  }
}

// StartService with the service's lock held by the caller.
int StartServiceLocked(const std::string& service, const std::vector<std::string>& argv) {
  if (RunningPid(service) > 0) return 0;
  // A host watch started during a stop would beat afresh: the host's
  // start alone brings it back (HostStopping).
  if (service == kHostWatchService && HostStopping()) {
    talvenor::Log(LOG_NOTICE,
                  "%s:%d This host is stopping: its host watch starts only with the host's next "
                  "start (tvhostctl start)",
                  __FILE__, __LINE__);
    return -ESHUTDOWN;
  }
  // A host that fenced itself again and again takes no lease until an
  // administrator starts it (qxc/services/self_fence.h).
  if (service == kHostWatchService && HostHeldOut()) {
    talvenor::Log(LOG_ERR, "%s:%d Host watch not started: %s", __FILE__, __LINE__,
                  HostHeldOutReason().c_str());
    return -EPERM;
  }
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    talvenor::Log(LOG_ERR, "%s:%d No program to start service [%s]", __FILE__, __LINE__,
                  service.c_str());
    return -ENOENT;
  }
  if (access(argv[0].c_str(), X_OK) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Program of service [%s] missing: %s", __FILE__, __LINE__,
                  service.c_str(), argv[0].c_str());
    return -ENOENT;
  }
  std::error_code ec;
  std::filesystem::create_directories(talvenor::RootPath("/run/talvenor"), ec);
  std::filesystem::create_directories(talvenor::RootPath("/var/log/talvenor"), ec);
  if (service == "etcd") {
    std::filesystem::create_directories(talvenor::RootPath("/var/lib/talvenor"), ec);
  }
  // A member that left the store's member list at a clean stop does not
  // start on its old data: the others refuse it, and alone it is no store.
  // Its host start rejoins first (qxc/cluster/store_leave.h).
  if (service == "etcd" && StoreLeftStage() == "left") {
    talvenor::Log(LOG_ERR, "%s:%d The store member left the cluster's store at this host's last "
                  "stop: it starts only through the host start, which adds it back first",
                  __FILE__, __LINE__);
    return -ENOLINK;
  }
  if (service == "etcd" || service == "etcd-hyper") PrepareStoreMember(argv);
  pid_t pid = SpawnDaemon(argv, ServiceEnv(service),
                          talvenor::RootPath("/var/log/talvenor/" + service + ".log"));
  if (pid < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to start service [%s]: %s", __FILE__, __LINE__,
                  service.c_str(), strerror(-pid));
    return pid;
  }
  // The command line, for a resume by a process that does not know the
  // service (settings only; secrets go through the environment).
  Json::Value argv_json(Json::arrayValue);
  for (const auto& a : argv) argv_json.append(a);
  talvenor::JsonToFile(argv_json, ArgvFilePath(service), 0644);
  std::ostringstream pidfile;
  pidfile << pid << "\n" << argv[0] << "\n";
  if (!talvenor::WriteFileAtomic(PidFilePath(service), pidfile.str(), 0644)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write pid file of service [%s]", __FILE__, __LINE__,
                  service.c_str());
  }
  if (service == "etcd") {
    EtcdClient etcd("", 2);
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      if (!Alive(pid, argv[0])) break;
      if (etcd.Ping() == kEtcdOk) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (service == "statekeeper") {
    // Started means answering: callers connect right after the start.
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline && Alive(pid, argv[0])) {
      State::StatedConnection conn;
      if (conn.Init() == 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Give a daemon that fails at once the chance to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!Alive(pid, argv[0])) {
    talvenor::Log(LOG_ERR, "%s:%d Service [%s] ended right after its start", __FILE__, __LINE__,
                  service.c_str());
    unlink(PidFilePath(service).c_str());
    return -EIO;
  }
  return 0;
}

int StartService(const std::string& service, const std::vector<std::string>& argv) {
  ServiceLock lock(service, true);
  return StartServiceLocked(service, argv);
}

// Services with a pid file: every daemon QXCServiceManage started.
// The folder is read with getdents64 into a buffer on the stack: the
// supervisor lists it twice a second, and a directory stream takes a heap
// buffer of tens of kilobytes each time.
std::vector<std::string> StartedServices() {
  std::vector<std::string> out;
  const int fd = open(talvenor::RootPath("/run/talvenor").c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  alignas(8) char buf[4096];
  while (true) {
    const long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buf + at);
      at += ent->d_reclen;
      const std::string name = ent->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pid") == 0) {
        std::string service = name.substr(0, name.size() - 4);
        if (ValidServiceName(service)) out.push_back(service);
      }
    }
  }
  close(fd);
  return out;
}

// Notes the start request of a recorded-only service
// (<root>/run/talvenor/recorded/<service>).
int RecordStart(const std::string& service) {
  std::error_code ec;
  std::filesystem::create_directories(talvenor::RootPath("/run/talvenor/recorded"), ec);
  return talvenor::WriteFileAtomic(talvenor::RootPath("/run/talvenor/recorded/" + service),
                                   "started\n", 0644)
             ? 0
             : -EIO;
}

// Starts the services that follow `service`: the guest event service
// follows libvirtd, the host watch follows the store member (a follower's
// failure is logged; the service itself still runs).
void StartFollowersOf(const std::string& service) {
  if (service == "libvirtd") {
    int events = StartService("guestevents", GuestEventsArgv());
    if (events != 0)
      talvenor::Log(LOG_ERR, "%s:%d Guest event service not started: %d", __FILE__, __LINE__,
                    events);
  }
  if (service == "etcd") {
    std::vector<std::string> watch = HostWatchArgv();
    int started = watch.empty() || access(watch[0].c_str(), X_OK) != 0
                      ? -ENOENT
                      : StartService("hostwatch", watch);
    if (started != 0)
      talvenor::Log(LOG_ERR, "%s:%d Host watch not started: %d", __FILE__, __LINE__, started);
  }
}

// Starts a service and the services that follow it (StartFollowersOf).
int StartWithFollowers(const std::string& service, const std::vector<std::string>& argv) {
  int rc = StartService(service, argv);
  if (rc == 0) StartFollowersOf(service);
  return rc;
}

// Stops the services that follow `service` (see StartWithFollowers).
void StopFollowers(const std::string& service) {
  if (service == "libvirtd") StopService("guestevents");
  if (service == "etcd") StopService("hostwatch");
}

}  // namespace

namespace {

std::string StoppedMarkPath() { return talvenor::RootPath("/run/talvenor/host-stopped"); }
std::string StoppingMarkPath() { return talvenor::RootPath("/run/talvenor/host-stopping"); }

}  // namespace

bool HostStopped() {
  ScopedRootPrivilege root;
  return access(StoppedMarkPath().c_str(), F_OK) == 0;
}

void HostStoppedEnd(const std::string& tag) {
  ScopedRootPrivilege root;
  if (unlink(StoppedMarkPath().c_str()) == 0)
    talvenor::Log(LOG_NOTICE, "%s:%d Host stopped before: it starts again for [%s]", __FILE__,
                  __LINE__, tag.c_str());
  if (unlink(StoppingMarkPath().c_str()) == 0)
    talvenor::Log(LOG_NOTICE, "%s:%d Host stop ended: this host starts again for [%s]",
                  __FILE__, __LINE__, tag.c_str());
}

bool HostStopping() {
  ScopedRootPrivilege root;
  return access(StoppingMarkPath().c_str(), F_OK) == 0;
}

void HostStoppingBegin(const std::string& tag) {
  ScopedRootPrivilege root;
  std::error_code ec;
  std::filesystem::create_directories(talvenor::RootPath("/run/talvenor"), ec);
  if (!talvenor::WriteFileAtomic(StoppingMarkPath(), tag + "\n", 0644))
    talvenor::Log(LOG_WARNING, "%s:%d Host stop not marked as begun for [%s]", __FILE__, __LINE__,
                  tag.c_str());
}

int QXCServiceManage(const std::string& service, int action) {
  ScopedRootPrivilege root;
  std::vector<std::string> argv;
  if (!ValidServiceName(service) || !ArgvFor(service, &argv)) {
    talvenor::Log(LOG_ERR, "%s:%d Unknown service [%s]", __FILE__, __LINE__, service.c_str());
    return -EINVAL;
  }
  if ((action == kServiceStart || action == kServiceRestart) && HostStopped()) {
    talvenor::Log(LOG_ERR,
                  "%s:%d This host is stopped: service [%s] starts only with the host's next "
                  "start (tvhostctl start)",
                  __FILE__, __LINE__, service.c_str());
    return -ESHUTDOWN;
  }
  switch (action) {
    case kServiceStart:
      talvenor::Log(LOG_NOTICE, "Start service [%s]", service.c_str());
      if (RecordedOnly(service)) return RecordStart(service);
      if (service == "libvirtd" && LibvirtdLacksTls()) {
        talvenor::Log(LOG_NOTICE, "%s:%d libvirtd runs without the cluster's TLS: restarted",
                      __FILE__, __LINE__);
        StopFollowers(service);
        if (int rc = StopService(service); rc != 0) return rc;
      }
      return StartWithFollowers(service, argv);
    case kServiceStop:
      // A daemon that runs stops, also one whose start would now only be
      // recorded (libvirtd whose command line cannot be made any more).
      if (RecordedOnly(service))
        unlink(talvenor::RootPath("/run/talvenor/recorded/" + service).c_str());
      StopFollowers(service);
      return StopService(service);
    case kServiceStatus:
      if (RecordedOnly(service)) {
        return access(talvenor::RootPath("/run/talvenor/recorded/" + service).c_str(), F_OK) == 0
                   ? 0
                   : 1;
      }
      return RunningPid(service) > 0 ? 0 : 1;
    case kServiceRestart: {
      StopFollowers(service);
      int rc = StopService(service);
      return rc != 0 ? rc : StartWithFollowers(service, argv);
    }
    default:
      talvenor::Log(LOG_ERR, "%s:%d Unknown action %d for service [%s]", __FILE__, __LINE__, action,
                    service.c_str());
      return -EINVAL;
  }
}

void QXCServiceRegister(const std::string& service,
                        std::function<std::vector<std::string>()> argv) {
  std::lock_guard<std::mutex> lk(g_service_mu);
  Registry()[service] = std::move(argv);
}

int QXCServicePid(const std::string& service) {
  if (!ValidServiceName(service)) return -1;
  return RunningPid(service);
}

std::string QXCProgramPath(const std::string& setting, const std::string& relative) {
  std::string set = HostSetting(setting);
  if (!set.empty()) return set;
  std::string dir = OwnDir();
  return dir.empty() ? "" : dir + "/" + relative;
}

bool QXCServiceIsAlive(const std::string& service) { return QXCServicePid(service) > 0; }

bool QXCIsDashboardWritable(int wait_sec) {
  EtcdClient etcd("", 2);
  std::string host = DB::DBLocalhostID();
  std::string key = "/talvenor/probe/" + host;
  auto deadline = Clock::now() + std::chrono::seconds(wait_sec > 0 ? wait_sec : 0);
  while (true) {
    std::string stamp = std::to_string(Clock::now().time_since_epoch().count());
    std::string back;
    if (etcd.Put(key, stamp) == kEtcdOk && etcd.Get(key, &back) == kEtcdOk && back == stamp) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

int HostPauseAllService(const std::string& tag) {
  ScopedRootPrivilege root;
  Json::Value paused;
  if (!talvenor::JsonFromFile(PausedFilePath(), &paused) || !paused.isArray()) {
    paused = Json::Value(Json::arrayValue);
  }
  int result = 0;
  // The supervisor goes first: it must not start again what the pause stops.
  std::vector<std::string> services = StartedServices();
  std::stable_partition(services.begin(), services.end(),
                        [](const std::string& s) { return s == kSupervisorService; });
  for (const auto& service : services) {
    if (RunningPid(service) <= 0) continue;
    talvenor::Log(LOG_NOTICE, "%s:%d Pause service [%s] for [%s]", __FILE__, __LINE__,
                  service.c_str(), tag.c_str());
    int rc = StopService(service);
    if (rc != 0 && result == 0) result = rc;
    bool listed = false;
    for (const auto& p : paused) listed = listed || p.asString() == service;
    if (!listed) paused.append(service);
  }
  if (!paused.empty() && !talvenor::JsonToFile(paused, PausedFilePath(), 0644) && result == 0) {
    result = -EIO;
  }
  return result;
}

namespace {

// The command line of a service: what this process knows of it, else the
// one recorded at its last start (a service registered by a library this
// process does not hold). False when neither is there.
bool KnownOrStoredArgv(const std::string& service, std::vector<std::string>* argv) {
  if (ArgvFor(service, argv)) return true;
  Json::Value stored;
  if (!talvenor::JsonFromFile(ArgvFilePath(service), &stored) || !stored.isArray()) return false;
  argv->clear();
  for (const auto& a : stored) argv->push_back(a.asString());
  return true;
}

// The services a pause stopped and no resume started yet.
std::vector<std::string> PausedServices() {
  Json::Value paused;
  std::vector<std::string> out;
  if (!talvenor::JsonFromFile(PausedFilePath(), &paused) || !paused.isArray()) return out;
  for (const auto& p : paused) out.push_back(p.asString());
  return out;
}

// Whether what a member agent needs is there.
bool AgentNeedHolds(const MemberAgent& agent) {
  switch (agent.need) {
    case AgentNeed::kMember:
      return !HostSetting("host_id").empty();
    case AgentNeed::kStore:
      return RunningPid("etcd") > 0;
    case AgentNeed::kLibvirtd:
      return RunningPid("libvirtd") > 0;
    case AgentNeed::kHostCert:
      return ClusterCaHostCertReady();
  }
  return false;
}

// Open vSwitch belongs to the host once it has its database (made when the
// host registered OVS).
bool HostHasOvs() {
  return access(talvenor::RootPath("/var/lib/talvenor/ovs/conf.db").c_str(), F_OK) == 0;
}

}  // namespace

int HostResumeAllService(const std::string& tag) {
  ScopedRootPrivilege root;
  Json::Value paused;
  if (!talvenor::JsonFromFile(PausedFilePath(), &paused) || !paused.isArray()) return 0;
  std::vector<std::string> order;
  for (const auto& p : paused) {
    std::string s = p.asString();
    if (ValidServiceName(s) && std::find(order.begin(), order.end(), s) == order.end()) {
      order.push_back(s);
    }
  }
  SortByStartOrder(&order);
  int result = 0;
  for (const auto& service : order) {
    std::vector<std::string> argv;
    KnownOrStoredArgv(service, &argv);
    talvenor::Log(LOG_NOTICE, "%s:%d Resume service [%s] for [%s]", __FILE__, __LINE__,
                  service.c_str(), tag.c_str());
    int rc = RecordedOnly(service) ? RecordStart(service) : StartService(service, argv);
    if (rc != 0 && result == 0) result = rc;
  }
  unlink(PausedFilePath().c_str());
  return result;
}

namespace {

// What a failed start or stop answered, in words.
std::string StepFailure(int rc) {
  return rc < 0 ? std::string(strerror(-rc)) : "error " + std::to_string(rc);
}

// What a member agent waits for before it starts.
const char* AgentNeedText(AgentNeed need) {
  switch (need) {
    case AgentNeed::kMember:
      return "waits for the host to join a cluster";
    case AgentNeed::kStore:
      return "waits for the store member etcd";
    case AgentNeed::kLibvirtd:
      return "waits for libvirtd";
    case AgentNeed::kHostCert:
      return "waits for the host's certificate";
  }
  return "waits";
}

}  // namespace

int HostStartAllService(const std::string& tag, const HostServiceStep& step) {
  auto say = [&](const std::string& service, const std::string& what) {
    if (step) step(service, what);
  };
  ScopedRootPrivilege root;
  HostStoppedEnd(tag);
  if (HostSetting("host_id").empty()) {
    talvenor::Log(LOG_NOTICE, "%s:%d Host outside any cluster: no service started for [%s]",
                  __FILE__, __LINE__, tag.c_str());
    return 0;
  }
  int result = 0;
  for (const auto& service : StartOrder()) {
    if ((service == "ovsdb-server" || service == "ovs-vswitchd") && !HostHasOvs()) continue;
    // A member agent starts once what it needs is there (the guest event
    // service beside a running libvirtd, the host watch beside the store
    // member, the disk export with the host's certificate).
    if (const MemberAgent* agent = FindMemberAgent(service); agent && !AgentNeedHolds(*agent)) {
      say(service, AgentNeedText(agent->need));
      continue;
    }
    // A host that holds itself out after its self-fences starts no host
    // watch, and says why where its administrators look.
    if (service == kHostWatchService && HostHeldOut() && RunningPid(service) <= 0) {
      const std::string why = HostHeldOutReason();
      say(service, "not started: " + why);
      talvenor::Log(LOG_ERR, "%s:%d Host watch not started for [%s]: %s", __FILE__, __LINE__,
                    tag.c_str(), why.c_str());
      ClusterLogAdd("", kClusterLogError, "%s (Its services started again without the host "
                    "watch.)", why.c_str());
      continue;
    }
    int rc = 0;
    if (RecordedOnly(service)) {
      rc = RecordStart(service);
    } else {
      std::vector<std::string> argv;
      // A service no part of this process knows and that never ran here
      // (e.g. one whose library is not installed) is not this host's.
      if (!KnownOrStoredArgv(service, &argv)) continue;
      const pid_t before = RunningPid(service);
      if (before > 0) {
        say(service, "already running (pid " + std::to_string(before) + ")");
      } else {
        say(service, "starting");
        talvenor::Log(LOG_NOTICE, "%s:%d Start service [%s] for [%s]", __FILE__, __LINE__,
                      service.c_str(), tag.c_str());
      }
      rc = StartService(service, argv);
      if (rc == 0 && before <= 0)
        say(service, "started (pid " + std::to_string(RunningPid(service)) + ")");
    }
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Service [%s] not started for [%s]: %d", __FILE__, __LINE__,
                    service.c_str(), tag.c_str(), rc);
      say(service, "not started: " + StepFailure(rc));
      if (result == 0) result = rc;
    }
    // The services after the store read and write it: wait until it takes
    // writes again (a member alone without its peers does not; the others
    // still start).
    if (service == "etcd" && rc == 0) say(service, "waiting for the store to take writes");
    if (service == "etcd" && rc == 0 && !QXCIsDashboardWritable(30)) {
      say(service, "takes no writes yet (its peers may be down); going on");
      talvenor::Log(LOG_WARNING, "%s:%d The cluster store takes no writes yet [%s]", __FILE__,
                    __LINE__, tag.c_str());
    } else if (service == "etcd" && rc == 0 && peer_cert_unrecorded.exchange(false) &&
               ClusterCaRecordOwnCerts() != 0) {
      // A removal of this host then revokes the new certificate too.
      peer_cert_unrecorded = true;
    }
  }
  // Services a pause stopped (one the start did not get to, of a process
  // that knows more services) run again too; the pause is over.
  int resumed = HostResumeAllService(tag);
  return result != 0 ? result : resumed;
}

int HostStopAllService(const std::string& tag, const HostServiceStep& step,
                       const std::function<void()>& before_store_stop) {
  ScopedRootPrivilege root;
  // First the mark: nothing asked of this host from now on (a request its
  // web server still answers) starts what the stop ends.
  {
    std::error_code ec;
    std::filesystem::create_directories(talvenor::RootPath("/run/talvenor"), ec);
    if (!talvenor::WriteFileAtomic(StoppedMarkPath(), tag + "\n", 0644))
      talvenor::Log(LOG_WARNING, "%s:%d Host stop not marked for [%s]", __FILE__, __LINE__,
                    tag.c_str());
  }
  std::vector<std::string> services = StartedServices();
  SortByStartOrder(&services);
  // The supervisor goes first: it must not start again what the stop ends.
  std::stable_partition(services.begin(), services.end(),
                        [](const std::string& s) { return s != kSupervisorService; });
  int result = 0;
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    if (*it == "etcd" && before_store_stop) before_store_stop();
    const pid_t pid = RunningPid(*it);
    if (pid <= 0) continue;
    talvenor::Log(LOG_NOTICE, "%s:%d Stop service [%s] for [%s]", __FILE__, __LINE__,
                  it->c_str(), tag.c_str());
    if (step) step(*it, "stopping (pid " + std::to_string(pid) + ")");
    int rc = StopService(*it);
    if (step) step(*it, rc == 0 ? "stopped" : "does not stop: " + StepFailure(rc));
    if (rc != 0 && result == 0) result = rc;
  }
  for (const auto& service : StartOrder()) {
    if (RecordedOnly(service)) unlink(talvenor::RootPath("/run/talvenor/recorded/" + service).c_str());
  }
  return result;
}

int QXCMemberAgentsStart(const std::string& tag) {
  ScopedRootPrivilege root;
  if (HostSetting("host_id").empty()) return 0;
  int result = 0;
  for (const auto& agent : MemberAgents()) {
    if (!AgentNeedHolds(agent)) {
      talvenor::Log(LOG_NOTICE, "%s:%d Agent [%s] waits for what it needs [%s]", __FILE__,
                    __LINE__, agent.service, tag.c_str());
      continue;
    }
    int rc = QXCServiceManage(agent.service, kServiceStart);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Agent [%s] not started for [%s]: %d", __FILE__, __LINE__,
                    agent.service, tag.c_str(), rc);
      if (result == 0) result = rc;
    }
  }
  return result;
}

std::vector<std::string> QXCServicesDied() {
  ScopedRootPrivilege root;
  std::vector<std::string> out;
  const std::vector<std::string> paused = PausedServices();
  for (const auto& service : StartedServices()) {
    if (service == kSupervisorService || service == "etcd-hyper") continue;
    if (std::find(paused.begin(), paused.end(), service) != paused.end()) continue;
    pid_t pid = 0;
    std::string program;
    if (ReadPidFile(service, &pid, &program) && !Alive(pid, program)) out.push_back(service);
  }
  SortByStartOrder(&out);
  return out;
}

int QXCServiceRevive(const std::string& service) {
  ScopedRootPrivilege root;
  if (!ValidServiceName(service)) return -EINVAL;
  std::string before;
  {
    ServiceLock lock(service, false);
    if (!lock.held()) return 0;
    pid_t pid = 0;
    std::string program;
    // Stopped (no pid file) or running: nothing to do.
    if (!ReadPidFile(service, &pid, &program) || Alive(pid, program)) return 0;
    // Left ended until the host's next start (HostStopping).
    if (service == kHostWatchService && (HostStopping() || HostHeldOut())) return 0;
    const std::vector<std::string> paused = PausedServices();
    if (std::find(paused.begin(), paused.end(), service) != paused.end()) return 0;
    std::vector<std::string> argv;
    if (!KnownOrStoredArgv(service, &argv)) return -EINVAL;
    {
      std::ifstream in(PidFilePath(service));
      before.assign(std::istreambuf_iterator<char>(in), {});
    }
    int rc = StartServiceLocked(service, argv);
    if (rc != 0) {
      // The service is still wanted: the next look tries again.
      talvenor::WriteFileAtomic(PidFilePath(service), before, 0644);
      return rc;
    }
  }
  // Its followers run beside it again (they may have ended with it).
  StartFollowersOf(service);
  return 1;
}

namespace {
std::string EnabledMark() { return talvenor::RootPath("/var/lib/talvenor/qxc/enabled"); }
}  // namespace

int QXCIsEnabled() { return access(EnabledMark().c_str(), F_OK) == 0 ? 1 : 0; }

int QXCEnable() {
  ScopedRootPrivilege root;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(EnabledMark()).parent_path(), ec);
  return talvenor::WriteFileAtomic(EnabledMark(), "1\n", 0644) ? 0 : -EIO;
}

int QXCDisable() {
  ScopedRootPrivilege root;
  if (unlink(EnabledMark().c_str()) != 0 && errno != ENOENT) return -errno;
  return 0;
}

}  // namespace UlvoQXC
