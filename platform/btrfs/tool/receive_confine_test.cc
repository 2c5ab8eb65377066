// Confined receive on real btrfs: hostile streams (links and ".." out of the
// folder, links and folders planted beside the subvolume, a device node) fed
// to the tool, plainly, with backups and on the backup-based resume path.
// Nothing outside the receive folder may change and every such receive
// fails; ordinary streams with links and device nodes still arrive whole.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "btrfsvol/btrfsvol.h"
#include "btrfsvol/process.h"
#include "btrfsvol/send_stream.h"
#include "testing/btrfs_image.h"
#include "tool/hostile_stream_testing.h"

namespace talvenor::btrfs {
namespace {

using talvenor::testing::BtrfsImage;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// Names of the links directly in `dir`.
std::vector<std::string> LinksIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    struct stat st;
    std::string p = dir + "/" + e->d_name;
    if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) out.push_back(e->d_name);
  }
  if (d) closedir(d);
  return out;
}

class ConfinedReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (loop-mounted btrfs)";
    char tmpl[] = "/tmp/tvbtrfs-confine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    std::string err;
    img_ = BtrfsImage::Create(tmp_ + "/vol", 256ull << 20, &err);
    ASSERT_NE(img_, nullptr) << err;
    v_ = img_->mount_point();
    outside_ = v_ + "/outside";
  }
  void TearDown() override {
    if (!loop_.empty()) {
      std::string out;
      RunCapture({"/sbin/losetup", "-d", loop_}, &out, nullptr);
    }
    img_.reset();
    std::string out;
    if (!tmp_.empty()) RunCapture({"/bin/rm", "-rf", tmp_}, &out, nullptr);
  }

  // The outside folder with its victim and kept file, as every test starts.
  void ResetOutside() {
    std::string out;
    RunCapture({"/bin/rm", "-rf", outside_}, &out, nullptr);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    ASSERT_TRUE(testing::WriteFile(outside_ + "/" + hostile::kVictim, hostile::kOriginal, 0600));
    ASSERT_TRUE(testing::WriteFile(outside_ + "/" + hostile::kKeep, "kept"));
  }
  void ExpectOutsideUntouched() {
    struct stat st;
    ASSERT_EQ(stat((outside_ + "/" + hostile::kVictim).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(outside_ + "/" + hostile::kVictim), hostile::kOriginal);
    EXPECT_EQ(access((outside_ + "/" + hostile::kKeep).c_str(), F_OK), 0);
    EXPECT_NE(access((outside_ + "/planted").c_str(), F_OK), 0);
  }

  // Runs `tvbtrfs receive args...` with the stream on its input.
  int Receive(const std::vector<std::string>& args, const std::string& stream) {
    const std::string file = tmp_ + "/stream.bin";
    EXPECT_TRUE(WriteBytes(file, stream));
    std::vector<std::string> argv = {ShimToolPath(), "receive"};
    argv.insert(argv.end(), args.begin(), args.end());
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    pid_t pid = Spawn(argv, fd, -1, -1);
    close(fd);
    return ExitCode(WaitStatus(pid));
  }

  // A loop device over a zeroed scratch file: a disk outside the folder.
  dev_t ScratchDisk() {
    scratch_ = tmp_ + "/scratch.img";
    EXPECT_TRUE(WriteBytes(scratch_, std::string(1 << 20, '\0')));
    std::string out;
    EXPECT_EQ(RunCapture({"/sbin/losetup", "-f", "--show", scratch_}, &out, nullptr), 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    loop_ = out;
    struct stat st;
    EXPECT_EQ(stat(loop_.c_str(), &st), 0) << loop_;
    return st.st_rdev;
  }

  std::string tmp_, v_, outside_, scratch_, loop_;
  std::unique_ptr<BtrfsImage> img_;
};

// Every hostile stream fails, plainly and with backups, and nothing outside
// the receive folder changes: no file made, overwritten, chmodded or
// removed there, no disk written; the links it left in the folder are gone.
TEST_F(ConfinedReceiveTest, HostileStreamsChangeNothingOutside) {
  const dev_t disk = ScratchDisk();
  ASSERT_FALSE(loop_.empty());
  int n = 0;
  for (bool backups : {false, true}) {
    for (const auto& s : hostile::Streams("evil", outside_, disk)) {
      SCOPED_TRACE(std::string(backups ? "backups, " : "plain, ") + s.what);
      ResetOutside();
      const std::string dir = v_ + "/recv" + std::to_string(n++);
      const std::string bk = dir + "/backup_snap";
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      std::vector<std::string> args = {"-e", dir};
      if (backups) {
        // Each command a piece of its own: the folders are checked at every cut.
        ASSERT_EQ(mkdir(bk.c_str(), 0755), 0);
        args = {"-e", "-S", bk, "-s", "1", dir};
      }
      EXPECT_NE(Receive(args, s.bytes), 0);
      ExpectOutsideUntouched();
      EXPECT_EQ(ReadAll(scratch_), std::string(1 << 20, '\0'));
      EXPECT_TRUE(LinksIn(dir).empty());
      EXPECT_TRUE(LinksIn(bk).empty());
    }
  }
}

// The resume path: a stream without its subvolume command continues from
// the backup (a clone of it), and is confined the same way.
TEST_F(ConfinedReceiveTest, ResumeFromBackupIsConfined) {
  ResetOutside();
  const std::string dir = v_ + "/resume", bk = dir + "/backup_snap";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bk.c_str(), 0755), 0);
  const std::vector<std::string> args = {"-e", "-S", bk, "-s", "1", dir};
  // An interrupted receive: a backup after the subvolume command.
  uint64_t ino = 300;
  std::string first = StreamHeader(1) + hostile::SubvolCommand("snap", 3);
  first += CommandBuilder(kCmdMkdir).Str(kAttrPath, "d").U64(kAttrIno, ino++).Finish();
  Receive(args, first);
  ASSERT_EQ(ULVOBtrfsIsSubVol((bk + "/snap").c_str()), 1);

  std::string rest = StreamHeader(1) + hostile::Symlink("l", outside_, &ino);
  rest += hostile::AttackCommands("l", &ino);
  rest += CommandBuilder(kCmdEnd).Finish();
  EXPECT_NE(Receive(args, rest), 0);
  ExpectOutsideUntouched();
  // The backup count is read only from a backup itself, never through a link.
  ASSERT_EQ(symlink((bk + "/snap").c_str(), (dir + "/alias").c_str()), 0);
  std::string out;
  EXPECT_EQ(RunCapture({ShimToolPath(), "receive", "-G", bk + "/snap"}, &out, nullptr), 0);
  EXPECT_NE(RunCapture({ShimToolPath(), "receive", "-G", dir + "/alias"}, &out, nullptr), 0);
}

// Confinement refuses nothing an ordinary stream holds: links with absolute
// targets and device nodes inside the subvolume arrive as they were sent.
TEST_F(ConfinedReceiveTest, OrdinaryLinksAndDeviceNodesArrive) {
  ResetOutside();
  uint64_t ino = 300;
  std::string stream = StreamHeader(1) + hostile::SubvolCommand("good", 5);
  stream += hostile::Symlink("to-outside", outside_, &ino);
  stream += CommandBuilder(kCmdMknod)
                .Str(kAttrPath, "null")
                .U64(kAttrIno, ino++)
                .U64(kAttrMode, S_IFCHR | 0666)
                .U64(hostile::kAttrRdev, makedev(1, 3))
                .Finish();
  stream += CommandBuilder(kCmdMkfile).Str(kAttrPath, "f").U64(kAttrIno, ino++).Finish();
  stream += CommandBuilder(kCmdWrite)
                .Str(kAttrPath, "f")
                .U64(kAttrFileOffset, 0)
                .Str(kAttrData, "data")
                .Finish();
  stream += CommandBuilder(kCmdEnd).Finish();
  for (bool backups : {false, true}) {
    SCOPED_TRACE(backups ? "backups" : "plain");
    const std::string dir = v_ + (backups ? "/ok-bk" : "/ok"), bk = dir + "/backup_snap";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bk.c_str(), 0755), 0);
    std::vector<std::string> args = {"-e", dir};
    if (backups) args = {"-e", "-S", bk, "-s", "1", dir};
    ASSERT_EQ(Receive(args, stream), 0);
    const std::string got = dir + "/good";
    char target[4096];
    ssize_t len = readlink((got + "/to-outside").c_str(), target, sizeof(target));
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(target, len), outside_);
    struct stat st;
    ASSERT_EQ(lstat((got + "/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(ReadAll(got + "/f"), "data");
    std::map<std::string, std::string> info;
    ASSERT_EQ(ULVOSnapFillSubvolInfoWithPath(got.c_str(), &info), 0);
    EXPECT_EQ(info["readonly"], "1");
  }
  ExpectOutsideUntouched();
}

}  // namespace
}  // namespace talvenor::btrfs
