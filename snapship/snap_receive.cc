/*
 * Receives btrfs snapshots over a connection: a server forks one process per connection, and that
 * session reads framed commands, feeds stream data to a btrfs receive tool through a pipe and
 * moves the finished subvolume to its destination. A transfer binds a token first, then names a
 * snapshot, sends its chunks, asks for the update and ends. receiveSubvol drives this through
 * runCmdLoop, recvCmd and execRecvCmd, and clearTempData tidies up however the loop ended. The
 * token, the tool's pid and the write end of its pipe are the state the handlers share, and signal
 * handlers reach the session through process-wide atomics. The static clean-up and stop functions
 * need nothing but a token and work from other processes.
 */
#include "snapship/snap_receive.h"

#include <arpa/inet.h>
#include <btrfsutil.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "snapship/receive_token.h"
#include "snapship/utils.h"
#include "snapship/volume_ops.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/waiting_pool.h"

namespace UlvoBtrfsReplicaCore {
namespace {

constexpr const char* kStatusDir = "/usr/local/ulvobtrfsreplicacore";
constexpr const char* kErrLogName = "/btrfs_receive.err.";
constexpr const char* kNodeInfoPath = "/usr/ulvo/etc/ulvodr/node.info";
constexpr const char* kVersionFile = "/etc.defaults/VERSION";
constexpr const char* kBackupDirName = "backup_snap";

// State of the one session of a session process, reached by its signal
// handlers: the connection to shut down and the tool to end.
std::atomic<int> g_session_fd{-1};
// Set by forkRecvProcess and put back to -1 by reapTool as soon as the tool is collected, so the
// signal handler does not signal a pid the system may have given to another process.
std::atomic<pid_t> g_tool_pid{-1};
// 0 while the session should go on. Any other value ends the waits and the command loop, and makes
// receiveSubvol return 0.
std::atomic<int> g_term_signal{0};
// Set when the time allowed for the TLS handshake ran out.
std::atomic<bool> g_tls_alarm{false};

// Shared by the whole process and inherited by sessions through the fork, so a change made in the
// server reaches sessions forked after it. Null selects DefaultNodeId.
SnapReceiver::NodeIdSource g_node_source = nullptr;

// A token in log lines: its first 8 characters only, since it admits a
// transfer.
std::string ShownReceiveToken(const std::string& token) {
  return token.size() > 8 ? token.substr(0, 8) + "..." : token;
}

__attribute__((format(printf, 6, 7))) void SessionLog(int prio, const char* file, int line,
                                                      const char* op, const std::string& token,
                                                      const char* fmt, ...) {
  // The message is formatted here and then logged through "%s", so a percent sign in text from the
  // peer is not read as a format. Longer messages are cut at 2047 characters.
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (token.empty()) {
    talvenor::Log(prio, "%s:%d (%s)[%d]: %s", file, line, op, static_cast<int>(getpid()), text);
  } else {
    talvenor::Log(prio, "%s:%d (%s)[%d][%s]: %s", file, line, op, static_cast<int>(getpid()),
                  ShownReceiveToken(token).c_str(), text);
  }
}

#define RLOG(prio, token, ...) \
  SessionLog((prio), __FILE__, __LINE__, __func__, (token), __VA_ARGS__)

// lstat does not follow links, so a link to a folder is not a folder here.
bool IsDir(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty path gives false. Callers rely on that for recv_backup_path_ and recv_snap_path_, which
// stay empty until a snapshot is named or when the peer's version keeps no backups.
bool IsSubvol(const std::string& path) {
  return !path.empty() && IsDir(path) && volume_ops::IsSubvol(path) == 1;
}

// Creates `dir` (0755) when missing. An existing entry must be a real folder,
// not a link to one, since the session deletes and renames inside it.
bool EnsureDir(const std::string& dir, const std::string& token) {
  if (::mkdir(dir.c_str(), 0755) == 0 || (errno == EEXIST && IsDir(dir))) return true;
  // Something other than a folder is in the way. The message below would otherwise only say that
  // the entry exists.
  if (errno == EEXIST) errno = ENOTDIR;
  RLOG(LOG_ERR, token, "Faild to mkdir %s, err:(%s).", dir.c_str(), strerror(errno));
  return false;
}

// Sessions work in <root>/<token>/<snapshot name>, with resume copies in
// <root>/<token>/backup_snap/<snapshot name>. The root is on the destination's volume because a
// rename cannot leave its file system.
std::string ReceivingRoot(const std::string& vol) {
  return vol + "/" + RecvToken::receivingDirName();
}

// Unsigned number of the transfer configuration; `fallback` when missing,
// not a number or 0. The base follows the prefix.
unsigned long long ConfigNumber(const char* key, unsigned long long fallback) {
  std::string text;
  if (!Utils::getTransferConfig(key, text) || text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads 0x400 as 1024 and 010 as 8. strtoull would accept "-1" and turn it into the
  // largest value, hence the look at the first character.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || v == 0 || text[0] == '-') return fallback;
  return v;
}

// True when the token records a backup that still is a subvolume.
bool HasLiveBackup(const std::string& token) {
  std::string path;
  return RecvToken::getRecvBkupPath(token, path) && !path.empty() && IsSubvol(path);
}

// Runs argv (no shell) and returns its standard output; -1 when it could not
// be started, else its exit status (128 + signal when killed).
int RunCapture(const std::vector<std::string>& args, std::string* out) {
  int fds[2];
  // O_CLOEXEC closes both original ends when the tool starts; the copy that dup2 puts on
  // descriptor 1 does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Built before the fork, so the child only makes system calls between fork and exec.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], 1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 2);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  // The output is read to its end before the wait. The other way round, a tool with more output
  // than the pipe holds would block on writing while this process waits for it to exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // 127 is what the child returns when exec fails, so it is reported as "could not be started".
  if (WIFEXITED(st)) return WEXITSTATUS(st) == 127 ? -1 : WEXITSTATUS(st);
  return 128 + WTERMSIG(st);
}

// Renames a read-only subvolume into another folder. A read-only subvolume
// cannot change its parent folder, so it is writable only for the rename and
// read-only again right after (its received UUID is kept). False, with the
// subvolume read-only where it was, when the move fails.
bool MoveReadOnlySubvol(const std::string& from, const std::string& to) {
  if (btrfs_util_set_subvolume_read_only(from.c_str(), false) != BTRFS_UTIL_OK) return false;
  bool moved = ::rename(from.c_str(), to.c_str()) == 0;
  // Setting the flag again may overwrite errno. The value from the rename is restored because
  // finishPlacement logs it.
  int saved = errno;
  const std::string& now = moved ? to : from;
  if (btrfs_util_set_subvolume_read_only(now.c_str(), true) != BTRFS_UTIL_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to make (%s) read-only again", __FILE__, __LINE__,
                  now.c_str());
    return false;
  }
  errno = saved;
  return moved;
}

std::string DefaultNodeId() {
  std::string id;
  if (!Utils::getKeyValue(talvenor::RootPath(kNodeInfoPath), "node_id", id)) return "";
  return id;
}

// An installed handler, unlike an ignored signal, interrupts poll. Ignoring SIGCHLD would also
// make the kernel discard ended children, and waitpid in the server would no longer report their
// pids.
void NoopHandler(int) {}

// Monotonic clock in milliseconds.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// SIGALRM during the TLS handshake: shuts the connection down, which ends
// the blocked handshake.
void TlsAlarmHandler(int) {
  g_tls_alarm.store(true);
  int fd = g_session_fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Arms (ms > 0) or disarms (0) the one-shot SIGALRM timer.
void SetAlarmMs(int64_t ms) {
  // 1500 ms becomes 1 second and 500000 microseconds. The interval part stays zero, which makes
  // the timer fire once.
  struct itimerval t;
  memset(&t, 0, sizeof(t));
  t.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  t.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Seconds setting of the transfer configuration, capped so that it fits
// the session's millisecond arithmetic.
unsigned ConfigSeconds(const char* key, unsigned fallback) {
  unsigned long long v = ConfigNumber(key, fallback);
  // The cap is 365 days, 31536000 seconds. That fits an unsigned, and multiplied by 1000 it stays
  // far within the 64-bit milliseconds of the deadlines.
  return v > 86400ULL * 365 ? 86400U * 365 : static_cast<unsigned>(v);
}

bool SetHandler(int signal, void (*handler)(int)) {
  // sa_flags stays 0, without SA_RESTART, so a signal makes a blocked call return EINTR. The loops
  // here use that to notice a stop or an ended child.
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  return sigaction(signal, &sa, nullptr) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects

SnapReceiver::SnapReceiver(int port) : socket_(port) {}

SnapReceiver::SnapReceiver() = default;

SnapReceiver::~SnapReceiver() {
  // Closing the pipe gives a tool that still runs the end of its input. The tool is not waited for
  // here; clearTempData does that at the end of a session.
  closePipe();
  if (tool_watch_ >= 0) ::close(tool_watch_);
}

void SnapReceiver::setTlsFiles(const std::string& cert_file, const std::string& key_file) {
  cert_file_ = cert_file;
  key_file_ = key_file;
}

void SnapReceiver::setLocalNodeIdSource(NodeIdSource source) { g_node_source = source; }

std::string SnapReceiver::getBtrfsErrLogPath(const std::string& token) {
  // The token becomes part of a file name. Session code gets here with a token that has passed the
  // syntax check in handleCMDTOKEN.
  return talvenor::RootPath(kStatusDir) + kErrLogName + token;
}

bool SnapReceiver::isValidSnapName(const std::string& name) {
  // The name is appended to folder paths that are later deleted, renamed or received into, so it
  // must be exactly one path component. "a/b" and ".." would lead out of the folder, and a NUL
  // would cut the path short in system calls.
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength) return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// ---------------------------------------------------------------------------
// Server

void SnapReceiver::serverSignalHandler(int signal) {
  // Ends the listening process at once. Sessions are processes of their own and replace this
  // handler in prepareToRecv, so they go on with their transfers.
  if (signal == SIGTERM) _exit(0);
}

int SnapReceiver::start() { return startWithReady(nullptr, nullptr); }

// Listens until an error ends the loop, so a return always means failure and the value is 1. Each
// connection passes admission, gets a pipe on which its session reports a bound token, and is then
// handed to a forked child. The parent keeps nothing but the pid, the place in the waiting pool
// and the read end of the pipe.
int SnapReceiver::startWithReady(void (*ready)(int port, void* arg), void* arg) {
  if (!socket_.createSocketAndBind()) return 1;
  int port = socket_.getPortNumber();
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  // A server created with port 0 gets a free port from the system, so the real number is read back
  // from the socket before it is passed to `ready`.
  if (getsockname(socket_.getSocketFd(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    } else if (addr.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
  }
  SetHandler(SIGTERM, serverSignalHandler);
  // SIGCHLD interrupts the wait so that ended sessions are reaped at once.
  SetHandler(SIGCHLD, NoopHandler);
  ::signal(SIGPIPE, SIG_IGN);
  if (ready != nullptr) ready(port, arg);

  // Sessions by process; a session waits (in `waiting`) until it has bound
  // a valid token, which it says through a pipe of its own.
  struct Session {
    talvenor::WaitingPool::Id waiting = 0;
    int known_fd = -1;  // read end of the session's pipe; -1 once known
  };
  std::map<pid_t, Session> sessions;
  talvenor::WaitingPool waiting(talvenor::WaitingLimits{});
  // Can run twice for one session, first when its word arrives and again when its process is
  // reaped. The fields are reset so that the descriptor, whose number may be in use again by then,
  // is not closed twice.
  auto known = [&](Session& s) {
    waiting.Leave(s.waiting);
    s.waiting = 0;
    if (s.known_fd >= 0) ::close(s.known_fd);
    s.known_fd = -1;
  };
  auto reap = [&]() {
    pid_t pid;
    int st;
    // Several children that end close together may raise a single SIGCHLD, so all that have ended
    // are collected in one go. The end of a session that never bound a token also frees its
    // waiting place here.
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
      auto it = sessions.find(pid);
      if (it == sessions.end()) continue;
      known(it->second);
      sessions.erase(it);
    }
  };
  // Takes the word of every session that has bound its token since; 1
  // when a connection waits to be accepted, 0 when none, -1 on an error.
  auto take_news = [&](int ms) {
    std::vector<pollfd> pfds;
    std::vector<pid_t> pids;
    for (auto& [pid, s] : sessions)
      if (s.known_fd >= 0) {
        pfds.push_back({s.known_fd, POLLIN, 0});
        pids.push_back(pid);
      }
    // The listening socket goes last: entry i of pfds then matches entry i of pids, and the loop
    // below stops one short of the end.
    pfds.push_back({socket_.getSocketFd(), POLLIN, 0});
    int ready = poll(pfds.data(), pfds.size(), ms);
    // An interrupted poll counts as "no news", which takes the main loop back to reap. That is how
    // an ended session gets collected while no connection arrives.
    if (ready <= 0) return ready < 0 && errno != EINTR ? -1 : 0;
    // A hang-up counts like the written byte: the write end is held by that one session, so it has
    // either reported or ended. In both cases it no longer waits for a token.
    for (size_t i = 0; i + 1 < pfds.size(); ++i)
      if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) known(sessions[pids[i]]);
    return (pfds.back().revents & POLLIN) ? 1 : 0;
  };
  long long last_refusal_log = 0;
  for (;;) {
    reap();
    const int incoming = take_news(-1);
    if (incoming < 0) {
      talvenor::Log(LOG_ERR, "%s:%d poll failed, err:(%s)", __FILE__, __LINE__, strerror(errno));
      break;
    }
    if (incoming == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = ::accept4(socket_.getSocketFd(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // These errors concern a single connection attempt or none at all, so the server carries on.
      // Others end it.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      talvenor::Log(LOG_ERR, "%s:%d accept failed, err:(%s)", __FILE__, __LINE__, strerror(errno));
      break;
    }
    // The session makes its socket non-blocking itself, after the TLS
    // settings that expect a blocking one.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    reap();
    // Brings the counts up to date without waiting. A session that has just bound its token or
    // ended would otherwise still take a waiting place when the newcomer is judged.
    take_news(0);
    // Sessions with a token take room of their own; waiting ones share the
    // rest, bounded per source address and network.
    const unsigned long long max = ConfigNumber("receiver_max_sessions", kDefaultMaxSessions);
    // For example, with a maximum of 20 and 12 sessions of which 5 still wait, 7 are bound and 13
    // places are left for waiting ones, the newcomer included.
    const size_t bound = sessions.size() - waiting.size();
    const int room = bound >= max ? 0 : static_cast<int>(std::min<unsigned long long>(max - bound, INT_MAX));
    waiting.SetLimits(talvenor::WaitingLimits{
        static_cast<int>(std::min<unsigned long long>(max, INT_MAX)),
        static_cast<int>(std::min<unsigned long long>(
            ConfigNumber("receiver_max_waiting_per_addr", kDefaultMaxWaitingPerAddr), INT_MAX)),
        static_cast<int>(std::min<unsigned long long>(
            ConfigNumber("receiver_max_waiting_per_net", kDefaultMaxWaitingPerNet), INT_MAX))});
    const talvenor::WaitingSource src =
        talvenor::SourceOf(reinterpret_cast<sockaddr*>(&peer), peer_len);
    // A session pushed out for a newcomer gets SIGUSR1, which it ignores
    // once its token is bound (a word not read yet changes nothing).
    auto pid_slot = std::make_shared<pid_t>(-1);
    talvenor::WaitingPool::Outcome place = waiting.Admit(
        src, [pid_slot] {
          if (*pid_slot > 0) ::kill(*pid_slot, SIGUSR1);
        },
        room);
    if (place.id == 0) {
      const long long now = static_cast<long long>(time(nullptr));
      // At most one refusal is logged every 10 seconds, so a flood of connections does not flood
      // the log.
      if (now - last_refusal_log >= 10) {
        last_refusal_log = now;
        talvenor::Log(LOG_ERR, "%s:%d Connection from %s refused: %s (%zu sessions, %zu waiting)",
                      __FILE__, __LINE__, src.addr.c_str(), place.why.c_str(), sessions.size(),
                      waiting.size());
      }
      ::close(fd);
      continue;
    }
    int news[2];
    // O_CLOEXEC keeps the write end out of the receive tool. If the tool held a copy, the server
    // would not see the hang-up when the session itself ends.
    if (pipe2(news, O_CLOEXEC) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Fail to make a pipe, err: (%s)", __FILE__, __LINE__,
                    strerror(errno));
      waiting.Leave(place.id);
      ::close(fd);
      continue;
    }
    // Created before the fork, so parent and child each have a copy and each deletes its own.
    SnapReceiver* session = new SnapReceiver();
    session->socket_.setSocketFd(fd);
    session->cert_file_ = cert_file_;
    session->key_file_ = key_file_;
    session->known_fd_ = news[1];
    pid_t pid = fork();
    if (pid < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Fail to fork child proc, err: (%s)", __FILE__, __LINE__,
                    strerror(errno));
      waiting.Leave(place.id);
      ::close(news[0]);
      delete session;
      break;
    }
    if (pid == 0) {
      ::close(socket_.getSocketFd());
      ::close(news[0]);
      // The child has inherited the pipes of the other sessions, which are the server's business
      // alone.
      for (auto& [other, s] : sessions)
        if (s.known_fd >= 0) ::close(s.known_fd);
      int rc = session->receiveSubvol();
      delete session;
      // Leaves without returning into the server's loop or running its exit handlers.
      _exit(rc);
    }
    *pid_slot = pid;
    ::close(news[1]);
    sessions[pid] = Session{place.id, news[0]};
    delete session;
  }
  return 1;
}

// Takes a single connection without the fork, the limits and the waiting pool of startWithReady.
// The caller owns the returned session and runs receiveSubvol on it; null means that accept
// failed.
SnapReceiver* SnapReceiver::acceptClient() {
  int fd = socket_.acceptConnect();
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d accept failed, err:(%s)", __FILE__, __LINE__, strerror(errno));
    return nullptr;
  }
  SnapReceiver* session = new SnapReceiver();
  session->socket_.setSocketFd(fd);
  session->cert_file_ = cert_file_;
  session->key_file_ = key_file_;
  return session;
}

// ---------------------------------------------------------------------------
// Session

void SnapReceiver::recvSignalHandler(int signal) {
  // The handler confines itself to lock-free state, shutdown and kill, which are allowed in a
  // signal handler. The clean-up itself happens in clearTempData, once the loop has seen the
  // stored signal.
  g_term_signal.store(signal);
  int fd = g_session_fd.load();
  // Wakes a blocked read; the peer sees the connection end only after the
  // session's clean-up.
  if (fd >= 0) ::shutdown(fd, SHUT_RD);
  pid_t tool = g_tool_pid.load();
  if (tool > 0) ::kill(tool, SIGTERM);
}

bool SnapReceiver::prepareToRecv() {
  // Clears what a previous session in this process may have left and replaces the handlers
  // inherited from the server. SIGUSR1 ends the session like SIGTERM until markKnown ignores it,
  // which is how the server pushes out a session without a token.
  g_term_signal.store(0);
  g_session_fd.store(socket_.getSocketFd());
  SetHandler(SIGCHLD, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  for (int s : {SIGTERM, SIGSYS, SIGXFSZ, SIGINT, SIGUSR1}) SetHandler(s, recvSignalHandler);
  SetHandler(SIGALRM, TlsAlarmHandler);
  if (!socket_.setKeepAlive()) {
    RLOG(LOG_ERR, token_, "Failed to set keep alive");
    return false;
  }
  // Answers (and TLS records written back to back, such as the session
  // tickets after the handshake) leave at once instead of waiting for the
  // sender's delayed ACK. Best effort.
  int on = 1;
  setsockopt(socket_.getSocketFd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // Every wait on the connection is bounded by a deadline (frameDeadline),
  // so the socket never blocks the session.
  session_start_ms_ = NowMs();
  idle_timeout_ = ConfigSeconds("receiver_idle_timeout", kDefaultIdleTimeout);
  handshake_timeout_ = ConfigSeconds("receiver_handshake_timeout", kDefaultHandshakeTimeout);
  if (!socket_.setSocketBlocking(false)) {
    RLOG(LOG_ERR, token_, "Failed to make the connection non-blocking");
    return false;
  }
  return true;
}

// Runs one whole session and returns its exit status: 0 after a normal end or a signal, 255 when a
// failure of the tool was reported to the peer, 1 for other errors. The clean-up comes before the
// full shutdown, so a peer that sees the connection end can rely on the token and folders being
// settled.
int SnapReceiver::receiveSubvol() {
  if (!prepareToRecv()) {
    RLOG(LOG_ERR, token_, "Failed to prepare recv");
    g_session_fd.store(-1);
    return 1;
  }
  bool done = false;
  int rc = runCmdLoop(done);
  clearTempData(done);
  ::shutdown(socket_.getSocketFd(), SHUT_RDWR);
  g_session_fd.store(-1);
  if (g_term_signal.load() != 0) return 0;
  if (tool_report_sent_) return 255;
  return rc != 0 ? 1 : 0;
}

int SnapReceiver::runCmdLoop(bool& done) {
  FrameBuffer buffer;
  // One byte more than the largest payload, because recvCmd puts a NUL behind text payloads.
  memset(buffer.data(), 0, kReplicaMaxPayload + 1);
  buffer_ = &buffer;
  uint32_t last_cmd = 0;
  uint32_t next_seq = 0;
  int rc = 0;
  for (;;) {
    if (g_term_signal.load() != 0) {
      rc = 1;
      break;
    }
    ReplicaCmd frame;
    rc = recvCmd(frame);
    if (rc != 0) {
      RLOG(LOG_ERR, token_, "Failed to recvCmd");
      break;
    }
    // Remembered for waitConnection: when the tool fails while the session waits for the next
    // frame, the report answers the last one received.
    last_frame_cmd_ = frame.cmd;
    last_frame_seq_ = frame.seq;
    rc = execRecvCmd(frame, last_cmd, done, next_seq);
    if (rc != 0) {
      RLOG(LOG_ERR, token_, "Failed to execute CMD[%#08x], retval: %d", frame.cmd, rc);
      break;
    }
    // These commands end the session after a success. A stop arrives here as CMD_END too, because
    // execRecvCmd records it that way.
    if (last_cmd == CMD_TEST_CONNECT || last_cmd == CMD_END) break;
  }
  buffer_ = nullptr;
  return rc;
}

int SnapReceiver::recvCmd(ReplicaCmd& frame) {
  if (!socket_.isValidSocket()) {
    RLOG(LOG_ERR, token_, "invalid socket ");
    return REPLICA_ERR_NO_SOCKET;
  }
  // One deadline for the whole frame: a peer cannot stretch it by trickling.
  const Deadline deadline = frameDeadline("No whole frame arrived in time");
  unsigned char header[kReplicaHeaderSize];
  int rc = readExact(reinterpret_cast<char*>(header), sizeof(header), deadline);
  if (rc != 0) {
    RLOG(LOG_ERR, token_, "recevieMessage failed, ret:(%d)", rc);
    return rc;
  }
  DecodeHeader(header, &frame);
  frame.payload = buffer_->data();
  // The length comes from the peer and is checked before a byte of payload is read, since the
  // buffer has room for kReplicaMaxPayload bytes and the terminator.
  if (frame.len > kReplicaMaxPayload) {
    RLOG(LOG_ERR, token_, "buffer too large");
    return REPLICA_ERR_RECV;
  }
  if (frame.len > 0) {
    rc = readExact(frame.payload, frame.len, deadline);
    if (rc != 0) {
      RLOG(LOG_ERR, token_, "recevieMessage failed, ret:(%d)", rc);
      return rc;
    }
  }
  // Stream data is binary and used by length only. For a text payload of the maximum size the NUL
  // lands in the extra last byte.
  if (frame.cmd != CMD_SEND) frame.payload[frame.len] = '\0';
  return 0;
}

int SnapReceiver::sendAck(uint32_t cmd, uint32_t seq, uint32_t value) {
  if (!socket_.isValidSocket()) return REPLICA_ERR_NO_SOCKET;
  unsigned char out[kReplicaAckSize];
  EncodeAck(ReplicaAck{cmd, seq, value}, out);
  int rc = writeExact(reinterpret_cast<const char*>(out), sizeof(out),
                      frameDeadline("Answer not taken by the peer in time"));
  if (rc != 0) RLOG(LOG_ERR, token_, "sendMessage failed, ret:(%d)", rc);
  return rc;
}

SnapReceiver::Deadline SnapReceiver::frameDeadline(const char* why) const {
  // Once a token is bound, each frame or answer gets the full idle timeout. Before that, the
  // earlier of the two limits counts: with an idle timeout of 60 s and a handshake limit of 30 s,
  // a frame begun 25 s into the session must be complete 5 s later. The log text follows the limit
  // that was chosen.
  Deadline d{NowMs() + static_cast<int64_t>(idle_timeout_) * 1000, idle_timeout_, why};
  if (token_.empty()) {
    const int64_t handshake = session_start_ms_ + static_cast<int64_t>(handshake_timeout_) * 1000;
    if (handshake < d.at_ms) d = Deadline{handshake, handshake_timeout_, "No valid token in time"};
  }
  return d;
}

// Waits until the socket reports something, the deadline passes, a signal asks for the end or,
// with `watch_tool`, the receive tool fails. 0 means "try the read or write again" and covers
// hang-ups and socket errors too, which that next call then reports. A result other than 0 ends
// the session.
int SnapReceiver::waitConnection(short events, const Deadline& deadline, bool watch_tool) {
  for (;;) {
    if (g_term_signal.load() != 0) return REPLICA_ERR_RECV;
    const bool tool_running = watch_tool && !tool_done_ && tool_pid_ > 0;
    // A descriptor for the tool's process turns readable when it ends, so one poll covers both
    // events. It belongs to one pid and is opened anew when another tool has been started. If it
    // cannot be opened, tool_watch_ stays negative and the 100 ms checks take over.
    if (tool_running && tool_watch_pid_ != tool_pid_) {
      if (tool_watch_ >= 0) ::close(tool_watch_);
      tool_watch_ = static_cast<int>(syscall(SYS_pidfd_open, tool_pid_, 0));
      tool_watch_pid_ = tool_watch_ >= 0 ? tool_pid_ : -1;
    }
    const int64_t left = deadline.at_ms - NowMs();
    if (left <= 0) {
      RLOG(LOG_ERR, token_, "%s (%u seconds), connection closed", deadline.why, deadline.seconds);
      return REPLICA_ERR_RECV;
    }
    int timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    // Without a pidfd the tool is checked every 100 ms.
    if (tool_running && tool_watch_ < 0 && timeout > 100) timeout = 100;
    struct pollfd pfd[2] = {{socket_.getSocketFd(), events, 0}, {tool_watch_, POLLIN, 0}};
    const nfds_t count = tool_running && tool_watch_ >= 0 ? 2 : 1;
    int ready = poll(pfd, count, timeout);
    if (ready < 0 && errno != EINTR) {
      RLOG(LOG_ERR, token_, "poll failed, err:(%s)", strerror(errno));
      return REPLICA_ERR_RECV;
    }
    // A tool that ended well is collected and the wait goes on. One that failed is reported at
    // once, and the error code returned here travels up through readExact and ends the session.
    if (tool_running && (tool_watch_ < 0 || (ready > 0 && pfd[1].revents != 0)) &&
        reapTool(false)) {
      if (tool_watch_ >= 0) ::close(tool_watch_);
      tool_watch_ = -1;
      tool_watch_pid_ = -1;
      // The sender may be waiting for nothing but this answer.
      if (toolResult() != 0) return reportToolFailure(last_frame_cmd_, last_frame_seq_);
    }
    if (ready > 0 && pfd[0].revents != 0) return 0;
  }
}

int SnapReceiver::readExact(char* buffer, size_t length, const Deadline& deadline) {
  size_t got = 0;
  // Reading is tried before waiting. The TLS layer may already hold decrypted bytes that poll on
  // the socket would not show, and waiting first could then last until the deadline.
  while (got < length) {
    short want = POLLIN;
    if (socket_.isTlsOn()) {
      // SSL_get_error also looks at the thread's error queue. An old entry left there would make a
      // harmless "want read" look like a failure.
      ERR_clear_error();
      long n = socket_.tls().Read(buffer + got, length - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      const int err = socket_.tls().getErr(static_cast<int>(n));
      const int sys = errno;
      // A TLS read can have to send something first, so the wait is then for room to write and not
      // for data.
      if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (err == SSL_ERROR_SYSCALL && n < 0 && sys == EINTR) {
        continue;
      } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && n == 0)) {
        RLOG(LOG_ERR, token_, "ssl_read not successful, sslerr:(%d)", err);
        return REPLICA_ERR_PEER_CLOSED;
      } else if (err != SSL_ERROR_WANT_READ) {
        RLOG(LOG_ERR, token_, "ssl_read failed, sslerr:(%d), errno:(%s)", err, strerror(sys));
        return REPLICA_ERR_RECV;
      }
    } else {
      ssize_t n = ::recv(socket_.getSocketFd(), buffer + got, length - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        RLOG(LOG_ERR, token_, "peer shutdown");
        return REPLICA_ERR_PEER_CLOSED;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        RLOG(LOG_ERR, token_, "recv failed, err=%s", strerror(errno));
        return REPLICA_ERR_RECV;
      }
    }
    // The same deadline is used on each pass. Bytes that trickle in do not extend it.
    int rc = waitConnection(want, deadline, true);
    if (rc != 0) return rc;
  }
  return 0;
}

// Sends all of `data` in as many pieces as the connection takes and keeps its place in `done`.
// Each failure, including a missed deadline, comes back as REPLICA_ERR_SEND. Under TLS the write
// may have to read first, the mirror image of readExact.
int SnapReceiver::writeExact(const char* data, size_t length, const Deadline& deadline) {
  size_t done = 0;
  while (done < length) {
    short want = POLLOUT;
    if (socket_.isTlsOn()) {
      ERR_clear_error();
      // A write that must be repeated is repeated with the same bytes.
      long n = socket_.tls().Write(data + done, length - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int err = socket_.tls().getErr(static_cast<int>(n));
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err == SSL_ERROR_SYSCALL && n < 0 && errno == EINTR) {
        continue;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        RLOG(LOG_ERR, token_, "ssl_write failed, sslerr:(%d)", err);
        return REPLICA_ERR_SEND;
      }
    } else {
      ssize_t n =
          ::send(socket_.getSocketFd(), data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        RLOG(LOG_ERR, token_, "send failed, err=%s", strerror(errno));
        return REPLICA_ERR_SEND;
      }
    }
    // The tool is not watched here: a report would cut into this answer.
    if (waitConnection(want, deadline, false) != 0) return REPLICA_ERR_SEND;
  }
  return 0;
}

bool SnapReceiver::startTls() {
  const Deadline deadline = frameDeadline("TLS handshake not done in time");
  const int64_t left = deadline.at_ms - NowMs();
  if (left <= 0) {
    RLOG(LOG_ERR, token_, "%s (%u seconds), connection closed", deadline.why, deadline.seconds);
    return false;
  }
  // The library's handshake blocks; a timer ends it at the deadline.
  if (!socket_.setSocketBlocking(true)) return false;
  // The flag is cleared before the timer starts, otherwise an alarm from an earlier handshake
  // would fail this one.
  g_tls_alarm.store(false);
  SetAlarmMs(left);
  bool ok = socket_.sslServerStart();
  SetAlarmMs(0);
  // Looked at even when the handshake reported success: an alarm just before the timer was
  // disarmed has already shut the connection down.
  if (g_tls_alarm.load()) {
    RLOG(LOG_ERR, token_, "%s (%u seconds), connection closed", deadline.why, deadline.seconds);
    ok = false;
  }
  if (!socket_.setSocketBlocking(false)) ok = false;
  return ok;
}

// Runs one frame's handler and sends its answer. On success the answer carries `ack_seq` and
// `ack_value`, which some commands use for numbers of their own; on failure it repeats the frame's
// sequence number with the error code. `answered` marks handlers that have replied themselves. A
// result other than 0 ends the session, and `done` is set only by a successful stop or end.
int SnapReceiver::execRecvCmd(const ReplicaCmd& frame, uint32_t& lastCmd, bool& done,
                              uint32_t& nextSeq) {
  // Tokens and snapshot names are taken from here, with exactly the bytes that were sent, so a NUL
  // inside a name reaches the check that refuses it.
  const std::string raw(frame.payload, frame.len);
  const std::string text = PayloadText(frame);
  int rc = 0;
  uint32_t ack_seq = frame.seq;
  uint32_t ack_value = 0;
  bool answered = false;
  // Compared after the switch to find out whether this very call has already told the peer about a
  // tool failure.
  const bool report_before = tool_report_sent_;
  switch (frame.cmd) {
    case CMD_NXO_VER:
      RLOG(LOG_DEBUG, token_, "Get CMD_NXO_VER: %s", text.c_str());
      rc = handleCMDNXOVER(ack_seq, ack_value);
      break;
    case CMD_CLR_BKP:
      RLOG(LOG_DEBUG, token_, "Get CMD_CLR_BKP");
      rc = handleCMDCLRBKP(raw);
      break;
    case CMD_SYNCSIZE:
      RLOG(LOG_DEBUG, token_, "Get CMD_SYNCSIZE");
      rc = handleCMDSYNCSIZE(raw, ack_seq, ack_value);
      break;
    case CMD_STOP:
      RLOG(LOG_DEBUG, token_, "Get CMD_STOP");
      rc = handleCMDSTOP(raw);
      if (rc == 0) done = true;
      break;
    case CMD_COUNT: {
      RLOG(LOG_DEBUG, token_, "Get CMD_COUNT:");
      rc = handleCMDCOUNT();
      ReplicaAck ack = CountAck(frame.seq, total_cmd_count_);
      ack_seq = ack.seq;
      ack_value = ack.value;
      break;
    }
    case CMD_TEST_CONNECT: {
      std::string local = g_node_source != nullptr ? g_node_source() : DefaultNodeId();
      // A mismatch is a normal answer with value 1 and not an error. An unknown local id never
      // matches, not even an empty payload.
      ack_value = (!local.empty() && text == local) ? 0 : 1;
      RLOG(LOG_DEBUG, token_, "Get CMD_TEST_CONNECT. data: %s, localID: %s", text.c_str(),
           local.c_str());
      break;
    }
    case CMD_SSL:
      RLOG(LOG_DEBUG, token_, "Get CMD_SSL: %s", text.c_str());
      rc = handleCMDSSL(text, answered);
      break;
    case CMD_VERSION: {
      RLOG(LOG_DEBUG, token_, "Get CMD_VERSION : %d", peer_version_);
      int version = 0;
      if (!ParseVersionPayload(text, &version) || !VersionGates::AcceptsVersion(version)) {
        RLOG(LOG_ERR, token_, "Unsupported sender version (%s)", text.c_str());
        rc = REPLICA_ERR_GENERAL;
      } else {
        // Must arrive before the token. The version decides whether the session keeps backups, and
        // the backup folder is set up when the token is bound.
        peer_version_ = version;
        ack_value = REPLICA_PROTOCOL_VERSION;
      }
      break;
    }
    case CMD_TOKEN:
      RLOG(LOG_DEBUG, token_, "Get CMD_TOKEN");
      rc = handleCMDTOKEN(raw);
      break;
    // Nothing to do apart from the acknowledgement: the token was locked when it was bound.
    case CMD_LOCK:
      break;
    case CMD_NAME:
      RLOG(LOG_DEBUG, token_, "Get CMD_NAME: %s", text.c_str());
      rc = handleCMDNAME(raw);
      // Chunks are numbered from 0 for each snapshot.
      if (rc == 0) nextSeq = 0;
      break;
    case CMD_SEND:
      if (frame.seq == 0) RLOG(LOG_DEBUG, token_, "Get CMD_SEND");
      // A lost, repeated or reordered chunk would put a hole into the stream. After chunks 0 and 1
      // the next must be 2, and a 3 is refused without reaching the tool.
      if (frame.seq != nextSeq) {
        RLOG(LOG_ERR, token_, "Wrong seq no, seq=%d, recv.seq=%d", nextSeq, frame.seq);
        rc = REPLICA_ERR_GENERAL;
      } else {
        rc = handleCMDSEND(frame);
        if (rc != 0) RLOG(LOG_ERR, token_, "Failed to handle CMD_SEND, ret = %d", rc);
      }
      // A chunk that went well is not acknowledged, so the sender can stream without waiting for
      // answers. Only a failed one is answered, further down.
      if (rc == 0) {
        ++nextSeq;
        lastCmd = frame.cmd;
        return 0;
      }
      break;
    case CMD_UPDATE:
      RLOG(LOG_DEBUG, token_, "Get CMD_UPDATE: %s", text.c_str());
      rc = handleCMDUPDATE();
      break;
    case CMD_END:
      RLOG(LOG_DEBUG, token_, "Get CMD_END");
      rc = handleCMDEND();
      if (rc == 0) done = true;
      break;
    default:
      RLOG(LOG_ERR, token_, "Unknown command [%#08x]", frame.cmd);
      rc = REPLICA_ERR_UNKNOWN_CMD;
      break;
  }
  // A failure report of the tool already answered this frame.
  if (tool_report_sent_ && !report_before) return rc;
  if (rc != 0) {
    if (!answered) sendAck(frame.cmd, frame.seq, static_cast<uint32_t>(rc));
    return rc;
  }
  if (!answered) sendAck(frame.cmd, ack_seq, ack_value);
  // Recorded as an end so that runCmdLoop leaves after a stop as well.
  lastCmd = frame.cmd == CMD_STOP ? static_cast<uint32_t>(CMD_END) : frame.cmd;
  return 0;
}

// ---------------------------------------------------------------------------
// Command handlers

int SnapReceiver::handleCMDNXOVER(uint32_t& build, uint32_t& smallFix) {
  const std::string file = talvenor::RootPath(kVersionFile);
  std::string b, f;
  if (!Utils::getKeyValue(file, "buildnumber", b)) {
    RLOG(LOG_ERR, token_, "get %s failed from %s", "buildnumber", kVersionFile);
    return REPLICA_ERR_GENERAL;
  }
  if (!Utils::getKeyValue(file, "smallfixnumber", f)) {
    RLOG(LOG_ERR, token_, "get %s failed from %s", "smallfixnumber", kVersionFile);
    return REPLICA_ERR_GENERAL;
  }
  build = static_cast<uint32_t>(strtoul(b.c_str(), nullptr, 10));
  smallFix = static_cast<uint32_t>(strtoul(f.c_str(), nullptr, 10));
  return 0;
}

int SnapReceiver::handleCMDSYNCSIZE(const std::string& payload, uint32_t& hi, uint32_t& lo) {
  if (payload.empty()) return REPLICA_ERR_EMPTY_ARG;
  // Tells the sender how many stream bytes were recorded as received, which prepareSyncStatus
  // loaded when the token was bound. The size is spread over both fields of the answer.
  ReplicaAck ack = SyncSizeAck(sync_size_);
  hi = ack.seq;
  lo = ack.value;
  return 0;
}

// Binds the session to one token for its whole life. The steps build on each other: the syntax
// check comes before the token names any file, and the lock before any folder or status is
// touched. The server is told last, so only a fully prepared session leaves the waiting pool.
int SnapReceiver::handleCMDTOKEN(const std::string& payload) {
  if (payload.empty()) return REPLICA_ERR_EMPTY_ARG;
  if (!token_.empty()) {
    // The session's own token is locked, by this session.
    if (payload == token_) {
      RLOG(LOG_ERR, token_, "token: (%s) is locked", ShownReceiveToken(payload).c_str());
      return REPLICA_ERR_TOKEN_IN_USE;
    }
    RLOG(LOG_ERR, token_, "A token is already bound to this session");
    return REPLICA_ERR_EMPTY_ARG;
  }
  // The token names files: only UUID text goes any further.
  if (!RecvToken::isTokenSyntaxValid(payload)) {
    RLOG(LOG_ERR, token_, "token is invalid, ret: %d", REPLICA_ERR_UNKNOWN_TOKEN);
    return REPLICA_ERR_UNKNOWN_TOKEN;
  }
  int rc = RecvToken::checkAndLockToken(payload);
  if (rc != 0) {
    RLOG(LOG_ERR, token_, "token %s is invalid, ret: %d", ShownReceiveToken(payload).c_str(), rc);
    return rc;
  }
  // Locked by this session: from now on the session end releases it.
  token_ = payload;
  if (!setSnapRecvAndDestDir(token_)) {
    RLOG(LOG_ERR, token_, "Failed to setSnapRecvAndDestDir");
    return REPLICA_ERR_RECV_STATE;
  }
  if (prepareSyncStatus(token_) != 0) {
    RLOG(LOG_ERR, token_, "Failed to inititalize sync status");
    return REPLICA_ERR_STATUS_INIT;
  }
  markKnown();
  return 0;
}

// Tells the server that a valid token is bound. SIGUSR1 is ignored before the byte is written, so
// there is no moment at which the session counts as bound and can still be pushed out. Should the
// write fail, closing the descriptor has the same effect, since the server also takes a hang-up as
// the word.
void SnapReceiver::markKnown() {
  if (known_fd_ < 0) return;
  // From now on the server no longer pushes this session out for a
  // newcomer (a push sent before it read this word is ignored).
  ::signal(SIGUSR1, SIG_IGN);
  char one = 1;
  while (::write(known_fd_, &one, 1) < 0 && errno == EINTR) {
  }
  ::close(known_fd_);
  known_fd_ = -1;
}

int SnapReceiver::handleCMDNAME(const std::string& payload) {
  if (payload.empty()) return REPLICA_ERR_EMPTY_ARG;
  if (!isValidSnapName(payload)) {
    RLOG(LOG_ERR, token_, "Invalid snapshot name refused");
    return REPLICA_ERR_EMPTY_ARG;
  }
  if (token_.empty() || recv_dir_.empty()) {
    RLOG(LOG_ERR, token_, "No receive token bound to the session");
    return REPLICA_ERR_RECV_STATE;
  }
  // Only the last named snapshot is received: end a tool still running.
  if (!tool_done_) {
    closePipe();
    ::kill(tool_pid_, SIGTERM);
    reapTool(true);
  }
  int rc = placeForName(payload);
  if (rc != 0) return rc;
  // The same descriptor is kept in recv_pipe_, which is what the other methods use.
  int fd = -1;
  if (forkRecvProcess(fd) != 0) {
    RLOG(LOG_ERR, token_, "Failed to fork recv process");
    return REPLICA_ERR_TOOL_START;
  }
  return 0;
}

int SnapReceiver::handleCMDCLRBKP(const std::string& payload) {
  if (payload.empty() || token_.empty() || payload != token_) {
    RLOG(LOG_ERR, token_, "CMD_CLR_BKP for a token other than the session's refused");
    return REPLICA_ERR_EMPTY_ARG;
  }
  int rc = clearRecvTempSnap(token_, false);
  // Clearing is best effort: the peer gets a success even if a backup could not be deleted.
  if (rc != 0) RLOG(LOG_DEBUG, token_, "Failed to clear backups, ret:(%d)", rc);
  return 0;
}

int SnapReceiver::handleCMDSTOP(const std::string& payload) {
  if (payload.empty() || token_.empty() || payload != token_) {
    RLOG(LOG_ERR, token_, "CMD_STOP for a token other than the session's refused");
    return REPLICA_ERR_EMPTY_ARG;
  }
  // The tool is ended first, since the folders it writes to are deleted next. After that the token
  // entry goes, and handleCMDEND removes the error log.
  if (!tool_done_) {
    closePipe();
    ::kill(tool_pid_, SIGTERM);
    reapTool(true);
  }
  clearBkpSnap(token_);
  if (!RecvToken::removeRecvTokenAttr(token_)) {
    RLOG(LOG_DEBUG, token_, "Failed to remove token(%s), err:(%s)",
         ShownReceiveToken(token_).c_str(), strerror(errno));
  }
  return handleCMDEND();
}

int SnapReceiver::handleCMDSEND(const ReplicaCmd& frame) {
  // No pipe means that no snapshot was named or that its input has already been closed.
  if (recv_pipe_ < 0) {
    RLOG(LOG_ERR, token_, "btrfs receive exits abnormally. exitcode:(%d)", tool_exit_);
    return REPLICA_ERR_BTRFS_RECV;
  }
  // The sender still has data, so a tool that has ended is an error here even with exit status 0.
  if (reapTool(false)) {
    if (toolResult() != 0) return reportToolFailure(frame.cmd, frame.seq);
    RLOG(LOG_ERR, token_, "btrfs receive exits abnormally. exitcode:(%d)", tool_exit_);
    return REPLICA_ERR_BTRFS_RECV;
  }
  const char* p = frame.payload;
  uint64_t left = frame.len;
  // A full pipe blocks this write, which slows the sender down to the tool's pace. If the tool
  // ends meanwhile, the write fails with an error instead of a signal because SIGPIPE is ignored,
  // and the exit status collected next tells a full volume from other failures.
  while (left > 0) {
    ssize_t n = ::write(recv_pipe_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      RLOG(LOG_ERR, token_, "Failed to write, err:(%s).", strerror(errno));
      closePipe();
      reapTool(true);
      if (toolResult() != 0) return reportToolFailure(frame.cmd, frame.seq);
      return REPLICA_ERR_BTRFS_RECV;
    }
    p += n;
    left -= static_cast<uint64_t>(n);
  }
  if (updateSyncSize(frame.len) != 0) RLOG(LOG_ERR, token_, "Failed to update synced size");
  // The tool creates the backup at some point during the stream. Once it exists, its path is
  // recorded with the token so that a later session can resume from it. The flag keeps this to one
  // write per snapshot.
  if (VersionGates::KeepsBackups(peer_version_) && !bkup_path_set_ && IsSubvol(recv_backup_path_)) {
    if (!RecvToken::setRecvBkupPath(token_, recv_backup_path_)) {
      RLOG(LOG_ERR, token_, "Failed to set recv backup path (%s) to the token.",
           recv_backup_path_.c_str());
      return REPLICA_ERR_RECV_STATE;
    }
    bkup_path_set_ = true;
  }
  return 0;
}

int SnapReceiver::handleCMDUPDATE() {
  if (tool_pid_ <= 0 && sending_snap_.empty()) {
    RLOG(LOG_ERR, token_, "No snapshot is being received");
    return REPLICA_ERR_BTRFS_RECV;
  }
  // The sender asks for the update once its whole stream was sent: the
  // tool has all of it, so its input ends here.
  closePipe();
  // Each check waits up to 100 ms, but wakes as soon as the tool ends when
  // its process can be watched through a descriptor.
  int watch = tool_pid_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, tool_pid_, 0)) : -1;
  bool ended = false;
  // Waits at most kToolWaitChecks times 100 ms. A stop signal ends the wait early, but only after
  // the check whether the tool has already finished.
  for (int i = 0; i < kToolWaitChecks; ++i) {
    if (reapTool(false)) {
      ended = true;
      break;
    }
    if (g_term_signal.load() != 0) break;
    if (watch >= 0) {
      struct pollfd pfd = {watch, POLLIN, 0};
      // If poll itself fails, the sleep keeps the loop from using up its checks in an instant.
      if (poll(&pfd, 1, 100) < 0 && errno != EINTR) usleep(100 * 1000);
    } else {
      usleep(100 * 1000);
    }
  }
  if (watch >= 0) ::close(watch);
  if (!ended && g_term_signal.load() != 0) return REPLICA_ERR_BTRFS_RECV;
  if (!ended) {
    RLOG(LOG_ERR, token_, "btrfs recv doest not finish.");
    return REPLICA_ERR_BTRFS_RECV;
  }
  // Placement goes ahead only with exit status 0. Every other outcome is reported to the peer
  // under this command.
  if (toolResult() != 0) return reportToolFailure(CMD_UPDATE, 0);
  return finishPlacement();
}

// Finds out how many stream commands the backup already contains by running "btrfs receive -G" on
// it. Without a backup the count is 0 and that is a valid answer, so a new transfer starts at the
// beginning.
int SnapReceiver::handleCMDCOUNT() {
  total_cmd_count_ = 0;
  if (!IsSubvol(recv_backup_path_)) {
    RLOG(LOG_DEBUG, token_, "Backup path [%s] does not exists.", recv_backup_path_.c_str());
    return 0;
  }
  RLOG(LOG_DEBUG, token_, "lanuch \"btrfs\" to check cmd. count");
  std::string out;
  int rc = RunCapture({volume_ops::BtrfsToolPath(), "receive", "-G", recv_backup_path_}, &out);
  if (rc != 0) {
    RLOG(LOG_ERR, token_, "Failed to check cmd. count via btrfs receive [%s]",
         recv_backup_path_.c_str());
    return REPLICA_ERR_GENERAL;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Only the last line counts: output such as "note\n120\n" is first trimmed to "note\n120" and
  // then yields "120".
  size_t nl = out.find_last_of('\n');
  std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
  char* end = nullptr;
  errno = 0;
  unsigned long long count = strtoull(last.c_str(), &end, 0);
  if (last.empty() || errno != 0 || end == last.c_str()) {
    RLOG(LOG_ERR, token_, "Unreadable cmd. count [%s]", last.c_str());
    return REPLICA_ERR_GENERAL;
  }
  total_cmd_count_ = count;
  RLOG(LOG_DEBUG, token_, "_totalCmdCount be set as [%llu]", count);
  return 0;
}

// The answer goes out here, in plain text, because the peer starts its handshake after reading it.
// `answered` stops execRecvCmd from sending a second one. An unusable payload is answered with an
// error but leaves the session running, while a failed TLS start ends it without a further answer.
int SnapReceiver::handleCMDSSL(const std::string& payload, bool& answered) {
  int number = 0;
  answered = true;
  if (!ParseSslPayload(payload, &number) || (number != kReplicaSslOn && number != kReplicaSslOff)) {
    sendAck(CMD_SSL, 0, REPLICA_ERR_EMPTY_ARG);
    return 0;
  }
  sendAck(CMD_SSL, 0, 0);
  if (number == kReplicaSslOff) return 0;
  bool ok =
      cert_file_.empty() ? socket_.sslServerInit() : socket_.sslServerInit(cert_file_, key_file_);
  if (!ok) {
    RLOG(LOG_ERR, token_, "Failed to init ssl server");
    return REPLICA_ERR_SSL_SERVER_INIT;
  }
  if (!startTls()) {
    RLOG(LOG_ERR, token_, "ssl handshake failed");
    return REPLICA_ERR_SSL_SERVER_HANDSHAKE;
  }
  return 0;
}

// Ends a transfer for good by removing the token's error log and its entry, after which the token
// cannot be used again. A log that does not exist is no error. Without a bound token there is
// nothing to remove.
int SnapReceiver::handleCMDEND() {
  if (token_.empty()) return 0;
  const std::string log = getBtrfsErrLogPath(token_);
  if (::unlink(log.c_str()) != 0 && errno != ENOENT) {
    RLOG(LOG_ERR, token_, "Failed to unlink %s , err:(%s)", log.c_str(), strerror(errno));
  }
  RLOG(LOG_DEBUG, token_, "SnapReciever remove the token");
  if (!RecvToken::removeRecvTokenAttr(token_)) {
    RLOG(LOG_ERR, token_, "Failed to remove token, err:(%s)", strerror(errno));
    return REPLICA_ERR_RECV_STATE;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Receiving tool

int SnapReceiver::forkRecvProcess(int& fd) {
  const std::string log = getBtrfsErrLogPath(token_);
  std::string debug;
  const bool verbose = Utils::getTransferConfig("enable_btrfs_recv_debug", debug) &&
                       debug.compare(0, 4, "true") == 0;
  // Used twice: the tool gets it as its backup interval, and updateSyncSize records progress in
  // steps of the same size.
  bkp_trigger_size_ = ConfigNumber("backup_snap_trigger_size", kDefaultBackupTriggerSize);
  RLOG(LOG_DEBUG, token_, "_bkpSnapTriggerSize be set as [%llu]",
       static_cast<unsigned long long>(bkp_trigger_size_));
  const std::string dir = talvenor::RootPath(kStatusDir);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    RLOG(LOG_ERR, token_, "mkdir [%s] failed, err: %s", dir.c_str(), strerror(errno));
    return -1;
  }
  const std::string tool = volume_ops::BtrfsToolPath();
  // The stream is untrusted: the tool is confined to the receive folder.
  std::vector<std::string> args = {"btrfs", "receive", verbose ? "-vv" : "-v", "-C", "-e",
                                   recv_dir_};
  if (VersionGates::KeepsBackups(peer_version_)) {
    args.insert(args.end(), {"-S", recv_backup_dir_, "-s", std::to_string(bkp_trigger_size_)});
    RLOG(LOG_DEBUG, token_, "execl: btrfs receive -v -e %s -S %s -s %llu", recv_dir_.c_str(),
         recv_backup_dir_.c_str(), static_cast<unsigned long long>(bkp_trigger_size_));
  } else {
    RLOG(LOG_DEBUG, token_, "execl: btrfs receive -v -e %s", recv_dir_.c_str());
  }
  // The pointers refer to the strings in `args`, which must stay unchanged until the child has
  // called exec.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC matters for the write end. A tool that inherited it would hold its own input open
  // and never see the end of the stream.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    RLOG(LOG_ERR, token_, "pipe faied, err: %s", strerror(errno));
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    RLOG(LOG_ERR, token_, "fork failed, err: %s", strerror(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[0], 0);
    // O_NOFOLLOW refuses a link planted under the log's name. The tool still starts when the log
    // cannot be opened, and then keeps the output it inherited.
    int log_fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log_fd > 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    ::execv(tool.c_str(), argv.data());
    // Reached only when exec fails. The session sees it as an ordinary failure of the tool.
    _exit(1);
  }
  ::close(fds[0]);
  // Room for several chunks, so that the session reads the next frame while
  // the tool still works on the last one. Best effort.
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  recv_pipe_ = fds[1];
  fd = recv_pipe_;
  tool_pid_ = pid;
  g_tool_pid.store(pid);
  tool_done_ = false;
  tool_exit_ = 0;
  return 0;
}

// Collects the tool's exit status once and keeps it in tool_exit_. True means that no tool is
// running, also when it was collected earlier; false is possible only without `block`. An end by a
// signal or a failed wait is stored as -1, so it cannot pass for a success.
bool SnapReceiver::reapTool(bool block) {
  if (tool_done_ || tool_pid_ <= 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(tool_pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    tool_exit_ = -1;
  } else if (WIFEXITED(st)) {
    tool_exit_ = WEXITSTATUS(st);
  } else {
    // Ended by a signal: never a finished receive.
    RLOG(LOG_ERR, token_, "btrfs receive ended by signal %d", WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    tool_exit_ = -1;
  }
  // Both copies of the pid are dropped together: after the wait the number is free for other
  // processes.
  tool_pid_ = -1;
  g_tool_pid.store(-1);
  tool_done_ = true;
  return true;
}

int SnapReceiver::toolResult() const {
  if (tool_exit_ == 0) return 0;
  // A full volume has its own code because reportToolFailure then makes room. Everything else,
  // including -1 for a signal, is a general receive failure.
  return tool_exit_ == 28 ? REPLICA_ERR_VOLUME_FULL : REPLICA_ERR_BTRFS_RECV;
}

// Answers the peer in place of the regular acknowledgement. On a full volume the token's temporary
// subvolumes are deleted first, since they take up the space that is missing. tool_report_sent_
// keeps execRecvCmd from answering again and turns the session's exit status into 255.
int SnapReceiver::reportToolFailure(uint32_t cmd, uint32_t seq) {
  int value = toolResult();
  RLOG(LOG_ERR, token_, "btrfs receive exits abnormally. exitcode:(%d)", tool_exit_);
  closePipe();
  if (value == REPLICA_ERR_VOLUME_FULL) clearBkpSnap(token_);
  sendAck(cmd, seq, static_cast<uint32_t>(value));
  tool_report_sent_ = true;
  return value;
}

void SnapReceiver::closePipe() {
  // Can be called repeatedly. The first call gives the tool its end of input, later ones find -1
  // and do nothing.
  if (recv_pipe_ >= 0) ::close(recv_pipe_);
  recv_pipe_ = -1;
}

// ---------------------------------------------------------------------------
// Placement

bool SnapReceiver::setSnapRecvAndDestDir(const std::string& token) {
  std::string recv_path, vol;
  if (!RecvToken::getRecvPath(token, recv_path)) {
    RLOG(LOG_ERR, token, "Faild to get snap recv path");
    return false;
  }
  if (!RecvToken::getRecvVolPath(token, vol)) {
    RLOG(LOG_ERR, token, "Faild to get recv vol path");
    return false;
  }
  // The paths come from the token's records. A destination outside its volume is refused, as the
  // finished subvolume could not be renamed across file systems.
  if (vol.empty() || vol[0] != '/' || recv_path.empty() || !talvenor::PathWithin(vol, recv_path)) {
    RLOG(LOG_ERR, token, "Receive path (%s) is not on its volume (%s)", recv_path.c_str(),
         vol.c_str());
    return false;
  }
  recv_vol_path_ = vol;
  recv_path_ = recv_path;
  recv_dir_ = ReceivingRoot(vol) + "/" + token;
  if (!EnsureDir(ReceivingRoot(vol), token) || !EnsureDir(recv_dir_, token)) return false;
  if (VersionGates::KeepsBackups(peer_version_)) {
    recv_backup_dir_ = recv_dir_ + "/" + kBackupDirName;
    RLOG(LOG_DEBUG, token, "snapBkpDir = %s", recv_backup_dir_.c_str());
    if (!EnsureDir(recv_backup_dir_, token)) return false;
  }
  return true;
}

int SnapReceiver::prepareSyncStatus(const std::string& token) {
  if (!status_.init(token, "recv")) return 1;
  // The stored pid is what stopReceiver signals.
  if (!status_.setPid(static_cast<int>(getpid()))) {
    RLOG(LOG_ERR, token, "Failed to setPid");
    return 1;
  }
  std::string backup;
  unsigned long long synced = 0;
  // The recorded size is worth something only together with a backup to resume from. Without one
  // the transfer starts over, so the size goes back to 0.
  if (RecvToken::getRecvBkupPath(token, backup) && !backup.empty() &&
      status_.getSyncedSize(synced)) {
    sync_size_ = synced;
  } else {
    sync_size_ = 0;
    if (!status_.setSyncedSize(0)) RLOG(LOG_ERR, token, "Failed to initialize synced size");
  }
  RLOG(LOG_DEBUG, token, "_syncSize be set as [%llu]", static_cast<unsigned long long>(sync_size_));
  return 0;
}

// Prepares the paths for one snapshot. For "s1" the tool writes to <receive folder>/s1, the result
// goes to <destination>/s1 and the backup lies in <receive folder>/backup_snap/s1. If that backup
// exists, the receive path starts as a writable snapshot of it and the tool continues from there;
// otherwise it starts empty.
int SnapReceiver::placeForName(const std::string& name) {
  sending_snap_ = name;
  recv_snap_path_ = recv_dir_ + "/" + name;
  snap_dest_path_ = recv_path_ + "/" + name;
  recv_backup_path_.clear();
  bkup_path_set_ = false;
  RLOG(LOG_DEBUG, token_, "_gSnapRecvPath = %s, _snapDestPath = %s", recv_snap_path_.c_str(),
       snap_dest_path_.c_str());
  // An existing destination stays until the new copy is complete.
  if (IsSubvol(recv_snap_path_) && Utils::BtrfsDeleteSubvol(recv_snap_path_.c_str()) != 0) {
    RLOG(LOG_ERR, token_, "Failed to delete subvol (%s)", recv_snap_path_.c_str());
    return REPLICA_ERR_DELETE_LEFTOVER;
  }
  if (!VersionGates::KeepsBackups(peer_version_)) return 0;
  recv_backup_path_ = recv_backup_dir_ + "/" + name;
  RLOG(LOG_DEBUG, token_, "_gSnapRecvBackupPath = %s", recv_backup_path_.c_str());
  if (IsSubvol(recv_backup_path_)) {
    if (volume_ops::RunBtrfsTool({"subvolume", "snapshot", recv_backup_path_, recv_snap_path_}) !=
        0) {
      RLOG(LOG_ERR, token_, "Failed to take a snapshot from recv. backup path (%s).",
           recv_backup_path_.c_str());
      return REPLICA_ERR_RESTORE_BACKUP;
    }
    if (!RecvToken::setRecvBkupPath(token_, recv_backup_path_)) {
      RLOG(LOG_ERR, token_, "Failed to set recv backup path (%s) to the token.",
           recv_backup_path_.c_str());
      return REPLICA_ERR_RECV_STATE;
    }
    bkup_path_set_ = true;
  } else if (!RecvToken::setRecvBkupPath(token_, "")) {
    RLOG(LOG_ERR, token_, "Failed to set empty recv backup path  to the token.");
    return REPLICA_ERR_RECV_STATE;
  }
  std::vector<std::string> subvols;
  if (!volume_ops::ListSubvols(recv_backup_dir_, &subvols)) {
    RLOG(LOG_ERR, token_, "Failed to list btrfs subvol in %s", recv_backup_dir_.c_str());
    return REPLICA_ERR_GENERAL;
  }
  // Backups of other snapshots are of no use once a new one is named. One that cannot be deleted
  // is only logged, since it does not affect this transfer.
  for (const auto& path : subvols) {
    if (path == recv_backup_path_) continue;
    if (Utils::BtrfsDeleteSubvol(path.c_str()) != 0) {
      RLOG(LOG_DEBUG, token_, "Failed to delete subvolume %s", path.c_str());
    }
  }
  return 0;
}

// Saves the progress in steps so that not every chunk costs a status update. With a step of 100
// and chunks of 40, the third chunk brings the sum to 120; all 120 are added to sync_size_ and the
// sum starts again at 0. Bytes below the step stay uncounted until then.
int SnapReceiver::updateSyncSize(uint32_t length) {
  unrecorded_bytes_ += length;
  if (unrecorded_bytes_ < bkp_trigger_size_) return 0;
  sync_size_ += unrecorded_bytes_;
  unrecorded_bytes_ = 0;
  if (!status_.setSyncedSize(sync_size_)) {
    RLOG(LOG_ERR, token_, "Failed to set synced size");
    return 1;
  }
  return 0;
}

// Puts the received subvolume in its final place: check it, move a previous copy aside, move the
// new one in, and only then delete the previous one. Until the new copy has arrived, a failure can
// be undone by renaming the old one back.
int SnapReceiver::finishPlacement() {
  // Only a complete receive is placed: the tool leaves it read-only.
  bool read_only = false;
  if (!IsSubvol(recv_snap_path_) ||
      btrfs_util_get_subvolume_read_only(recv_snap_path_.c_str(), &read_only) != BTRFS_UTIL_OK ||
      !read_only) {
    RLOG(LOG_ERR, token_, "Received subvolume (%s) is missing or incomplete",
         recv_snap_path_.c_str());
    return REPLICA_ERR_BTRFS_RECV;
  }
  struct stat st;
  const bool dest_exists = ::lstat(snap_dest_path_.c_str(), &st) == 0;
  // The previous copy is moved aside in its own folder (no parent change,
  // so it may stay read-only) and put back when the new one cannot go in.
  const std::string aside = recv_path_ + "/.replaced." + token_;
  if (dest_exists) {
    // Only a subvolume is ever replaced. A plain folder, a file or a link of that name stays and
    // fails the update.
    if (!S_ISDIR(st.st_mode) || !IsSubvol(snap_dest_path_)) {
      RLOG(LOG_ERR, token_, "snap %s exists ", snap_dest_path_.c_str());
      return REPLICA_ERR_DEST_EXISTS;
    }
    // A copy left over from an earlier run would block the rename below.
    if (IsSubvol(aside)) Utils::BtrfsDeleteSubvol(aside.c_str());
    if (::rename(snap_dest_path_.c_str(), aside.c_str()) != 0) {
      RLOG(LOG_ERR, token_, "Failed to move aside (%s): %s", snap_dest_path_.c_str(),
           strerror(errno));
      return REPLICA_ERR_DEST_EXISTS;
    }
  }
  if (!MoveReadOnlySubvol(recv_snap_path_, snap_dest_path_)) {
    RLOG(LOG_ERR, token_, "Failed to rename from (%s) to (%s): %s", recv_snap_path_.c_str(),
         snap_dest_path_.c_str(), strerror(errno));
    if (dest_exists && ::rename(aside.c_str(), snap_dest_path_.c_str()) != 0) {
      RLOG(LOG_ERR, token_, "Failed to put back (%s): %s", snap_dest_path_.c_str(),
           strerror(errno));
    }
    return REPLICA_ERR_GENERAL;
  }
  if (dest_exists && Utils::BtrfsDeleteSubvol(aside.c_str()) != 0) {
    RLOG(LOG_ERR, token_, "Failed to delete the replaced snapshot (%s)", aside.c_str());
  }
  // With the snapshot in place there is nothing to resume. Deleting the backup and clearing its
  // record also lets clearTempData remove the folders.
  if (IsSubvol(recv_backup_path_) && Utils::BtrfsDeleteSubvol(recv_backup_path_.c_str()) != 0) {
    RLOG(LOG_ERR, token_, "Failed to remove backup snapshot (%s)", recv_backup_path_.c_str());
  }
  RecvToken::setRecvBkupPath(token_, "");
  bkup_path_set_ = false;
  return 0;
}

// Settles everything at the end of a session, whether it finished, failed or was stopped. The tool
// goes first because it may still write to the subvolume deleted below. `done` says that a stop or
// an end has already removed the token; otherwise the token is unlocked and kept only if a later
// session can resume with it.
void SnapReceiver::clearTempData(bool done) {
  if (!tool_done_) {
    closePipe();
    if (::kill(tool_pid_, SIGTERM) != 0) {
      RLOG(LOG_ERR, token_, "failed to send signal [%d] to [%d], err=%s", SIGTERM,
           static_cast<int>(tool_pid_), strerror(errno));
    }
    // Give the tool time to wind down, then make sure it is gone.
    for (int i = 0; i < 100 && !reapTool(false); ++i) usleep(100 * 1000);
    // The loop above has waited up to 100 times 100 ms, about 10 seconds. SIGKILL cannot be
    // ignored, so the blocking wait that follows comes to an end.
    if (!tool_done_) {
      ::kill(tool_pid_, SIGKILL);
      reapTool(true);
    }
  }
  closePipe();
  if (!token_.empty()) {
    if (done) {
      SyncStatus::cleanFile(token_, "recv");
    } else {
      if (!RecvToken::setTokenLocked(token_, false)) {
        RLOG(LOG_ERR, token_, "Failed to unlock token, err:(%s)", strerror(errno));
      }
      // A token is kept only with a backup to resume from.
      if (!HasLiveBackup(token_)) {
        if (!RecvToken::removeRecvTokenAttr(token_)) {
          RLOG(LOG_ERR, token_, "Failed to remove token, err:(%s)", strerror(errno));
        }
        SyncStatus::cleanFile(token_, "recv");
      }
    }
  }
  // An unfinished receive is always thrown away. Resuming starts from the backup, not from this
  // subvolume.
  if (IsSubvol(recv_snap_path_) && Utils::BtrfsDeleteSubvol(recv_snap_path_.c_str()) != 0) {
    RLOG(LOG_DEBUG, token_, "Failed to delete subvol:(%s)", recv_snap_path_.c_str());
  }
  // The folders stay while a backup lives in them. rmdir removes only empty folders, so anything
  // unexpected is kept, and the backup folder goes first because it lies inside the other.
  if (IsDir(recv_dir_) && !IsSubvol(recv_backup_path_)) {
    if ((!recv_backup_dir_.empty() && IsDir(recv_backup_dir_) &&
         ::rmdir(recv_backup_dir_.c_str()) != 0) ||
        ::rmdir(recv_dir_.c_str()) != 0) {
      RLOG(LOG_DEBUG, token_, "Failed to remove dirs, err:(%s)", strerror(errno));
    }
  }
}

// ---------------------------------------------------------------------------
// Clean-up from any process

int SnapReceiver::clearRecvTempSnap(const std::string& token, bool all) {
  // The token is checked before it becomes part of a path whose contents are deleted. Its text is
  // left out of the log line, since it may be anything.
  if (token.empty() || !RecvToken::isTokenSyntaxValid(token)) {
    RLOG(LOG_ERR, std::string(), "Faild to clear bkp snap due to empty or malformed token");
    return REPLICA_ERR_EMPTY_ARG;
  }
  std::string vol;
  if (!RecvToken::getRecvVolPath(token, vol) || vol.empty()) {
    RLOG(LOG_ERR, token, "Faild to get recv vol path");
    return REPLICA_ERR_RECV_STATE;
  }
  if (all) {
    if (!deleteRecvDir(vol, token)) {
      RLOG(LOG_DEBUG, token, "Faild to clear all recv temp snaps");
      return REPLICA_ERR_GENERAL;
    }
    return 0;
  }
  // Without `all` only the backups go, and the rest of the token's folder is left alone. A missing
  // backup folder counts as success.
  const std::string backups = ReceivingRoot(vol) + "/" + token + "/" + kBackupDirName;
  if (IsDir(backups) && Utils::BtrfsDeleteSubvols(backups, false) != 0) {
    RLOG(LOG_DEBUG, token, "Faild to delete backup snap");
    return REPLICA_ERR_GENERAL;
  }
  return 0;
}

void SnapReceiver::clearBkpSnap(const std::string& token) {
  if (token.empty() || !RecvToken::isTokenSyntaxValid(token)) return;
  // The volume is read before the entry may go, so the folders can still be
  // found afterwards.
  std::string vol;
  if (!RecvToken::getRecvVolPath(token, vol)) vol.clear();
  std::string backup;
  // An entry that records a backup is kept here although the backup is deleted below. The
  // session's clean-up then finds no live backup behind it and removes the entry.
  if (!RecvToken::getRecvBkupPath(token, backup) || backup.empty()) {
    if (!RecvToken::removeRecvTokenAttr(token)) {
      RLOG(LOG_DEBUG, token, "Failed to remove token, err:(%s)", strerror(errno));
    }
  }
  if (vol.empty() || !deleteRecvDir(vol, token)) {
    RLOG(LOG_ERR, token, "Faild to clear all recv temp snaps");
  }
}

int SnapReceiver::stopReceiver(const std::string& token) {
  if (token.empty() || !RecvToken::isTokenSyntaxValid(token)) return 1;
  struct stat st;
  // Looks for an existing status file before init is called, so a stop for a token without a
  // receive job fails here.
  if (::stat(SyncStatus::getFileName(token, "recv").c_str(), &st) != 0) {
    RLOG(LOG_ERR, token, "failed to init sync_status, err=%s", strerror(errno));
    return 1;
  }
  SyncStatus status;
  if (!status.init(token, "recv")) {
    RLOG(LOG_ERR, token, "failed to init sync_status, err=%s", strerror(errno));
    return 1;
  }
  // Reaches the pid stored by prepareSyncStatus. The session's handler then wakes its read and
  // ends the tool; success here means that the signal was sent, not that the session has ended.
  if (status.signalJobProcess(SIGTERM) != 0) {
    RLOG(LOG_ERR, token, "failed to send signal [%d], err=%s", SIGTERM, strerror(errno));
    return 1;
  }
  return 0;
}

// Deletes the token's folder and the subvolumes in it, the nested backup folder first. Folders
// that do not exist are skipped, so repeated calls succeed. The status file is removed last and
// stays when a deletion fails.
bool SnapReceiver::deleteRecvDir(const std::string& recvVolPath, const std::string& token) {
  if (recvVolPath.empty() || token.empty() || !RecvToken::isTokenSyntaxValid(token)) return false;
  const std::string dir = ReceivingRoot(recvVolPath) + "/" + token;
  const std::string backups = dir + "/" + kBackupDirName;
  if (IsDir(backups) && Utils::BtrfsDeleteSubvols(backups, true) != 0) {
    RLOG(LOG_DEBUG, token, "Failed to delete recv backup snap dir.");
    return false;
  }
  if (IsDir(dir) && Utils::BtrfsDeleteSubvols(dir, true) != 0) {
    RLOG(LOG_DEBUG, token, "Failed to delete recv snap dir.");
    return false;
  }
  SyncStatus::cleanFile(token, "recv");
  return true;
}

}  // namespace UlvoBtrfsReplicaCore
