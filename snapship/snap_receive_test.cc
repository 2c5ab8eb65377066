// The receiver server in one network namespace, driven by a small scripted
// sender in another: real TCP (and TLS), real `btrfs send` streams of
// snapshots on one loop-mounted btrfs image, received into another.

#include "snapship/snap_receive.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "btrfsvol/btrfsvol.h"
#include "snapship/protocol.h"
#include "snapship/receive_token.h"
#include "snapship/tcp_socket.h"
#include "snapship/testing/netns_sites.h"
#include "snapship/testing/test_certs.h"
#include "snapship/utils.h"
#include "snapship/volume_ops.h"
#include "talvenor/hostroot.h"
#include "testing/btrfs_image.h"
#include "snapship/testing/receiver_server.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::BtrfsImage;
using testing::NetnsSites;

constexpr uint64_t kImageSize = 256ULL << 20;

bool WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool IsSubvolume(const std::string& path) { return volume_ops::IsSubvol(path) == 1; }

std::string ReceivedUuid(const std::string& path) {
  talvenor::btrfs::SubvolInfo info;
  std::string err;
  if (!talvenor::btrfs::GetSubvolInfo(path, &info, &err)) return "error: " + err;
  return talvenor::btrfs::UuidText(info.received_uuid);
}

std::string OwnUuid(const std::string& path) {
  talvenor::btrfs::SubvolInfo info;
  std::string err;
  if (!talvenor::btrfs::GetSubvolInfo(path, &info, &err)) return "error: " + err;
  return talvenor::btrfs::UuidText(info.uuid);
}

bool IsReadOnly(const std::string& path) {
  talvenor::btrfs::SubvolInfo info;
  std::string err;
  return talvenor::btrfs::GetSubvolInfo(path, &info, &err) && info.read_only;
}

// A `btrfs send` stream of `snapshot` written to `file`.
bool MakeStream(const std::string& snapshot, const std::string& file) {
  return testing::RunProgram({volume_ops::BtrfsToolPath(), "send", "-f", file, snapshot}) == 0;
}

// Pids of every descendant of `pid`, children first.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (in >> child) {
    out.push_back(child);
    for (pid_t d : Descendants(child)) out.push_back(d);
  }
  return out;
}

// The scripted sender: one connection, commands sent and acknowledgements
// read with the wire codec.
class Client {
 public:
  bool Connect(const std::string& host, int port) { return socket_.connectToServer(host, port); }

  // CMD_VERSION, then CMD_SSL (TLS on when `tls`). 0 or the failing code.
  int Handshake(bool tls, const std::string& cert_file) {
    std::string field;
    MakeFixedField(std::to_string(REPLICA_PROTOCOL_VERSION), &field);
    ReplicaAck ack;
    if (int rc = Exchange(CMD_VERSION, field, 0, &ack)) return rc;
    if (ack.value != REPLICA_PROTOCOL_VERSION) return 1000;
    MakeFixedField(std::to_string(tls ? kReplicaSslOn : kReplicaSslOff), &field);
    if (int rc = Exchange(CMD_SSL, field, 0, &ack)) return rc;
    if (ack.value != 0) return static_cast<int>(ack.value);
    if (!tls) return 0;
    TlsPeerCheck check;
    check.pinned_sha256 = testing::CertSha256(cert_file);
    if (!socket_.sslClientInit(check) || !socket_.sslClientStart()) return 29;
    return 0;
  }

  // Sends one frame and reads one acknowledgement: 0 with `ack` filled, or
  // the transport's code.
  int Exchange(uint32_t cmd, const std::string& payload, uint32_t seq, ReplicaAck* ack) {
    int rc = SendFrame(socket_, cmd, seq, static_cast<uint32_t>(payload.size()), payload.data());
    if (rc != 0) return rc;
    return RecvAck(socket_, ack);
  }

  // The acknowledged result of a command with a plain result (the value, or
  // 1000 + transport code when none came).
  uint32_t Command(uint32_t cmd, const std::string& payload, uint32_t seq = 0) {
    ReplicaAck ack;
    int rc = Exchange(cmd, payload, seq, &ack);
    if (rc != 0) return 1000 + rc;
    EXPECT_EQ(ack.cmd, cmd);
    return ack.value;
  }

  // Sends chunks of the stream file from chunk `first` up to `limit` chunks;
  // false when a send failed (the receiver then sent its reason).
  bool SendChunks(const std::string& data, size_t first, size_t limit, size_t* sent) {
    *sent = first;
    for (size_t off = first * kReplicaMaxPayload; off < data.size() && *sent < limit;
         off += kReplicaMaxPayload) {
      size_t n = std::min<size_t>(kReplicaMaxPayload, data.size() - off);
      if (SendFrame(socket_, CMD_SEND, static_cast<uint32_t>(*sent), static_cast<uint32_t>(n),
                    data.data() + off) != 0) {
        return false;
      }
      ++*sent;
    }
    return true;
  }

  int SendOnly(uint32_t cmd, const std::string& payload) {
    return SendFrame(socket_, cmd, 0, static_cast<uint32_t>(payload.size()), payload.data());
  }

  // A bare header announcing `len` payload bytes.
  int SendHeader(uint32_t cmd, uint32_t len) {
    unsigned char header[kReplicaHeaderSize];
    EncodeHeader(cmd, 0, len, header);
    return socket_.sendMessage(reinterpret_cast<const char*>(header), sizeof(header));
  }

  // Raw bytes on the connection (through TLS once it is on).
  int SendBytes(const std::string& bytes) { return socket_.sendMessage(bytes.data(), bytes.size()); }

  // Reads give up after `seconds` (37) instead of waiting for ever.
  void SetReadTimeout(unsigned seconds) { socket_.setSocketSendTimeout(seconds); }

  // True when the receiver ended the connection (shut it down or reset it)
  // within `ms`; unread answers do not count as an open connection.
  bool GoneWithin(int ms) {
    struct pollfd pfd = {socket_.getSocketFd(), POLLRDHUP, 0};
    return poll(&pfd, 1, ms) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  ReplicaAck ReadAck(int* rc) {
    ReplicaAck ack;
    *rc = RecvAck(socket_, &ack);
    return ack;
  }

  // Waits until the receiver closed the connection (its session ended and
  // cleaned up). True when it did.
  bool WaitClosed() {
    for (int i = 0; i < 1000; ++i) {
      ReplicaAck ack;
      if (RecvAck(socket_, &ack) != 0) return true;
    }
    return false;
  }

 private:
  TCPSocket socket_;
};

class SnapReceiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    char tmpl[] = "/tmp/h12rcv.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    root_ = new std::string(*dir_ + "/root");
    fs::create_directories(*root_);
    setenv("TALVENOR_ROOT", root_->c_str(), 1);
    talvenor::SetHostRoot(*root_);
    std::string err;
    src_ = BtrfsImage::Create(*dir_ + "/src", kImageSize, &err).release();
    ASSERT_NE(src_, nullptr) << err;
    dst_ = BtrfsImage::Create(*dir_ + "/dst", kImageSize, &err).release();
    ASSERT_NE(dst_, nullptr) << err;
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(src_->Path("vol"), &err)) << err;
    ASSERT_TRUE(talvenor::testing::FillSampleTree(src_->Path("vol"), 7, 6, &err)) << err;
    ASSERT_TRUE(talvenor::testing::TakeSnapshot(src_->Path("vol"), src_->Path("snap1"), true, &err))
        << err;
    stream_ = new std::string();
    ASSERT_TRUE(MakeStream(src_->Path("snap1"), *dir_ + "/snap1.stream"));
    *stream_ = ReadAll(*dir_ + "/snap1.stream");
    ASSERT_GT(stream_->size(), 4 * kReplicaMaxPayload);

    // The receiver's certificate and key where the receiver looks for them.
    cert_ = new std::string(SSLTransmission::ServerCertPath());
    fs::create_directories(fs::path(*cert_).parent_path());
    ASSERT_TRUE(
        testing::MakeServerCert(nullptr, "198.51.100.1", *cert_, SSLTransmission::ServerKeyPath()));

    sites_ = NetnsSites::Create(&err).release();
    ASSERT_NE(sites_, nullptr) << err;
    server_ = snapship_test::StartReceiverServer(
        [](const std::function<int()>& fn) { return sites_->ForkIn(NetnsSites::kB, fn); }, "", 0,
        &port_);
    ASSERT_GT(server_, 0) << "receiver server did not start";
  }

  static void TearDownTestSuite() {
    if (sites_ != nullptr) {
      if (server_ > 0) {
        kill(server_, SIGTERM);
        sites_->Wait(server_);
      }
      delete sites_;
    }
    delete src_;
    delete dst_;
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (btrfs images, network namespaces)";
    ASSERT_NE(sites_, nullptr);
    fs::remove(Utils::transferConfigPath());
    fs::create_directories(dst_->Path("replicas"));
  }

  // A client connected from site A, after the version and TLS exchange.
  std::unique_ptr<Client> Open(bool tls = false) {
    NetnsSites::Enter in_a(*sites_, NetnsSites::kA);
    EXPECT_TRUE(in_a.ok());
    auto c = std::make_unique<Client>();
    EXPECT_TRUE(c->Connect(sites_->addr(NetnsSites::kB), port_));
    EXPECT_EQ(c->Handshake(tls, *cert_), 0);
    return c;
  }

  // A client connected from site A, nothing sent yet.
  std::unique_ptr<Client> Dial() {
    NetnsSites::Enter in_a(*sites_, NetnsSites::kA);
    EXPECT_TRUE(in_a.ok());
    auto c = std::make_unique<Client>();
    EXPECT_TRUE(c->Connect(sites_->addr(NetnsSites::kB), port_));
    return c;
  }

  // Waits until the server has no session left.
  static bool NoSessionsLeft() {
    for (int i = 0; i < 200 && !Descendants(server_).empty(); ++i) usleep(50 * 1000);
    return Descendants(server_).empty();
  }

  static std::string NewToken() {
    std::string token;
    EXPECT_EQ(RecvToken::genRecvToken(dst_->Path("replicas"), token), 0);
    return token;
  }

  static std::string RecvDir(const std::string& token) {
    return dst_->Path(std::string("@sharesnap_receiving/") + token);
  }

  static bool TokenKnown(const std::string& token) {
    Json::Value attr;
    return RecvToken::getRecvTokenAttr(token, attr) && attr.isObject() && !attr.empty();
  }

  static void SetConfig(const std::string& text) {
    ASSERT_TRUE(WriteText(Utils::transferConfigPath(), text));
  }

  // Binds `token` and names snapshot "snap1".
  static void Begin(Client& c, const std::string& token) {
    ASSERT_EQ(c.Command(CMD_TOKEN, token), 0u);
    ASSERT_EQ(c.Command(CMD_SYNCSIZE, token), 0u);
    ASSERT_EQ(c.Command(CMD_NAME, "snap1"), 0u);
    ASSERT_EQ(c.Command(CMD_COUNT, "", kReplicaCountSeqMarker) & 0xFFFFFFFEu, 0u);
  }

  // A subvolume at the destination holding one marker file.
  static void PlaceOldCopy(const std::string& path) {
    std::string err;
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(path, &err)) << err;
    ASSERT_TRUE(WriteText(path + "/old-marker", "old"));
  }

  static std::string* dir_;
  static std::string* root_;
  static std::string* stream_;
  static std::string* cert_;
  static BtrfsImage* src_;
  static BtrfsImage* dst_;
  static NetnsSites* sites_;
  static pid_t server_;
  static int port_;
};

std::string* SnapReceiveTest::dir_ = nullptr;
std::string* SnapReceiveTest::root_ = nullptr;
std::string* SnapReceiveTest::stream_ = nullptr;
std::string* SnapReceiveTest::cert_ = nullptr;
BtrfsImage* SnapReceiveTest::src_ = nullptr;
BtrfsImage* SnapReceiveTest::dst_ = nullptr;
NetnsSites* SnapReceiveTest::sites_ = nullptr;
pid_t SnapReceiveTest::server_ = -1;
int SnapReceiveTest::port_ = 0;

// A full snapshot, plain and over TLS, with and without an older copy at the
// destination: placed identical, read-only, with the source's UUID as its
// received UUID; the old copy replaced; token, folders and status gone.
TEST_F(SnapReceiveTest, FullSnapshotIsPlacedAndEverythingElseGoes) {
  struct Case {
    bool tls;
    bool old_copy;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tls ? "tls" : "plain");
    const std::string dest = dst_->Path("replicas/snap1");
    if (k.old_copy) PlaceOldCopy(dest);
    std::string token = NewToken();
    auto c = Open(k.tls);
    Begin(*c, token);
    size_t sent = 0;
    ASSERT_TRUE(c->SendChunks(*stream_, 0, SIZE_MAX, &sent));
    EXPECT_EQ(c->Command(CMD_UPDATE, "note=x\n"), 0u);
    EXPECT_EQ(c->Command(CMD_END, ""), 0u);
    ASSERT_TRUE(c->WaitClosed());

    ASSERT_TRUE(IsSubvolume(dest));
    std::string diff;
    EXPECT_TRUE(talvenor::testing::CompareTrees(src_->Path("snap1"), dest, &diff)) << diff;
    EXPECT_TRUE(IsReadOnly(dest));
    EXPECT_EQ(ReceivedUuid(dest), OwnUuid(src_->Path("snap1")));
    EXPECT_FALSE(fs::exists(dest + "/old-marker"));
    EXPECT_FALSE(TokenKnown(token));
    EXPECT_FALSE(fs::exists(RecvDir(token)));
    EXPECT_FALSE(fs::exists(SyncStatus::getFileName(token, "recv")));
    EXPECT_EQ(Utils::BtrfsDeleteSubvol(dest.c_str()), 0);
  }
}

// One session may carry a chain: a full snapshot, then an incremental one
// against it, each placed at its CMD_UPDATE; CMD_END once at the end.
TEST_F(SnapReceiveTest, OneSessionCarriesAFullAndAnIncrementalSnapshot) {
  std::string err;
  ASSERT_TRUE(WriteText(src_->Path("vol/added"), "later"));
  ASSERT_TRUE(talvenor::testing::TakeSnapshot(src_->Path("vol"), src_->Path("snap2"), true, &err))
      << err;
  const std::string file = *dir_ + "/snap2.stream";
  ASSERT_EQ(testing::RunProgram({volume_ops::BtrfsToolPath(), "send", "-p", src_->Path("snap1"),
                                 "-f", file, src_->Path("snap2")}),
            0);
  const std::string incremental = ReadAll(file);

  std::string token = NewToken();
  auto c = Open(true);
  Begin(*c, token);
  size_t sent = 0;
  ASSERT_TRUE(c->SendChunks(*stream_, 0, SIZE_MAX, &sent));
  EXPECT_EQ(c->Command(CMD_UPDATE, ""), 0u);
  EXPECT_EQ(c->Command(CMD_LOCK, "snap1"), 0u);
  ASSERT_EQ(c->Command(CMD_NAME, "snap2"), 0u);
  ASSERT_TRUE(c->SendChunks(incremental, 0, SIZE_MAX, &sent));
  EXPECT_EQ(c->Command(CMD_UPDATE, ""), 0u);
  EXPECT_EQ(c->Command(CMD_END, ""), 0u);
  ASSERT_TRUE(c->WaitClosed());

  for (const char* name : {"snap1", "snap2"}) {
    SCOPED_TRACE(name);
    const std::string dest = dst_->Path(std::string("replicas/") + name);
    std::string diff;
    EXPECT_TRUE(talvenor::testing::CompareTrees(src_->Path(name), dest, &diff)) << diff;
    EXPECT_EQ(ReceivedUuid(dest), OwnUuid(src_->Path(name)));
  }
  EXPECT_FALSE(TokenKnown(token));
  EXPECT_FALSE(fs::exists(RecvDir(token)));
  for (const char* name : {"snap2", "snap1"}) {
    EXPECT_EQ(Utils::BtrfsDeleteSubvol(dst_->Path(std::string("replicas/") + name).c_str()), 0);
  }
}

// Snapshot names that could leave the destination folder are refused before
// any path is made of them.
TEST_F(SnapReceiveTest, UnsafeSnapshotNamesAreRefused) {
  const std::string names[] = {
      "", ".", "..", "a/b", "../x", std::string("a\0b", 3), std::string(256, 'n')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string token = NewToken();
    auto c = Open();
    ASSERT_EQ(c->Command(CMD_TOKEN, token), 0u);
    EXPECT_EQ(c->Command(CMD_NAME, name), static_cast<uint32_t>(REPLICA_ERR_EMPTY_ARG));
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_FALSE(TokenKnown(token));
    EXPECT_FALSE(fs::exists(RecvDir(token)));
  }
  EXPECT_TRUE(SnapReceiver::isValidSnapName(std::string(255, 'n')));
  EXPECT_FALSE(fs::exists(dst_->Path("x")));
}

// Refused tokens: unknown, malformed, expired, in use. A refused token is
// never the session's: its entry stays as it was when the session ends, and
// a malformed one names no file.
TEST_F(SnapReceiveTest, RefusedTokensAreNotBound) {
  SetConfig("receive_token_timeout=5\n");
  std::string expired = NewToken();
  Json::Value entry;
  ASSERT_TRUE(RecvToken::getRecvTokenAttr(expired, entry));
  entry["time"] = static_cast<Json::Int64>(time(nullptr) - 100);
  ASSERT_TRUE(RecvToken::setRecvTokenAttr(expired, entry));
  fs::create_directories(dst_->Path("other"));
  std::string locked;
  ASSERT_EQ(RecvToken::genRecvToken(dst_->Path("other"), locked), 0);
  ASSERT_TRUE(RecvToken::setTokenLocked(locked, true));
  // What "../../x" would reach from the receiving folder and the status folder.
  const std::string bait_dir = fs::path(dst_->mount_point()).parent_path().string() + "/x";
  ASSERT_TRUE(WriteText(bait_dir + "/keep", "keep"));
  ASSERT_TRUE(WriteText(talvenor::RootPath("/usr/x"), "keep"));

  struct Case {
    std::string token;
    uint32_t want;
  } cases[] = {
      {"7f0c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", REPLICA_ERR_UNKNOWN_TOKEN},
      {"../../x", REPLICA_ERR_UNKNOWN_TOKEN},
      {expired, REPLICA_ERR_TOKEN_EXPIRED},
      {locked, REPLICA_ERR_TOKEN_IN_USE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.token);
    auto c = Open();
    EXPECT_EQ(c->Command(CMD_TOKEN, k.token), k.want);
    EXPECT_TRUE(c->WaitClosed());
  }
  EXPECT_TRUE(TokenKnown(expired));
  Json::Value attr;
  ASSERT_TRUE(RecvToken::getRecvTokenAttr(locked, attr));
  EXPECT_EQ(attr["lock"].asString(), "yes");
  EXPECT_TRUE(fs::exists(bait_dir + "/keep"));
  EXPECT_TRUE(fs::exists(talvenor::RootPath("/usr/x")));
  RecvToken::removeRecvTokenAttr(expired);
  RecvToken::removeRecvTokenAttr(locked);
}

// A second connection presenting the token of a running transfer is refused
// with 41; the running transfer completes.
TEST_F(SnapReceiveTest, TokenOfRunningTransferIsRefusedElsewhere) {
  std::string token = NewToken();
  auto a = Open();
  Begin(*a, token);
  size_t sent = 0;
  ASSERT_TRUE(a->SendChunks(*stream_, 0, 2, &sent));
  {
    auto b = Open();
    EXPECT_EQ(b->Command(CMD_TOKEN, token), static_cast<uint32_t>(REPLICA_ERR_TOKEN_IN_USE));
    EXPECT_TRUE(b->WaitClosed());
  }
  ASSERT_TRUE(a->SendChunks(*stream_, sent, SIZE_MAX, &sent));
  EXPECT_EQ(a->Command(CMD_UPDATE, ""), 0u);
  EXPECT_EQ(a->Command(CMD_END, ""), 0u);
  ASSERT_TRUE(a->WaitClosed());
  const std::string dest = dst_->Path("replicas/snap1");
  std::string diff;
  EXPECT_TRUE(talvenor::testing::CompareTrees(src_->Path("snap1"), dest, &diff)) << diff;
  EXPECT_FALSE(TokenKnown(token));
  EXPECT_EQ(Utils::BtrfsDeleteSubvol(dest.c_str()), 0);
}

// CMD_STOP and CMD_CLR_BKP act only on the session's own token: another
// session's token, or none bound, gives 14 and that transfer's backup stays.
// With the session's own token CMD_STOP drops backups, folder and token.
TEST_F(SnapReceiveTest, StopAndClearNeedTheSessionsToken) {
  std::string victim = NewToken();
  auto owner = Open();
  ASSERT_EQ(owner->Command(CMD_TOKEN, victim), 0u);
  const std::string backup = RecvDir(victim) + "/backup_snap/snap1";
  std::string err;
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(backup, &err)) << err;

  struct Case {
    uint32_t cmd;
    bool bind_own;
  } cases[] = {{CMD_STOP, true}, {CMD_CLR_BKP, true}, {CMD_STOP, false}, {CMD_CLR_BKP, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(CommandName(k.cmd)) + (k.bind_own ? " own token" : " no token"));
    fs::create_directories(dst_->Path("elsewhere"));
    std::string own;
    if (k.bind_own) {
      ASSERT_EQ(RecvToken::genRecvToken(dst_->Path("elsewhere"), own), 0);
    }
    auto c = Open();
    if (k.bind_own) {
      ASSERT_EQ(c->Command(CMD_TOKEN, own), 0u);
    }
    EXPECT_EQ(c->Command(k.cmd, victim), static_cast<uint32_t>(REPLICA_ERR_EMPTY_ARG));
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_TRUE(IsSubvolume(backup));
    EXPECT_TRUE(TokenKnown(victim));
  }

  EXPECT_EQ(owner->Command(CMD_STOP, victim), 0u);
  ASSERT_TRUE(owner->WaitClosed());
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(RecvDir(victim)));
  EXPECT_FALSE(TokenKnown(victim));
}

// The receiving tool killed mid-stream: the failure is reported (7), nothing
// is placed and the older copy at the destination stays.
TEST_F(SnapReceiveTest, KilledToolPlacesNothingAndKeepsTheOldCopy) {
  const std::string dest = dst_->Path("replicas/snap1");
  PlaceOldCopy(dest);
  std::string token = NewToken();
  auto c = Open();
  Begin(*c, token);
  size_t sent = 0;
  ASSERT_TRUE(c->SendChunks(*stream_, 0, 2, &sent));

  SyncStatus status;
  ASSERT_TRUE(status.init(token, "recv"));
  int session = -1;
  ASSERT_TRUE(status.getPid(session));
  std::vector<pid_t> tools = Descendants(session);
  ASSERT_FALSE(tools.empty());
  for (pid_t p : tools) kill(p, SIGKILL);

  // The report answers the chunk being written when the tool died, or else
  // CMD_UPDATE.
  c->SendOnly(CMD_UPDATE, "");
  int rc = 0;
  ReplicaAck report = c->ReadAck(&rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(report.value, static_cast<uint32_t>(REPLICA_ERR_BTRFS_RECV));
  ASSERT_TRUE(c->WaitClosed());
  EXPECT_EQ(ReadAll(dest + "/old-marker"), "old");
  EXPECT_FALSE(fs::exists(RecvDir(token)));
  EXPECT_FALSE(TokenKnown(token));
  EXPECT_EQ(Utils::BtrfsDeleteSubvol(dest.c_str()), 0);
}

// A destination volume too small for the snapshot: 35, backups dropped,
// token removed, nothing placed.
TEST_F(SnapReceiveTest, FullVolumeDropsBackupsAndToken) {
  std::string err;
  auto small = BtrfsImage::Create(*dir_ + "/small", 120ULL << 20, &err);
  ASSERT_NE(small, nullptr) << err;
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(src_->Path("big"), &err)) << err;
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(src_->Path("big/data"), 150ULL << 20, 3));
  ASSERT_TRUE(talvenor::testing::TakeSnapshot(src_->Path("big"), src_->Path("bigsnap"), true, &err))
      << err;
  ASSERT_TRUE(MakeStream(src_->Path("bigsnap"), *dir_ + "/big.stream"));
  std::string big = ReadAll(*dir_ + "/big.stream");
  fs::remove(*dir_ + "/big.stream");
  SetConfig("backup_snap_trigger_size=8388608\n");
  fs::create_directories(small->Path("replicas"));
  std::string token;
  ASSERT_EQ(RecvToken::genRecvToken(small->Path("replicas"), token), 0);

  auto c = Open();
  ASSERT_EQ(c->Command(CMD_TOKEN, token), 0u);
  ASSERT_EQ(c->Command(CMD_NAME, "bigsnap"), 0u);
  size_t sent = 0;
  int rc = 0;
  ReplicaAck report;
  // The report answers a chunk when the tool failed early, else CMD_UPDATE.
  if (c->SendChunks(big, 0, SIZE_MAX, &sent)) c->SendOnly(CMD_UPDATE, "");
  report = c->ReadAck(&rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(report.value, static_cast<uint32_t>(REPLICA_ERR_VOLUME_FULL));
  ASSERT_TRUE(c->WaitClosed());
  EXPECT_FALSE(TokenKnown(token));
  EXPECT_FALSE(fs::exists(small->Path("@sharesnap_receiving/" + token)));
  EXPECT_FALSE(fs::exists(small->Path("replicas/bigsnap")));
}

// A transfer cut off after the tool kept a backup resumes: the token stays
// (unlocked) with its backup, the next session learns the bytes and stream
// commands already received, and the rest of the stream completes the
// snapshot.
TEST_F(SnapReceiveTest, InterruptedTransferResumesFromBackup) {
  SetConfig("backup_snap_trigger_size=1048576\n");
  std::string token = NewToken();
  const std::string backup = RecvDir(token) + "/backup_snap/snap1";
  {
    auto c = Open();
    Begin(*c, token);
    size_t sent = 0;
    const size_t half = stream_->size() / kReplicaMaxPayload / 2;
    ASSERT_TRUE(c->SendChunks(*stream_, 0, half, &sent));
    for (int i = 0; i < 200 && !IsSubvolume(backup); ++i) usleep(50 * 1000);
    ASSERT_TRUE(IsSubvolume(backup));
    // One more chunk lets the session record the backup; then the sender
    // goes away without a word.
    ASSERT_TRUE(c->SendChunks(*stream_, sent, sent + 1, &sent));
    c->SendOnly(CMD_LOCK, "snap0");
    int rc = 0;
    c->ReadAck(&rc);
  }
  for (int i = 0; i < 100 && !Descendants(server_).empty(); ++i) usleep(50 * 1000);
  Json::Value attr;
  ASSERT_TRUE(RecvToken::getRecvTokenAttr(token, attr));
  EXPECT_EQ(attr["lock"].asString(), "no");
  EXPECT_EQ(attr["recv_backup_path"].asString(), backup);

  auto c = Open();
  ASSERT_EQ(c->Command(CMD_TOKEN, token), 0u);
  ReplicaAck ack;
  ASSERT_EQ(c->Exchange(CMD_SYNCSIZE, token, 0, &ack), 0);
  EXPECT_GE(SyncSizeFromAck(ack), 1048576u);
  ASSERT_EQ(c->Command(CMD_NAME, "snap1"), 0u);
  ASSERT_EQ(c->Exchange(CMD_COUNT, "", kReplicaCountSeqMarker, &ack), 0);
  const uint64_t count = CountFromAck(ack);
  ASSERT_GT(count, 0u);
  const std::string rest_file = *dir_ + "/rest.stream";
  ASSERT_EQ(testing::RunProgram({volume_ops::BtrfsToolPath(), "send", "-k", std::to_string(count),
                                 "-f", rest_file, src_->Path("snap1")}),
            0);
  const std::string rest = ReadAll(rest_file);
  ASSERT_LT(rest.size(), stream_->size());
  size_t sent = 0;
  ASSERT_TRUE(c->SendChunks(rest, 0, SIZE_MAX, &sent));
  EXPECT_EQ(c->Command(CMD_UPDATE, ""), 0u);
  EXPECT_EQ(c->Command(CMD_END, ""), 0u);
  ASSERT_TRUE(c->WaitClosed());

  const std::string dest = dst_->Path("replicas/snap1");
  std::string diff;
  EXPECT_TRUE(talvenor::testing::CompareTrees(src_->Path("snap1"), dest, &diff)) << diff;
  EXPECT_EQ(ReceivedUuid(dest), OwnUuid(src_->Path("snap1")));
  EXPECT_TRUE(IsReadOnly(dest));
  EXPECT_FALSE(TokenKnown(token));
  EXPECT_FALSE(fs::exists(RecvDir(token)));
  EXPECT_EQ(Utils::BtrfsDeleteSubvol(dest.c_str()), 0);
}

// Frames the receiver refuses: each is answered with its code (or, for an
// oversized frame, not at all) and ends the session; an unknown TLS choice is
// answered with 14 and the session goes on.
TEST_F(SnapReceiveTest, RefusedFramesEndTheSession) {
  std::string bad_ssl, old_version;
  MakeFixedField("12", &bad_ssl);
  MakeFixedField("0x100", &old_version);
  struct Case {
    uint32_t cmd;
    std::string payload;
    uint32_t want;  // 0: no acknowledgement
  } cases[] = {
      {0x225a, "", REPLICA_ERR_UNKNOWN_CMD},           {CMD_SEND, "chunk", REPLICA_ERR_BTRFS_RECV},
      {CMD_VERSION, old_version, REPLICA_ERR_GENERAL}, {CMD_NAME, "snap1", REPLICA_ERR_RECV_STATE},
      {CMD_UPDATE, "", REPLICA_ERR_BTRFS_RECV},        {CMD_SEND, "", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(CommandName(k.cmd));
    auto c = Open();
    EXPECT_EQ(c->Command(CMD_SSL, bad_ssl), static_cast<uint32_t>(REPLICA_ERR_EMPTY_ARG));
    if (k.want == 0) {
      ASSERT_EQ(c->SendHeader(k.cmd, kReplicaMaxPayload + 1), 0);
    } else {
      EXPECT_EQ(c->Command(k.cmd, k.payload), k.want);
    }
    EXPECT_TRUE(c->WaitClosed());
  }
}

// stopReceiver ends a running session from another process: the token,
// which recorded no backup, goes with the session's folders.
TEST_F(SnapReceiveTest, StopReceiverEndsTheSession) {
  std::string token = NewToken();
  auto c = Open();
  Begin(*c, token);
  EXPECT_EQ(SnapReceiver::stopReceiver(token), 0);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_FALSE(TokenKnown(token));
  EXPECT_FALSE(fs::exists(RecvDir(token)));
  EXPECT_EQ(SnapReceiver::stopReceiver(token), 1);
  EXPECT_EQ(SnapReceiver::stopReceiver("../x"), 1);
}

// Without the receiver's key the TLS switch is acknowledged and the session
// then ends.
TEST_F(SnapReceiveTest, MissingKeyEndsSessionAfterSslAck) {
  const std::string key = SSLTransmission::ServerKeyPath();
  fs::rename(key, key + ".away");
  {
    NetnsSites::Enter in_a(*sites_, NetnsSites::kA);
    ASSERT_TRUE(in_a.ok());
    Client c;
    ASSERT_TRUE(c.Connect(sites_->addr(NetnsSites::kB), port_));
    std::string field;
    MakeFixedField(std::to_string(REPLICA_PROTOCOL_VERSION), &field);
    EXPECT_EQ(c.Command(CMD_VERSION, field), static_cast<uint32_t>(REPLICA_PROTOCOL_VERSION));
    MakeFixedField(std::to_string(kReplicaSslOn), &field);
    EXPECT_EQ(c.Command(CMD_SSL, field), 0u);
    EXPECT_TRUE(c.WaitClosed());
  }
  fs::rename(key + ".away", key);
}

// Session limits: a connection beyond receiver_max_sessions is closed at
// once; a session idle for receiver_idle_timeout seconds ends. The node probe
// answers 0 for this node's id and 1 for another.
TEST_F(SnapReceiveTest, SessionLimitsAndNodeProbe) {
  // Earlier sessions may still be on their way out.
  for (int i = 0; i < 100 && !Descendants(server_).empty(); ++i) usleep(50 * 1000);
  ASSERT_TRUE(Descendants(server_).empty());
  SetConfig("receiver_max_sessions=1\nreceiver_idle_timeout=1\n");
  {
    auto first = Open();
    NetnsSites::Enter in_a(*sites_, NetnsSites::kA);
    Client second;
    ASSERT_TRUE(second.Connect(sites_->addr(NetnsSites::kB), port_));
    EXPECT_TRUE(second.WaitClosed());
    // The first session, left idle, ends by itself.
    EXPECT_TRUE(first->WaitClosed());
  }
  SetConfig("");
  ASSERT_TRUE(
      WriteText(talvenor::RootPath("/usr/ulvo/etc/ulvodr/node.info"), "node_id=\"node-b\"\n"));
  for (const auto& [id, want] : {std::pair<std::string, uint32_t>{"node-b", 0u}, {"node-a", 1u}}) {
    NetnsSites::Enter in_a(*sites_, NetnsSites::kA);
    Client c;
    ASSERT_TRUE(c.Connect(sites_->addr(NetnsSites::kB), port_));
    std::string field;
    MakeFixedField(id, &field);
    EXPECT_EQ(c.Command(CMD_TEST_CONNECT, field), want);
    EXPECT_TRUE(c.WaitClosed());
  }
}

// A receiving tool that fails while the session waits for the sender's next
// frame is reported at once, as the answer to the chunk last read (7; 35 for
// a full volume); the session ends and lets its token go without another
// frame from the sender.
TEST_F(SnapReceiveTest, ToolFailureIsReportedWithoutWaitingForTheSender) {
  // A tool that takes a little more than one chunk and then finds the volume
  // full; every other command goes to the real tool.
  const std::string fake = *dir_ + "/full-volume-tool";
  ASSERT_TRUE(WriteText(fake, "#!/bin/sh\ncase \" $* \" in *\" receive \"*)\n"
                              "  head -c 65537 >/dev/null; exit 28;;\nesac\nexec " +
                                  volume_ops::BtrfsToolPath() + " \"$@\"\n"));
  fs::permissions(fake, fs::perms::owner_all);
  const std::string host_conf = talvenor::RootPath("/etc/talvenor/host.conf");
  ASSERT_FALSE(fs::exists(host_conf));

  struct Case {
    const char* what;
    std::string tool;  // empty: the real tool
    std::string stream;
    uint32_t last_seq;
    uint32_t want;
  } cases[] = {
      {"stream the tool refuses", "", std::string(4096, 'x'), 0, REPLICA_ERR_BTRFS_RECV},
      {"volume full", fake, *stream_, 1, REPLICA_ERR_VOLUME_FULL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.tool.empty()) {
      ASSERT_TRUE(WriteText(host_conf, "btrfs_tool=" + k.tool + "\n"));
    }
    std::string token = NewToken();
    auto c = Open();
    Begin(*c, token);
    size_t sent = 0;
    ASSERT_TRUE(c->SendChunks(k.stream, 0, k.last_seq + 1, &sent));
    ASSERT_EQ(sent, k.last_seq + 1);
    // Nothing more is sent: the answer must come by itself.
    c->SetReadTimeout(60);
    int rc = 0;
    ReplicaAck report = c->ReadAck(&rc);
    fs::remove(host_conf);
    ASSERT_EQ(rc, 0) << "no report while the sender waits";
    EXPECT_EQ(report.cmd, static_cast<uint32_t>(CMD_SEND));
    EXPECT_EQ(report.seq, k.last_seq);
    EXPECT_EQ(report.value, k.want);
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_FALSE(TokenKnown(token));
    EXPECT_FALSE(fs::exists(RecvDir(token)));
    EXPECT_FALSE(fs::exists(dst_->Path("replicas/snap1")));
  }
}

// A second CMD_TOKEN in a session is refused and ends it: 41 for the token
// the session holds, 14 for another one, which stays as it was. The held
// token is released like after any failure.
TEST_F(SnapReceiveTest, SecondTokenIsRefused) {
  std::string other = NewToken();
  fs::create_directories(dst_->Path("second"));
  struct Case {
    bool same;
    uint32_t want;
  } cases[] = {{true, REPLICA_ERR_TOKEN_IN_USE}, {false, REPLICA_ERR_EMPTY_ARG}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.same ? "same token" : "another token");
    std::string token;
    ASSERT_EQ(RecvToken::genRecvToken(dst_->Path("second"), token), 0);
    auto c = Open();
    ASSERT_EQ(c->Command(CMD_TOKEN, token), 0u);
    EXPECT_EQ(c->Command(CMD_TOKEN, k.same ? token : other), k.want);
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_FALSE(TokenKnown(token));
    Json::Value attr;
    ASSERT_TRUE(RecvToken::getRecvTokenAttr(other, attr));
    EXPECT_EQ(attr["lock"].asString(), "no");
  }
  RecvToken::removeRecvTokenAttr(other);
}

// receiver_idle_timeout bounds the time to a whole frame: a peer that
// trickles one byte every half second (plain or through TLS) is cut off and
// its token let go.
TEST_F(SnapReceiveTest, TricklingPeerIsCutOffAtTheIdleTimeout) {
  SetConfig("receiver_idle_timeout=2\n");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::string token = NewToken();
    auto c = Open(tls);
    ASSERT_EQ(c->Command(CMD_TOKEN, token), 0u);
    unsigned char header[kReplicaHeaderSize];
    EncodeHeader(CMD_LOCK, 0, 64, header);
    std::string frame(reinterpret_cast<const char*>(header), sizeof(header));
    frame += std::string(64, 's');
    bool gone = false;
    // 76 bytes, one every 500 ms: 38 s for the whole frame.
    for (size_t i = 0; i < frame.size() && !gone; ++i) {
      if (c->SendBytes(frame.substr(i, 1)) != 0) break;
      gone = c->GoneWithin(500);
    }
    EXPECT_TRUE(gone || c->GoneWithin(0)) << "the trickling peer kept its session";
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_FALSE(TokenKnown(token));
  }
}

// Until a valid token is bound, a session lives at most
// receiver_handshake_timeout seconds: silent peers, peers that send whole
// frames but no token, and peers that stall the TLS handshake lose their
// session slot, so a newcomer is served. A session with a token is not
// bound by it.
TEST_F(SnapReceiveTest, PeersWithoutTokenCannotHoldSessionSlots) {
  ASSERT_TRUE(NoSessionsLeft());
  SetConfig("receiver_max_sessions=4\nreceiver_handshake_timeout=2\n");
  std::string token = NewToken();
  auto bound = Open(true);
  ASSERT_EQ(bound->Command(CMD_TOKEN, token), 0u);
  auto silent = Dial();
  auto chatty = Dial();
  auto tls_stall = Dial();
  std::string field;
  MakeFixedField(std::to_string(REPLICA_PROTOCOL_VERSION), &field);
  ASSERT_EQ(tls_stall->Command(CMD_VERSION, field), static_cast<uint32_t>(REPLICA_PROTOCOL_VERSION));
  MakeFixedField(std::to_string(kReplicaSslOn), &field);
  ASSERT_EQ(tls_stall->Command(CMD_SSL, field), 0u);
  {
    // The slots are all taken now.
    auto refused = Dial();
    EXPECT_TRUE(refused->WaitClosed());
  }
  Client* waiting[] = {silent.get(), chatty.get(), tls_stall.get()};
  bool gone[] = {false, false, false};
  for (int round = 0; round < 40 && !(gone[0] && gone[1] && gone[2]); ++round) {
    if (!gone[1]) {
      EXPECT_LT(chatty->Command(CMD_LOCK, "snap0"), 1000u);
    }
    usleep(500 * 1000);
    for (int i = 0; i < 3; ++i) gone[i] = gone[i] || waiting[i]->GoneWithin(0);
  }
  EXPECT_TRUE(gone[0]) << "silent peer";
  EXPECT_TRUE(gone[1]) << "peer without a token";
  EXPECT_TRUE(gone[2]) << "stalled TLS handshake";

  // The bound session outlived the handshake bound and goes on.
  EXPECT_FALSE(bound->GoneWithin(0));
  EXPECT_EQ(bound->Command(CMD_SYNCSIZE, token), 0u);
  auto newcomer = Dial();
  std::string probe;
  MakeFixedField("node-x", &probe);
  EXPECT_LT(newcomer->Command(CMD_TEST_CONNECT, probe), 1000u);
  EXPECT_EQ(bound->Command(CMD_END, ""), 0u);
  EXPECT_TRUE(bound->WaitClosed());
}

// Strangers holding idle connections from several addresses of the
// sender's own network take only their share of the waiting places: a
// sender with a valid token still gets a session, and once its token is
// bound, further strangers push out only their own connections.
TEST_F(SnapReceiveTest, IdlePeersOfManyAddressesLeaveRoomForASender) {
  ASSERT_TRUE(NoSessionsLeft());
  SetConfig("receiver_max_sessions=6\n");
  const std::string& own = sites_->addr(NetnsSites::kA);
  const std::string prefix = own.substr(0, own.rfind('.') + 1);
  const int host = std::stoi(own.substr(own.rfind('.') + 1));
  std::vector<std::string> strangers;
  for (int i = 3; i < 7; ++i) {
    strangers.push_back(prefix + std::to_string(host + i));
    ASSERT_EQ(testing::RunProgram({"/usr/sbin/ip", "-n", sites_->ns(NetnsSites::kA), "addr", "add",
                                   strangers.back() + "/32", "dev", "lo"}),
              0);
  }
  std::vector<int> idle;
  auto hold = [&](int rounds) {
    NetnsSites::Enter in_a(*sites_, NetnsSites::kA);
    ASSERT_TRUE(in_a.ok());
    for (int r = 0; r < rounds; ++r)
      for (const auto& from : strangers) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        inet_pton(AF_INET, sites_->addr(NetnsSites::kB).c_str(), &dst.sin_addr);
        dst.sin_port = htons(static_cast<uint16_t>(port_));
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0) << from;
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0) << from;
        idle.push_back(fd);
      }
  };
  hold(4);  // 16 idle connections from 4 addresses
  std::string token = NewToken();
  auto sender = Open(true);
  ASSERT_EQ(sender->Command(CMD_TOKEN, token), 0u);
  hold(2);
  EXPECT_EQ(sender->Command(CMD_SYNCSIZE, token), 0u);
  EXPECT_EQ(sender->Command(CMD_END, ""), 0u);
  EXPECT_TRUE(sender->WaitClosed());
  for (int fd : idle) close(fd);
  EXPECT_TRUE(NoSessionsLeft());
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
