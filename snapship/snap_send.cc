/*
 * Streams a list of btrfs snapshots to a receiver over one socket, as CMD_SEND frames cut from the
 * output of "btrfs send", and keeps the job's state in a status record found by its token.
 * prepareToSend connects and must come before sendSnapshot; runList then opens the session and
 * passes each snapshot to sendOne, which names it, asks how much the receiver holds, streams the
 * rest and sends the metadata. The receiver's version, asked first in a session, decides which
 * later commands are used. Stop and pause arrive as signals from other processes, become global
 * flags tested between steps, and finishJob turns the result into the final state.
 */
#include "snapship/snap_send.h"

#include <btrfsutil.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include "snapship/utils.h"
#include "snapship/volume_ops.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {

namespace {

// Keys of the resume record kept in the job's status record beside the
// status record's own "sender_nxo", "sender_pkg_ver", "parent", "clone_src".
constexpr const char* kKeySnapUuid = "snap_uuid";
// Generation as decimal text. Btrfs raises it when the subvolume changes, so a snapshot altered
// since the last attempt no longer matches although its uuid is the same.
constexpr const char* kKeySnapGeneration = "snap_generation";
// Identities of the parent and then the clone sources, joined by commas; an empty text when the
// stream refers to neither.
constexpr const char* kKeySourceIdent = "source_ident";
// The options left after validateSenderOption, as decimal text, because a different option gives a
// different command stream and a count taken from the old one would not fit.
constexpr const char* kKeySendOptions = "send_options";

std::string ErrText(int err) { return std::strerror(err); }

// Base name of a path: the part after the last "/".
std::string BaseName(const std::string& path) {
  // "/vol/share/snap1" gives "snap1", and a path without a slash is returned whole. A trailing
  // slash gives an empty name, which sendCMDNAME refuses with REPLICA_ERR_EMPTY_ARG.
  size_t pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Sorted, duplicates removed.
void SortUnique(std::vector<std::string>& items) {
  // std::unique drops only equal neighbours, so the sort has to come first: {b, a, b} becomes {a,
  // b, b} and then {a, b}.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// "<uuid>:<generation>" of a subvolume; false when it cannot be read.
bool SubvolIdentity(const std::string& path, std::string* uuid_text, unsigned long long* gen) {
  struct btrfs_util_subvolume_info info;
  // The id 0 asks for the subvolume that holds the path itself.
  enum btrfs_util_error err = btrfs_util_subvolume_info(path.c_str(), 0, &info);
  if (err != BTRFS_UTIL_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to read subvolume info of (%s): %s", __FILE__, __LINE__,
                  path.c_str(), btrfs_util_strerror(err));
    return false;
  }
  // A uuid in text form has 36 characters, and uuid_unparse_lower adds the closing null. Fixed
  // lower case keeps the texts comparable from one run to the next.
  char text[37];
  uuid_unparse_lower(info.uuid, text);
  *uuid_text = text;
  *gen = static_cast<unsigned long long>(info.generation);
  return true;
}

// Unsigned decimal text; false when it is not one.
bool ParseDecimal(const std::string& text, unsigned long* out) {
  // At most 18 digits are accepted, so the largest value stays below 10^18 and cannot overflow a
  // 64-bit unsigned long. An empty text is refused instead of being read as 0, and *out is written
  // only on success.
  if (text.empty() || text.size() > 18) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  *out = v;
  return true;
}

// The local build number ("buildnumber" of the host's version file).
bool LocalBuildNumber(unsigned long* build) {
  std::string version;
  // The result is judged by the text, not by a return code. "123.4" is cut at the first dot and
  // gives 123; without a dot the whole text is parsed, and any character that is not a digit makes
  // it fail.
  Utils::getNXOVer(version);
  if (version.empty()) return false;
  return ParseDecimal(version.substr(0, version.find('.')), build);
}

// Bytes of a whole CMD_SEND frame over TLS: four records of the largest size.
constexpr size_t kTlsFrameBytes = 4 * 16384;

// Capacity asked for the pipe from the btrfs send tool.
constexpr unsigned kStreamPipeBytes = 1u << 20;

// A running "btrfs send": its pid and the read end of its output.
struct SendTool {
  // A value of -1 means there is nothing to reap or close. CloseSendTool puts both fields back to
  // -1, so a second call cannot hit a pid or descriptor number that the system has given out
  // again.
  pid_t pid = -1;
  int fd = -1;
};

// Starts argv (tool path first) with its standard output on a pipe; no
// shell. The child gets default signal dispositions and no other inherited
// descriptors (the connection must not outlive the job in it).
bool StartSendTool(const std::vector<std::string>& args, SendTool* tool) {
  int fds[2];
  // Close-on-exec keeps both ends out of any other program this process may start at the same
  // time; a stray copy of the write end would keep the stream from ever ending. The child's
  // standard output is a dup2 copy, which does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // argv only points into the strings of args, so args must stay unchanged until the fork.
  // Building it before the fork also spares the child any allocation, which could hang if another
  // thread held the heap lock at that moment.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    // close may overwrite errno, and sendDiff prints it as the reason for the failed start.
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return false;
  }
  if (pid == 0) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    // exec resets handlers by itself, but ignored signals stay ignored and the signal mask is
    // inherited, so both are put right here. SIGPIPE matters most: with its default action the
    // tool dies when it writes to an output nobody reads any more.
    for (int s : {SIGPIPE, SIGTERM, SIGUSR1, SIGINT}) ::sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit skips the exit handlers and buffered output that the child copied from the parent.
    if (::dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    // With /dev/null as its input the tool cannot take input meant for this process. A failed open
    // is accepted, and the inherited standard input then stays in place.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) {
      ::dup2(null_fd, STDIN_FILENO);
    }
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
#else
    // Without the system call the descriptors are closed one by one, from 3 up to 1023 only.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
#endif
    ::execv(argv[0], argv.data());
    // Reached only when execv failed. StartSendTool has by then reported success in the parent, so
    // the failure shows later: the stream ends at once, CloseSendTool returns 127 and sendDiff
    // answers REPLICA_ERR_BTRFS_SEND.
    _exit(127);
  }
  ::close(fds[1]);
  // A pipe of several chunks lets the tool run ahead while a chunk is on its
  // way to the socket; the default size would hold exactly one. Best effort.
  ::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(kStreamPipeBytes));
  // The parent's copy of the write end has to be closed by now, because read reports the end of
  // the stream only once no writer is left. The caller owns pid and descriptor from here on and
  // must hand them to CloseSendTool.
  tool->pid = pid;
  tool->fd = fds[0];
  return true;
}

// Closes the output and reaps the tool; its exit status (128 + signal when
// killed), -1 when it could not be reaped. With `abandon`, the tool is told
// to end first.
int CloseSendTool(SendTool* tool, bool abandon) {
  // The read end is closed before the wait. A tool blocked on a full pipe then gets a broken pipe
  // instead of waiting for a reader, so waitpid is not held up by it.
  if (tool->fd >= 0) ::close(tool->fd);
  tool->fd = -1;
  // kill with pid 0 or -1 would reach the whole process group or every process it may signal, so
  // only a positive pid passes.
  if (tool->pid <= 0) return -1;
  if (abandon) ::kill(tool->pid, SIGTERM);
  int st = 0;
  pid_t r;
  do {
    // A stop or pause signal can interrupt the wait; without the retry the tool would stay behind
    // as a zombie and its status would be lost.
    r = ::waitpid(tool->pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  tool->pid = -1;
  if (r < 0) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A tool ended by SIGTERM (15) gives 143, which cannot be mistaken for a normal exit with 0.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Reads until `buffer` is full or the stream ended: bytes read (0 at the
// end), -1 on a read error, -2 when a stop or pause flag interrupted an empty
// read.
long ReadChunk(int fd, char* buffer, size_t size) {
  // One read from a pipe may return less than asked, so parts are added up until the chunk is
  // full. With a size of 100 and reads of 60 and 40 the result is one chunk of 100; only the end
  // of the stream or a flagged interruption gives a shorter one.
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) {
        // Other signals just repeat the read. With a flag set, the bytes gathered so far are
        // returned, or -2 when there are none; sendDiff tests the flags before it uses the count,
        // so -2 is not taken for a length and a partial chunk is not sent.
        if (SignalHandler::gblPaused.load() || SignalHandler::gblStopped.load()) {
          return got > 0 ? static_cast<long>(got) : -2;
        }
        continue;
      }
      return -1;
    }
    // The bytes before the end still go out as a last short chunk. The next call reads the end
    // again with nothing gathered and returns 0.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

// Turns the flags into a result code, with 0 meaning go on. Pause is tested first and wins when
// both flags are set.
int FlagResult() {
  if (SignalHandler::gblPaused.load()) return REPLICA_PAUSED;
  if (SignalHandler::gblStopped.load()) return REPLICA_STOPPED;
  return 0;
}

void SleepMs(int ms) {
  // 1500 ms becomes 1 s and 500,000,000 ns. nanosleep writes the time left back into ts when a
  // signal interrupts it, so the loop sleeps only the rest and not the full time again.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

SnapSender::SnapSender() : socket_(new TCPSocket()) {}

// shutdown ends the connection itself, even if another process still holds a copy of the
// descriptor, so the receiver sees the end at once.
SnapSender::~SnapSender() {
  if (socket_ && socket_->isValidSocket()) ::shutdown(socket_->getSocketFd(), SHUT_RDWR);
}

bool SnapSender::setTimeouts() {
  unsigned send_timeout = kDefaultSendTimeoutSeconds;
  std::string text;
  if (Utils::getTransferConfig("snapshot_sender_timeout", text)) {
    unsigned long v = 0;
    // Accepts 1 to 86399 seconds. 0, a day or more, and text that is not a number fall back to the
    // default with a warning, while a missing setting uses the default silently.
    if (ParseDecimal(text, &v) && v > 0 && v < 86400) {
      send_timeout = static_cast<unsigned>(v);
    } else {
      talvenor::Log(LOG_WARNING, "%s:%d Ignoring snapshot_sender_timeout (%s), using %u", __FILE__,
                    __LINE__, text.c_str(), send_timeout);
    }
  }
  // Historic naming: setSocketRecvTimeout sets the send time-out and
  // setSocketSendTimeout the receive (acknowledgement) time-out.
  if (!socket_->setSocketRecvTimeout(send_timeout)) return false;
  return socket_->setSocketSendTimeout(kAckTimeoutSeconds);
}

int SnapSender::prepareToSend(const std::string& token, const std::string& host, int port,
                              bool useTLS) {
  // Only remembered here. The connection starts in plain form, and openSession switches to TLS
  // through sendCMDSSL once the receiver's version is known.
  use_tls_ = useTLS;
  if (token.empty() || host.empty()) return REPLICA_ERR_EMPTY_ARG;
  // Kept so that reconnect can reach the same receiver without the caller.
  host_ = host;
  port_ = port;
  // A new job: no stop or pause can be meant for it before its pid is
  // recorded, so requests left from an earlier job of this process go.
  SignalHandler::gblStopped.store(false);
  SignalHandler::gblPaused.store(false);
  socket_.reset(new TCPSocket());
  if (!socket_->connectToServer(host, port)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to connect to server", __FILE__, __LINE__);
    return REPLICA_ERR_CONNECT;
  }
  if (!setTimeouts()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set recv timeout", __FILE__, __LINE__);
    return REPLICA_ERR_GENERAL;
  }
  // Comes after the connection is up, so a receiver that cannot be reached is reported before the
  // token's record is initialised.
  if (!Utils::initSendStatus(token)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set init status", __FILE__, __LINE__);
    return REPLICA_ERR_STATUS_INIT;
  }
  return REPLICA_OK;
}

// Replaces the connection in the middle of a job. Unlike prepareToSend it leaves the stop and
// pause flags alone, since a request that arrives during the restart is meant for this job;
// openSession, which has to follow, picks it up.
int SnapSender::reconnect() {
  if (host_.empty()) return REPLICA_ERR_NO_SOCKET;
  if (socket_ && socket_->isValidSocket()) ::shutdown(socket_->getSocketFd(), SHUT_RDWR);
  socket_.reset(new TCPSocket());
  // What was learned from the old connection is dropped: openSession asks the version again, and
  // sendOne asks the command count again.
  peer_version_ = REPLICA_PROTOCOL_VERSION;
  cmd_count_ = 0;
  if (!socket_->connectToServer(host_, port_)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to connect to server", __FILE__, __LINE__);
    return REPLICA_ERR_CONNECT;
  }
  if (!setTimeouts()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set recv timeout", __FILE__, __LINE__);
    return REPLICA_ERR_GENERAL;
  }
  return REPLICA_OK;
}

// Works on a sender of its own, so a running job's connection and state are untouched, and the
// probe's destructor ends the connection on each return. No version or TLS step takes place; the
// answer is true only when the receiver acknowledges the node id with value 0.
bool SnapSender::isValidConnection(const std::string& nodeId, const std::string& host, int port) {
  SnapSender probe;
  if (!probe.socket_->connectToServer(host, port)) return false;
  probe.socket_->setSocketSendTimeout(kAckTimeoutSeconds);
  std::string field;
  if (!MakeFixedField(nodeId, &field)) return false;
  return probe.sendCmdAndWaitAck(CMD_TEST_CONNECT, 0, kReplicaFixedFieldSize, field.data()) == 0;
}

// Holds one entry for each snapshot, keyed by its base name and not by its path. It has to be set
// before sendSnapshot, because runList checks the entries before it opens the session. A snapshot
// without an entry is accepted and gets an empty CMD_UPDATE.
void SnapSender::setSnapMeta(const Json::Value& meta) { meta_ = meta; }

int SnapSender::sendSnapshot(const std::string& token, std::vector<std::string>& snapshots,
                             const std::string& parent, std::vector<std::string> cloneSources) {
  return sendSnapshotWithOption(token, snapshots, parent, std::move(cloneSources),
                                BTRFS_SEND_OPT_NONE);
}

int SnapSender::sendSnapshotWithOption(const std::string& token,
                                       std::vector<std::string>& snapshots,
                                       const std::string& parent,
                                       std::vector<std::string> cloneSources, unsigned options) {
  // An empty list succeeds without touching the status record. The test also protects the call of
  // snapshots.back() at the end.
  if (snapshots.empty()) return REPLICA_OK;
  int result = REPLICA_ERR_GENERAL;
  token_ = token;
  if (!SyncStatus::initSyncStatus(status_, token)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to init sync status, token: %s", __FILE__, __LINE__,
                  token.c_str());
    // Returns without finishJob, as there is no open record in which a final state could be
    // written. Each later outcome goes through finishJob, which clears the pid and sets the state.
    return REPLICA_ERR_GENERAL;
  }
  // Stop and pause are honoured from the moment the pid is visible to them:
  // a request while the job is still in standby must not end the process.
  // The pid stays recorded until the whole list is done, so a request that
  // arrives between two snapshots reaches the job too.
  SignalHandler::installSendHandlers();
  if (!status_.setPid(static_cast<int>(::getpid()))) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setPid", __FILE__, __LINE__);
  } else if (!status_.setStatus(SYNC_STATE_STANDBY, 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Faild to set stanby", __FILE__, __LINE__);
  } else {
    result = runList(snapshots, parent, std::move(cloneSources), options);
  }
  return finishJob(result, snapshots.back());
}

int SnapSender::runList(const std::vector<std::string>& snapshots, const std::string& parent,
                        std::vector<std::string> cloneSources, unsigned options) {
  if (!socket_->isValidSocket()) return REPLICA_ERR_NO_SOCKET;
  // Everything the list needs is checked before any byte is sent: each
  // snapshot, the first parent and the clone sources (later parents are
  // snapshots of the list), and the metadata of every snapshot.
  SortUnique(cloneSources);
  if (!Utils::isValidSubvols(snapshots, parent, cloneSources)) return REPLICA_ERR_NOT_SUBVOL;
  for (const std::string& snapshot : snapshots) {
    const std::string name = BaseName(snapshot);
    std::string lines;
    if (meta_.isObject() && meta_.isMember(name) && !BuildMetaLines(meta_[name], &lines)) {
      talvenor::Log(LOG_ERR, "%s:%d Invalid metadata for (%s)", __FILE__, __LINE__, name.c_str());
      return REPLICA_ERR_GENERAL;
    }
  }
  // A nonzero result may also be a pause or stop noticed during the handshake; it is passed up
  // unchanged so that finishJob can tell it from an error.
  int rc = openSession();
  if (rc != 0) return rc;

  // Each snapshot is sent against the one before it, and earlier parents become clone sources.
  // With parent P and the list A, B, C: A goes against P, B against A with clone source P, and C
  // against B with clone sources A and P. Without P, A is sent in full, B has no added source and
  // C gets A.
  std::string cur_parent = parent;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    const std::string& snapshot = snapshots[i];
    if ((rc = FlagResult()) != 0) return rc;
    if (i > 0) {
      // The total-size task of the previous snapshot has no more use.
      if (killTotalSizeProc(token_) != 0) {
        talvenor::Log(LOG_DEBUG, "%s:%d Failed to kill the toal-size task, token: %s", __FILE__,
                      __LINE__, token_.c_str());
      }
    }
    // Cleared for each snapshot, so a forced restart of one does not cost the next its chance to
    // resume.
    force_clear_ = false;
    bool restart = false;
    rc = sendOne(snapshot, cur_parent, cloneSources, options, &restart);
    // sendOne reports a wanted restart as REPLICA_OK with the flag set, so the result alone does
    // not mean that the snapshot was sent.
    if (restart && rc == REPLICA_OK) {
      // The receiver held a partial copy of another stream; its backup was
      // cleared and the session abandoned. Start over on a new one.
      talvenor::Log(LOG_WARNING, "%s:%d Restart sync of (%s) on a new session", __FILE__, __LINE__,
                    snapshot.c_str());
      rc = reconnect();
      if (rc == REPLICA_OK) rc = openSession();
      if (rc == REPLICA_OK) {
        restart = false;
        // The first pass has already written the current stream into the record, so a second
        // comparison would find everything equal and trust the receiver's leftovers. The flag
        // makes sendCMDNAME clear the backup whatever the record says.
        force_clear_ = true;
        rc = sendOne(snapshot, cur_parent, cloneSources, options, &restart);
        // The receiver still reports commands after a forced clear. One new session is the limit,
        // and failing here keeps the job from restarting without end.
        if (restart) rc = REPLICA_ERR_GENERAL;
      }
    }
    if (rc != 0) return rc;
    if (!cur_parent.empty()) {
      cloneSources.push_back(cur_parent);
      SortUnique(cloneSources);
    }
    cur_parent = snapshot;
  }
  // The receiver forgets the token at CMD_END: only after the last snapshot.
  talvenor::Log(LOG_DEBUG, "%s:%d Send CMD_END", __FILE__, __LINE__);
  if ((rc = sendCmdAndWaitAck(CMD_END, 0, 0, nullptr)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Send CMD_END failed, ret(%d)", __FILE__, __LINE__, rc);
    return rc;
  }
  return REPLICA_OK;
}

// Collects what determines the stream of snapshot_, which sendOne has to set first. Any value that
// cannot be read makes it fail, because a record with a gap could not prove that two streams are
// equal.
bool SnapSender::currentRecord(const std::string& parent,
                               const std::vector<std::string>& cloneSources, unsigned options,
                               Json::Value* record) {
  std::string nxo, pkg;
  if (Utils::getNXOVer(nxo) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get senderNXO", __FILE__, __LINE__);
    return false;
  }
  if (Utils::getPackageVer(pkg) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get senderPkgVer", __FILE__, __LINE__);
    return false;
  }
  std::string uuid;
  unsigned long long gen = 0;
  if (!SubvolIdentity(snapshot_, &uuid, &gen)) return false;
  // Identity of the sources the stream refers to: a parent or clone source
  // recreated under its old name changes the stream.
  std::string sources;
  std::vector<std::string> paths;
  // The parent comes first and the clone sources follow in their given order, giving a text such
  // as "u1:100,u2:205". The order counts in the later comparison, which is why sendCMDNAME sorts
  // the sources beforehand.
  if (!parent.empty()) paths.push_back(parent);
  paths.insert(paths.end(), cloneSources.begin(), cloneSources.end());
  for (const auto& p : paths) {
    std::string u;
    unsigned long long g = 0;
    if (!SubvolIdentity(p, &u, &g)) return false;
    if (!sources.empty()) sources += ",";
    sources += u + ":" + std::to_string(g);
  }
  // Numbers are stored as text too, since sendCMDNAME accepts only string values when it compares.
  Json::Value r(Json::objectValue);
  r["sender_nxo"] = nxo;
  r["sender_pkg_ver"] = pkg;
  r["parent"] = parent;
  r["clone_src"] = Utils::vectorToString(cloneSources);
  r[kKeySnapUuid] = uuid;
  r[kKeySnapGeneration] = std::to_string(gen);
  r[kKeySourceIdent] = sources;
  r[kKeySendOptions] = std::to_string(options);
  *record = r;
  return true;
}

int SnapSender::send(const std::string& token, const std::string& snapshot,
                     const std::string& parent, std::vector<std::string> cloneSources,
                     unsigned options) {
  std::vector<std::string> one = {snapshot};
  return sendSnapshotWithOption(token, one, parent, std::move(cloneSources), options);
}

int SnapSender::finishJob(int result, const std::string& snapshot) {
  const std::string& token = token_;
  // The pid goes first, so that a late stop or pause is not sent to a process whose job is over.
  // Until the final state is written, killSendProc finds a running job without a pid and returns
  // 3.
  if (!status_.setPid(-1)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set PID", __FILE__, __LINE__);
  }
  bool ok = true;
  if (result == REPLICA_PAUSED) {
    // A pause sends no command and only cuts the connection. The record of the stream stays, so a
    // later run can compare it and ask the receiver for its count.
    if (socket_->isValidSocket() && ::shutdown(socket_->getSocketFd(), SHUT_RDWR) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to shutdown socket fd(%d). err(%s)", __FILE__, __LINE__,
                    socket_->getSocketFd(), ErrText(errno).c_str());
    }
    ok = status_.setStatus(SYNC_STATE_PAUSED, 0);
  } else if (result == REPLICA_STOPPED) {
    if (VersionGates::SendsStop(peer_version_) && socket_->isValidSocket()) {
      talvenor::Log(LOG_DEBUG, "%s:%d Send CMD_STOP", __FILE__, __LINE__);
      int rc = sendCmdAndWaitAck(CMD_STOP, 0, static_cast<uint32_t>(token.size()), token.data());
      if (rc != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Send CMD_STOP error, ret:(%d), token:(%s)", __FILE__,
                      __LINE__, rc, token.c_str());
      }
    }
    ok = status_.setStatus(SYNC_STATE_STOPPED, 0);
  } else if (result != REPLICA_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to sendSnapshot(%s) ret:(%d)", __FILE__, __LINE__,
                  snapshot.c_str(), result);
    // The error state carries the result code with it; the other final states are stored with 0.
    ok = status_.setStatus(SYNC_STATE_ERROR, result);
  } else {
    ok = status_.setStatus(SYNC_STATE_DONE, 0);
  }
  if (!ok) talvenor::Log(LOG_ERR, "%s:%d Failed to set status", __FILE__, __LINE__);
  // The task that measures the total size may outlast the transfer, so it is ended for each
  // outcome, success included.
  if (killTotalSizeProc(token) != 0) {
    talvenor::Log(LOG_DEBUG, "%s:%d Failed to kill the toal-size task, token: %s", __FILE__,
                  __LINE__, token.c_str());
  }
  // A stop ends the job whatever the receiver answered to CMD_STOP.
  return result;
}

// The order is fixed: the version decides whether CMD_SSL and CMD_SYNCSIZE are sent at all, TLS is
// settled before the token so that the token already travels over it, and the synced size is asked
// once the token is known. The job counts as running only after all of these were accepted.
int SnapSender::openSession() {
  const std::string& token = token_;
  int rc;
  if ((rc = askVersion()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to ask remote version, ret:(%d)", __FILE__, __LINE__, rc);
    return rc;
  }
  if ((rc = sendCMDSSL(use_tls_)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Send CMD_SSL error, ret:(%d)", __FILE__, __LINE__, rc);
    return rc;
  }
  rc = sendCmdAndWaitAck(CMD_TOKEN, 0, static_cast<uint32_t>(token.size()), token.data());
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Send CMD_TOKEN error, ret:(%d)", __FILE__, __LINE__, rc);
    return rc;
  }
  if ((rc = sendCMDSYNCSIZE(token)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Send CMD_SYNCSIZE error, ret:(%d)", __FILE__, __LINE__, rc);
    return rc;
  }
  if (!status_.setStatus(SYNC_STATE_RUNNING, 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setStatus, token: %s", __FILE__, __LINE__,
                  token.c_str());
    return REPLICA_ERR_JOB_START;
  }
  // Catches a pause or stop that arrived during the handshake, before any snapshot is named.
  return FlagResult();
}

// Runs the steps for one snapshot in an open session. *restart is only ever set to true here, so
// the caller has to clear it before the call.
int SnapSender::sendOne(const std::string& snapshot, const std::string& parent,
                        std::vector<std::string>& cloneSources, unsigned options, bool* restart) {
  const std::string& token = token_;
  int rc;
  // currentRecord reads the snapshot's identity from this member, so it must be set before
  // sendCMDNAME runs.
  snapshot_ = snapshot;
  resume_matched_ = false;
  const std::string name = BaseName(snapshot);
  // The options shape the stream, so they are settled before the resume check.
  validateSenderOption(options);

  talvenor::Log(LOG_DEBUG, "%s:%d Send CMD_NAME: %s", __FILE__, __LINE__, name.c_str());
  if ((rc = sendCMDNAME(token, name, parent, cloneSources)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Send CMD_NAME for (%s) failed, err(%d)", __FILE__, __LINE__,
                  name.c_str(), rc);
    return rc;
  }
  talvenor::Log(LOG_DEBUG, "%s:%d Send CMD_COUNT: %s", __FILE__, __LINE__, name.c_str());
  if ((rc = sendCMDCOUNT()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Send CMD_COUNT for (%s) failed, err(%d)", __FILE__, __LINE__,
                  name.c_str(), rc);
    return rc;
  }
  if (cmd_count_ != 0 && !resume_matched_) {
    // A partial copy this job cannot prove to be of the same stream: never
    // skip commands of another stream.
    talvenor::Log(LOG_WARNING,
                  "%s:%d Receiver holds %llu commands without a matching record; starting over",
                  __FILE__, __LINE__, cmd_count_);
    if ((rc = sendCMDCLRBKP(token)) != 0) return rc;
    ::shutdown(socket_->getSocketFd(), SHUT_RDWR);
    *restart = true;
    // Nothing of this snapshot has been streamed yet. The connection is shut down, so no further
    // command may be sent until runList has opened a new session.
    return REPLICA_OK;
  }

  int task_state = -1;
  // Progress is kept only when the receiver holds commands and the earlier measurement is
  // complete. With 120 commands and a finished task both sizes stay; with a count of 0, or a task
  // that is unfinished or unreadable, the synced size returns to 0 and measuring starts again.
  if (!(cmd_count_ != 0 && status_.getTotalSizeTaskState(task_state) &&
        task_state == TOTAL_SIZE_TASK_DONE)) {
    if (!status_.setSyncedSize(0)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to initialize Synced Size, token: %s", __FILE__,
                    __LINE__, token.c_str());
      talvenor::Log(LOG_ERR, "%s:%d Failed to evaluate total unsynced size, err(%d)", __FILE__,
                    __LINE__, REPLICA_ERR_GENERAL);
      return REPLICA_ERR_GENERAL;
    }
    // Measures this snapshot alone and runs beside the transfer. runList ends it before the next
    // snapshot, and finishJob ends it with the job.
    int trc = status_.setTotalSizeAsync({snapshot}, parent, cloneSources);
    if (trc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to update total size, err: %d, token: %s", __FILE__,
                    __LINE__, trc, token.c_str());
      talvenor::Log(LOG_ERR, "%s:%d Failed to evaluate total unsynced size, err(%d)", __FILE__,
                    __LINE__, REPLICA_ERR_JOB_START);
      return REPLICA_ERR_JOB_START;
    }
  }

  talvenor::Log(LOG_DEBUG, "%s:%d Send CMD_SEND: %s", __FILE__, __LINE__, name.c_str());
  rc = sendDiff(snapshot, parent, cloneSources, options);
  if (rc == REPLICA_PAUSED) {
    talvenor::Log(LOG_ERR, "%s:%d Pause to send subvolume(%s), token(%s)", __FILE__, __LINE__,
                  snapshot.c_str(), token.c_str());
    return rc;
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Send CMD_SEND for (%s) failed, err(%d)", __FILE__, __LINE__,
                  name.c_str(), rc);
    return rc;
  }
  talvenor::Log(LOG_DEBUG, "%s:%d Send CMD_UPDATE: %s", __FILE__, __LINE__, name.c_str());
  // The metadata follows only after a complete stream, since each earlier failure, pause or stop
  // has already returned.
  if ((rc = sendCMDUPDATE(name)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Send CMD_UPDATE for (%s) failed, err(%d)", __FILE__, __LINE__,
                  name.c_str(), rc);
    return rc;
  }
  return REPLICA_OK;
}

// Sends this side's version and learns the receiver's. The acknowledgement's value is a version
// here and not an error code, so sendCmdAndWaitAck, which returns the value as a result, cannot be
// used.
int SnapSender::askVersion() {
  std::string field;
  MakeFixedField(std::to_string(static_cast<int>(REPLICA_PROTOCOL_VERSION)), &field);
  int rc = sendCmd(CMD_VERSION, 0, kReplicaFixedFieldSize, field.data());
  if (rc != 0) return rc;
  ReplicaAck ack;
  if ((rc = recvAck(ack)) != 0) return rc;
  if (ack.cmd != CMD_VERSION) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid Ack, ack.cmd=%#08x, cmd=%#08x", __FILE__, __LINE__,
                  ack.cmd, static_cast<unsigned>(CMD_VERSION));
    return REPLICA_ERR_BAD_ACK;
  }
  int peer = VersionGates::PeerVersionFromAck(ack.value);
  // peer_version_ changes only after this test, so a refused answer cannot influence the version
  // gates.
  if (peer < REPLICA_VERSION_FF01) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid remote version (%u)", __FILE__, __LINE__, ack.value);
    return REPLICA_ERR_BAD_ACK;
  }
  peer_version_ = peer;
  return REPLICA_OK;
}

// Agrees with the receiver on TLS or plain transfer. The local TLS side is prepared first, so a
// failure there is found before the receiver is told to switch; the command and its
// acknowledgement still go in plain form, and the handshake starts only after the receiver has
// agreed.
int SnapSender::sendCMDSSL(bool useTLS) {
  if (!VersionGates::SendsSsl(peer_version_)) return REPLICA_OK;
  std::string field;
  MakeFixedField(std::to_string(useTLS ? kReplicaSslOn : kReplicaSslOff), &field);
  if (useTLS && !socket_->sslClientInit()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to init ssl client", __FILE__, __LINE__);
    return REPLICA_ERR_SSL_CLIENT_INIT;
  }
  int rc = sendCmdAndWaitAck(CMD_SSL, 0, kReplicaFixedFieldSize, field.data());
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d  snedCMDSSL sendCmdAndWaitAck error, ret:(%d)", __FILE__,
                  __LINE__, rc);
    return rc;
  }
  if (useTLS && !socket_->sslClientStart()) {
    talvenor::Log(LOG_ERR, "%s:%d TLS handshake with the receiver failed", __FILE__, __LINE__);
    return REPLICA_ERR_SSL_CLIENT_HANDSHAKE;
  }
  return REPLICA_OK;
}

int SnapSender::sendCMDSYNCSIZE(const std::string& token) {
  if (!VersionGates::SendsSyncSize(peer_version_)) return REPLICA_OK;
  if (token.empty()) return REPLICA_ERR_EMPTY_ARG;
  int rc = sendCmd(CMD_SYNCSIZE, 0, static_cast<uint32_t>(token.size()), token.data());
  if (rc != 0) return rc;
  ReplicaAck ack;
  if ((rc = recvAck(ack)) != 0) return rc;
  if (ack.cmd != CMD_SYNCSIZE) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid Ack, ack.cmd=%#08x, cmd=%#08x", __FILE__, __LINE__,
                  ack.cmd, static_cast<unsigned>(CMD_SYNCSIZE));
    return REPLICA_ERR_BAD_ACK;
  }
  // A receiver that does not know the command is no error: the job goes on without its figure.
  // Otherwise the value is part of the size, so a nonzero value does not mean failure here.
  if (ack.value == REPLICA_ERR_UNKNOWN_CMD) return REPLICA_OK;
  unsigned long long synced = SyncSizeFromAck(ack);
  talvenor::Log(LOG_DEBUG, "%s:%d Set syncSize as [%llu]", __FILE__, __LINE__, synced);
  // A size of 0 is not written, so the figure already in the record stays.
  if (synced != 0 && !status_.setSyncedSize(synced)) {
    // Progress only: the send goes on.
    talvenor::Log(LOG_ERR, "%s:%d Failed to set synced size(%llu), token: %s", __FILE__, __LINE__,
                  synced, token.c_str());
  }
  return REPLICA_OK;
}

// Decides whether the snapshot may resume, and only then names it. The old record must be compared
// before the new one replaces it, and the backup is cleared in between: if clearing fails, the
// method returns with the old record intact, and the next run does not see a match that was never
// earned.
int SnapSender::sendCMDNAME(const std::string& token, const std::string& name,
                            const std::string& parent, std::vector<std::string>& cloneSources) {
  if (token.empty() || name.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to sendCMDNAME due to empty token(%s) or subvol(%s)",
                  __FILE__, __LINE__, token.c_str(), name.c_str());
    return REPLICA_ERR_EMPTY_ARG;
  }
  // The same sources in another order must give the same "clone_src" and "source_ident" texts, or
  // a resume would be refused for no reason.
  std::sort(cloneSources.begin(), cloneSources.end());
  Json::Value current;
  // pending_options_ comes from validateSenderOption, which therefore has to run before this
  // method.
  if (!currentRecord(parent, cloneSources, pending_options_, &current)) {
    return REPLICA_ERR_GENERAL;
  }

  // Resume only when every value of the recorded stream equals the current
  // one; the check runs whatever the recorded byte count is, because the
  // receiver may hold a backup that this job never counted.
  resume_matched_ = false;
  if (VersionGates::SendsCount(peer_version_)) {
    Json::Value recorded;
    if (status_.lockFile(false)) {
      recorded = status_.getJsonStatusAttr();
      status_.unlockFile();
    }
    // A record that could not be locked or read is not an object and counts as no match. The loop
    // below then leaves before it looks up a key, which JsonCpp does not allow on a value of
    // another type.
    resume_matched_ = recorded.isObject() && !force_clear_;
    static const char* const kKeys[] = {"sender_nxo",    "sender_pkg_ver", "parent",
                                        "clone_src",     kKeySnapUuid,     kKeySnapGeneration,
                                        kKeySourceIdent, kKeySendOptions};
    for (const char* key : kKeys) {
      if (!resume_matched_) break;
      const Json::Value& was = recorded[key];
      // A key missing from the record reads as null and ends up here too, so a record without
      // these values leads to a fresh start and not to a guess.
      if (!was.isString()) {
        talvenor::Log(LOG_WARNING, "%s:%d Restart sync because %s is not recorded", __FILE__,
                      __LINE__, key);
        resume_matched_ = false;
      } else if (was.asString() != current[key].asString()) {
        talvenor::Log(LOG_WARNING, "%s:%d Restart sync because %s changed: (\"%s\"->\"%s\")",
                      __FILE__, __LINE__, key, was.asCString(), current[key].asCString());
        resume_matched_ = false;
      }
    }
    if (!resume_matched_) {
      // Sent also on a first transfer with nothing recorded, as the receiver may still hold a
      // backup under this token.
      int rc = sendCMDCLRBKP(token);
      if (rc != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to clear recv backup snapshot", __FILE__, __LINE__);
        return rc;
      }
    }
  }

  // Record the stream about to be sent, in one locked update.
  bool recorded_ok = false;
  // Only the eight keys of the stream are replaced; the record's other members, the job's own
  // state among them, are read and written back under the same lock so that no other update is
  // lost.
  if (status_.lockFile(true)) {
    Json::Value record = status_.getJsonStatusAttr();
    if (!record.isObject()) record = Json::Value(Json::objectValue);
    for (const auto& key : current.getMemberNames()) record[key] = current[key];
    recorded_ok = status_.setJsonStatusAttr(record);
    status_.unlockFile();
  }
  if (!recorded_ok) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to record the stream of (%s)", __FILE__, __LINE__,
                  name.c_str());
  }

  int rc = sendCmdAndWaitAck(CMD_NAME, 0, static_cast<uint32_t>(name.size()), name.data());
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Send CMD_NAME for (%s) failed, err(%d)", __FILE__, __LINE__,
                  name.c_str(), rc);
  }
  return rc;
}

int SnapSender::sendCMDCLRBKP(const std::string& token) {
  int rc;
  // Receivers without CMD_CLR_BKP take the request as a CMD_NAME with a reserved name. In both
  // forms the recorded synced size then returns to 0; failing to write it is only logged, because
  // it is a progress figure.
  if (VersionGates::UsesClearBackup(peer_version_)) {
    rc = sendCmdAndWaitAck(CMD_CLR_BKP, 0, static_cast<uint32_t>(token.size()), token.data());
  } else {
    rc = sendCmdAndWaitAck(CMD_NAME, 0, static_cast<uint32_t>(std::strlen(kReplicaClearSubvolName)),
                           kReplicaClearSubvolName);
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to clear recv backup snapshot, err(%d)", __FILE__,
                  __LINE__, rc);
    return rc;
  }
  if (!status_.setSyncedSize(0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set synced size zero", __FILE__, __LINE__);
  }
  return REPLICA_OK;
}

int SnapSender::sendCMDCOUNT() {
  if (!VersionGates::SendsCount(peer_version_)) {
    // Without the command there is no way to resume, so the count is 0 and the whole stream is
    // sent.
    cmd_count_ = 0;
    return REPLICA_OK;
  }
  int rc = sendCmd(CMD_COUNT, kReplicaCountSeqMarker, 0, nullptr);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d sendCmd failed", __FILE__, __LINE__);
    return rc;
  }
  ReplicaAck ack;
  if ((rc = recvAck(ack)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d RecvAck failed", __FILE__, __LINE__);
    return rc;
  }
  if (ack.cmd != CMD_COUNT) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid Ack, ack.cmd=%#08x, cmd=%#08x", __FILE__, __LINE__,
                  ack.cmd, static_cast<unsigned>(CMD_COUNT));
    return REPLICA_ERR_BAD_ACK;
  }
  // The count is put together from the acknowledgement's fields, so its value is data here and a
  // nonzero one is no error. sendOne compares it with resume_matched_, and sendArgs passes it on
  // to the tool.
  cmd_count_ = CountFromAck(ack);
  talvenor::Log(LOG_DEBUG, "%s:%d SendCMDCOUNT() receives the cmd. count (%llu)", __FILE__,
                __LINE__, cmd_count_);
  return REPLICA_OK;
}

int SnapSender::sendCMDNXOVER(unsigned& build, unsigned& smallFix) {
  int rc = sendCmd(CMD_NXO_VER, 0, 0, nullptr);
  if (rc != 0) return rc;
  ReplicaAck ack;
  if ((rc = recvAck(ack)) != 0) return rc;
  if (ack.cmd != CMD_NXO_VER) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid Ack, ack.cmd=%#08x, cmd=%#08x", __FILE__, __LINE__,
                  ack.cmd, static_cast<unsigned>(CMD_NXO_VER));
    return REPLICA_ERR_BAD_ACK;
  }
  // The answer uses the header fields as data: the build travels in seq and the small fix in
  // value, so neither is checked the way other acknowledgements are.
  build = ack.seq;
  smallFix = ack.value;
  talvenor::Log(LOG_DEBUG, "%s:%d Receiver NXO [%u-%u]", __FILE__, __LINE__, build, smallFix);
  return REPLICA_OK;
}

// Removes the options that this host or the receiver cannot handle; the answer is in options,
// while the return value is REPLICA_OK in each case. An unreadable local build, or one up to and
// including kSkipCloneMinBuild, loses both options. Above it skip-clone stays, and fallocate needs
// a build above kFallocateMinBuild on both sides.
int SnapSender::validateSenderOption(unsigned& options) {
  unsigned long build = 0;
  if (!LocalBuildNumber(&build)) {
    options &= ~(BTRFS_SEND_OPT_SKIP_CLONE | BTRFS_SEND_OPT_FALLOCATE);
  } else if (build <= kSkipCloneMinBuild) {
    options &= ~(BTRFS_SEND_OPT_SKIP_CLONE | BTRFS_SEND_OPT_FALLOCATE);
  } else if (options & BTRFS_SEND_OPT_FALLOCATE) {
    bool keep = false;
    if (build > kFallocateMinBuild && VersionGates::MayPreallocate(peer_version_)) {
      unsigned rbuild = 0, rfix = 0;
      // The receiver is asked only when fallocate was requested and this side could use it. If the
      // question fails, only the option is dropped and the job goes on.
      keep = sendCMDNXOVER(rbuild, rfix) == 0 && rbuild > kFallocateMinBuild;
    }
    if (!keep) options &= ~static_cast<unsigned>(BTRFS_SEND_OPT_FALLOCATE);
  }
  // Bits other than these two are dropped, so the recorded options hold only what sendArgs can
  // turn into arguments.
  options &= (BTRFS_SEND_OPT_SKIP_CLONE | BTRFS_SEND_OPT_FALLOCATE);
  pending_options_ = options;
  return REPLICA_OK;
}

std::vector<std::string> SnapSender::sendArgs(const std::string& snapshot,
                                              const std::string& parent,
                                              const std::vector<std::string>& cloneSources,
                                              unsigned options) const {
  // Each path is an argument of its own and no shell reads it, so blanks need no quoting. Snapshot
  // S with parent P, clone source A, skip-clone and 120 commands held gives: send -e S -k 120
  // --skip-clone -p P -c A. On a fresh start "-k 0" is passed.
  std::vector<std::string> args = {volume_ops::BtrfsToolPath(), "send", "-e", snapshot, "-k",
                                   std::to_string(cmd_count_)};
  if (options & BTRFS_SEND_OPT_SKIP_CLONE) args.push_back("--skip-clone");
  if (options & BTRFS_SEND_OPT_FALLOCATE) args.push_back("--fallocate");
  if (!parent.empty()) {
    args.push_back("-p");
    args.push_back(parent);
  }
  for (const auto& c : cloneSources) {
    if (c.empty()) continue;
    args.push_back("-c");
    args.push_back(c);
  }
  return args;
}

int SnapSender::sendDiff(const std::string& snapshot, const std::string& parent,
                         const std::vector<std::string>& cloneSources, unsigned options) {
  std::vector<std::string> args = sendArgs(snapshot, parent, cloneSources, options);
  std::string line;
  // The joined text is for the log only; the tool is started from args.
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  talvenor::Log(LOG_DEBUG, "%s:%d BTRFS CMD: %s", __FILE__, __LINE__, line.c_str());
  int rc = FlagResult();
  if (rc != 0) return rc;

  SendTool tool;
  if (!StartSendTool(args, &tool)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to popen[%s]", __FILE__, __LINE__, ErrText(errno).c_str());
    return REPLICA_ERR_TOOL_START;
  }
  // Counting goes on from the recorded size, so a resumed job continues its progress. For a fresh
  // start sendOne has already set it to 0. If it cannot be read, only the progress figure suffers.
  unsigned long long sent = 0;
  if (!status_.getSyncedSize(sent)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed get synced size", __FILE__, __LINE__);
    sent = 0;
  }
  unsigned long long at_last_write = sent;
  // Zero lies so far in the past that the first chunk sent writes the progress record at once.
  time_t last_write = 0;
  // One buffer holds a whole frame: the chunk is read behind room for its
  // header, so each chunk leaves in a single write.
  std::unique_ptr<char[]> frame(new char[kReplicaHeaderSize + kReplicaMaxPayload]);
  // Room for the header stays free in front of the chunk, and sendChunk fills it in just before
  // sending.
  char* const chunk = frame.get() + kReplicaHeaderSize;
  // Over TLS a frame of four full records (16 KiB of plain text each) costs
  // a fifth less per byte than a whole payload that spills 12 bytes into a
  // record of its own.
  const size_t chunk_size =
      socket_->isTlsOn() ? kTlsFrameBytes - kReplicaHeaderSize : kReplicaMaxPayload;
  // Numbers the frames of this call and starts at 0 for each snapshot, also when the stream
  // resumes.
  uint32_t seq = 0;
  for (;;) {
    long n = ReadChunk(tool.fd, chunk, chunk_size);
    if (n == 0) {
      // A tool that died also ends its output, so the end of the stream alone proves nothing.
      // Without the exit status a cut-off stream would be followed by CMD_UPDATE as if it were
      // complete.
      int status = CloseSendTool(&tool, false);
      if (status != 0) {
        talvenor::Log(LOG_ERR, "%s:%d btrfs send exit abnormally (%d)", __FILE__, __LINE__, status);
        return REPLICA_ERR_BTRFS_SEND;
      }
      // The last chunks may have stayed under both progress limits, so the final figure is written
      // here.
      if (sent != at_last_write && !status_.setSyncedSize(sent)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed set synced size", __FILE__, __LINE__);
      }
      return REPLICA_OK;
    }
    if (n == -1) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to read the send stream: %s", __FILE__, __LINE__,
                    ErrText(errno).c_str());
      CloseSendTool(&tool, true);
      return REPLICA_ERR_BTRFS_SEND;
    }
    // Has to come before the chunk is used: after an interrupted read n may be -2, which as a
    // length would become a huge unsigned number.
    if ((rc = FlagResult()) != 0) break;
    rc = sendChunk(seq, frame.get(), static_cast<uint32_t>(n));
    if (rc != 0) {
      // Chunks are not acknowledged one by one, so a receiver that gave up may have left its
      // reason unread on the connection. That reason replaces the plain send error. After a
      // time-out it is not read, which spares a second long wait.
      if (VersionGates::ReadsFailureReport(peer_version_) && rc != REPLICA_ERR_SEND_TIMEOUT) {
        rc = recvAckAndValidate(CMD_SEND, seq + 1, true);
      }
      talvenor::Log(LOG_ERR, "%s:%d send btrfs stream failed, ret: %d", __FILE__, __LINE__, rc);
      // An acknowledgement with value 0 names no reason, but the chunk was still not sent;
      // returning 0 would report success.
      if (rc == 0) rc = REPLICA_ERR_SEND;
      break;
    }
    ++seq;
    sent += static_cast<unsigned long long>(n);
    time_t now = ::time(nullptr);
    if (now == static_cast<time_t>(-1)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get now time, errno: %s", __FILE__, __LINE__,
                    ErrText(errno).c_str());
    }
    // Either limit is enough, bytes or seconds, so a fast stream does not write the record for
    // each chunk and a slow one still shows movement.
    if (sent - at_last_write > kProgressBytes || now - last_write > kProgressSeconds) {
      if (!status_.setSyncedSize(sent)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed set synced size", __FILE__, __LINE__);
      }
      last_write = now;
      at_last_write = sent;
    }
    // Tested again after sending, because the next read could block for long while the tool has
    // nothing to write.
    if ((rc = FlagResult()) != 0) break;
  }
  // Each break leads here with the tool still running, so it is told to end and reaped. Its exit
  // status is ignored, since rc already holds the real cause.
  CloseSendTool(&tool, true);
  return rc;
}

int SnapSender::sendCMDUPDATE(const std::string& name) {
  if (name.empty()) return REPLICA_ERR_EMPTY_ARG;
  std::string lines;
  if (meta_.isObject() && meta_.isMember(name) && !BuildMetaLines(meta_[name], &lines)) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid metadata for (%s)", __FILE__, __LINE__, name.c_str());
    return REPLICA_ERR_GENERAL;
  }
  // Sent with length 0 when the snapshot has no metadata, so each finished stream is followed by a
  // CMD_UPDATE.
  int rc = sendCmdAndWaitAck(CMD_UPDATE, 0, static_cast<uint32_t>(lines.size()), lines.data());
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d  Send CMD_UPDATE(%s) error, ret:(%d)", __FILE__, __LINE__,
                  name.c_str(), rc);
  }
  return rc;
}

// Sends one CMD_LOCK for the parent and for each clone source, by base name. The first refusal
// ends the loop, and locks already granted are not taken back here.
int SnapSender::sendCMDLOCK(const std::string& parent,
                            const std::vector<std::string>& cloneSources) {
  std::vector<std::string> paths;
  if (!parent.empty()) paths.push_back(parent);
  for (const auto& c : cloneSources)
    if (!c.empty()) paths.push_back(c);
  for (const auto& p : paths) {
    std::string base = BaseName(p);
    int rc = sendCmdAndWaitAck(CMD_LOCK, 0, static_cast<uint32_t>(base.size()), base.data());
    if (rc != 0) return rc;
  }
  return REPLICA_OK;
}

int SnapSender::sendCmd(uint32_t cmd, uint32_t seq, uint32_t len, const void* payload) {
  int failed = 0;
  int rc = SendFrame(*socket_, cmd, seq, len, payload, &failed);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d sendMessage failed, err:(%s), ret:(%d)", __FILE__, __LINE__,
                  ErrText(errno).c_str(), rc);
    // The sent bytes are no longer at hand, so the same header and payload are put together again
    // for the dump.
    if (failed != 0) {
      std::string frame(kReplicaHeaderSize, '\0');
      EncodeHeader(cmd, seq, len, reinterpret_cast<unsigned char*>(frame.data()));
      if (len > 0) frame.append(static_cast<const char*>(payload), len);
      SyncStatus::dumpBufferToFile(token_, frame.data(), frame.size());
    }
  }
  return rc;
}

// Expects kReplicaHeaderSize free bytes in front of the payload and overwrites them, which saves
// copying the payload. It does not wait for an acknowledgement.
int SnapSender::sendChunk(uint32_t seq, char* frame, uint32_t len) {
  EncodeHeader(CMD_SEND, seq, len, reinterpret_cast<unsigned char*>(frame));
  int rc = socket_->sendMessage(frame, kReplicaHeaderSize + len);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d sendMessage failed, err:(%s), ret:(%d)", __FILE__, __LINE__,
                  ErrText(errno).c_str(), rc);
    SyncStatus::dumpBufferToFile(token_, frame, kReplicaHeaderSize + len);
  }
  return rc;
}

// The result may come from three places: the failed send, the missing or wrong acknowledgement, or
// the receiver's own code. Callers see only that it is not 0.
int SnapSender::sendCmdAndWaitAck(uint32_t cmd, uint32_t seq, uint32_t len, const void* payload) {
  int rc = sendCmd(cmd, seq, len, payload);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d sendCmd failed, err(%s), ret(%d)", __FILE__, __LINE__,
                  ErrText(errno).c_str(), rc);
    return rc;
  }
  return recvAckAndValidate(cmd, seq, false);
}

int SnapSender::recvAck(ReplicaAck& ack) {
  int rc = RecvAck(*socket_, &ack);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d recevieMessage failed, err:(%s), ret: (%d)", __FILE__, __LINE__,
                  ErrText(errno).c_str(), rc);
  }
  return rc;
}

// The failure report on CMD_SEND is read with ignoreSeq, because several chunks may be under way
// and the receiver may be answering an earlier one. In all other cases the acknowledgement must
// repeat both the command and its seq.
int SnapSender::recvAckAndValidate(uint32_t cmd, uint32_t seq, bool ignoreSeq) {
  ReplicaAck ack;
  int rc = recvAck(ack);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d RecvAck failed, err: %d", __FILE__, __LINE__, rc);
    return rc;
  }
  if (ack.cmd != cmd) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid Ack, ack.cmd=%#08x, cmd=%#08x", __FILE__, __LINE__,
                  ack.cmd, cmd);
    return REPLICA_ERR_BAD_ACK;
  }
  if (!ignoreSeq && ack.seq != seq) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid seq, ack.seq=%d, seq=%d", __FILE__, __LINE__,
                  static_cast<int>(ack.seq), static_cast<int>(seq));
    return REPLICA_ERR_BAD_ACK;
  }
  return static_cast<int>(ack.value);
}

// ---- Stop, pause and failure from other processes ----

int SnapSender::stopSend(const std::string& token) {
  talvenor::Log(LOG_INFO, "%s:%d stopSend() runs", __FILE__, __LINE__);
  // Stop and pause take the same path and differ only in the signal: SIGUSR1 for stop, SIGTERM for
  // pause.
  return killSendProc(token, SIGUSR1);
}

int SnapSender::pauseSend(const std::string& token) {
  talvenor::Log(LOG_INFO, "%s:%d pauseSend() runs", __FILE__, __LINE__);
  return killSendProc(token, SIGTERM);
}

// Only writes the error state and its code into the record; it signals no process.
int SnapSender::stopSendWithErr(const std::string& token, int errcode) {
  SyncStatus status;
  if (!SyncStatus::initSyncStatus(status, token) || !status.setStatus(SYNC_STATE_ERROR, errcode)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setStatus", __FILE__, __LINE__);
    return 1;
  }
  return 0;
}

// Finds the job through its record and signals it. Returns 0 when the signal was sent or the job
// had already ended, 3 when an active job shows no usable pid, and 1 for other failures.
int SnapSender::killSendProc(const std::string& token, int signal) {
  talvenor::Log(LOG_INFO, "%s:%d Kill Sending Proc, token=%s, signal=%d", __FILE__, __LINE__,
                token.c_str(), signal);
  SyncStatus status;
  if (!SyncStatus::initSyncStatus(status, token)) return 1;
  int state = -1, errcode = 0;
  if (!status.getState(state, errcode)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get sync status, token: %s", __FILE__, __LINE__,
                  token.c_str());
    return 1;
  }
  const int self = static_cast<int>(::getpid());
  int pid = -1;
  if (state == SYNC_STATE_RUNNING || state == SYNC_STATE_STANDBY) {
    if (state == SYNC_STATE_RUNNING) {
      // A job records its pid before it enters standby and so long before it is running, hence a
      // missing pid is an error here and there is no waiting.
      if (!status.getPid(pid) || pid <= 0) {
        talvenor::Log(LOG_ERR, "%s:%d (%s)[%d][%s]: Failed to get pid(%d).", __FILE__, __LINE__,
                      __func__, self, token.c_str(), pid);
        return 3;
      }
    } else {
      // The job may not have written its pid yet.
      for (int i = 0; i < 10; ++i) {
        // Up to 10 tries with 500 ms after each give the job about 5 seconds to write its pid. A
        // record that cannot be read ends the wait at once.
        if (!status.getPid(pid)) {
          talvenor::Log(LOG_ERR, "%s:%d (%s)[%d][%s]: Failed to get pid(%d) in standby retry(%d).",
                        __FILE__, __LINE__, __func__, self, token.c_str(), pid, i);
          return 1;
        }
        talvenor::Log(LOG_DEBUG, "%s:%d (%s)[%d][%s]: Get sender pid(%d) in standby retry(%d).",
                      __FILE__, __LINE__, __func__, self, token.c_str(), pid, i);
        if (pid > 0) break;
        SleepMs(500);
      }
      if (pid <= 0) {
        talvenor::Log(LOG_ERR, "%s:%d (%s)[%d][%s]: Failed to get sender pid(%d).", __FILE__,
                      __LINE__, __func__, self, token.c_str(), pid);
        return 3;
      }
    }
    // The signal goes out through the status object; the pid read above serves only the checks and
    // the log.
    if (status.signalJobProcess(signal) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d (%s)[%d][%s]: failed to send signal [%d] to [%d], err=%s",
                    __FILE__, __LINE__, __func__, self, token.c_str(), signal, pid,
                    ErrText(errno).c_str());
      return 1;
    }
  } else if (state < SYNC_STATE_ERROR || state > SYNC_STATE_DONE) {
    // States from SYNC_STATE_ERROR to SYNC_STATE_DONE are ended jobs and pass without a signal, so
    // the order of those constants matters. Anything outside that range and not active is refused.
    talvenor::Log(LOG_ERR, "%s:%d Invalid status = %d", __FILE__, __LINE__, state);
    return 1;
  }
  // Measuring may still be going on when the job itself has ended, so this runs for ended jobs as
  // well. Its failure does not change the result.
  if (killTotalSizeProc(token) != 0) {
    talvenor::Log(LOG_DEBUG, "%s:%d Failed to kill the toal-size task, token: %s", __FILE__,
                  __LINE__, token.c_str());
  }
  return 0;
}

// Ends the task that measures the total size. Returns 0 when it was signalled or is already over,
// and 1 when the record cannot be read, no pid appears or the signal fails. It opens the record by
// token, so other processes can call it too.
int SnapSender::killTotalSizeProc(const std::string& token) {
  SyncStatus status;
  if (!SyncStatus::initSyncStatus(status, token)) return 1;
  int state = -1;
  if (!status.getTotalSizeTaskState(state)) {
    talvenor::Log(LOG_DEBUG, "%s:%d Failed to get status about the total-size task, token: %s",
                  __FILE__, __LINE__, token.c_str());
    return 1;
  }
  if (state == TOTAL_SIZE_TASK_STANDBY || state == TOTAL_SIZE_TASK_DOING) {
    int pid = -1;
    for (int i = 0; i < 11; ++i) {
      if (!status.getTotalSizeTaskPid(pid)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get pid about total-size task, token (%s).",
                      __FILE__, __LINE__, token.c_str());
        return 1;
      }
      // -1 means the task has not recorded its pid yet. The 11 tries wait about 5.5 seconds in
      // all, and each round also checks whether the task ended in the meantime, which counts as
      // success.
      if (pid != -1) break;
      // The task may have ended meanwhile.
      if (status.getTotalSizeTaskState(state) && state != TOTAL_SIZE_TASK_STANDBY &&
          state != TOTAL_SIZE_TASK_DOING) {
        return 0;
      }
      SleepMs(500);
    }
    if (pid == -1) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Failed to get a corrent sender PID about the total-size task, token "
                    "(%s).",
                    __FILE__, __LINE__, token.c_str());
      return 1;
    }
    if (status.signalTotalSizeTask(SIGTERM) != 0) {
      // A task that ended on its own since the state was read is not a failure.
      if (status.getTotalSizeTaskState(state) && state != TOTAL_SIZE_TASK_STANDBY &&
          state != TOTAL_SIZE_TASK_DOING) {
        return 0;
      }
      talvenor::Log(LOG_ERR, "%s:%d failed to send signal [%d] to [%d], err=%s", __FILE__, __LINE__,
                    SIGTERM, pid, ErrText(errno).c_str());
      return 1;
    }
    return 0;
  }
  // Relies on the ended states lying together between these two constants; a state outside them
  // that is neither standby nor doing is reported as invalid.
  if (state >= TOTAL_SIZE_TASK_FAILED && state <= TOTAL_SIZE_TASK_STOPPED) return 0;
  talvenor::Log(LOG_ERR, "%s:%d Invalid status = %d", __FILE__, __LINE__, state);
  return 1;
}

}  // namespace UlvoBtrfsReplicaCore
