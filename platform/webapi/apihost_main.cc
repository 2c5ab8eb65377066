// apihost: the host's web-API server (front process) and, with --worker, one
// of its worker processes.
//
//   apihost [--root DIR] [--module PATH]... [--port-file PATH]
//       Serves the web API with the settings of <root>/etc/talvenor/host.conf.
//       Modules: the comma-separated paths of the setting "modules" and every
//       --module. The first administrator's password comes from
//       TALVENOR_ADMIN_PASSWORD, else one is generated and printed once.
//   apihost [--root DIR] --set-user NAME [--admin] [--otp-secret BASE32]
//       Adds or replaces a user; the password is read from
//       TALVENOR_USER_PASSWORD, else from the first line of standard input.
//   apihost --worker --fd N --queue N --cells N --slot N --user NAME [--module PATH]...
//       (started by apihost: its start socket, the request queue, the shared
//       cells and this worker's cell)
//   apihost --worker --template --fd N --queue N --cells N --user NAME [--module PATH]...
//       (started by apihost: the workers' template, which forks them; --fd is
//       its control socket)
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "server.h"
#include "settings.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "worker.h"

namespace {

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    size_t b = part.find_first_not_of(" \t");
    size_t e = part.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    i = j + 1;
  }
  return out;
}

// The request and connection limits of the host settings (README "Limits");
// a value missing or out of range keeps its default.
void ApplyLimitSettings(const apihost::HostSettings& s, apihost::ServerConfig* cfg) {
  const long long kMax = std::numeric_limits<long long>::max();
  auto bytes = [&](const char* key, uint64_t* v, long long min) {
    *v = static_cast<uint64_t>(s.GetInt(key, static_cast<long long>(*v), min, kMax));
  };
  auto ms = [&](const char* key, int* v, long long min_s) {
    *v = static_cast<int>(1000 * s.GetInt(key, *v / 1000, min_s, 86400));
  };
  apihost::RequestLimits& l = cfg->limits;
  bytes("max_body", &l.max_body, 1024);
  bytes("max_anon_body", &l.max_anon_body, 1024);
  bytes("max_json_values", &l.max_json_values, 16);
  bytes("max_form_fields", &l.max_form_fields, 1);
  bytes("max_form_field", &l.max_form_field, 1024);
  bytes("max_upload_files", &l.max_upload_files, 1);
  bytes("max_upload_file", &l.max_upload_file, 1);
  bytes("upload_reserve", &l.upload_reserve, 0);
  apihost::ConnectionLimits& c = cfg->connections;
  c.max_connections = static_cast<int>(s.GetInt("max_connections", c.max_connections, 1, 65536));
  c.max_connections_per_addr =
      static_cast<int>(s.GetInt("max_connections_per_addr", c.max_connections_per_addr, 0, 65536));
  c.max_waiting_per_addr =
      static_cast<int>(s.GetInt("max_waiting_per_addr", c.max_waiting_per_addr, 0, 65536));
  c.max_waiting_per_net =
      static_cast<int>(s.GetInt("max_waiting_per_net", c.max_waiting_per_net, 0, 65536));
  ms("request_timeout", &c.request_timeout_ms, 1);
  ms("keep_alive_timeout", &c.keep_alive_timeout_ms, 1);
  ms("read_timeout", &c.read_timeout_ms, 1);
  ms("write_timeout", &c.write_timeout_ms, 1);
  bytes("body_min_rate", &c.body_min_rate, 0);
  ms("handler_timeout", &cfg->handler_timeout_ms, 1);
}

// Starts the host's discovery responder beside the server: "tvfindhost"
// in this program's folder (setting findhost_bin), unless setting findhost
// is "0". A host outside any cluster has no service manager yet, and other
// hosts must find it to add it. The responder ends with this process.
// Its pid, or -1 when none was started.
pid_t StartFindhost(const apihost::HostSettings& s, const std::string& exe) {
  if (s.Get("findhost", "1") == "0") return -1;
  std::string bin = s.Get("findhost_bin", "");
  if (bin.empty()) {
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return -1;
    bin = exe.substr(0, slash) + "/tvfindhost";
  }
  if (access(bin.c_str(), X_OK) != 0) return -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char arg[] = "--with-parent";
  char* argv[] = {const_cast<char*>(bin.c_str()), arg, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    talvenor::Log(LOG_WARNING, "apihost: discovery responder %s not started: %s", bin.c_str(),
                  strerror(rc));
    return -1;
  }
  return pid;
}

int Usage() {
  fprintf(stderr,
          "usage: apihost [--root DIR] [--module PATH]... [--port-file PATH]\n"
          "       apihost [--root DIR] --set-user NAME [--admin] [--otp-secret BASE32]\n");
  return 2;
}

// Takes a secret from the environment and removes it there, so that no
// child process inherits it.
std::string TakeEnv(const char* name) {
  const char* v = getenv(name);
  std::string s = v ? v : "";
  unsetenv(name);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> modules;
  std::string root, port_file, set_user, otp_secret, worker_user;
  bool worker = false, worker_template = false, admin = false;
  int fd = -1;
  apihost::WorkerFds wfds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--worker") {
      worker = true;
    } else if (a == "--template") {
      worker_template = true;
    } else if (a == "--admin") {
      admin = true;
    } else if ((a == "--module" || a == "--root" || a == "--port-file" || a == "--fd" ||
                a == "--queue" || a == "--cells" || a == "--slot" || a == "--user" ||
                a == "--set-user" || a == "--otp-secret") &&
               (v = next())) {
      if (a == "--module") modules.push_back(v);
      if (a == "--root") root = v;
      if (a == "--port-file") port_file = v;
      if (a == "--fd") fd = atoi(v);
      if (a == "--queue") wfds.queue = atoi(v);
      if (a == "--cells") wfds.cells = atoi(v);
      if (a == "--slot") wfds.slot = atoi(v);
      if (a == "--user") worker_user = v;
      if (a == "--set-user") set_user = v;
      if (a == "--otp-secret") otp_secret = v;
    } else {
      return Usage();
    }
  }
  if (!root.empty()) {
    talvenor::SetHostRoot(root);
    setenv("TALVENOR_ROOT", root.c_str(), 1);
  }

  if (worker) {
    // Start from a clean signal state whatever the front had.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) signal(s, SIG_DFL);
    wfds.start = fd;
    if (fd < 0 || wfds.queue < 0 || wfds.cells < 0 || (wfds.slot < 0 && !worker_template))
      return Usage();
    int top = std::max({fd, wfds.queue, wfds.cells});
    close_range(static_cast<unsigned>(top) + 1, ~0U, 0);
    if (worker_template)
      return apihost::RunWorkerTemplate(fd, wfds.queue, wfds.cells, modules, worker_user);
    return apihost::RunWorker(wfds, modules, worker_user);
  }

  apihost::HostSettings settings;
  if (!settings.Load(talvenor::RootPath("/etc/talvenor/host.conf"))) {
    fprintf(stderr, "apihost: cannot read %s\n",
            talvenor::RootPath("/etc/talvenor/host.conf").c_str());
    return 1;
  }
  int iterations = static_cast<int>(settings.GetInt("pbkdf2_iterations", 600000, 10000, 10000000));

  if (!set_user.empty()) {
    std::string pw = TakeEnv("TALVENOR_USER_PASSWORD");
    if (pw.empty() && !std::getline(std::cin, pw)) return Usage();
    apihost::Auth auth(86400, iterations);
    std::string err;
    if (!auth.SetUser(set_user, pw, admin, otp_secret, &err)) {
      fprintf(stderr, "apihost: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }

  apihost::ServerConfig cfg;
  cfg.listen_addr = settings.Get("listen_addr", "0.0.0.0");
  cfg.http_port = static_cast<int>(settings.GetInt("http_port", 5000, 0, 65535));
  cfg.https_port = static_cast<int>(settings.GetInt("https_port", 5001, -1, 65535));
  cfg.workers = static_cast<int>(settings.GetInt("workers", apihost::DefaultWorkers(), 1, 256));
  cfg.worker_user = settings.Get("worker_user", "nobody");
  cfg.session_ttl = settings.GetInt("session_ttl", 86400, 60, 365LL * 86400);
  cfg.pbkdf2_iterations = iterations;
  cfg.port_file = port_file;
  cfg.exe = SelfExe();
  cfg.admin_password = TakeEnv("TALVENOR_ADMIN_PASSWORD");
  ApplyLimitSettings(settings, &cfg);
  for (const auto& m : SplitComma(settings.Get("modules"))) cfg.modules.push_back(m);
  for (const auto& m : modules) cfg.modules.push_back(m);

  // Signals are taken by one thread; every other thread (and, through the
  // worker's reset, no worker) sees them blocked.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  apihost::ApiServer server(cfg);
  std::string generated, err;
  if (!server.Start(&generated, &err)) {
    talvenor::Log(LOG_ERR, "apihost: %s", err.c_str());
    fprintf(stderr, "apihost: %s\n", err.c_str());
    return 1;
  }
  if (!server.https_fingerprint().empty()) {
    // What an administrator confirms when this host joins a cluster.
    printf("apihost: HTTPS certificate SHA-256 fingerprint %s\n",
           server.https_fingerprint().c_str());
    fflush(stdout);
  }
  if (!generated.empty()) {
    printf("apihost: generated password of the administrator \"admin\": %s\n", generated.c_str());
    printf("apihost: it is shown only this once; keep it.\n");
    fflush(stdout);
  }
  // Each step of the start and of the stop is named on standard output as
  // it happens (the start script's terminal shows them).
  printf("apihost: web API (pid %d) serving http on %s:%d%s with %d workers\n",
         static_cast<int>(getpid()), cfg.listen_addr.c_str(), cfg.http_port,
         cfg.https_port == 0 ? "" : (", https on " + std::to_string(cfg.https_port)).c_str(),
         cfg.workers);
  fflush(stdout);
  const pid_t findhost = StartFindhost(settings, cfg.exe);
  if (findhost > 0) {
    printf("apihost: discovery responder tvfindhost (pid %d) started\n", static_cast<int>(findhost));
    fflush(stdout);
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_set, &sig);
    talvenor::Log(LOG_INFO, "apihost: signal %d, stopping", sig);
    printf("apihost: stopping the web API and its workers (%s)\n", strsignal(sig));
    fflush(stdout);
    server.Shutdown();
  });
  server.Serve();
  // Serve also ends when the servers fail; make sure the waiter can end (a
  // second, blocked SIGTERM stays pending and harmless).
  kill(getpid(), SIGTERM);
  waiter.join();
  printf("apihost: web API and its workers stopped\n");
  fflush(stdout);
  if (findhost > 0) {
    kill(findhost, SIGTERM);
    waitpid(findhost, nullptr, 0);
    printf("apihost: discovery responder stopped\n");
    fflush(stdout);
  }
  return 0;
}
