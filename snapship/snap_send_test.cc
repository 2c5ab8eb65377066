// The sender against a small scripted receiver (a forked process speaking
// the wire protocol on loopback), with real snapshots on a loop-mounted btrfs
// image and the platform btrfs tool producing the streams.

#include "snapship/snap_send.h"

#include <arpa/inet.h>
#include <btrfsutil.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "snapship/protocol.h"
#include "snapship/tcp_socket.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "testing/btrfs_image.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::BtrfsImage;

const char kToken[] = "0d9c8a4e-5b1f-4c62-9e07-3a4f2b6c8d10";

// What the scripted receiver does on one connection.
struct ConnScript {
  uint32_t version_value = REPLICA_PROTOCOL_VERSION;
  uint64_t sync_size = 0;
  uint64_t count = 0;
  std::map<uint32_t, uint32_t> fail;  // command -> error value (then the session ends)
  uint32_t wrong_cmd_for = 0;         // answer this command with another code
  int signal_at_chunk = -1;           // signal the sender when this chunk arrives
  int signal = 0;
  uint32_t stop_at = 0;  // stop the job (through its status record) on this command
};

// Scripted receiver: serves one connection per script in order, logging each
// frame as a line ("CMD_NAME s1", "CMD_SEND 0", "SENT <bytes>", "CLOSED").
class ScriptedReceiver {
 public:
  ScriptedReceiver(std::vector<ConnScript> scripts, std::string log)
      : scripts_(std::move(scripts)), log_(std::move(log)) {}
  ~ScriptedReceiver() { Finish(); }

  bool Start() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // A small receive window keeps the sender close behind the frames this
    // side has read, so a signal sent at a chunk finds it still sending.
    int window = 64 << 10;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(fd, 10) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      ::signal(SIGTERM, SIG_DFL);
      for (const ConnScript& s : scripts_) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) _exit(1);
        Line("CONNECT");
        Serve(c, s, parent);
      }
      _exit(0);
    }
    ::close(fd);
    return pid_ > 0;
  }

  // Waits (bounded) for the receiver to serve its scripts; the log lines.
  std::vector<std::string> Finish() {
    if (pid_ > 0) {
      int st = 0;
      for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(100000);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
      pid_ = -1;
    }
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  int port() const { return port_; }

 private:
  void Line(const std::string& text) {
    int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    std::string l = text + "\n";
    if (fd >= 0) {
      (void)!::write(fd, l.data(), l.size());
      ::close(fd);
    }
  }

  void Serve(int c, const ConnScript& s, pid_t sender) {
    TCPSocket sock;
    sock.setSocketFd(c);
    FrameBuffer buf;
    uint64_t bytes = 0;
    for (;;) {
      ReplicaCmd f;
      if (RecvFrame(sock, &f, &buf) != 0) {
        Line("CLOSED");
        return;
      }
      if (f.cmd == CMD_SEND) {
        if (f.seq == 0) Line("CMD_SEND");
        bytes += f.len;
        if (static_cast<int>(f.seq) == s.signal_at_chunk) ::kill(sender, s.signal);
        continue;
      }
      if (f.cmd == s.stop_at) SnapSender::stopSend(kToken);
      std::string text = PayloadText(f);
      for (char& ch : text)
        if (ch == '\n') ch = ';';
      Line(std::string(CommandName(f.cmd)) + (text.empty() ? "" : " " + text));
      auto it = s.fail.find(f.cmd);
      if (it != s.fail.end()) {
        SendAck(sock, f.cmd, f.seq, it->second);
        return;
      }
      uint32_t cmd = f.cmd == s.wrong_cmd_for ? CMD_LOCK : f.cmd;
      ReplicaAck a{cmd, f.seq, 0};
      switch (f.cmd) {
        case CMD_VERSION:
          a.value = s.version_value;
          break;
        case CMD_SYNCSIZE:
          a = SyncSizeAck(s.sync_size);
          a.cmd = cmd;
          break;
        case CMD_COUNT:
          a = CountAck(f.seq, s.count);
          a.cmd = cmd;
          break;
        case CMD_NXO_VER:
          a = {cmd, 24000, 1};
          break;
        case CMD_UPDATE:
          Line("SENT " + std::to_string(bytes));
          break;
        default:
          break;
      }
      SendAck(sock, a.cmd, a.seq, a.value);
      if (f.cmd == CMD_END || f.cmd == CMD_STOP || f.cmd == CMD_TEST_CONNECT) return;
    }
  }

  std::vector<ConnScript> scripts_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Commands of a log: the first word of each line, CMD_NAME, CMD_SSL and
// CMD_UPDATE lines whole; stream totals left out.
std::string Commands(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.rfind("SENT", 0) == 0) continue;
    bool whole =
        l.rfind("CMD_NAME", 0) == 0 || l.rfind("CMD_SSL", 0) == 0 || l.rfind("CMD_UPDATE", 0) == 0;
    out += (out.empty() ? "" : "|") + (whole ? l : l.substr(0, l.find(' ')));
  }
  return out;
}

uint64_t SentBytes(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (l.rfind("SENT ", 0) == 0) return std::stoull(l.substr(5));
  return 0;
}

class SnapSenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tv-snapsend-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    std::string error;
    image_ = BtrfsImage::Create(*dir_ + "/vol", 256ull << 20, &error).release();
    ASSERT_NE(image_, nullptr) << error;
    std::string src = image_->Path("src");
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(src, &error)) << error;
    // Larger than what the sockets' buffers hold between the two sides.
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(src + "/big", 16u << 20, 7));
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(talvenor::testing::WriteFile(src + "/small/f" + std::to_string(i),
                                               std::string(100 + i, 'a' + i % 26)));
    }
    ASSERT_TRUE(talvenor::testing::TakeSnapshot(src, image_->Path("s1"), true, &error)) << error;
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(src + "/big2", 1u << 20, 8));
    ASSERT_TRUE(talvenor::testing::TakeSnapshot(src, image_->Path("s2"), true, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(image_, nullptr);
    root_ = *dir_ + "/root" + std::to_string(++n_);
    fs::create_directories(root_ + "/etc.defaults");
    fs::create_directories(root_ + "/var/packages/Talvenor");
    std::ofstream(root_ + "/etc.defaults/VERSION")
        << "buildnumber=\"24000\"\nsmallfixnumber=\"1\"\n";
    std::ofstream(root_ + "/var/packages/Talvenor/INFO") << "version=\"1.0.0-0100\"\n";
    saved_root_ = talvenor::HostRoot();
    talvenor::SetHostRoot(root_);
    talvenor::SetLogFile(root_ + "/test.log");
    SignalHandler::reset();
  }
  void TearDown() override {
    SignalHandler::reset();
    talvenor::SetHostRoot(saved_root_);
    talvenor::SetLogFile("");
  }

  // Runs one job: prepareToSend, then the list; the receiver's log. With
  // `own_process` the job runs in a child with default signal dispositions
  // (a fresh job process) and `*result` is its exit status.
  std::vector<std::string> RunJob(std::vector<ConnScript> scripts,
                                  std::vector<std::string> snapshots, const std::string& parent,
                                  int* result, unsigned options = 0, bool tls = false,
                                  const Json::Value& meta = Json::Value(),
                                  bool own_process = false) {
    ScriptedReceiver rx(std::move(scripts), root_ + "/rx" + std::to_string(++jobs_) + ".log");
    EXPECT_TRUE(rx.Start());
    if (own_process) {
      pid_t pid = fork();
      if (pid == 0) {
        for (int sig : {SIGUSR1, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
        SnapSender sender;
        int rc = sender.prepareToSend(kToken, "127.0.0.1", rx.port(), tls);
        if (rc == 0) rc = sender.sendSnapshotWithOption(kToken, snapshots, parent, {}, options);
        _exit(rc);
      }
      int st = 0;
      waitpid(pid, &st, 0);
      *result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else {
      SnapSender sender;
      if (!meta.isNull()) sender.setSnapMeta(meta);
      int rc = sender.prepareToSend(kToken, "127.0.0.1", rx.port(), tls);
      EXPECT_EQ(rc, 0);
      *result = sender.sendSnapshotWithOption(kToken, snapshots, parent, {}, options);
      last_count_ = sender.commandCount();
    }
    return rx.Finish();
  }

  void ExpectState(int state, int errcode) {
    SyncStatus st;
    ASSERT_TRUE(SyncStatus::initSyncStatus(st, kToken));
    int s = -1, e = -1, pid = 0;
    ASSERT_TRUE(st.getState(s, e));
    EXPECT_EQ(s, state);
    EXPECT_EQ(e, errcode);
    ASSERT_TRUE(st.getPid(pid));
    EXPECT_EQ(pid, -1);
  }

  static std::string S(const char* name) { return image_->Path(name); }

  // Deletes a snapshot once no send reads it. The jobs' size estimates read
  // their snapshots with sends of their own that outlive the job (a paused
  // job's estimate goes on), and the kernel refuses to delete a snapshot
  // during a send (EPERM).
  static bool DeleteOnceUnsent(const std::string& path) {
    for (int i = 0; i < 600; ++i) {
      if (btrfs_util_delete_subvolume(path.c_str(), 0) == BTRFS_UTIL_OK) return true;
      if (errno != EPERM) break;
      usleep(100 * 1000);
    }
    ADD_FAILURE() << "cannot delete " << path << ": " << strerror(errno);
    return false;
  }

  static std::string* dir_;
  static BtrfsImage* image_;
  static int n_;
  std::string root_, saved_root_;
  int jobs_ = 0;
  unsigned long long last_count_ = 0;
};

std::string* SnapSenderTest::dir_ = nullptr;
BtrfsImage* SnapSenderTest::image_ = nullptr;
int SnapSenderTest::n_ = 0;

// The command order follows the versions the receiver answers with.
TEST_F(SnapSenderTest, SessionOrderFollowsThePeerVersion) {
  struct Case {
    uint32_t version_value;
    bool tls;
    const char* commands;
    unsigned options = 0;
  } cases[] = {
      // Preallocation is asked of the receiver's OS before the snapshot is named.
      {REPLICA_PROTOCOL_VERSION, false,
       "CONNECT|CMD_VERSION|CMD_SSL 4353|CMD_TOKEN|CMD_SYNCSIZE|CMD_NXO_VER|CMD_CLR_BKP|"
       "CMD_NAME s1|CMD_COUNT|CMD_SEND|CMD_UPDATE|CMD_END",
       BTRFS_SEND_OPT_FALLOCATE},
      {REPLICA_PROTOCOL_VERSION, false,
       "CONNECT|CMD_VERSION|CMD_SSL 4353|CMD_TOKEN|CMD_SYNCSIZE|CMD_CLR_BKP|CMD_NAME s1|CMD_COUNT|"
       "CMD_SEND|CMD_UPDATE|CMD_END"},
      // 1 stands for 0xFF01: no TLS switch even when asked for.
      {1, true, "CONNECT|CMD_VERSION|CMD_TOKEN|CMD_NAME s1|CMD_SEND|CMD_UPDATE|CMD_END"},
      {REPLICA_VERSION_FF02, false,
       "CONNECT|CMD_VERSION|CMD_SSL 4353|CMD_TOKEN|CMD_NAME s1|CMD_SEND|CMD_UPDATE|CMD_END"},
      // Before 0xFF05 the backup is cleared with the reserved name.
      {REPLICA_VERSION_FF04, false,
       "CONNECT|CMD_VERSION|CMD_SSL 4353|CMD_TOKEN|CMD_SYNCSIZE|CMD_NAME @clear_subvol|"
       "CMD_NAME s1|CMD_COUNT|CMD_SEND|CMD_UPDATE|CMD_END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_value);
    SyncStatus::cleanFile(kToken);
    ConnScript s;
    s.version_value = c.version_value;
    int rc = -1;
    auto log = RunJob({s}, {S("s1")}, "", &rc, c.options, c.tls);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Commands(log), c.commands);
    EXPECT_GT(SentBytes(log), 3u << 20);
    EXPECT_EQ(last_count_, 0u);
    ExpectState(SYNC_STATE_DONE, 0);
  }
}

// A list goes in one session: the token once, each snapshot named, sent
// and placed, the later ones incremental against their predecessor, and
// CMD_END only after the last. Metadata goes out as lines.
TEST_F(SnapSenderTest, ListGoesInOneSession) {
  Json::Value meta;
  meta["s2"]["b"] = "2";
  meta["s2"]["a"] = "x y";
  int rc = -1;
  auto log = RunJob({ConnScript()}, {S("s1"), S("s2")}, "", &rc, 0, false, meta);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Commands(log),
            "CONNECT|CMD_VERSION|CMD_SSL 4353|CMD_TOKEN|CMD_SYNCSIZE|CMD_CLR_BKP|CMD_NAME s1|"
            "CMD_COUNT|CMD_SEND|CMD_UPDATE|CMD_CLR_BKP|CMD_NAME s2|CMD_COUNT|CMD_SEND|"
            "CMD_UPDATE a=x y;b=2;|CMD_END");
  std::vector<std::string> sent;
  for (const auto& l : log)
    if (l.rfind("SENT", 0) == 0) sent.push_back(l);
  ASSERT_EQ(sent.size(), 2u);
  // The incremental stream carries the 1 MiB file, not the whole snapshot
  // (the receiver's count is per session).
  uint64_t second = std::stoull(sent[1].substr(5)) - std::stoull(sent[0].substr(5));
  EXPECT_LT(second, 2u << 20);
  ExpectState(SYNC_STATE_DONE, 0);

  // A stop that arrives between two snapshots still ends the list as a stop.
  ConnScript s;
  s.stop_at = CMD_UPDATE;
  log = RunJob({s}, {S("s1"), S("s2")}, "", &rc);
  EXPECT_EQ(rc, REPLICA_STOPPED);
  std::string cmds = Commands(log);
  EXPECT_EQ(cmds.substr(cmds.find("CMD_UPDATE")), "CMD_UPDATE|CMD_STOP") << cmds;
  ExpectState(SYNC_STATE_STOPPED, 0);

  // Metadata that cannot be sent is refused before any byte goes out.
  Json::Value bad;
  bad["s1"]["k"]["nested"] = "v";
  log = RunJob({ConnScript()}, {S("s1")}, "", &rc, 0, false, bad);
  EXPECT_EQ(rc, REPLICA_ERR_GENERAL);
  EXPECT_EQ(Commands(log), "CONNECT|CLOSED");
  ExpectState(SYNC_STATE_ERROR, REPLICA_ERR_GENERAL);
}

// Refusals and malformed answers end the job with their code.
TEST_F(SnapSenderTest, ReceiverErrorsEndTheJob) {
  struct Case {
    uint32_t cmd;
    uint32_t value;
    bool wrong_cmd;
    int want;
  } cases[] = {
      {CMD_TOKEN, REPLICA_ERR_UNKNOWN_TOKEN, false, REPLICA_ERR_UNKNOWN_TOKEN},
      {CMD_TOKEN, REPLICA_ERR_TOKEN_IN_USE, false, REPLICA_ERR_TOKEN_IN_USE},
      {CMD_NAME, REPLICA_ERR_DEST_EXISTS, false, REPLICA_ERR_DEST_EXISTS},
      {CMD_UPDATE, REPLICA_ERR_BTRFS_RECV, false, REPLICA_ERR_BTRFS_RECV},
      {CMD_SSL, REPLICA_ERR_EMPTY_ARG, false, REPLICA_ERR_EMPTY_ARG},
      {CMD_TOKEN, 0, true, REPLICA_ERR_BAD_ACK},
      {CMD_END, 0, true, REPLICA_ERR_BAD_ACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(CommandName(c.cmd)) + " " + std::to_string(c.value));
    ConnScript s;
    if (c.wrong_cmd) {
      s.wrong_cmd_for = c.cmd;
    } else {
      s.fail[c.cmd] = c.value;
    }
    int rc = -1;
    // A failing first snapshot ends the list (CMD_END comes after the last).
    auto log = RunJob({s}, {S("s1"), S("s2")}, "", &rc);
    EXPECT_EQ(rc, c.want);
    ExpectState(SYNC_STATE_ERROR, c.want);
    EXPECT_EQ(Commands(log).find("CMD_NAME s2") == std::string::npos, c.cmd != CMD_END);
  }
}

// Stop in mid-stream: CMD_STOP, state 3 and result 250, and the list ends.
// Pause in mid-stream: no further command, state 4, result 249.
TEST_F(SnapSenderTest, StopAndPauseInMidStream) {
  struct Case {
    int signal;
    int want;
    int state;
    const char* tail;
  } cases[] = {
      {SIGUSR1, REPLICA_STOPPED, SYNC_STATE_STOPPED, "CMD_SEND|CMD_STOP"},
      {SIGTERM, REPLICA_PAUSED, SYNC_STATE_PAUSED, "CMD_SEND|CLOSED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    SignalHandler::reset();
    ConnScript s;
    s.signal_at_chunk = 2;
    s.signal = c.signal;
    int rc = -1;
    auto log = RunJob({s}, {S("s1"), S("s2")}, "", &rc);
    EXPECT_EQ(rc, c.want);
    std::string cmds = Commands(log);
    EXPECT_EQ(cmds.substr(cmds.size() - std::string(c.tail).size()), c.tail) << cmds;
    EXPECT_EQ(cmds.find("CMD_UPDATE"), std::string::npos);
    ExpectState(c.state, 0);
  }
}

// A stop that arrives while the job is still in standby (its pid just
// written, the handshake running) ends the job as a stop, not the process.
TEST_F(SnapSenderTest, StopInStandbyIsAStop) {
  ConnScript s;
  s.stop_at = CMD_VERSION;
  int rc = -1;
  auto log = RunJob({s}, {S("s1"), S("s2")}, "", &rc, 0, false, Json::Value(), true);
  EXPECT_EQ(rc, REPLICA_STOPPED);
  std::string cmds = Commands(log);
  EXPECT_EQ(cmds.substr(cmds.size() - 8), "CMD_STOP") << cmds;
  EXPECT_EQ(cmds.find("CMD_SEND"), std::string::npos);
  ExpectState(SYNC_STATE_STOPPED, 0);
}

// Resume skips the receiver's commands only for the very stream it holds.
TEST_F(SnapSenderTest, ResumeOnlyForTheRecordedStream) {
  std::string error;
  std::string s3 = image_->Path("s3");
  ASSERT_TRUE(talvenor::testing::TakeSnapshot(image_->Path("src"), s3, true, &error)) << error;
  int rc = -1;
  // A paused first attempt records the stream.
  ConnScript pause;
  pause.signal_at_chunk = 2;
  pause.signal = SIGTERM;
  auto log = RunJob({pause}, {s3}, "", &rc);
  ASSERT_EQ(rc, REPLICA_PAUSED);
  SignalHandler::reset();

  // Same stream: no clearing, the counted commands are skipped.
  ConnScript resume;
  resume.sync_size = 1u << 20;
  resume.count = 5;
  log = RunJob({resume}, {s3}, "", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Commands(log).find("CMD_CLR_BKP"), std::string::npos) << Commands(log);
  EXPECT_EQ(last_count_, 5u);
  uint64_t resumed = SentBytes(log);

  // The snapshot recreated under its name: cleared and sent whole, even
  // with the sender's own byte count at 0.
  ASSERT_TRUE(DeleteOnceUnsent(s3));
  ASSERT_TRUE(talvenor::testing::TakeSnapshot(image_->Path("src"), s3, true, &error)) << error;
  {
    SyncStatus st;
    ASSERT_TRUE(SyncStatus::initSyncStatus(st, kToken));
    ASSERT_TRUE(st.setSyncedSize(0));
  }
  log = RunJob({ConnScript()}, {s3}, "", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(Commands(log).find("CMD_CLR_BKP|CMD_NAME s3"), std::string::npos);
  EXPECT_GT(SentBytes(log), resumed);

  // Other options, and a receiver that still reports applied commands after
  // the clearing: cleared again and started over on a new session, which
  // clears once more before it names the snapshot.
  ConnScript stale;
  stale.count = 7;
  log = RunJob({stale, ConnScript()}, {s3}, "", &rc, BTRFS_SEND_OPT_SKIP_CLONE);
  ASSERT_EQ(rc, 0);
  std::string cmds = Commands(log);
  EXPECT_NE(cmds.find("CMD_NAME s3|CMD_COUNT|CMD_CLR_BKP|CLOSED|CONNECT|CMD_VERSION"),
            std::string::npos)
      << cmds;
  EXPECT_NE(cmds.rfind("CMD_CLR_BKP|CMD_NAME s3|CMD_COUNT|CMD_SEND"), std::string::npos) << cmds;
  // A receiver that keeps reporting them fails the send instead.
  log = RunJob({stale, stale}, {s3}, "", &rc);
  EXPECT_EQ(rc, REPLICA_ERR_GENERAL);
  EXPECT_EQ(Commands(log).find("CMD_SEND"), std::string::npos);
}

TEST_F(SnapSenderTest, ArgumentsAndConnectionSettings) {
  SnapSender sender;
  std::vector<std::string> none;
  EXPECT_EQ(sender.sendSnapshot(kToken, none, "", {}), 0);
  EXPECT_EQ(sender.prepareToSend("", "127.0.0.1", 1, false), REPLICA_ERR_EMPTY_ARG);
  {
    // Acknowledgement waits are bounded (above the receiver's 300-second
    // wait for its tool); blocked sends use the configured time-out.
    ScriptedReceiver rx({ConnScript()}, root_ + "/conn.log");
    ASSERT_TRUE(rx.Start());
    fs::create_directories(root_ + "/usr/local/ulvobtrfsreplicacore");
    std::ofstream(root_ + "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config")
        << "snapshot_sender_timeout=45\n";
    SnapSender conn;
    ASSERT_EQ(conn.prepareToSend(kToken, "127.0.0.1", rx.port(), false), 0);
    timeval rcv{}, snd{};
    socklen_t len = sizeof(rcv);
    ASSERT_EQ(getsockopt(conn.socketFd(), SOL_SOCKET, SO_RCVTIMEO, &rcv, &len), 0);
    ASSERT_EQ(getsockopt(conn.socketFd(), SOL_SOCKET, SO_SNDTIMEO, &snd, &len), 0);
    EXPECT_EQ(rcv.tv_sec, static_cast<time_t>(SnapSender::kAckTimeoutSeconds));
    EXPECT_GT(SnapSender::kAckTimeoutSeconds, 300u);
    EXPECT_EQ(snd.tv_sec, 45);
  }
  int rc = -1;
  // Not a subvolume.
  fs::create_directories(image_->Path("plain"));
  auto log = RunJob({ConnScript()}, {image_->Path("plain")}, "", &rc);
  EXPECT_EQ(rc, REPLICA_ERR_NOT_SUBVOL);
  ExpectState(SYNC_STATE_ERROR, REPLICA_ERR_NOT_SUBVOL);
  // A subvolume the tool refuses to send (writable): the tool's failure.
  log = RunJob({ConnScript()}, {image_->Path("src")}, "", &rc);
  EXPECT_EQ(rc, REPLICA_ERR_BTRFS_SEND);
  EXPECT_EQ(Commands(log).find("CMD_UPDATE"), std::string::npos);
  ExpectState(SYNC_STATE_ERROR, REPLICA_ERR_BTRFS_SEND);
  // The command line: options after the skip count, then parent and clone sources.
  auto args = sender.sendArgs("/v/s3", "/v/s2", {"/v/a", "/v/b"}, BTRFS_SEND_OPT_SKIP_CLONE);
  EXPECT_EQ(Utils::vectorToString(args).substr(args[0].size()),
            ",send,-e,/v/s3,-k,0,--skip-clone,-p,/v/s2,-c,/v/a,-c,/v/b");
}

TEST_F(SnapSenderTest, NodeProbe) {
  ConnScript ok;
  ScriptedReceiver rx({ok}, root_ + "/probe.log");
  ASSERT_TRUE(rx.Start());
  EXPECT_TRUE(SnapSender::isValidConnection("node-1", "127.0.0.1", rx.port()));
  auto log = rx.Finish();
  EXPECT_EQ(Commands(log), "CONNECT|CMD_TEST_CONNECT");
  ConnScript other;
  other.fail[CMD_TEST_CONNECT] = 1;
  ScriptedReceiver rx2({other}, root_ + "/probe2.log");
  ASSERT_TRUE(rx2.Start());
  EXPECT_FALSE(SnapSender::isValidConnection("node-1", "127.0.0.1", rx2.port()));
  rx2.Finish();
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
