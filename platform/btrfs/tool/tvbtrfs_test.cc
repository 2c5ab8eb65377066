// The tool on real btrfs: resumable receive, skipped commands, clone-free and
// preallocating sends, a full volume, and pass-through.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "btrfsvol/btrfsvol.h"
#include "btrfsvol/process.h"
#include "btrfsvol/send_stream.h"
#include "testing/btrfs_image.h"

namespace talvenor::btrfs {
namespace {

using talvenor::testing::BtrfsImage;

constexpr uint64_t kCut = 1 << 20;

class ToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tvbtrfs-tool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = new std::string(tmpl);
    std::string err;
    img_ = BtrfsImage::Create(*tmp_ + "/vol", 512ull << 20, &err).release();
    ASSERT_NE(img_, nullptr) << err;
    const std::string v = img_->mount_point();
    ASSERT_TRUE(testing::CreateSubvolume(v + "/src", &err)) << err;
    ASSERT_TRUE(testing::FillSampleTree(v + "/src", 11, 16, &err)) << err;
    ASSERT_TRUE(testing::TakeSnapshot(v + "/src", v + "/snap", true, &err)) << err;
    // A second snapshot whose incremental stream carries renames (of a folder
    // too), a new reflinked file, a grown and a shrunk file, and deletions.
    const std::string w = v + "/work";
    ASSERT_TRUE(testing::TakeSnapshot(v + "/snap", w, false, &err)) << err;
    ASSERT_EQ(rename((w + "/dir0").c_str(), (w + "/dir0-renamed").c_str()), 0);
    ASSERT_EQ(rename((w + "/dir1/big-clone").c_str(), (w + "/moved-clone").c_str()), 0);
    std::string out;
    ASSERT_EQ(
        RunCapture({"/bin/cp", "--reflink=always", w + "/dir0-renamed/big", w + "/dir2/new-clone"},
                   &out, nullptr),
        0);
    ASSERT_TRUE(testing::WriteRandomFile(w + "/dir2/sub0/f2", 200000, 5));
    ASSERT_TRUE(testing::WriteRandomFile(w + "/dir1/added", 6 << 20, 6));
    ASSERT_EQ(truncate((w + "/dir0-renamed/sub0/f6").c_str(), 1000), 0);
    ASSERT_EQ(unlink((w + "/fifo").c_str()), 0);
    ASSERT_TRUE(testing::TakeSnapshot(w, v + "/snap2", true, &err)) << err;
  }
  static void TearDownTestSuite() {
    delete img_;
    img_ = nullptr;
    std::string out;
    if (tmp_) RunCapture({"/bin/rm", "-rf", *tmp_}, &out, nullptr);
    delete tmp_;
  }
  void SetUp() override {
    ASSERT_NE(img_, nullptr);
    v_ = img_->mount_point();
  }
  // Each test leaves only the shared snapshots behind, so space stays free.
  void TearDown() override {
    if (img_ == nullptr) return;
    const std::set<std::string> keep = {"src", "snap", "work", "snap2"};
    std::vector<std::string> subs;
    ULVOBtrfsListSubvol(v_.c_str(), v_.c_str(), &subs);
    for (const auto& s : subs) {
      std::string top = s.substr(v_.size() + 1);
      top = top.substr(0, top.find('/'));
      if (!keep.count(top)) ULVOBtrfsDeleteSubvolFaultTolerant(s.c_str());
    }
    DIR* d = opendir(v_.c_str());
    while (struct dirent* de = d ? readdir(d) : nullptr) {
      std::string n = de->d_name;
      if (n == "." || n == ".." || keep.count(n)) continue;
      std::string out;
      RunCapture({"/bin/rm", "-rf", v_ + "/" + n}, &out, nullptr);
    }
    if (d) closedir(d);
  }

  static std::string Tool() { return ShimToolPath(); }
  std::string Dir(const std::string& name) {
    std::string d = v_ + "/" + name;
    mkdir(d.c_str(), 0777);
    return d;
  }
  // Runs the tool with stdin from `in_file` ("" for /dev/null); exit code.
  int RunTool(const std::vector<std::string>& args, const std::string& in_file = "",
              std::string* out = nullptr) {
    std::vector<std::string> argv = {Tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (in_file.empty()) {
      std::string o;
      return RunCapture(argv, out ? out : &o, nullptr);
    }
    int fd = open(in_file.c_str(), O_RDONLY | O_CLOEXEC);
    pid_t pid = Spawn(argv, fd, -1, -1);
    close(fd);
    return ExitCode(WaitStatus(pid));
  }
  // Runs `tool send ... | tool receive ...`; the receiver's exit code. The
  // sender must succeed unless the receiver is expected to fail early.
  int SendReceive(const std::vector<std::string>& send, const std::vector<std::string>& recv,
                  bool sender_must_succeed = true) {
    std::vector<std::string> a = {Tool(), "send"}, b = {Tool(), "receive"};
    a.insert(a.end(), send.begin(), send.end());
    b.insert(b.end(), recv.begin(), recv.end());
    int sc = -1, rc = -1;
    EXPECT_TRUE(testing::PipeCommands(a, b, &sc, &rc));
    if (sender_must_succeed) {
      EXPECT_EQ(sc, 0);
    }
    return rc;
  }
  std::map<std::string, std::string> Info(const std::string& path) {
    std::map<std::string, std::string> m;
    EXPECT_EQ(ULVOSnapFillSubvolInfoWithPath(path.c_str(), &m), 0) << path;
    return m;
  }
  // Commands of a stream file by type.
  std::map<uint16_t, int> CountCommands(const std::string& file) {
    std::map<uint16_t, int> n;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    StreamReader r(fd);
    for (;;) {
      auto it = r.Next();
      if (it == StreamReader::kCommand) ++n[r.command().cmd];
      if (it == StreamReader::kEof || it == StreamReader::kError) break;
    }
    close(fd);
    return n;
  }
  void ExpectSameSnapshot(const std::string& got, const std::string& want) {
    std::string diff;
    EXPECT_TRUE(testing::CompareTrees(want, got, &diff)) << diff;
    auto gi = Info(got), wi = Info(want);
    EXPECT_EQ(gi["readonly"], "1");
    EXPECT_EQ(gi["ruuid"], wi["uuid"]);
  }

  static std::string* tmp_;
  static BtrfsImage* img_;
  std::string v_;
};

std::string* ToolTest::tmp_ = nullptr;
BtrfsImage* ToolTest::img_ = nullptr;

// A receive that is cut twice resumes each time from its backup: the sender
// skips the commands the backup holds, and the result equals an uninterrupted
// receive, for a full and an incremental stream.
TEST_F(ToolTest, ResumedReceiveMatchesUninterrupted) {
  const struct {
    const char* name;
    std::vector<std::string> send;  // after "send -e"
    std::string snap;               // name of the received snapshot
  } cases[] = {
      {"full", {v_ + "/snap"}, "snap"},
      {"incremental", {"-p", v_ + "/snap", v_ + "/snap2"}, "snap2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool incremental = c.snap == "snap2";
    auto prepare = [&](const std::string& dir) {
      if (incremental) {
        ASSERT_EQ(SendReceive({v_ + "/snap"}, {dir}), 0);
      }
    };
    std::vector<std::string> send = {"-e"};
    send.insert(send.end(), c.send.begin(), c.send.end());
    std::string full = Dir(std::string("full-") + c.name);
    prepare(full);
    ASSERT_EQ(SendReceive(send, {"-e", full}), 0);
    ExpectSameSnapshot(full + "/" + c.snap, v_ + "/" + c.snap);

    std::string recv = Dir(std::string("recv-") + c.name);
    prepare(recv);
    std::string bk = Dir(std::string("recv-") + c.name + "/backup_snap");
    std::vector<std::string> recv_args = {"-e", "-S", bk, "-s", std::to_string(kCut), recv};
    const std::string backup = bk + "/" + c.snap, target = recv + "/" + c.snap;
    // Restores the backup into the receive folder, as a resuming session does.
    auto restore = [&] {
      ASSERT_EQ(ULVOBtrfsDeleteSubvolFaultTolerant(target.c_str()), 0);
      ASSERT_EQ(ULVOBtrfsSnapshotTake(backup.c_str(), target.c_str()), 0);
    };
    uint64_t count = 0;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // The stream from `count` on, cut at 40% (then 50%) of its length.
      std::string file = *tmp_ + "/cut.bin";
      std::vector<std::string> args = {"send", "-k", std::to_string(count), "-f", file};
      args.insert(args.end(), send.begin(), send.end());
      ASSERT_EQ(RunTool(args), 0);
      struct stat st;
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      ASSERT_EQ(truncate(file.c_str(), st.st_size * (4 + round) / 10), 0);
      if (count > 0) restore();
      std::vector<std::string> r = {"receive"};
      r.insert(r.end(), recv_args.begin(), recv_args.end());
      EXPECT_NE(RunTool(r, file), 0);
      ASSERT_EQ(ULVOBtrfsIsSubVol(backup.c_str()), 1);
      EXPECT_EQ(Info(backup)["readonly"], "1");
      // A partial backup never answers to the received UUID of the snapshot.
      EXPECT_NE(Info(backup)["ruuid"], Info(v_ + "/" + c.snap)["uuid"]);
      std::string text;
      ASSERT_EQ(RunTool({"receive", "-G", backup}, "", &text), 0);
      uint64_t next = strtoull(text.c_str(), nullptr, 10);
      EXPECT_GT(next, count + 1);
      count = next;
    }
    restore();
    if (!incremental) {
      // A sender that starts over (no -k) while a restored copy of the backup
      // sits in the receive folder: the copy makes way for the new receive.
      std::string over = Dir("over"), over_bk = Dir("over/backup_snap");
      std::string err;
      ASSERT_TRUE(testing::TakeSnapshot(backup, over_bk + "/snap", true, &err)) << err;
      ASSERT_EQ(ULVOBtrfsSnapshotTake((over_bk + "/snap").c_str(), (over + "/snap").c_str()), 0);
      ASSERT_EQ(SendReceive(send, {"-e", "-S", over_bk, "-s", std::to_string(kCut), over}), 0);
      ExpectSameSnapshot(over + "/snap", v_ + "/snap");
    }
    send.insert(send.begin(), {"-k", std::to_string(count)});
    ASSERT_EQ(SendReceive(send, recv_args), 0);
    ExpectSameSnapshot(target, v_ + "/" + c.snap);
    std::string diff;
    EXPECT_TRUE(testing::CompareTrees(full + "/" + c.snap, target, &diff)) << diff;
    EXPECT_EQ(Info(target)["ruuid"], Info(full + "/" + c.snap)["ruuid"]);
  }

  // A resume stream without any backup to continue from is refused.
  std::string lone = Dir("lone"), lone_bk = Dir("lone/backup_snap");
  EXPECT_NE(SendReceive({"-e", "-k", "5", v_ + "/snap"},
                        {"-e", "-S", lone_bk, "-s", std::to_string(kCut), lone}, false),
            0);
  std::string text;
  EXPECT_NE(RunTool({"receive", "-G", v_ + "/snap"}, "", &text), 0);  // not a backup
}

// Clone-free and preallocating sends, full and incremental.
TEST_F(ToolTest, SkipCloneAndFallocateSends) {
  const std::string s1 = *tmp_ + "/plain.bin", s2 = *tmp_ + "/noclone.bin";
  ASSERT_EQ(RunTool({"send", "-f", s1, v_ + "/snap"}), 0);
  ASSERT_EQ(RunTool({"send", "--skip-clone", "--fallocate", "-f", s2, v_ + "/snap"}), 0);
  auto plain = CountCommands(s1), noclone = CountCommands(s2);
  EXPECT_GT(plain[kCmdClone], 0);
  EXPECT_EQ(noclone[kCmdClone], 0);
  EXPECT_GT(noclone[kCmdFallocate], 0);

  const struct {
    const char* name;
    std::vector<std::string> opts;
  } cases[] = {{"skip-clone", {"--skip-clone"}},
               {"fallocate", {"--fallocate"}},
               {"both", {"--skip-clone", "--fallocate"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Dir(std::string("nc-") + c.name);
    std::vector<std::string> a = c.opts, b = c.opts;
    a.push_back(v_ + "/snap");
    ASSERT_EQ(SendReceive(a, {dir}), 0);
    ExpectSameSnapshot(dir + "/snap", v_ + "/snap");
    b.insert(b.end(), {"-p", v_ + "/snap", v_ + "/snap2"});
    ASSERT_EQ(SendReceive(b, {dir}), 0);
    ExpectSameSnapshot(dir + "/snap2", v_ + "/snap2");
  }
}

// A volume too small for the stream ends the receive with status 28, with
// and without backups.
TEST_F(ToolTest, FullVolumeExits28) {
  std::string err;
  std::string small_mp = *tmp_ + "/small";
  auto small = BtrfsImage::Create(small_mp, 128ull << 20, &err);
  ASSERT_NE(small, nullptr) << err;
  std::string big = v_ + "/big";
  if (ULVOBtrfsIsSubVol((v_ + "/bigsnap").c_str()) != 1) {
    ASSERT_TRUE(testing::CreateSubvolume(big, &err)) << err;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(testing::WriteRandomFile(big + "/chunk" + std::to_string(i), 16 << 20, i));
    }
    ASSERT_TRUE(testing::TakeSnapshot(big, v_ + "/bigsnap", true, &err)) << err;
  }
  const struct {
    const char* name;
    bool backups;
  } cases[] = {{"plain", false}, {"backups", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = small_mp + "/" + c.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    std::vector<std::string> recv = {"-e", dir};
    if (c.backups) {
      ASSERT_EQ(mkdir((dir + "/bk").c_str(), 0777), 0);
      recv = {"-e", "-S", dir + "/bk", "-s", std::to_string(8 << 20), dir};
    }
    EXPECT_EQ(SendReceive({"-e", v_ + "/bigsnap"}, recv, false), 28);
    std::vector<std::string> subs;
    ULVOBtrfsListSubvol(small_mp.c_str(), dir.c_str(), &subs);
    for (const auto& s : subs) ULVOBtrfsDeleteSubvolFaultTolerant(s.c_str());
  }
}

// Other subcommands, and send/receive without the added options, run the
// real tool unchanged.
TEST_F(ToolTest, PassesThroughToTheRealTool) {
  std::string out;
  ASSERT_EQ(RunTool({"subvolume", "list", v_}, "", &out), 0);
  EXPECT_NE(out.find("path snap"), std::string::npos) << out;
  EXPECT_NE(RunTool({"subvolume", "show", v_ + "/not-there"}), 0);
  std::string dir = Dir("passthrough");
  ASSERT_EQ(SendReceive({v_ + "/snap"}, {dir}), 0);
  ExpectSameSnapshot(dir + "/snap", v_ + "/snap");
  // Bad option values are refused before anything runs.
  EXPECT_EQ(RunTool({"send", "-k", "12x", v_ + "/snap"}), 1);
  EXPECT_EQ(RunTool({"receive", "-S", dir, "-s", "0", dir}), 1);
}

}  // namespace
}  // namespace talvenor::btrfs
