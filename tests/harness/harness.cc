#include "harness/harness.h"
#include "harness/hang_watch.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/random.h"

#ifdef TVHARNESS_WITH_QXC
#include "qxc/ca/cluster_ca.h"
#include "qxc/services/cpu_weight.h"
#include "qxc/peer/sender_tls.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"

using talvenor::RandomHex;
#endif

extern char** environ;

namespace talvenor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kNetnsDir = "/run/netns/";
constexpr const char* kPrefix = "tvh";

std::mutex g_live_mu;
std::set<std::string> g_live;  // prefixes of this process's clusters in use
std::atomic<int> g_serial{0};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Everything `fd` yields until its end.
std::string ReadAll(int fd) {
  std::string text;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text = ReadAll(fd);
  ::close(fd);
  return text;
}

bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::fchmod(fd, mode);
  ::close(fd);
  return ok;
}

// Runs a program (argv, no shell) and returns its exit code; -1 when it
// could not run. Its output goes to `out` when given, else is dropped.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A close-on-exec pipe whose ends are numbered 10 or more, so that moving a
// spawned child's standard descriptors and its descriptor 3 never closes
// them first. False when none could be made.
bool PipeAbove(int fds[2]) {
  int low[2];
  if (::pipe2(low, O_CLOEXEC) != 0) return false;
  fds[0] = ::fcntl(low[0], F_DUPFD_CLOEXEC, 10);
  fds[1] = ::fcntl(low[1], F_DUPFD_CLOEXEC, 10);
  ::close(low[0]);
  ::close(low[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  return false;
}

// The program that runs another inside a host's namespaces
// (host_exec.c), built beside the harness.
std::string HostExecProgram() { return TVHARNESS_HOST_EXEC; }

// The inode of a named network namespace; 0 when it does not exist.
ino_t NetnsInode(const std::string& name) {
  struct stat st;
  if (::stat((kNetnsDir + name).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Pids of every process whose network namespace is `name` (not ours).
std::vector<pid_t> NetnsPids(const std::string& name) {
  std::vector<pid_t> pids;
  ino_t ino = NetnsInode(name);
  if (ino == 0) return pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    struct stat st;
    std::string p = std::string("/proc/") + e->d_name + "/ns/net";
    if (::stat(p.c_str(), &st) == 0 && st.st_ino == ino) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return pids;
}

// True while a process exists and is not a zombie.
bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Reaps `pid` when it is our child; otherwise waits until it is gone.
void Reap(pid_t pid, Clock::time_point deadline) {
  if (pid <= 0) return;
  while (true) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD && !Alive(pid))) return;
    if (Clock::now() > deadline) return;
    SleepMs(20);
  }
}

// Kills every process in the namespace with `sig` until none is left.
void KillNetns(const std::string& name, std::vector<pid_t> own) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> pids = NetnsPids(name);
    bool any = false;
    for (pid_t p : pids) {
      if (Alive(p)) {
        ::kill(p, SIGKILL);
        any = true;
      }
      own.push_back(p);
    }
    for (pid_t p : own) Reap(p, deadline);
    if (!any) break;
  }
}

void DeleteNetns(const std::string& name) {
  if (NetnsInode(name) == 0 && !fs::exists(kNetnsDir + name)) return;
  KillNetns(name, {});
  RunProgram({"ip", "netns", "delete", name});
}

// Opens a namespace file for setns; -1 on failure.
int OpenNetns(const std::string& name) {
  return ::open((kNetnsDir + name).c_str(), O_RDONLY | O_CLOEXEC);
}

// Opens the namespaces a host's process joins: network, and IPC when the
// host has one. False when one cannot be opened.
struct HostNs {
  int net = -1;
  int ipc = -1;
  ~HostNs() {
    if (net >= 0) ::close(net);
    if (ipc >= 0) ::close(ipc);
  }
  bool Open(const HostInfo& h) {
    net = OpenNetns(h.netns);
    if (!h.ipcns.empty()) ipc = ::open(h.ipcns.c_str(), O_RDONLY | O_CLOEXEC);
    return net >= 0 && (h.ipcns.empty() || ipc >= 0);
  }
  // In a child after fork: joins them. Only system calls.
  bool Join() const {
    return ::setns(net, CLONE_NEWNET) == 0 && (ipc < 0 || ::setns(ipc, CLONE_NEWIPC) == 0);
  }
};

// Makes a new IPC namespace and pins it on `file` (a bind mount); the
// namespace lives until the file is unmounted.
bool MakeIpcNs(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWIPC) != 0) ::_exit(1);
    ::_exit(::mount("/proc/self/ns/ipc", file.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : 2);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Unmounts every pinned IPC namespace ("*.ipc") directly inside `dir`.
void ReleaseIpcNs(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".ipc") ::umount2(e.path().c_str(), MNT_DETACH);
  }
}

// Removes a control group and the groups below it, deepest first; false
// when one stays (it still holds a process).
bool RemoveCgroupTree(const fs::path& dir) {
  std::error_code ec;
  for (const auto& sub : fs::directory_iterator(dir, ec))
    if (sub.is_directory()) RemoveCgroupTree(sub.path());
  return ::rmdir(dir.c_str()) == 0;
}

// Removes the CPU control groups the host's libvirt daemon left behind for
// guests whose QEMU was killed with the host (named by the guest ids of the
// host's domain definitions, under the daemon's "machine" partition).
// Detaches every mount at or below `dir` (a host's volumes, a dead
// harness's roots), the deepest first, so that removing the folder never
// walks into a mounted file system and nothing stays mounted after it.
void UnmountBelow(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(in, line);) {
    // "<id> <parent> <major:minor> <root> <mount point> ...", with spaces
    // and the like as octal escapes.
    std::istringstream fields(line);
    std::string skip, point;
    if (!(fields >> skip >> skip >> skip >> skip >> point)) continue;
    std::string plain;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        plain.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        plain.push_back(point[i]);
      }
    }
    if (plain == dir || plain.rfind(dir + "/", 0) == 0) points.push_back(plain);
  }
  std::sort(points.begin(), points.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
}

// Detaches the loop devices that serve a file at or below `dir` (a dead
// harness's guests' disks, also after their file was removed). One still
// held (a QEMU that is being reaped) goes as its last holder closes it: the
// kernel makes a detach of a held device an autoclear.
void DetachLoopsBelow(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::string file = ReadFile(e.path().string() + "/loop/backing_file");
    while (!file.empty() && file.back() == '\n') file.pop_back();
    if (file.rfind(dir + "/", 0) != 0) continue;
    const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::ioctl(fd, LOOP_CLR_FD, 0);
    ::close(fd);
  }
}

void RemoveGuestCgroups(const std::string& root) {
#ifdef TVHARNESS_WITH_QXC
  std::string top;
  bool v2 = false;
  if (!UlvoQXC::CpuControllerDir(&top, &v2)) return;
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root + "/etc/libvirt/qemu", ec))
    if (e.path().extension() == ".xml" && e.path().stem().string().size() == 36)
      ids.push_back(e.path().stem().string());
  if (ids.empty()) return;
  for (const auto& e : fs::directory_iterator(top + "/machine", ec)) {
    const std::string name = e.path().filename().string();
    bool ours = false;
    for (const auto& id : ids) ours = ours || name.find(id) != std::string::npos;
    if (!ours || !e.is_directory()) continue;
    for (int round = 0; round < 20 && !RemoveCgroupTree(e.path()); ++round) SleepMs(50);
  }
#else
  (void)root;
#endif
}

size_t CurlWrite(char* ptr, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How a request reaches a member over member TLS: the identity it shows and
// the member's address and HTTPS port.
struct MemberTarget {
#ifdef TVHARNESS_WITH_QXC
  UlvoQXC::MemberTlsClient id;
#endif
  std::string ip;
  int port = 0;
};

// One HTTP request made from inside namespace `ns` (on a thread of its own
// that enters the namespace, so the caller's namespace never changes). With
// `member`, `url` is the path and the request goes over member TLS.
CallResult HttpInNs(const std::string& ns, const std::string& url, const std::string* post_body,
                    const std::vector<std::string>& headers, int timeout_s,
                    MemberTarget* member = nullptr) {
  CurlGlobalInit();
  CallResult r;
  std::thread t([&] {
    int fd = OpenNetns(ns);
    if (fd < 0) return;
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) return;
    CURL* c = curl_easy_init();
    if (!c) return;
    curl_slist* hl = nullptr;
    curl_slist* connect_to = nullptr;
    std::string target = url;
#ifdef TVHARNESS_WITH_QXC
    if (member) {
      target = UlvoQXC::MemberTlsSetup(c, &member->id, member->ip, member->port, &connect_to) + url;
      member->id.peer_ip.clear();
    }
#else
    (void)member;
#endif
    for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.raw);
    if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    if (post_body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
    }
    if (curl_easy_perform(c) == CURLE_OK) {
      r.transport_ok = true;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.http_status);
    }
    curl_slist_free_all(hl);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(c);
  });
  t.join();
  if (r.transport_ok && !JsonParse(r.raw, &r.body)) r.body = Json::Value();
  return r;
}

[[maybe_unused]] std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1])
                                                               << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Parses "tvh<pid>c<serial>..." into pid; 0 when the name is not ours.
pid_t OwnerPid(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return 0;
  size_t i = std::strlen(kPrefix);
  size_t j = i;
  while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
  if (j == i || j >= name.size() || name[j] != 'c') return 0;
  return static_cast<pid_t>(std::strtol(name.substr(i, j - i).c_str(), nullptr, 10));
}

// The "tvh<pid>c<serial>" part of a leftover name.
std::string ClusterPrefixOf(const std::string& name) {
  size_t c = name.find('c', std::strlen(kPrefix));
  size_t j = c + 1;
  while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
  return name.substr(0, j);
}

bool IsLeftover(const std::string& name) {
  pid_t owner = OwnerPid(name);
  if (owner == 0) return false;
  if (owner == ::getpid()) {
    std::lock_guard<std::mutex> lk(g_live_mu);
    return g_live.count(ClusterPrefixOf(name)) == 0;
  }
  return ::kill(owner, 0) != 0 && errno == ESRCH;
}

}  // namespace

int CallResult::error_code() const {
  if (!body.isObject() || !body.isMember("success")) return -1;
  if (body["success"].asBool()) return 0;
  const Json::Value& e = body["error"];
  return e.isObject() && e["code"].isIntegral() ? e["code"].asInt() : -1;
}

const Json::Value& CallResult::data() const {
  static const Json::Value kNull;
  if (!body.isObject()) return kNull;
  if (body.isMember("data")) return body["data"];
  if (body.isMember("error") && body["error"].isObject() && body["error"].isMember("errors"))
    return body["error"]["errors"];
  return kNull;
}

std::string BuildDir() {
  const char* d = std::getenv("TALVENOR_BUILD_DIR");
  return d ? d : "";
}

std::string NewUuid() { return talvenor::NewUuid(); }

std::string AgentGuestInitrd() { return TVHARNESS_AGENT_GUEST_INITRD; }

std::pair<std::string, std::string> BuiltGuestKernel() {
#ifdef TVHARNESS_GUEST_KERNEL
  return {TVHARNESS_GUEST_KERNEL_FROM, TVHARNESS_GUEST_KERNEL};
#else
  return {"", ""};
#endif
}

Cluster::Cluster(ClusterOptions options) : options_(std::move(options)) {
  prefix_ = kPrefix + std::to_string(::getpid()) + "c" + std::to_string(g_serial++);
  bridge_ns_ = prefix_ + "b";
  build_dir_ = BuildDir();
  std::lock_guard<std::mutex> lk(g_live_mu);
  g_live.insert(prefix_);
}

Cluster::~Cluster() {
  Teardown();
  std::lock_guard<std::mutex> lk(g_live_mu);
  g_live.erase(prefix_);
}

bool Cluster::Fail(const std::string& why) {
  error_ = why;
  Teardown();
  return false;
}

void Cluster::CleanLeftovers() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kNetnsDir, ec)) {
    std::string name = e.path().filename().string();
    if (IsLeftover(name)) DeleteNetns(name);
  }
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(ec), ec)) {
    std::string name = e.path().filename().string();
    if (IsLeftover(name)) {
      ReleaseIpcNs(e.path().string());
      // A harness killed before its teardown left its hosts' volumes
      // mounted in its roots. Their guests' loop devices go first: a
      // volume detached from its path leaves them naming their files by
      // a path no longer under any root.
      DetachLoopsBelow(e.path().string());
      UnmountBelow(e.path().string());
      fs::remove_all(e.path(), ec);
    }
  }
}

bool Cluster::Up() {
  if (up_) return true;
  hosts_.clear();
  if (options_.hosts < 1 || options_.hosts > 200) return Fail("host count out of range");
  CleanLeftovers();
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / (prefix_ + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
  tmp_ = tmpl;
  // Host services drop to an unprivileged user for most of their work: the
  // roots must be traversable (secrets inside stay 0600).
  ::chmod(tmp_.c_str(), 0755);
  cluster_key_ = RandomHex(32);
  admin_password_ = "Tv-" + RandomHex(12);
  up_ = true;  // from here on, teardown has work to do
  HangWatchAdd(this);

  std::string initial;
  for (int i = 0; i < options_.hosts; ++i) {
    HostInfo h;
    h.index = i;
    h.root = tmp_ + "/h" + std::to_string(i);
    h.addr = "198.51.100." + std::to_string(10 + i);
    h.host_id = NewUuid();
    h.netns = prefix_ + "h" + std::to_string(i);
    h.log_file = h.root + "/var/log/talvenor.log";
    h.etcd_name = "h" + std::to_string(i);
    h.etcd_client_url = "http://" + h.addr + ":2379";
    if (!initial.empty()) initial += ",";
    initial += h.etcd_name + "=http://" + h.addr + ":2380";
    hosts_.push_back(h);
  }
  sids_.assign(hosts_.size(), "");
  if (!BuildNetwork()) return false;
  if (options_.ipc_namespace) {
    for (auto& h : hosts_) {
      h.ipcns = tmp_ + "/h" + std::to_string(h.index) + ".ipc";
      if (!MakeIpcNs(h.ipcns))
        return Fail("cannot make the IPC namespace of host " + std::to_string(h.index));
    }
  }
  if (options_.standalone) {
    options_.etcd = false;
    options_.register_hosts = false;
    for (auto& h : hosts_) h.host_id.clear();
  }
#ifdef TVHARNESS_WITH_QXC
  // Members of one cluster share its CA, as a join would hand it over.
  UlvoQXC::CertPair ca;
  if (!options_.standalone && !UlvoQXC::ClusterCaMake(&ca))
    return Fail("cannot make the cluster CA");
#endif
  for (auto& h : hosts_) {
    if (!WriteRoot(h)) return Fail("cannot write the root of host " + std::to_string(h.index));
    if (options_.standalone) continue;
#ifdef TVHARNESS_WITH_QXC
    // With its member identity, as a create or join issues it.
    UlvoQXC::CertPair member;
    const std::string pki = h.root + "/etc/talvenor/cluster_pki";
    if (UlvoQXC::ClusterCaWriteFiles(pki, ca) != 0 ||
        !UlvoQXC::ClusterCaIssueClient(ca, h.addr, UlvoQXC::kMemberUnit, &member, true) ||
        !WriteFile(pki + "/member.key", member.key, 0600) ||
        !WriteFile(pki + "/member.pem", member.cert, 0644)) {
      return Fail("cannot write the cluster CA of host " + std::to_string(h.index));
    }
#endif
    // Settings that name every member.
    std::ofstream conf(h.root + "/etc/talvenor/host.conf", std::ios::app);
    conf << "etcd_initial_cluster=" << initial << "\n";
  }
  if (options_.host_files) {
    for (auto& h : hosts_) {
      if (!WriteHostFiles(h)) return false;
    }
  }
  if (options_.etcd) {
    for (auto& h : hosts_) {
      if (!StartEtcd(h)) return false;
    }
    for (auto& h : hosts_) {
      if (!WaitEtcd(h)) return false;
    }
  }
  if (options_.etcd && options_.register_hosts && !RegisterHosts()) return false;
  if (options_.apihost) {
    for (auto& h : hosts_) {
      if (!StartApi(h)) return false;
    }
    for (auto& h : hosts_) {
      if (!WaitApi(h)) return false;
    }
  }
  return true;
}

bool Cluster::BuildNetwork() {
  // One `ip -batch` per namespace instead of a program start per step: the
  // namespaces first, then the bridge's side with every veth pair, then each
  // host's side.
  auto batch = [&](const std::string& netns, const std::string& name,
                   const std::vector<std::string>& lines) {
    const std::string file = tmp_ + "/" + name + ".ip";
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    if (!WriteFile(file, text, 0600)) {
      error_ = "network setup failed: cannot write " + file;
      return false;
    }
    std::vector<std::string> args = {"ip"};
    if (!netns.empty()) args.insert(args.end(), {"-n", netns});
    args.insert(args.end(), {"-batch", file});
    std::string out;
    const int rc = RunProgram(args, &out);
    ::unlink(file.c_str());
    if (rc != 0) {
      error_ = "network setup failed: ip" + (netns.empty() ? "" : " -n " + netns) + ": " + text +
               ": " + out;
      return false;
    }
    return true;
  };
  std::vector<std::string> names = {"netns add " + bridge_ns_};
  std::vector<std::string> bridge = {
      "link set lo up", "link add br0 type bridge stp_state 0 forward_delay 0", "link set br0 up"};
  for (const auto& h : hosts_) {
    const std::string port = "p" + std::to_string(h.index);
    names.push_back("netns add " + h.netns);
    bridge.push_back("link add " + port + " type veth peer name eth0 netns " + h.netns);
    bridge.push_back("link set " + port + " master br0");
    bridge.push_back("link set " + port + " up");
  }
  if (!batch("", "net-names", names) || !batch(bridge_ns_, "net-bridge", bridge)) {
    return Fail(error_);
  }
  for (const auto& h : hosts_) {
    if (!batch(h.netns, "net-h" + std::to_string(h.index),
               {"link set lo up", "addr add " + h.addr + "/24 dev eth0", "link set eth0 up"})) {
      return Fail(error_);
    }
  }
  return true;
}

// Password hashes of test hosts use the fewest rounds a host accepts: each
// host start hashes its administrator's password and each login checks one,
// and at the production count these dominate a suite's processor time under
// the sanitizers. The hashing and checking code is the same.
constexpr const char* kTestHashRounds = "pbkdf2_iterations=10000\n";

bool Cluster::WriteRoot(HostInfo& h) {
  std::error_code ec;
  for (const char* d : {"/etc/talvenor", "/var/log", "/var/lib/talvenor", "/tmp", "/run"}) {
    fs::create_directories(h.root + d, ec);
    if (ec) return false;
  }
  if (options_.standalone) {
    std::ostringstream conf;
    conf << "hostname=h" << h.index << "\n"
         << "listen_addr=0.0.0.0\n"
         << "http_port=" << options_.http_port << "\n"
         << "https_port=" << options_.https_port << "\n"
         << "log_file=" << h.log_file << "\n"
         << "workers=" << options_.workers << "\n"
         << kTestHashRounds;
    for (const auto& extra : options_.extra_settings) conf << extra << "\n";
    return WriteFile(h.root + "/etc/talvenor/host.conf", conf.str(), 0644);
  }
  std::ostringstream conf;
  conf << "host_id=" << h.host_id << "\n"
       << "listen_addr=0.0.0.0\n"
       << "http_port=" << options_.http_port << "\n"
       << "https_port=" << options_.https_port << "\n"
       << "log_file=" << h.log_file << "\n"
       << "etcd_name=" << h.etcd_name << "\n"
       << "etcd_client_url=" << h.etcd_client_url << "\n"
       << "etcd_peer_url=http://" << h.addr << ":2380\n"
       << "etcd_cluster_state=new\n"
       << "etcd_listen_client_urls=" << h.etcd_client_url << ",http://127.0.0.1:2379\n"
       << "etcd_cluster_token=" << prefix_ << "\n"
       << "workers=" << options_.workers << "\n"
       << kTestHashRounds;
  for (const auto& extra : options_.extra_settings) conf << extra << "\n";
  return WriteFile(h.root + "/etc/talvenor/host.conf", conf.str(), 0644) &&
         WriteFile(h.root + "/etc/talvenor/cluster.key", cluster_key_, 0600);
}

bool Cluster::WriteHostFiles(const HostInfo& h) {
#ifdef TVHARNESS_SOURCE_DIR
  const std::string script = std::string(TVHARNESS_SOURCE_DIR) + "/scripts/start-host.sh";
  std::string out;
  int rc = RunProgram({"/usr/bin/env", "TALVENOR_HOST_ROOT=" + h.root,
                       "TALVENOR_HOST_BUILD=" + build_dir_, "/bin/bash", script, "--files-only"},
                      &out);
  if (rc == 0) return true;
  return Fail("start-host.sh --files-only failed for host " + std::to_string(h.index) + ": " + out);
#else
  (void)h;
  return Fail("host files: the harness was built without its source folder");
#endif
}

pid_t Cluster::Exec(const HostInfo& h, const std::vector<std::string>& argv, const std::string& out,
                    bool admin_password) {
  // Everything the child needs is prepared before fork: the child only
  // makes system calls until exec.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("TALVENOR_ROOT=", 0) == 0 || kv.rfind("TALVENOR_LOG_FILE=", 0) == 0 ||
        kv.rfind("TALVENOR_ADMIN_PASSWORD=", 0) == 0) {
      continue;
    }
    env_store.push_back(kv);
  }
  env_store.push_back("TALVENOR_ROOT=" + h.root);
  env_store.push_back("TALVENOR_LOG_FILE=" + h.log_file);
  if (admin_password) env_store.push_back("TALVENOR_ADMIN_PASSWORD=" + admin_password_);
  std::vector<char*> envp;
  for (auto& kv : env_store) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  std::vector<char*> args;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  std::string out_path = h.root + "/var/log/" + out;
  HostNs ns;
  if (!ns.Open(h)) return -1;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (!ns.Join()) ::_exit(125);
    ::setpgid(0, 0);
    if (::chdir(h.root.c_str()) != 0) ::_exit(124);
    int devnull = ::open("/dev/null", O_RDONLY);
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);
  return pid;
}

bool Cluster::StartEtcd(HostInfo& h) {
#ifdef TVHARNESS_WITH_QXC
  if (options_.etcd_via_service) {
    // The service control waits for its own member; members of a new
    // cluster wait for each other, so every host starts at once.
    h.etcd_starter = SpawnIn(h.index, [] {
      return UlvoQXC::QXCServiceManage("etcd", UlvoQXC::kServiceStart) == 0 ? 0 : 1;
    });
    if (h.etcd_starter <= 0) return Fail("cannot start etcd on host " + std::to_string(h.index));
    return true;
  }
#endif
  std::string initial;
  for (const auto& o : hosts_) {
    if (!initial.empty()) initial += ",";
    initial += o.etcd_name + "=http://" + o.addr + ":2380";
  }
  std::vector<std::string> argv = {
      "/usr/bin/etcd",
      "--name=" + h.etcd_name,
      "--data-dir=" + h.root + "/var/lib/talvenor/etcd",
      "--listen-client-urls=" + h.etcd_client_url + ",http://127.0.0.1:2379",
      "--advertise-client-urls=" + h.etcd_client_url,
      "--listen-peer-urls=http://" + h.addr + ":2380",
      "--initial-advertise-peer-urls=http://" + h.addr + ":2380",
      "--initial-cluster=" + initial,
      "--initial-cluster-token=" + prefix_,
      "--initial-cluster-state=new",
      "--heartbeat-interval=50",
      "--election-timeout=500",
      "--experimental-watch-progress-notify-interval=1s",
      "--logger=zap",
      "--log-level=warn"};
  h.etcd_pid = Exec(h, argv, "etcd.out", false);
  if (h.etcd_pid <= 0) return Fail("cannot start etcd on host " + std::to_string(h.index));
  return true;
}

bool Cluster::WaitEtcd(HostInfo& h) {
#ifdef TVHARNESS_WITH_QXC
  if (h.etcd_starter > 0) {
    int rc = WaitChild(h.etcd_starter);
    h.etcd_starter = -1;
    Json::Value pid;
    if (rc != 0 ||
        !RunInJson(
            h.index, [] { return Json::Value(UlvoQXC::QXCServicePid("etcd")); }, &pid) ||
        pid.asInt() <= 0) {
      return Fail("etcd of host " + std::to_string(h.index) +
                  " did not start: " + ReadFile(h.root + "/var/log/talvenor/etcd.log"));
    }
    h.etcd_pid = pid.asInt();
  }
#endif
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    CallResult r = HttpInNs(h.netns, h.etcd_client_url + "/health", nullptr, {}, 5);
    if (r.transport_ok && r.body.isObject() && r.body.get("health", "").asString() == "true") {
      return true;
    }
    if (h.etcd_pid > 0 && !Alive(h.etcd_pid)) break;
    SleepMs(100);
  }
  return Fail("etcd of host " + std::to_string(h.index) +
              " did not become healthy: " + ReadFile(h.root + "/var/log/etcd.out") +
              ReadFile(h.root + "/var/log/talvenor/etcd.log"));
}

bool Cluster::LaunchApi(HostInfo& h, std::string* why) {
  std::string bin = build_dir_ + "/bin/apihost";
  if (build_dir_.empty() || ::access(bin.c_str(), X_OK) != 0) {
    *why = "apihost not found (TALVENOR_BUILD_DIR=" + build_dir_ + ")";
    return false;
  }
  std::vector<std::string> argv = {bin};
  for (const auto& m : options_.modules) {
    argv.push_back("--module");
    argv.push_back(m.empty() || m[0] == '/' ? m : build_dir_ + "/lib/" + m);
  }
  h.api_pid = Exec(h, argv, "apihost.out", true);
  if (h.api_pid <= 0) {
    *why = "cannot start apihost on host " + std::to_string(h.index);
    return false;
  }
  return true;
}

bool Cluster::ApiAnswers(const HostInfo& h, std::string* why) {
  auto deadline = Clock::now() + std::chrono::seconds(90);
  std::string url = "http://" + h.addr + ":" + std::to_string(options_.http_port) +
                    "/webapi/query.cgi?api=ULVO.API.Info&version=1&method=query";
  while (Clock::now() < deadline) {
    CallResult r = HttpInNs(h.netns, url, nullptr, {}, 5);
    // Any envelope shows the front and its workers answer.
    if (r.transport_ok && r.http_status == 200 && r.body.isMember("success")) return true;
    if (h.api_pid > 0 && ::waitpid(h.api_pid, nullptr, WNOHANG) == h.api_pid) break;
    SleepMs(100);
  }
  *why = "apihost of host " + std::to_string(h.index) +
         " did not answer: " + ReadFile(h.root + "/var/log/apihost.out");
  return false;
}

bool Cluster::StartApi(HostInfo& h) {
  std::string why;
  return LaunchApi(h, &why) || Fail(why);
}

bool Cluster::WaitApi(const HostInfo& h) {
  std::string why;
  return ApiAnswers(h, &why) || Fail(why);
}

bool Cluster::RegisterHosts() {
  std::vector<Json::Value> records;
  for (const auto& h : hosts_) {
    Json::Value obj(Json::objectValue);
    obj["ip"] = h.addr;
    obj["http_port"] = options_.http_port;
    obj["https_port"] = options_.https_port;
    obj["host_id"] = h.host_id;
    obj["hostname"] = "host" + std::to_string(h.index);
    records.push_back(obj);
  }
#ifdef TVHARNESS_WITH_QXC
  // Through the cluster core's own records, all written on host 0 by one
  // child: the exit code is 0, or 1 + the index of the host whose record
  // could not be written.
  const int rc = RunIn(0, [&] {
    for (size_t i = 0; i < hosts_.size(); ++i)
      if (UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Host, hosts_[i].host_id)
              .Set(records[i], UlvoQXC::DB::_k::object) != 0)
        return static_cast<int>(i) + 1;
    return 0;
  });
  if (rc != 0)
    return Fail("cannot register host " + (rc > 0 ? std::to_string(rc - 1) : std::string("s")));
  return true;
#else
  for (size_t i = 0; i < hosts_.size(); ++i) {
    const HostInfo& h = hosts_[i];
    const Json::Value& obj = records[i];
    // Straight into etcd's JSON gateway, in the store's key layout (the
    // record's object as JSON text under .../Host/<id>/object).
    Json::Value put;
    put["key"] = Base64("/talvenor/dashboard/Host/" + h.host_id + "/object");
    put["value"] = Base64(JsonToString(obj));
    std::string body = JsonToString(put);
    CallResult r = HttpInNs(hosts_[0].netns, hosts_[0].etcd_client_url + "/v3/kv/put", &body,
                            {"Content-Type: application/json"}, 10);
    if (!r.transport_ok || r.http_status != 200) {
      return Fail("cannot register host " + std::to_string(h.index) + ": " + r.raw);
    }
  }
  return true;
#endif
}

CallResult Cluster::Http(int i, const std::string& url, const std::string* post_body,
                         const std::vector<std::string>& headers, int timeout_s) {
  return HttpInNs(hosts_.at(i).netns, url, post_body, headers, timeout_s);
}

std::string Cluster::LogContents(int i) const { return ReadFile(hosts_.at(i).log_file); }

std::string Cluster::ServiceOutput(int i) const {
  const HostInfo& h = hosts_.at(i);
  return "--- etcd\n" + ReadFile(h.root + "/var/log/etcd.out") +
         ReadFile(h.root + "/var/log/talvenor/etcd.log") + "--- apihost\n" +
         ReadFile(h.root + "/var/log/apihost.out");
}

CallResult Cluster::CallWithKey(int i, const std::string& api, int version,
                                const std::string& method, const Json::Value& params,
                                const std::string& key, int timeout_s) {
  const HostInfo& h = hosts_.at(i);
  Json::Value req(Json::objectValue);
  req["api"] = api;
  req["version"] = version;
  req["method"] = method;
  req["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
  std::string body = JsonToString(req);
  std::vector<std::string> headers = {"Content-Type: application/json",
                                      "X-Talvenor-Cluster: " + key};
  // The credential counts only over member TLS: the call shows host i's
  // own member identity, as a relay from a member would, and takes any
  // member certificate of the CA for host i's (its address may have moved).
  MemberTarget member;
#ifdef TVHARNESS_WITH_QXC
  const std::string pki = h.root + "/etc/talvenor/cluster_pki/";
  member.id.ca = ReadFile(pki + "ca.pem");
  member.id.crl = ReadFile(pki + "crl.pem");
  member.id.cert = ReadFile(pki + "member.pem");
  member.id.key = ReadFile(pki + "member.key");
#endif
  member.ip = h.addr;
  member.port = options_.https_port;
  return HttpInNs(h.netns, "/webapi/entry.cgi", &body, headers, timeout_s, &member);
}

CallResult Cluster::Call(int i, const std::string& api, int version, const std::string& method,
                         const Json::Value& params, Auth auth, int timeout_s) {
  const HostInfo& h = hosts_.at(i);
  std::string url =
      "http://" + h.addr + ":" + std::to_string(options_.http_port) + "/webapi/entry.cgi";
  Json::Value req(Json::objectValue);
  req["api"] = api;
  req["version"] = version;
  req["method"] = method;
  req["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
  std::string body = JsonToString(req);
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (auth == Auth::kCluster) {
    return CallWithKey(i, api, version, method, params,
                       options_.standalone ? HostClusterKey(i) : cluster_key_, timeout_s);
  }
  if (auth != Auth::kAdmin) return HttpInNs(h.netns, url, &body, headers, timeout_s);

  CallResult r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string sid;
    {
      std::lock_guard<std::mutex> lk(sid_mu_);
      sid = sids_[i];
    }
    if (sid.empty()) {
      Json::Value login;
      login["api"] = "ULVO.API.Auth";
      login["version"] = 1;
      login["method"] = "login";
      login["params"]["account"] = "admin";
      login["params"]["passwd"] = admin_password_;
      std::string lb = JsonToString(login);
      CallResult lr = HttpInNs(h.netns, url, &lb, {"Content-Type: application/json"}, timeout_s);
      if (!lr.success()) return lr;
      sid = lr.data().get("sid", "").asString();
      std::lock_guard<std::mutex> lk(sid_mu_);
      sids_[i] = sid;
    }
    std::vector<std::string> with_sid = headers;
    with_sid.push_back("X-Talvenor-Sid: " + sid);
    r = HttpInNs(h.netns, url, &body, with_sid, timeout_s);
    int code = r.error_code();
    if (code != 106 && code != 119) return r;
    // The session ended (host restarted, expiry): log in again once.
    std::lock_guard<std::mutex> lk(sid_mu_);
    sids_[i].clear();
  }
  return r;
}

bool Cluster::Stop(int i) {
  HostInfo& h = hosts_.at(i);
  if (h.api_pid > 0) ::kill(-h.api_pid, SIGTERM);
#ifdef TVHARNESS_WITH_QXC
  if (options_.etcd && options_.etcd_via_service) {
    RunIn(i, [] { return UlvoQXC::QXCServiceManage("etcd", UlvoQXC::kServiceStop) == 0 ? 0 : 1; });
  }
#endif
  if (h.etcd_pid > 0) ::kill(h.etcd_pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (pid_t p : {h.api_pid, h.etcd_pid}) {
    if (p > 0) Reap(p, deadline);
  }
  KillNetns(h.netns, {h.api_pid, h.etcd_pid});
  h.api_pid = h.etcd_pid = -1;
  std::lock_guard<std::mutex> lk(sid_mu_);
  sids_[i].clear();
  return true;
}

void Cluster::ApiStop(int i) {
  HostInfo& h = hosts_.at(i);
  if (h.api_pid <= 0) return;
  ::kill(-h.api_pid, SIGTERM);
  Reap(h.api_pid, Clock::now() + std::chrono::seconds(10));
  // Its workers and tasks share its process group.
  ::kill(-h.api_pid, SIGKILL);
  Reap(h.api_pid, Clock::now() + std::chrono::seconds(5));
  h.api_pid = -1;
  std::lock_guard<std::mutex> lk(sid_mu_);
  sids_[i].clear();
}

bool Cluster::ApiStart(int i) {
  HostInfo& h = hosts_.at(i);
  if (h.api_pid > 0) return true;
  // A failure here leaves the other hosts as they are.
  return LaunchApi(h, &error_) && ApiAnswers(h, &error_);
}

bool Cluster::Start(int i) {
  HostInfo& h = hosts_.at(i);
  if (options_.etcd && h.etcd_pid <= 0 && (!StartEtcd(h) || !WaitEtcd(h))) return false;
  if (options_.apihost && h.api_pid <= 0 && (!StartApi(h) || !WaitApi(h))) return false;
  return true;
}

bool Cluster::Restart(int i) {
  HostInfo& h = hosts_.at(i);
  const std::string tool = build_dir_ + "/bin/tvhostctl";
  if (build_dir_.empty() || ::access(tool.c_str(), X_OK) != 0) {
    error_ = "tvhostctl not found (TALVENOR_BUILD_DIR=" + build_dir_ + ")";
    return false;
  }
  std::string out;
  int rc = ExecIn(i, {tool, "start"}, &out);
  std::string pid_text = ReadFile(h.root + "/run/talvenor/etcd.pid");
  h.etcd_pid = pid_text.empty() ? -1 : std::atoi(pid_text.c_str());
  if (h.etcd_pid <= 0) h.etcd_pid = -1;
  if (options_.etcd && h.etcd_pid > 0 && !WaitEtcd(h)) return false;
  if (options_.apihost && h.api_pid <= 0 && (!StartApi(h) || !WaitApi(h))) return false;
  if (rc != 0) {
    error_ = "tvhostctl start on host " + std::to_string(i) + " answered " + std::to_string(rc) +
             ": " + out + ReadFile(h.log_file);
    return false;
  }
  return true;
}

bool Cluster::HostStart(int i) {
  const std::string tool = build_dir_ + "/bin/tvhostctl";
  if (build_dir_.empty() || ::access(tool.c_str(), X_OK) != 0) {
    error_ = "tvhostctl not found (TALVENOR_BUILD_DIR=" + build_dir_ + ")";
    return false;
  }
  std::string out;
  if (int rc = ExecIn(i, {tool, "start"}, &out); rc != 0) {
    error_ = "tvhostctl start on host " + std::to_string(i) + " answered " + std::to_string(rc) +
             ": " + out + ReadFile(hosts_.at(i).log_file);
    return false;
  }
  return true;
}

void Cluster::Kill(int i) {
  HostInfo& h = hosts_.at(i);
  KillNetns(h.netns, {h.api_pid, h.etcd_pid});
  h.api_pid = h.etcd_pid = -1;
  std::lock_guard<std::mutex> lk(sid_mu_);
  sids_[i].clear();
}

namespace {
std::shared_mutex fork_gate;
thread_local int fork_gate_holds = 0;
}  // namespace

NoForkNow::NoForkNow() {
  if (fork_gate_holds++ == 0) fork_gate.lock_shared();
}

NoForkNow::~NoForkNow() {
  if (--fork_gate_holds == 0) fork_gate.unlock_shared();
}

std::thread GatedWatch(const std::atomic<bool>& done, std::chrono::milliseconds period,
                       std::function<void()> round) {
  std::atomic<bool> started{false};
  // `started` lives until this returns: the thread touches it once only.
  std::thread t([&done, &started, period, round = std::move(round)] {
    bool first = true;
    while (!done) {
      {
        NoForkNow quiet;
        if (first) started = true;
        first = false;
        round();
      }
      std::this_thread::sleep_for(period);
    }
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return t;
}

pid_t Cluster::SpawnIn(int i, const std::function<int()>& fn) {
  const HostInfo& h = hosts_.at(i);
  HostNs ns;
  if (!ns.Open(h)) return -1;
  std::fflush(nullptr);
  // No other thread allocates while the process is copied (NoForkNow); this
  // thread's own hold is let go meanwhile, as it allocates nothing here.
  if (fork_gate_holds > 0) fork_gate.unlock_shared();
  fork_gate.lock();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's one thread starts on a fresh gate (its copy is locked).
    new (&fork_gate) std::shared_mutex;
    fork_gate_holds = 0;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!ns.Join()) ::_exit(125);
    ::setenv("TALVENOR_ROOT", h.root.c_str(), 1);
    ::setenv("TALVENOR_LOG_FILE", h.log_file.c_str(), 1);
    SetHostRoot(h.root);
    SetLogFile(h.log_file);
    int rc = fn();
    std::fflush(nullptr);
    ::_exit(rc & 0xff);
  }
  fork_gate.unlock();
  if (fork_gate_holds > 0) fork_gate.lock_shared();
  if (pid > 0) spawned_.push_back(pid);
  return pid;
}

int Cluster::WaitChild(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  std::erase(spawned_, pid);
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Cluster::RunIn(int i, const std::function<int()>& fn) {
  pid_t pid = SpawnIn(i, fn);
  return pid > 0 ? WaitChild(pid) : -1;
}

bool Cluster::RunInJson(int i, const std::function<Json::Value()>& fn, Json::Value* out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = SpawnIn(i, [&]() -> int {
    ::close(fds[0]);
    std::string text = JsonToString(fn());
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) return 3;
      off += static_cast<size_t>(n);
    }
    return 0;
  });
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (pid <= 0 || WaitChild(pid) != 0) return false;
  return JsonParse(text, out);
}

int Cluster::ExecIn(int i, const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return -1;
  const std::string helper = HostExecProgram();
  // The harness is built with its helper: one that is missing is an error
  // of the build, said in the output.
  if (::access(helper.c_str(), X_OK) != 0) {
    if (out) *out = "harness: helper " + helper + " cannot be run: " + std::strerror(errno);
    return -1;
  }
  const HostInfo& h = hosts_.at(i);
  // The environment a child of RunIn has.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("TALVENOR_ROOT=", 0) != 0 && kv.rfind("TALVENOR_LOG_FILE=", 0) != 0)
      env_store.push_back(std::move(kv));
  }
  env_store.push_back("TALVENOR_ROOT=" + h.root);
  env_store.push_back("TALVENOR_LOG_FILE=" + h.log_file);
  std::vector<char*> envp;
  for (auto& kv : env_store) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_store = {helper, kNetnsDir + h.netns, h.ipcns, "3"};
  args_store.insert(args_store.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : args_store) args.push_back(a.data());
  args.push_back(nullptr);

  // The output pipe and the helper's status pipe, both above the
  // descriptors the child's own are moved to.
  int output[2];
  int status[2];
  if (!PipeAbove(output)) return -1;
  if (!PipeAbove(status)) {
    ::close(output[0]);
    ::close(output[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, status[1], 3);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  ::close(status[1]);
  std::string text = spawned == 0 ? ReadAll(output[0]) : "";
  const bool joined = spawned == 0 && ReadAll(status[0]).empty();
  ::close(output[0]);
  ::close(status[0]);
  if (spawned != 0) return -1;
  int wstatus = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid || !joined) return -1;
  if (out) *out = std::move(text);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

int Cluster::Etcdctl(int i, const std::vector<std::string>& args, std::string* out,
                     const std::string& endpoint) {
  std::vector<std::string> argv = {"/usr/bin/etcdctl", "--endpoints=" + endpoint,
                                   "--dial-timeout=5s", "--command-timeout=10s"};
  argv.insert(argv.end(), args.begin(), args.end());
  setenv("ETCDCTL_API", "3", 1);
  return ExecIn(i, argv, out);
}

std::string Cluster::HostClusterKey(int i) const {
  std::string key = ReadFile(hosts_.at(i).root + "/etc/talvenor/cluster.key");
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

std::string Cluster::HttpsFingerprint(int i) {
  CallResult r = Call(i, "ULVO.API.Info", 1, "certificate", Json::Value(Json::objectValue),
                      Auth::kNone);
  return r.success() ? r.data().get("fingerprint_sha256", "").asString() : "";
}

// With TALVENOR_KEEP_LOGS naming a folder, every host's log folder is
// copied there before the roots go (<folder>/<cluster>/h<i>), so a run
// that failed can be read afterwards, every host's services included.
void Cluster::KeepLogs() const {
  const char* keep = std::getenv("TALVENOR_KEEP_LOGS");
  if (keep == nullptr || *keep == '\0' || tmp_.empty()) return;
  std::error_code ec;
  const fs::path to = fs::path(keep) / fs::path(tmp_).filename();
  for (const auto& h : hosts_) {
    const fs::path dst = to / ("h" + std::to_string(h.index));
    fs::create_directories(dst, ec);
    fs::copy(h.root + "/var/log", dst,
             fs::copy_options::recursive | fs::copy_options::skip_symlinks |
                 fs::copy_options::overwrite_existing,
             ec);
  }
}

void Cluster::Teardown() {
  if (!up_) return;
  HangWatchRemove(this);
  up_ = false;
  for (auto& h : hosts_) {
    if (h.api_pid > 0) ::kill(-h.api_pid, SIGKILL);
    if (h.etcd_pid > 0) ::kill(h.etcd_pid, SIGKILL);
  }
  for (pid_t p : spawned_) ::kill(p, SIGKILL);
  for (auto& h : hosts_) {
    KillNetns(h.netns, {h.api_pid, h.etcd_pid});
    h.api_pid = h.etcd_pid = -1;
  }
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (pid_t p : spawned_) Reap(p, deadline);
  spawned_.clear();
  for (auto& h : hosts_) DeleteNetns(h.netns);
  DeleteNetns(bridge_ns_);
  for (auto& h : hosts_) RemoveGuestCgroups(h.root);
  std::error_code ec;
  KeepLogs();
  if (!tmp_.empty()) {
    ReleaseIpcNs(tmp_);
    // The loop devices first, while their files' paths are still below
    // the roots (see CleanLeftovers).
    DetachLoopsBelow(tmp_);
    UnmountBelow(tmp_);
    fs::remove_all(tmp_, ec);
  }
  tmp_.clear();
}

}  // namespace talvenor::test
