// The channel between two sites in two network namespaces: frames and
// acknowledgements over plain TCP and TLS, the receiver's certificate check,
// framing failures, bind retries and the connect time-out.
#include "snapship/tcp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "snapship/protocol.h"
#include "snapship/ssl.h"
#include "snapship/testing/netns_sites.h"
#include "snapship/testing/test_certs.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;
using testing::NetnsSites;

constexpr uint64_t kCountAnswer = 5000000000ull;  // needs the 63-bit split

// Byte i of chunk `seq`.
char PatternByte(uint32_t seq, uint32_t i) { return static_cast<char>((seq * 131 + i) & 0xff); }

// A minimal receiving end: serves one session and ends with the session's
// result as exit status (0 after CMD_END, else the failing code).
int ServeSession(TCPSocket& listener, int ready_fd) {
  // The ready byte goes out once the listener is already listening, so the parent can connect
  // without racing the bind. Codes 90 to 93 mark failures in setting up, before any frame was
  // read.
  char one = 1;
  if (write(ready_fd, &one, 1) != 1) return 91;
  int fd = listener.acceptConnect();
  if (fd < 0) return 92;
  // conn takes over the accepted descriptor and closes it on every return below, which is how the
  // client notices that the session is over.
  TCPSocket conn;
  conn.setSocketFd(fd);
  if (!conn.setKeepAlive()) return 93;
  FrameBuffer buffer;
  ReplicaCmd frame;
  uint32_t next_seq = 0;
  uint64_t received = 0;
  for (;;) {
    int rc = RecvFrame(conn, &frame, &buffer);
    // A framing error ends the session without an answer, and its code becomes the exit status
    // that the framing test compares.
    if (rc != 0) return rc;
    // Chunk payloads are raw pattern bytes, so they are not turned into text.
    std::string text = frame.cmd == CMD_SEND ? std::string() : PayloadText(frame);
    switch (frame.cmd) {
      case CMD_VERSION: {
        int v = 0;
        if (!ParseVersionPayload(text, &v) || !VersionGates::AcceptsVersion(v)) {
          SendAck(conn, frame.cmd, frame.seq, REPLICA_ERR_GENERAL);
          return REPLICA_ERR_GENERAL;
        }
        // The accepted version is acknowledged with the protocol version itself, not with 0; the
        // client compares it with its own.
        SendAck(conn, frame.cmd, frame.seq, REPLICA_PROTOCOL_VERSION);
        break;
      }
      case CMD_SSL: {
        int n = 0;
        bool known = ParseSslPayload(text, &n) && (n == kReplicaSslOn || n == kReplicaSslOff);
        // Answered before the handshake and therefore still in plain TCP. The client waits for
        // this acknowledgement before it starts TLS, so the order must be the same on both sides.
        SendAck(conn, CMD_SSL, 0, known ? 0 : REPLICA_ERR_EMPTY_ARG);
        if (known && n == kReplicaSslOn) {
          if (!conn.sslServerInit()) return REPLICA_ERR_SSL_SERVER_INIT;
          if (!conn.sslServerStart()) return REPLICA_ERR_SSL_SERVER_HANDSHAKE;
        }
        break;
      }
      case CMD_SEND: {
        // Chunks must arrive in order from 0. Since the pattern depends on the number, swapped
        // contents show as well: chunk 1 starts with byte 131, chunk 2 with 262 & 0xff = 6.
        bool ok = frame.seq == next_seq;
        for (uint32_t i = 0; ok && i < frame.len; ++i)
          ok = frame.payload[i] == PatternByte(frame.seq, i);
        if (!ok) {
          SendAck(conn, frame.cmd, frame.seq, REPLICA_ERR_GENERAL);
          return REPLICA_ERR_GENERAL;
        }
        // A good chunk gets no acknowledgement; the client learns from the CMD_SYNCSIZE answer
        // whether all the bytes arrived.
        ++next_seq;
        received += frame.len;
        break;
      }
      case CMD_SYNCSIZE: {
        ReplicaAck a = SyncSizeAck(received);
        SendAck(conn, a.cmd, a.seq, a.value);
        break;
      }
      case CMD_COUNT: {
        ReplicaAck a = CountAck(frame.seq, kCountAnswer);
        SendAck(conn, a.cmd, a.seq, a.value);
        break;
      }
      case CMD_UPDATE: {
        Json::Value meta = ParseMetaLines(text);
        // The name is the one RunClientSession puts in, so 0 shows that the metadata survived the
        // trip through lines of text and back.
        SendAck(conn, frame.cmd, frame.seq, meta["name"].asString() == "snap-1" ? 0 : 1);
        break;
      }
      case CMD_END:
        SendAck(conn, frame.cmd, frame.seq, 0);
        return 0;
      default:
        SendAck(conn, frame.cmd, frame.seq, REPLICA_ERR_UNKNOWN_CMD);
        return REPLICA_ERR_UNKNOWN_CMD;
    }
  }
}

// The suite shares one temporary root directory, one pair of network namespaces and one set of
// certificates. Each test gets its own log file and starts without a configuration file, so
// neither log lines nor check settings pass from one test to the next.
class ChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/tv-channel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = new std::string(tmpl);
    std::string error;
    // Held as a raw pointer, since the object has to outlive this function; TearDownTestSuite
    // deletes it.
    sites_ = NetnsSites::Create(&error).release();
    ASSERT_NE(sites_, nullptr) << error;
    // The receiver's certificate, issued by a CA for the receiver's address.
    fs::create_directories(*root_ + "/etc");
    fs::create_directories(fs::path(*root_ + "/" + kCert).parent_path());
    ASSERT_TRUE(testing::MakeCa(*root_ + "/etc", "ca", &ca_));
    // Signs nothing here. It serves as a valid CA that did not issue the receiver's certificate.
    ASSERT_TRUE(testing::MakeCa(*root_ + "/etc", "other-ca", &other_ca_));
    // Issued for site A's address, because that is the host the clients connect to and hence the
    // peer name of the check.
    ASSERT_TRUE(
        testing::MakeServerCert(&ca_, sites_->addr(NetnsSites::kA), *root_ + kCert, *root_ + kKey));
  }
  // Also works after a setup that stopped halfway: deleting a null pointer does nothing, and the
  // directory is removed only if its name was stored.
  static void TearDownTestSuite() {
    delete sites_;
    sites_ = nullptr;
    if (root_ != nullptr) fs::remove_all(*root_);
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    // Ends each test early if the shared setup failed, before sites_ is used.
    ASSERT_NE(sites_, nullptr);
    // Kept so that TearDown can put the former host root back.
    saved_root_ = talvenor::HostRoot();
    talvenor::SetHostRoot(*root_);
    log_ = *root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    talvenor::SetLogFile(log_);
    fs::remove(Utils_ConfigPath());
  }
  void TearDown() override {
    talvenor::SetHostRoot(saved_root_);
    talvenor::SetLogFile("");
  }

  static std::string Utils_ConfigPath() {
    return *root_ + "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config";
  }
  static void WriteConfig(const std::string& text) {
    fs::create_directories(fs::path(Utils_ConfigPath()).parent_path());
    std::ofstream(Utils_ConfigPath()) << text;
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
  // "aaa".
  static int CountOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  // Starts a listening receiving end in site A on `port`, running `serve`.
  pid_t StartServer(int port, const std::function<int(TCPSocket&, int)>& serve) {
    // The pipe reports readiness: one byte means that the server is listening, end of file that it
    // ended before that.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = sites_->ForkIn(NetnsSites::kA, [&]() {
      close(fds[0]);
      TCPSocket listener(port);
      // The bind happens in the child, so a failure shows only as exit status 90 and as a pipe
      // closed without a byte.
      if (!listener.createSocketAndBind()) return 90;
      return serve(listener, fds[1]);
    });
    // Has to come before the read. While the parent still held a write end, a child that died
    // early would never cause end of file and the read would block for good.
    close(fds[1]);
    char c;
    bool ready = read(fds[0], &c, 1) == 1;
    close(fds[0]);
    return ready ? pid : -1;
  }

  static constexpr const char* kCert =
      "/usr/local/etc/certificate/Talvenor/snapshot_receiver/cert.pem";
  static constexpr const char* kKey =
      "/usr/local/etc/certificate/Talvenor/snapshot_receiver/privkey.pem";
  static NetnsSites* sites_;
  static std::string* root_;
  static testing::PemPair ca_, other_ca_;
  std::string saved_root_;
  std::string log_;
};

NetnsSites* ChannelTest::sites_ = nullptr;
std::string* ChannelTest::root_ = nullptr;
testing::PemPair ChannelTest::ca_;
testing::PemPair ChannelTest::other_ca_;

// Client half of a session: the command steps of a send, each acknowledged
// except the chunks. Returns "" on success, else what went wrong.
std::string RunClientSession(TCPSocket& c, bool tls) {
  std::string field;
  // The version travels as a text number in a fixed-size field, as does the TLS switch below.
  MakeFixedField(std::to_string(REPLICA_PROTOCOL_VERSION), &field);
  ReplicaAck ack;
  if (SendFrame(c, CMD_VERSION, 0, kReplicaFixedFieldSize, field.data()) != 0)
    return "version send";
  if (RecvAck(c, &ack) != 0 || CheckAck(ack, CMD_VERSION, 0, true) != REPLICA_PROTOCOL_VERSION)
    return "version ack";
  MakeFixedField(std::to_string(tls ? kReplicaSslOn : kReplicaSslOff), &field);
  if (SendFrame(c, CMD_SSL, 0, kReplicaFixedFieldSize, field.data()) != 0) return "ssl send";
  if (RecvAck(c, &ack) != 0 || CheckAck(ack, CMD_SSL, 0, false) != 0) return "ssl ack";
  if (tls) {
    // Follows the acknowledgement of CMD_SSL, which was read in plain TCP. It uses the host given
    // to connectToServer as the peer name.
    if (!c.sslClientInit()) return "tls init";
    if (!c.sslClientStart()) return "tls handshake";
    std::string v = c.tls().Version();
    if (v != "TLSv1.2" && v != "TLSv1.3") return "tls version " + v;
  }
  // Mixes tiny and full-size payloads, so that a read of one byte too many or too few would shift
  // the frame after it. The total is 1008 bytes plus twice kReplicaMaxPayload.
  const uint32_t sizes[] = {1, kReplicaMaxPayload, 1000, kReplicaMaxPayload, 7};
  std::string chunk;
  uint64_t total = 0;
  uint32_t seq = 0;
  for (uint32_t len : sizes) {
    chunk.resize(len);
    for (uint32_t i = 0; i < len; ++i) chunk[i] = PatternByte(seq, i);
    // The pattern was filled in with the same number that is sent here; the increment takes effect
    // for the next chunk, so the five chunks carry 0 to 4.
    if (SendFrame(c, CMD_SEND, seq++, len, chunk.data()) != 0) return "chunk send";
    total += len;
  }
  // There is no acknowledgement per chunk, so this total is the client's proof that all of them
  // came through.
  if (SendFrame(c, CMD_SYNCSIZE, 0, 3, "tok") != 0 || RecvAck(c, &ack) != 0 ||
      ack.cmd != CMD_SYNCSIZE || SyncSizeFromAck(ack) != total)
    return "syncsize";
  if (SendFrame(c, CMD_COUNT, kReplicaCountSeqMarker, 0, nullptr) != 0 || RecvAck(c, &ack) != 0 ||
      ack.cmd != CMD_COUNT || CountFromAck(ack) != kCountAnswer)
    return "count";
  Json::Value meta;
  meta["name"] = "snap-1";
  std::string lines;
  BuildMetaLines(meta, &lines);
  if (SendFrame(c, CMD_UPDATE, 0, static_cast<uint32_t>(lines.size()), lines.data()) != 0 ||
      RecvAck(c, &ack) != 0 || CheckAck(ack, CMD_UPDATE, 0, false) != 0)
    return "update";
  if (SendFrame(c, CMD_END, 0, 0, nullptr) != 0 || RecvAck(c, &ack) != 0 ||
      CheckAck(ack, CMD_END, 0, false) != 0)
    return "end";
  return "";
}

// Runs the whole session once per check setting. Both ends are judged: the client by the step at
// which it stopped, the server by its exit status.
TEST_F(ChannelTest, SessionsOverPlainTcpAndTlsWithTheReceiverCheck) {
  // The path is given as seen from the host root set in SetUp; the file itself lies in etc under
  // the temporary directory.
  std::string ca_setting = "receiver_tls_ca_file=/etc/ca.pem\n";
  std::string pin = testing::CertSha256(*root_ + kCert);
  // A SHA-256 hash has 32 bytes, hence 64 hex digits.
  ASSERT_EQ(pin.size(), 64u);
  std::string bad_pin(64, '0');
  // The form in which the receiver's host shows it ("AB:CD:...").
  std::string shown;
  // Turns pairs of digits into the colon form, for example "ab12cd" into "AB:12:CD". 64 digits
  // become 64 + 31 = 95 characters.
  for (size_t i = 0; i < pin.size(); i += 2) {
    if (i != 0) shown.push_back(':');
    shown.push_back(static_cast<char>(toupper(pin[i])));
    shown.push_back(static_cast<char>(toupper(pin[i + 1])));
  }
  struct Case {
    const char* name;
    bool tls;
    std::string config;
    bool ok;
    bool unconfirmed;  // refused for want of a CA or pin, naming the fingerprint shown
  } cases[] = {
      {"plain", false, "", true, false},
      {"tls without a check", true, "", false, true},
      {"tls with the receiver's CA", true, ca_setting, true, false},
      {"tls with a pinned certificate", true, "receiver_tls_pinned_sha256=" + pin + "\n", true,
       false},
      {"tls with another CA", true, "receiver_tls_ca_file=/etc/other-ca.pem\n", false, false},
      {"tls with a wrong pin", true, "receiver_tls_pinned_sha256=" + bad_pin + "\n", false, false},
  };
  int port = 15566;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.config);
    // Starts each case with an empty log, so the fingerprint message looked for below can only
    // come from this case.
    fs::remove(log_);
    // A fresh port per case, 15567 to 15572, keeps a case from meeting connections left over from
    // the one before.
    ++port;
    pid_t server = StartServer(port, ServeSession);
    ASSERT_GT(server, 0);
    std::string outcome;
    {
      // The client runs in site B only within this block. Leaving it destroys the client first,
      // which closes the connection, and then ends the stay in B, so a server still waiting for a
      // frame can finish before Wait is called.
      NetnsSites::Enter in_b(*sites_, NetnsSites::kB);
      ASSERT_TRUE(in_b.ok());
      TCPSocket client;
      ASSERT_TRUE(client.connectToServer(sites_->addr(NetnsSites::kA), port));
      // Despite the name this limits sends to 60 seconds each; reads stay without a limit.
      ASSERT_TRUE(client.setSocketRecvTimeout(60));
      outcome = RunClientSession(client, c.tls);
    }
    int served = sites_->Wait(server);
    if (c.ok) {
      EXPECT_EQ(outcome, "");
      EXPECT_EQ(served, 0);
    } else {
      // A refused certificate must stop the client exactly at the handshake, before any chunk is
      // sent.
      EXPECT_EQ(outcome, "tls handshake");
      EXPECT_NE(served, 0);
    }
    // Compared with the expectation in both directions: the message must appear when no CA or pin
    // is configured and must be absent in every other case.
    EXPECT_EQ(Log().find("is not confirmed: its certificate's SHA-256 fingerprint is " + shown +
                         "; nothing was sent") != std::string::npos,
              c.unconfirmed)
        << Log();
  }
}

TEST_F(ChannelTest, FramingFailuresEndTheSessionWithoutAnAcknowledgement) {
  struct Case {
    const char* name;
    std::string bytes;  // what the sender writes before it waits or closes
    // Whether the client ends the connection itself or keeps it open and waits for the server to
    // do so.
    bool close_early;
    int server_result;
  } cases[] = {
      // A header announcing 65,537 payload bytes is refused unread.
      {"oversized frame", std::string("\x00\x00\x22\x69\x00\x00\x00\x00\x00\x01\x00\x01", 12),
       false, REPLICA_ERR_RECV},
      // Five bytes of a header, then the connection ends: the peer closed.
      {"close mid-header", std::string("\x00\x00\x22\x65\x00", 5), true, REPLICA_ERR_PEER_CLOSED},
      // A whole header whose payload never comes.
      {"close mid-payload", std::string("\x00\x00\x22\x66\x00\x00\x00\x00\x00\x00\x00\x09tok", 15),
       true, REPLICA_ERR_PEER_CLOSED},
  };
  int port = 16566;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    ++port;
    pid_t server = StartServer(port, ServeSession);
    ASSERT_GT(server, 0);
    {
      NetnsSites::Enter in_b(*sites_, NetnsSites::kB);
      TCPSocket client;
      ASSERT_TRUE(client.connectToServer(sites_->addr(NetnsSites::kA), port));
      // Writes the raw bytes past SendFrame, which would build a complete frame around them.
      ASSERT_EQ(client.sendMessage(c.bytes.data(), c.bytes.size()), 0);
      if (c.close_early) {
        // Ends the stream in both directions at once; the descriptor itself is closed later by the
        // client's destructor.
        shutdown(client.getSocketFd(), SHUT_RDWR);
      } else {
        // The client keeps its side open here, so result 5 can only come from the server closing
        // the connection.
        ReplicaAck ack;
        EXPECT_EQ(RecvAck(client, &ack), REPLICA_ERR_PEER_CLOSED);  // no acknowledgement came
      }
    }
    EXPECT_EQ(sites_->Wait(server), c.server_result);
    if (c.server_result == REPLICA_ERR_RECV) {
      EXPECT_NE(Log().find("buffer too large"), std::string::npos);
    }
  }
}

// Guards the rule that a TLS write without progress is a failure; otherwise the send loop could
// run on against a dead connection.
TEST_F(ChannelTest, TlsSendToAClosedPeerFailsInsteadOfSpinning) {
  const int port = 17566;
  WriteConfig("receiver_tls_ca_file=/etc/ca.pem\n");
  pid_t server = StartServer(port, [](TCPSocket& listener, int ready) {
    char one = 1;
    if (write(ready, &one, 1) != 1) return 91;
    TCPSocket conn;
    // Leaves the lambda's scope right after the handshake, and its destructor then closes the
    // connection.
    conn.setSocketFd(listener.acceptConnect());
    if (!conn.sslServerInit() || !conn.sslServerStart()) return 27;
    return 0;  // ends at once: the connection closes
  });
  ASSERT_GT(server, 0);
  NetnsSites::Enter in_b(*sites_, NetnsSites::kB);
  TCPSocket client;
  ASSERT_TRUE(client.connectToServer(sites_->addr(NetnsSites::kA), port));
  ASSERT_TRUE(client.sslClientInit());
  ASSERT_TRUE(client.sslClientStart());
  // Waits until the server process has ended, so the sends below surely meet a closed peer.
  EXPECT_EQ(sites_->Wait(server), 0);
  std::string chunk(kReplicaMaxPayload, 'x');
  int rc = 0;
  // The first frames may still succeed, because the kernel accepts data before it learns that the
  // peer is gone. The loop therefore sends until the first error, at most 1000 times.
  for (int i = 0; i < 1000 && rc == 0; ++i)
    rc = SendFrame(client, CMD_SEND, i, chunk.size(), chunk.data());
  EXPECT_EQ(rc, REPLICA_ERR_SEND);
}

TEST_F(ChannelTest, BusyPortIsRetriedThirtyOneTimes) {
  const int port = 18566;
  // Holder and second socket live in the same child process, so the port stays taken through all
  // the attempts. The exit status is 0 when the bind was refused as expected.
  pid_t pid = sites_->ForkIn(NetnsSites::kA, [&]() {
    int holder = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    int off = 0;
    // Makes the holder cover IPv4 and IPv6, the same range that bindOnce asks for.
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 80;
    // A listening holder blocks the port even for a socket with SO_REUSEADDR, which bindOnce sets.
    if (listen(holder, 1) != 0) return 81;
    TCPSocket second(port);
    second.setBindRetryPause(0);  // no pause between attempts in the test
    return second.createSocketAndBind() ? 1 : 0;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(sites_->Wait(pid), 0);
  // The child wrote to the same log path that was set before the fork, so the parent can read its
  // lines here.
  std::string log = Log();
  // The first, ordinary attempt logs this text too, so the count equals all attempts and not just
  // the repeats.
  EXPECT_EQ(CountOf(log, "re-try ["), TCPSocket::kBindAttempts);
  EXPECT_NE(log.find("re-try [31]"), std::string::npos);
  EXPECT_NE(log.find("listen failed"), std::string::npos);
}

// Uses an address that does not answer, so the connect neither succeeds nor is refused and only
// the time-out can end it.
TEST_F(ChannelTest, ConnectGivesUpOnASilentAddressAfterFiveSeconds) {
  NetnsSites::Enter in_b(*sites_, NetnsSites::kB);
  ASSERT_TRUE(in_b.ok());
  TCPSocket client;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.connectToServer(sites_->silent_addr(), 5566));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Slightly under 5 to allow for rounding between clocks; the upper bound is wide so that a
  // loaded machine does not fail the test.
  EXPECT_GE(seconds, 4.9);
  EXPECT_LT(seconds, 60.0);
  EXPECT_NE(Log().find("connection timeout"), std::string::npos);

  // Nothing listening: refused at once.
  TCPSocket refused;
  // The address is site B's own and no test server runs there, so this connect fails through the
  // refusal and not through the time-out.
  EXPECT_FALSE(refused.connectToServer(sites_->addr(NetnsSites::kB), 5566));
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
