/*
 * Runs a private etcd process for a test. Start makes a temporary root, picks ports, writes
 * host.conf, points this process at the root and only then forks etcd and polls it until it
 * answers. Stop ends and reaps the process before it deletes the folder. The process id and the
 * root path are the state the two share: each part of the cleanup runs only while its own is set,
 * so Stop may be called again, as the destructor does.
 */
#include "testing/etcd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace Testing {

EtcdFixture::~EtcdFixture() { Stop(); }

bool EtcdFixture::WriteHostConf(const std::string& host_id, const std::string& extra_conf) const {
  std::string conf =
      "host_id=" + host_id + "\n" + "etcd_name=default\n" + "etcd_client_url=" + client_url_ +
      "\n" + "etcd_peer_url=" + peer_url_ + "\n" + "etcd_initial_cluster=default=" + peer_url_ +
      "\n" + "etcd_cluster_state=new\n" + "log_file=" + root_ + "/talvenor.log\n" + extra_conf;
  // Text in `extra_conf` may lack its final newline; the file is ended with one either way.
  if (!conf.empty() && conf.back() != '\n') conf += "\n";
  return talvenor::WriteFileAtomic(root_ + "/etc/talvenor/host.conf", conf, 0644);
}

bool EtcdFixture::Start(const std::string& host_id, const std::string& extra_conf) {
  // A second call while the member runs succeeds at once and ignores its arguments; WriteHostConf
  // is the way to change the settings then.
  if (pid_ > 0) return true;
  char tmpl[] = "/tmp/qxc-test-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  root_ = tmpl;
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/etc/talvenor", ec);
  std::filesystem::create_directories(root_ + "/var/lib/talvenor", ec);
  std::filesystem::create_directories(root_ + "/run", ec);
  if (ec) return false;

  int client_port = FreeLoopbackPort();
  int peer_port = FreeLoopbackPort();
  while (peer_port == client_port) peer_port = FreeLoopbackPort();
  if (client_port <= 0 || peer_port <= 0) return false;
  client_url_ = "http://127.0.0.1:" + std::to_string(client_port);
  peer_url_ = "http://127.0.0.1:" + std::to_string(peer_port);
  if (!WriteHostConf(host_id, extra_conf)) return false;
  talvenor::SetHostRoot(root_);
  // Set before the fork, so child processes inherit the same root as this one.
  setenv("TALVENOR_ROOT", root_.c_str(), 1);
  talvenor::SetLogFile(root_ + "/talvenor.log");

  const char* env_bin = std::getenv("ETCD_BIN");
  std::string bin = env_bin && *env_bin ? env_bin : "/usr/bin/etcd";
  std::vector<std::string> args = {bin,
                                   "--name=default",
                                   "--data-dir=" + root_ + "/etcd-data",
                                   "--listen-client-urls=" + client_url_,
                                   "--advertise-client-urls=" + client_url_,
                                   "--listen-peer-urls=" + peer_url_,
                                   "--initial-advertise-peer-urls=" + peer_url_,
                                   "--initial-cluster=default=" + peer_url_,
                                   "--initial-cluster-state=new",
                                   "--experimental-watch-progress-notify-interval=1s",
                                   "--log-level=warn"};
  // The pointers lead into the strings of `args`, which must stay unchanged until the exec.
  // Building the array before the fork spares the child any allocation.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log_path = root_ + "/etcd.log";
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // has a new parent by now, and this comparison ends it.
    if (getppid() != parent) _exit(127);
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  EtcdClient etcd(client_url_, 2);
  // Up to 200 pings with pauses of 100 ms: about 20 s of waiting, plus the time the pings take.
  for (int i = 0; i < 200; ++i) {
    if (etcd.Ping() == kEtcdOk) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped, so its id may be reused; clearing it keeps Stop from
      // signalling a stranger.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The member is still running here and `pid_` stays set, so Stop or the destructor ends it.
  return false;
}

void EtcdFixture::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // 100 polls of 50 ms give the member about 5 s to end on SIGTERM before it is killed.
    for (int i = 0; i < 100 && !reaped; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_.clear();
  }
}

}  // namespace Testing
}  // namespace UlvoQXC
