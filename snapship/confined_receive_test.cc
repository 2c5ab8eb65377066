// Hostile send streams through the two roads by which streams reach a host:
// a receiver session on its port with a valid token, and the import of an
// export file (with a correct digest, and with a wrong one). Every receive
// is confined to its folder: nothing outside changes, the session or import
// fails and nothing is placed. The import holds what it receives under the
// token's working folder, never in the destination.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "btrfsvol/btrfsvol.h"
#include "btrfsvol/send_stream.h"
#include "snapship/protocol.h"
#include "snapship/receive_token.h"
#include "snapship/snap_export.h"
#include "snapship/snap_import.h"
#include "snapship/sync_status.h"
#include "snapship/tcp_socket.h"
#include "snapship/testing/helpers.h"
#include "snapship/testing/receiver_server.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "testing/btrfs_image.h"
#include "tool/hostile_stream_testing.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;
namespace hostile = talvenor::btrfs::hostile;
using talvenor::btrfs::CommandBuilder;
using talvenor::testing::BtrfsImage;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls `cond` every millisecond (up to about a minute).
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    usleep(1000);
  }
  return false;
}

// Paths of the links anywhere below `dir` (links are not followed).
std::vector<std::string> LinksBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) out.push_back(it->path().string());
  }
  return out;
}

class ConfinedReceiveTest : public snapship_test::TempRootTest {
 protected:
  ConfinedReceiveTest() : TempRootTest("/tmp/tv-confine-XXXXXX") {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (loop-mounted btrfs)";
    TempRootTest::SetUp();
    if (HasFatalFailure()) return;
    signal(SIGPIPE, SIG_IGN);
    std::string err;
    src_ = BtrfsImage::Create(root_ + "/src", 256ull << 20, &err);
    ASSERT_NE(src_, nullptr) << err;
    dst_ = BtrfsImage::Create(root_ + "/dst", 256ull << 20, &err);
    ASSERT_NE(dst_, nullptr) << err;
    // The outside folder is on the receiving volume, beside the folders the
    // streams are received into.
    outside_ = dst_->Path("outside");
    dest_ = dst_->Path("replicas");
    fs::create_directories(dest_);
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      ExitCode(server_);
    }
    src_.reset();
    dst_.reset();
    TempRootTest::TearDown();
  }

  void ResetOutside() {
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    ASSERT_TRUE(
        talvenor::testing::WriteFile(outside_ + "/" + hostile::kVictim, hostile::kOriginal, 0600));
    ASSERT_TRUE(talvenor::testing::WriteFile(outside_ + "/" + hostile::kKeep, "kept"));
  }
  void ExpectOutsideUntouched() {
    struct stat st;
    ASSERT_EQ(stat((outside_ + "/" + hostile::kVictim).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(outside_ + "/" + hostile::kVictim), hostile::kOriginal);
    EXPECT_TRUE(fs::exists(outside_ + "/" + hostile::kKeep));
    EXPECT_FALSE(fs::exists(outside_ + "/planted"));
  }
  std::string WorkingFolder(const std::string& token) {
    return dst_->Path(std::string(RecvToken::receivingDirName()) + "/" + token);
  }

  std::string outside_, dest_;
  std::unique_ptr<BtrfsImage> src_, dst_;
  pid_t server_ = -1;
};

// A session on the receiver's port with a valid token sends a hostile stream
// for the snapshot it named, as a current sender (backups kept) and as an
// old one: the session fails with 7, nothing outside changes and nothing is
// placed at the destination.
TEST_F(ConfinedReceiveTest, ReceiverSessionIsConfined) {
  int port = 0;
  server_ = snapship_test::StartReceiverServer(
      [](const std::function<int()>& fn) {
        pid_t pid = fork();
        if (pid == 0) _exit(fn());
        return pid;
      },
      root_, 0, &port);
  ASSERT_GT(server_, 0);
  for (int version :
       {static_cast<int>(REPLICA_PROTOCOL_VERSION), static_cast<int>(REPLICA_VERSION_FF02)}) {
    for (const auto& s : hostile::Streams("evil", outside_)) {
      SCOPED_TRACE(std::string(s.what) + ", version " + std::to_string(version));
      ResetOutside();
      std::string token;
      ASSERT_EQ(RecvToken::genRecvToken(dest_, token), 0);
      TCPSocket sock;
      ASSERT_TRUE(sock.connectToServer("127.0.0.1", port));
      sock.setSocketSendTimeout(60);
      auto command = [&](uint32_t cmd, const std::string& payload) {
        ReplicaAck ack;
        if (SendFrame(sock, cmd, 0, static_cast<uint32_t>(payload.size()), payload.data()) != 0 ||
            RecvAck(sock, &ack) != 0) {
          return 1000u;
        }
        return ack.value;
      };
      std::string field;
      ASSERT_TRUE(MakeFixedField(std::to_string(version), &field));
      ASSERT_EQ(command(CMD_VERSION, field), static_cast<uint32_t>(REPLICA_PROTOCOL_VERSION));
      ASSERT_TRUE(MakeFixedField(std::to_string(kReplicaSslOff), &field));
      ASSERT_EQ(command(CMD_SSL, field), 0u);
      ASSERT_EQ(command(CMD_TOKEN, token), 0u);
      ASSERT_EQ(command(CMD_NAME, "evil"), 0u);
      ASSERT_LE(s.bytes.size(), kReplicaMaxPayload);
      SendFrame(sock, CMD_SEND, 0, static_cast<uint32_t>(s.bytes.size()), s.bytes.data());
      SendFrame(sock, CMD_UPDATE, 0, 0, nullptr);
      // Whatever answers come (to the chunk or to the update), one reports
      // the failed receive and none a placed snapshot; then the session ends.
      std::vector<ReplicaAck> acks;
      ReplicaAck ack;
      while (RecvAck(sock, &ack) == 0) acks.push_back(ack);
      EXPECT_TRUE(std::any_of(acks.begin(), acks.end(), [](const ReplicaAck& a) {
        return a.value == static_cast<uint32_t>(REPLICA_ERR_BTRFS_RECV);
      }));
      EXPECT_TRUE(std::none_of(acks.begin(), acks.end(), [](const ReplicaAck& a) {
        return a.cmd == CMD_UPDATE && a.value == 0;
      }));
      ExpectOutsideUntouched();
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ + "/evil")));
      EXPECT_TRUE(LinksBelow(WorkingFolder(token)).empty());
    }
  }
}

class ConfinedImportTest : public ConfinedReceiveTest {
 protected:
  void SetUp() override {
    ConfinedReceiveTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string err;
    const std::string data = src_->Path("data");
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(data, &err)) << err;
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(data + "/big.img", 24 << 20, 3));
    ASSERT_TRUE(talvenor::testing::TakeSnapshot(data, src_->Path("base"), true, &err)) << err;
    file_ = root_ + "/base.exp";
    std::string token;
    Utils::genToken(token);
    SnapExport prep;
    ASSERT_EQ(prep.prepareToExport(token), 0);
    pid_t pid = fork();
    if (pid == 0) {
      SnapExport job;
      _exit(job.exportSnap(token, {src_->Path("base")}, {}, "", "", file_));
    }
    ASSERT_EQ(ExitCode(pid), 0);
    good_ = ReadAll(file_);
  }

  // Issues a token for the destination and starts the import job; its pid.
  pid_t StartImport(const std::string& file, std::string* token) {
    EXPECT_EQ(RecvToken::genRecvToken(dest_, *token), 0);
    SnapImport prep;
    EXPECT_EQ(prep.prepareToImport(*token, file, dest_), 0);
    pid_t pid = fork();
    if (pid == 0) {
      SnapImport job;
      std::vector<std::string> imported;
      _exit(job.importSnap(*token, dest_, "", file, "", imported));
    }
    return pid;
  }

  // The export file with its stream replaced by `stream`, padded (inside the
  // subvolume) to the original stream's length so every record keeps its
  // size; the digest recomputed when `reseal`.
  std::string WithStream(const std::string& stream, bool reseal) {
    std::string bytes = good_;
    size_t at = bytes.find(std::string(talvenor::btrfs::kStreamMagic, 13));
    EXPECT_NE(at, std::string::npos);
    size_t pos = at + talvenor::btrfs::kStreamHeaderSize;
    for (;;) {
      uint32_t len;
      uint16_t cmd;
      memcpy(&len, bytes.data() + pos, 4);
      memcpy(&cmd, bytes.data() + pos + 4, 2);
      pos += talvenor::btrfs::kCommandHeaderSize + len;
      if (cmd == talvenor::btrfs::kCmdEnd) break;
    }
    const size_t total = pos - at;
    const std::string end = CommandBuilder(talvenor::btrfs::kCmdEnd).Finish();
    std::string s = stream.substr(0, stream.size() - end.size());
    s += CommandBuilder(talvenor::btrfs::kCmdMkfile)
             .Str(talvenor::btrfs::kAttrPath, "pad")
             .U64(talvenor::btrfs::kAttrIno, 999)
             .Finish();
    constexpr size_t kWriteOverhead = 33;  // header, path "pad", offset, data length
    uint64_t off = 0;
    while (s.size() + end.size() < total) {
      size_t room = total - end.size() - s.size();
      EXPECT_GE(room, kWriteOverhead);
      if (room < kWriteOverhead) break;
      size_t n = room - kWriteOverhead;
      if (n > 60000) n = room - kWriteOverhead - 60000 >= kWriteOverhead ? 60000 : 30000;
      s += CommandBuilder(talvenor::btrfs::kCmdWrite)
               .Str(talvenor::btrfs::kAttrPath, "pad")
               .U64(talvenor::btrfs::kAttrFileOffset, off)
               .Str(talvenor::btrfs::kAttrData, std::string(n, 'p'))
               .Finish();
      off += n;
    }
    s += end;
    EXPECT_EQ(s.size(), total);
    bytes.replace(at, total, s);
    if (reseal) {
      std::string hex = snapship_test::Md5Hex(bytes.substr(53));
      memcpy(bytes.data() + 20, hex.c_str(), 33);
    }
    return bytes;
  }

  std::string file_, good_;
};

// An export file carrying a hostile stream, with a correct digest and with a
// wrong one (the import receives while it hashes): the import fails, nothing
// outside changes, nothing is placed and no holding folder is left.
TEST_F(ConfinedImportTest, HostileStreamInExportFileIsConfined) {
  struct Case {
    std::string what;
    std::string bytes;
    int rc;
  };
  std::vector<Case> cases;
  for (const auto& s : hostile::Streams("base", outside_))
    cases.push_back({s.what, WithStream(s.bytes, true), SNAP_EXPORT_STREAM});
  cases.push_back({"absolute link, wrong digest",
                   WithStream(hostile::Streams("base", outside_)[0].bytes, false),
                   SNAP_EXPORT_INTEGRITY});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetOutside();
    const std::string path = root_ + "/hostile.exp";
    WriteAll(path, c.bytes);
    std::string token;
    EXPECT_EQ(ExitCode(StartImport(path, &token)), c.rc);
    ExpectOutsideUntouched();
    EXPECT_TRUE(fs::is_empty(dest_));
    EXPECT_FALSE(fs::exists(fs::symlink_status(WorkingFolder(token))));
  }
}

// While an import whose digest does not match receives, its snapshot is in
// the holding folder under the token's working folder at the volume root and
// the destination holds nothing at all; after the failed check neither does
// the volume.
TEST_F(ConfinedImportTest, HoldingFolderIsOutsideTheDestination) {
  std::string bytes = good_;
  bytes[20] = bytes[20] == 'a' ? 'b' : 'a';  // the stored digest, stream intact
  const std::string path = root_ + "/bad-digest.exp";
  WriteAll(path, bytes);
  std::string token;
  pid_t job = StartImport(path, &token);
  const std::string hold = SnapImport::holdingDir(token);
  ASSERT_FALSE(hold.empty());
  EXPECT_TRUE(talvenor::PathWithin(WorkingFolder(token), hold));
  ASSERT_TRUE(WaitFor([&] { return ULVOBtrfsIsSubVol((hold + "/base").c_str()) == 1; }));
  kill(job, SIGSTOP);
  EXPECT_TRUE(fs::is_empty(dest_));
  kill(job, SIGCONT);
  EXPECT_EQ(ExitCode(job), SNAP_EXPORT_INTEGRITY);
  EXPECT_TRUE(fs::is_empty(dest_));
  EXPECT_FALSE(fs::exists(WorkingFolder(token)));
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
