// Snapshot transfer between two sites: the sender in one network namespace,
// the receiver server in another, each site with its own host root and its
// own btrfs volume on a loop-mounted image. Snapshots go through the
// platform btrfs tool on both ends and are compared file by file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "btrfsvol/btrfsvol.h"
#include "snapship/receive_token.h"
#include "snapship/snap_receive.h"
#include "snapship/snap_send.h"
#include "snapship/ssl.h"
#include "snapship/sync_status.h"
#include "snapship/testing/netns_sites.h"
#include "snapship/testing/test_certs.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "testing/btrfs_image.h"
#include "snapship/testing/receiver_server.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::BtrfsImage;
using testing::NetnsSites;

constexpr uint64_t kMiB = 1ull << 20;
constexpr int kPort = kReplicaDefaultPort;

bool WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

bool Reflink(const std::string& from, const std::string& to) {
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = src >= 0 && dst >= 0 && ::ioctl(dst, FICLONE, src) == 0;
  if (src >= 0) ::close(src);
  if (dst >= 0) ::close(dst);
  return ok;
}

// Sleeps `ms` milliseconds (the polls below are bounded by their count).
void Nap(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

// The two sites, their volumes and the receiver server: made once.
class Sites : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-ship-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    talvenor::SetLogFile(dir + "/test.log");
    std::string error;
    net = NetnsSites::Create(&error);
    ASSERT_NE(net, nullptr) << error;
    vol_a = BtrfsImage::Create(dir + "/a-vol", 3072 * kMiB, &error);
    ASSERT_NE(vol_a, nullptr) << error;
    vol_b = BtrfsImage::Create(dir + "/b-vol", 4096 * kMiB, &error);
    ASSERT_NE(vol_b, nullptr) << error;
    root_a = dir + "/a-root";
    root_b = dir + "/b-root";
    for (const auto& r : {root_a, root_b}) {
      ASSERT_TRUE(
          WriteText(r + "/etc.defaults/VERSION", "buildnumber=\"24100\"\nsmallfixnumber=\"2\"\n"));
      ASSERT_TRUE(WriteText(r + "/var/packages/Talvenor/INFO", "version=\"1.0.0-0100\"\n"));
    }
    const std::string config = "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config";
    // The receiver keeps a backup every 8 MiB; unclaimed tokens expire after 3 s.
    ASSERT_TRUE(
        WriteText(root_b + config, "backup_snap_trigger_size=8388608\nreceive_token_timeout=3\n"));
    // TLS: a CA that signed the receiver's certificate for its address.
    testing::PemPair ca;
    ASSERT_TRUE(testing::MakeCa(dir, "ca", &ca));
    std::string saved = talvenor::HostRoot();
    talvenor::SetHostRoot(root_b);
    cert = SSLTransmission::ServerCertPath();
    key = SSLTransmission::ServerKeyPath();
    talvenor::SetHostRoot(saved);
    fs::create_directories(fs::path(cert).parent_path());
    ASSERT_TRUE(testing::MakeServerCert(&ca, net->addr(NetnsSites::kB), cert, key));
    ASSERT_TRUE(WriteText(root_a + "/etc/talvenor/receiver-ca.pem", ReadAll(ca.cert_file)));
    ASSERT_TRUE(WriteText(root_a + config, "receiver_tls_ca_file=/etc/talvenor/receiver-ca.pem\n"));

    // The receiver server in site B.
    server = snapship_test::StartReceiverServer(
        [this](const std::function<int()>& fn) { return net->ForkIn(NetnsSites::kB, fn); }, root_b,
        kPort, nullptr);
    ASSERT_GT(server, 0) << "receiver server did not start";
  }

  void TearDown() override {
    if (server > 0) {
      ::kill(server, SIGTERM);
      net->Wait(server);
    }
    net.reset();
    // Sessions may still hold the volume for a moment.
    Nap(200);
    vol_a.reset();
    vol_b.reset();
    if (!dir.empty() && ::getenv("TALVENOR_KEEP_E2E") == nullptr) fs::remove_all(dir);
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir, root_a, root_b, cert, key;
  std::unique_ptr<NetnsSites> net;
  std::unique_ptr<BtrfsImage> vol_a, vol_b;
  pid_t server = -1;
};

Sites* const g_sites = new Sites();
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(g_sites);

// Runs fn with the host root of one site.
template <typename Fn>
auto AtRoot(const std::string& root, Fn&& fn) {
  std::string saved = talvenor::HostRoot();
  talvenor::SetHostRoot(root);
  auto r = fn();
  talvenor::SetHostRoot(saved);
  return r;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_sites, nullptr);
    ASSERT_NE(g_sites->net, nullptr);
    ASSERT_NE(g_sites->vol_b, nullptr);
    s_ = g_sites;
  }

  std::string A(const std::string& rel) { return s_->vol_a->Path(rel); }
  std::string B(const std::string& rel) { return s_->vol_b->Path(rel); }

  // A receiving folder at site B and a token for it.
  std::string IssueToken(const std::string& folder) {
    fs::create_directories(folder);
    std::string token;
    int rc = AtRoot(s_->root_b, [&] { return RecvToken::genRecvToken(folder, token); });
    EXPECT_EQ(rc, 0);
    return token;
  }

  // Starts a send job in site A (its own process); the pid.
  pid_t StartSend(const std::string& token, std::vector<std::string> snaps,
                  const std::string& parent, std::vector<std::string> clones, bool tls) {
    const std::string ra = s_->root_a, host = s_->net->addr(NetnsSites::kB);
    return s_->net->ForkIn(NetnsSites::kA, [=]() mutable {
      talvenor::SetHostRoot(ra);
      SnapSender sender;
      int rc = sender.prepareToSend(token, host, kPort, tls);
      if (rc == 0) rc = sender.sendSnapshot(token, snaps, parent, clones);
      return rc;
    });
  }
  int Send(const std::string& token, std::vector<std::string> snaps, const std::string& parent,
           std::vector<std::string> clones = {}, bool tls = false) {
    return s_->net->Wait(StartSend(token, snaps, parent, clones, tls));
  }

  // Bytes sent so far from site A's interfaces.
  uint64_t TxBytesA() {
    NetnsSites::Enter in(*s_->net, NetnsSites::kA);
    EXPECT_TRUE(in.ok());
    std::ifstream dev("/proc/thread-self/net/dev");
    uint64_t total = 0;
    std::string line;
    while (std::getline(dev, line)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name == "lo") continue;
      std::istringstream f(line.substr(colon + 1));
      uint64_t v[10] = {};
      for (auto& x : v) f >> x;
      total += v[8];  // transmitted bytes
    }
    return total;
  }

  // The sender's record of the job.
  void ExpectSendState(const std::string& token, int state, int errcode) {
    AtRoot(s_->root_a, [&] {
      SyncStatus st;
      EXPECT_TRUE(SyncStatus::initSyncStatus(st, token));
      int s = -1, e = -1, pid = 0;
      EXPECT_TRUE(st.getState(s, e));
      EXPECT_EQ(s, state);
      EXPECT_EQ(e, errcode);
      EXPECT_TRUE(st.getPid(pid));
      EXPECT_EQ(pid, -1);
      return 0;
    });
  }

  // Nothing of the token is left at the receiving site (the session cleans
  // up just after its last answer).
  void ExpectReceiverClean(const std::string& token) {
    bool clean = false;
    Json::Value attr;
    for (int i = 0; i < 100 && !clean; ++i) {
      attr = Json::Value();
      AtRoot(s_->root_b, [&] { return RecvToken::getRecvTokenAttr(token, attr); });
      clean =
          attr.isNull() && !fs::exists(B("@sharesnap_receiving/" + token)) &&
          !fs::exists(AtRoot(s_->root_b, [&] { return SyncStatus::getFileName(token, "recv"); }));
      if (!clean) Nap(100);
    }
    EXPECT_TRUE(clean) << token << " " << attr.toStyledString();
  }

  // The replica is the snapshot, file by file, read-only, received from it.
  void ExpectReplica(const std::string& src, const std::string& replica) {
    std::string diff;
    EXPECT_TRUE(talvenor::testing::CompareTrees(src, replica, &diff)) << diff;
    talvenor::btrfs::SubvolInfo a, b;
    std::string error;
    ASSERT_TRUE(talvenor::btrfs::GetSubvolInfo(src, &a, &error)) << error;
    ASSERT_TRUE(talvenor::btrfs::GetSubvolInfo(replica, &b, &error)) << error;
    EXPECT_TRUE(b.read_only);
    EXPECT_EQ(talvenor::btrfs::UuidText(b.received_uuid), talvenor::btrfs::UuidText(a.uuid));
  }

  // Waits until the receiver recorded at least `bytes` of the token's stream
  // (bounded), then pauses (SIGTERM) or stops (SIGUSR1) the job through its
  // status record. False when the job ended first.
  bool InterruptAfter(const std::string& token, pid_t job, uint64_t bytes, bool stop) {
    for (int i = 0; i < 6000; ++i) {
      unsigned long long synced = 0;
      bool got = AtRoot(s_->root_b, [&] {
        if (!fs::exists(SyncStatus::getFileName(token, "recv"))) return false;
        SyncStatus st;
        return st.init(token, "recv") && st.getSyncedSize(synced);
      });
      if (got && synced >= bytes) {
        int rc = AtRoot(s_->root_a, [&] {
          return stop ? SnapSender::stopSend(token) : SnapSender::pauseSend(token);
        });
        return rc == 0;
      }
      if (::kill(job, 0) != 0) return false;
      Nap(5);
    }
    return false;
  }

  // Waits (bounded) until the paused session at site B let go of the token.
  void WaitTokenReleased(const std::string& token) {
    Json::Value attr;
    for (int i = 0; i < 200; ++i) {
      attr = Json::Value();
      AtRoot(s_->root_b, [&] { return RecvToken::getRecvTokenAttr(token, attr); });
      if (attr.isObject() && attr["lock"].asString() == "no") return;
      Nap(50);
    }
    ADD_FAILURE() << "token still held: " << attr.toStyledString();
  }

  static bool Snapshot(const std::string& src, const std::string& dst) {
    std::string error;
    bool ok = talvenor::testing::TakeSnapshot(src, dst, true, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  Sites* s_ = nullptr;
};

// Full send, then an incremental chain (one job for the list, the second
// snapshot with a clone source), over plain TCP and over TLS.
class ChainTest : public TransferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChainTest, FullThenIncrementalChain) {
  const bool tls = GetParam();
  const std::string tag = tls ? "tls" : "tcp";
  const std::string src = A("chain-" + tag);
  std::string error;
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(src, &error)) << error;
  ASSERT_TRUE(talvenor::testing::FillSampleTree(src, 11, 24, &error)) << error;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(talvenor::testing::WriteFile(src + "/many/f" + std::to_string(i),
                                             std::string(static_cast<size_t>(i * 7), 'q')));
  }
  const std::string s1 = A("s1-" + tag), s2 = A("s2-" + tag), s3 = A("s3-" + tag);
  ASSERT_TRUE(Snapshot(src, s1));
  // s2: about 3 MiB of new and changed data.
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(src + "/new-data", 3 * kMiB, 21));
  ASSERT_TRUE(talvenor::testing::WriteFile(src + "/many/f7", "changed", 0600, 1700000000));
  ASSERT_EQ(::unlink((src + "/many/f8").c_str()), 0);
  ASSERT_TRUE(Snapshot(src, s2));
  // s3: a reflinked copy of data that s1 already holds, and a renamed file.
  ASSERT_TRUE(Reflink(src + "/dir0/big", src + "/big-copy"));
  ASSERT_EQ(::rename((src + "/many/f9").c_str(), (src + "/f9-moved").c_str()), 0);
  ASSERT_TRUE(Snapshot(src, s3));

  const std::string dest = B("replica-" + tag);
  std::string t1 = IssueToken(dest);
  uint64_t before = TxBytesA();
  ASSERT_EQ(Send(t1, {s1}, "", {}, tls), 0);
  uint64_t full = TxBytesA() - before;
  ExpectSendState(t1, SYNC_STATE_DONE, 0);
  ExpectReceiverClean(t1);
  ExpectReplica(s1, dest + "/s1-" + tag);
  AtRoot(s_->root_a, [&] {
    SyncStatus st;
    unsigned long long synced = 0, total = 0;
    EXPECT_TRUE(SyncStatus::initSyncStatus(st, t1) && st.getProgress(synced, total));
    EXPECT_GT(synced, 24 * kMiB);
    EXPECT_LE(synced, full);
    return 0;
  });

  // s2 and s3 as one job: one session, the token used once.
  std::string t2 = IssueToken(dest);
  before = TxBytesA();
  ASSERT_EQ(Send(t2, {s2, s3}, s1, {}, tls), 0);
  uint64_t incr = TxBytesA() - before;
  ExpectSendState(t2, SYNC_STATE_DONE, 0);
  ExpectReceiverClean(t2);
  ExpectReplica(s2, dest + "/s2-" + tag);
  ExpectReplica(s3, dest + "/s3-" + tag);
  // About the changed bytes, not the snapshots: s3's copy of s1's data goes
  // as a clone.
  EXPECT_GT(incr, 3 * kMiB);
  EXPECT_LT(incr, 6 * kMiB) << "full send moved " << full;
}

INSTANTIATE_TEST_SUITE_P(Transports, ChainTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Tls" : "PlainTcp";
                         });

// Without the receiver's key the session ends after the CMD_SSL answer and
// the sender fails with the handshake error.
TEST_F(TransferTest, TlsWithoutTheReceiverKeyFails) {
  const std::string src = A("tls-fail");
  std::string error;
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(src, &error)) << error;
  ASSERT_TRUE(talvenor::testing::WriteFile(src + "/f", "x"));
  ASSERT_TRUE(Snapshot(src, A("tf1")));
  std::string key = Sites::ReadAll(s_->key);
  ASSERT_EQ(::unlink(s_->key.c_str()), 0);
  std::string token = IssueToken(B("replica-tf"));
  int rc = Send(token, {A("tf1")}, "", {}, true);
  ASSERT_TRUE(WriteText(s_->key, key));
  ::chmod(s_->key.c_str(), 0600);
  EXPECT_EQ(rc, REPLICA_ERR_SSL_CLIENT_HANDSHAKE);
  ExpectSendState(token, SYNC_STATE_ERROR, REPLICA_ERR_SSL_CLIENT_HANDSHAKE);
  EXPECT_FALSE(fs::exists(B("replica-tf/tf1")));
}

// The node probe from site A names the node that answers at site B.
TEST_F(TransferTest, NodeProbeAcrossSites) {
  ASSERT_TRUE(WriteText(s_->root_b + "/usr/ulvo/etc/ulvodr/node.info", "node_id=\"node-b-1\"\n"));
  const std::string host = s_->net->addr(NetnsSites::kB);
  struct Case {
    std::string id;
    int want;
  } cases[] = {{"node-b-1", 1}, {"node-a-1", 0}};
  for (const Case& c : cases) {
    pid_t p = s_->net->ForkIn(
        NetnsSites::kA, [&]() { return SnapSender::isValidConnection(c.id, host, kPort) ? 1 : 0; });
    EXPECT_EQ(s_->net->Wait(p), c.want) << c.id;
  }
}

// Pause, resume from the receiver's backup with the same token, and resumes
// that must start over because the stream changed.
TEST_F(TransferTest, PauseAndResume) {
  const std::string src = A("big");
  std::string error;
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(src, &error)) << error;
  ASSERT_TRUE(talvenor::testing::FillSampleTree(src, 5, 4, &error)) << error;
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(src + "/large", 256 * kMiB, 99));
  const std::string b1 = A("b1");
  ASSERT_TRUE(Snapshot(src, b1));
  const std::string dest = B("replica-p");

  // 1. Pause in mid-stream, then resume with the same token.
  std::string token = IssueToken(dest);
  uint64_t before = TxBytesA();
  pid_t job = StartSend(token, {b1}, "", {}, false);
  ASSERT_TRUE(InterruptAfter(token, job, 128 * kMiB, false));
  EXPECT_EQ(s_->net->Wait(job), REPLICA_PAUSED);
  uint64_t first = TxBytesA() - before;
  ExpectSendState(token, SYNC_STATE_PAUSED, 0);
  EXPECT_FALSE(fs::exists(dest + "/b1"));
  WaitTokenReleased(token);
  // The receiver keeps the token and its backup; once the token's time-out
  // has passed the folder's token is still the same one.
  Nap(3500);
  EXPECT_EQ(IssueToken(dest), token);
  before = TxBytesA();
  ASSERT_EQ(Send(token, {b1}, "", {}, false), 0);
  uint64_t second = TxBytesA() - before;
  EXPECT_LT(second, 160 * kMiB) << "first run " << first;
  ExpectSendState(token, SYNC_STATE_DONE, 0);
  ExpectReceiverClean(token);
  ExpectReplica(b1, dest + "/b1");

  // 2. Paused as a full send, resumed against a parent: starts over.
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(src + "/more", 64 * kMiB, 100));
  const std::string b2 = A("b2");
  ASSERT_TRUE(Snapshot(src, b2));
  token = IssueToken(dest);
  job = StartSend(token, {b2}, "", {}, false);
  ASSERT_TRUE(InterruptAfter(token, job, 64 * kMiB, false));
  EXPECT_EQ(s_->net->Wait(job), REPLICA_PAUSED);
  WaitTokenReleased(token);
  before = TxBytesA();
  ASSERT_EQ(Send(token, {b2}, b1, {}, false), 0);
  uint64_t incr = TxBytesA() - before;
  EXPECT_LT(incr, 80 * kMiB);
  ExpectReceiverClean(token);
  ExpectReplica(b2, dest + "/b2");

  // 3. The snapshot recreated under its name after the pause: starts over.
  const std::string c1 = A("c1");
  ASSERT_TRUE(Snapshot(src, c1));
  token = IssueToken(dest);
  job = StartSend(token, {c1}, "", {}, false);
  ASSERT_TRUE(InterruptAfter(token, job, 64 * kMiB, false));
  EXPECT_EQ(s_->net->Wait(job), REPLICA_PAUSED);
  ASSERT_EQ(testing::RunProgram({talvenor::btrfs::RealBtrfsPath(), "subvolume", "delete", c1}), 0);
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(src + "/large", 256 * kMiB, 123));
  ASSERT_TRUE(Snapshot(src, c1));
  WaitTokenReleased(token);
  ASSERT_EQ(Send(token, {c1}, "", {}, false), 0);
  ExpectReceiverClean(token);
  ExpectReplica(c1, dest + "/c1");
}

// Stop in mid-stream: status 250 and state 3; the receiving site drops its
// backups and the token, and nothing reaches the destination.
TEST_F(TransferTest, StopInMidStream) {
  const std::string src = A("stop-src");
  std::string error;
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(src, &error)) << error;
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(src + "/large", 192 * kMiB, 7));
  ASSERT_TRUE(Snapshot(src, A("st1")));
  const std::string dest = B("replica-st");
  std::string token = IssueToken(dest);
  pid_t job = StartSend(token, {A("st1")}, "", {}, false);
  ASSERT_TRUE(InterruptAfter(token, job, 32 * kMiB, true));
  EXPECT_EQ(s_->net->Wait(job), REPLICA_STOPPED);
  ExpectSendState(token, SYNC_STATE_STOPPED, 0);
  ExpectReceiverClean(token);
  EXPECT_TRUE(fs::is_empty(dest));
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
