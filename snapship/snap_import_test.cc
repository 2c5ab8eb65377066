// Export and import jobs on real btrfs: two loop-mounted images, a chain of
// three snapshots with a clone source and a metadata file, compared file by
// file after import; refusals of damaged or crafted files; stops, a full
// volume and a file removed during the export.
#include "snapship/snap_import.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mount.h>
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
#include "snapship/receive_token.h"
#include "snapship/snap_export.h"
#include "snapship/snap_meta_file.h"
#include "snapship/sync_status.h"
#include "snapship/testing/helpers.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "testing/btrfs_image.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::BtrfsImage;

// Reads to the end of the stream instead of asking for a size first, because ChildRunning uses it
// on files under /proc, which report a size of 0. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using snapship_test::Md5Hex;

// Recomputes the integrity digest of a (modified) export file.
void Reseal(std::string* bytes) {
  // The digest covers the bytes after offset 53: a 20-byte header and a 33-byte digest text come
  // first. The text is 32 hex digits and a NUL, so copying 33 bytes from c_str() writes the
  // terminator too.
  std::string hex = Md5Hex(bytes->substr(53));
  memcpy(bytes->data() + 20, hex.c_str(), 33);
}

// The names are sorted because a directory iterator has no fixed order and the tests compare whole
// lists. A missing folder counts as one without subvolumes.
std::vector<std::string> Subvolumes(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (ULVOBtrfsIsSubVol(e.path().c_str()) == 1) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// First child of `pid` whose command line contains `word` (0 when none).
pid_t ChildRunning(pid_t pid, const std::string& word) {
  // The kernel lists the children of a thread here, so this finds processes forked by the main
  // thread of `pid`. Zombies have an empty command line and do not match.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (in >> child) {
    std::string cmd = ReadAll("/proc/" + std::to_string(child) + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes. With spaces in their place, a word such as
    // " send " matches a whole argument and not a part of a path.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(word) != std::string::npos) return child;
  }
  return 0;
}

// Polls `cond` every millisecond (up to about a minute).
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    usleep(1000);
  }
  return false;
}

// Waits for the child, so each pid can be passed here once. A job killed by a signal shows as 128
// plus the signal number, for example 143 for SIGTERM, and a failed wait as -1.
int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives each test a source and a destination volume of its own and runs every job in a forked
// child, as a separate process that can be stopped or observed from outside. Export and Import
// wait for the job; StartExport and StartImport return its pid so that a test can interfere while
// it runs.
class ExportImportTest : public snapship_test::TempRootTest {
 protected:
  ExportImportTest() : TempRootTest("/tmp/tv-export-XXXXXX") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // A fatal assertion in the base class returns from that SetUp only, so its failure has to be
    // checked before the images are created under root_.
    if (HasFatalFailure()) return;
    std::string err;
    src_ = BtrfsImage::Create(root_ + "/src", 512ull << 20, &err);
    ASSERT_NE(src_, nullptr) << err;
    dst_ = BtrfsImage::Create(root_ + "/dst", 512ull << 20, &err);
    ASSERT_NE(dst_, nullptr) << err;
    // base <- s1 <- s2 <- s3, each a read-only snapshot of "data".
    std::string data = src_->Path("data");
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(data, &err)) << err;
    ASSERT_TRUE(talvenor::testing::FillSampleTree(data, 7, 4, &err)) << err;
    fs::create_directories(src_->Path("snaps"));
    Snap("base");
    // 24 MiB of random data makes the stream of s1 long enough to be caught in progress, and far
    // too large for the 2 MiB file system of the full-volume case. It is deleted again before s2,
    // so the chain also carries a removal.
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(data + "/big.img", 24 << 20, 11));
    Snap("s1");
    ASSERT_TRUE(talvenor::testing::WriteFile(data + "/added/new.txt", "second"));
    fs::remove_all(data + "/big.img");
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(data + "/big2.img", 3 << 20, 12));
    Snap("s2");
    ASSERT_TRUE(talvenor::testing::WriteFile(data + "/added/new.txt", "third, changed"));
    Snap("s3");
    meta_ = src_->Path("meta.conf");
    // The destination is later compared with exactly these pairs, for example guest_id "g-s1" and
    // desc "snapshot s1".
    for (const char* s : {"base", "s1", "s2"}) {
      ASSERT_TRUE(meta_file::WriteSection(
          meta_, s, {{"guest_id", std::string("g-") + s}, {"desc", "snapshot " + std::string(s)}}));
    }
    // An empty section: exported without a metadata record.
    ASSERT_TRUE(meta_file::WriteSection(meta_, "s3", {}));
    recv_ = dst_->Path("recv");
    fs::create_directories(recv_);
    dst_meta_ = dst_->Path("meta.conf");
  }
  void TearDown() override {
    // The images lie under root_, so they are released before the base class tears that folder
    // down.
    src_.reset();
    dst_.reset();
    TempRootTest::TearDown();
  }
  void Snap(const std::string& name) {
    std::string err;
    ASSERT_TRUE(talvenor::testing::TakeSnapshot(src_->Path("data"), SnapPath(name), true, &err))
        << err;
  }
  std::string SnapPath(const std::string& name) { return src_->Path("snaps/" + name); }

  // Starts an export job in a child process; its pid.
  pid_t StartExport(const std::string& token, std::vector<std::string> names,
                    std::vector<std::string> clones, const std::string& meta,
                    const std::string& path) {
    SnapExport prep;
    // Runs before the fork, so the token is already prepared when the pid is returned and a test
    // may call stopExport with it.
    EXPECT_EQ(prep.prepareToExport(token), 0);
    std::vector<std::string> snaps;
    for (const auto& n : names) snaps.push_back(SnapPath(n));
    for (auto& c : clones) c = SnapPath(c);
    pid_t pid = fork();
    if (pid == 0) {
      SnapExport job;
      // _exit leaves without running the test framework's clean-up a second time in the child. The
      // result travels as an exit status, which keeps 8 bits, so the codes compared in these tests
      // have to lie between 0 and 255.
      _exit(job.exportSnap(token, snaps, clones, "", meta, path));
    }
    return pid;
  }
  int Export(std::vector<std::string> names, std::vector<std::string> clones,
             const std::string& meta, const std::string& path) {
    std::string token;
    Utils::genToken(token);
    return ExitCode(StartExport(token, names, clones, meta, path));
  }
  // Issues a token for `dir` and starts an import job; its pid.
  pid_t StartImport(const std::string& file, const std::string& dir, const std::string& snap_dir,
                    std::string* token) {
    EXPECT_EQ(RecvToken::genRecvToken(dir, *token), 0);
    SnapImport prep;
    EXPECT_EQ(prep.prepareToImport(*token, file, dir), 0);
    pid_t pid = fork();
    if (pid == 0) {
      SnapImport job;
      // This list is filled in the child and lost with it. Import reads the imported names from
      // the sync status of the token instead.
      std::vector<std::string> imported;
      _exit(job.importSnap(*token, dir, snap_dir, file, dst_meta_, imported));
    }
    return pid;
  }
  int Import(const std::string& file, const std::string& dir, const std::string& snap_dir,
             std::vector<std::string>* imported = nullptr) {
    std::string token;
    int rc = ExitCode(StartImport(file, dir, snap_dir, &token));
    SyncStatus st;
    if (imported != nullptr && SyncStatus::initSyncStatus(st, token))
      st.getSuccessSnapshots(*imported);
    // Checked after successful and refused imports alike: the lookup itself succeeds, and a null
    // value means the job has removed its token.
    Json::Value attr;
    EXPECT_TRUE(RecvToken::getRecvTokenAttr(token, attr));
    EXPECT_TRUE(attr.isNull()) << "token left in the map";
    return rc;
  }
  std::string LogText() { return ReadAll(root_ + "/test.log"); }

  std::string meta_, recv_, dst_meta_;
  std::unique_ptr<BtrfsImage> src_, dst_;
};

TEST_F(ExportImportTest, ChainWithCloneSourceAndMetadataImportsIdentically) {
  std::string base_file = root_ + "/base.exp";
  std::string chain_file = root_ + "/chain.exp";
  ASSERT_EQ(Export({"base"}, {}, meta_, base_file), 0);
  ASSERT_EQ(Export({"s1", "s2", "s3"}, {"base"}, meta_, chain_file), 0);

  // The first record is the integrity record and its digest covers the rest.
  std::string bytes = ReadAll(chain_file);
  ASSERT_GT(bytes.size(), 53u);
  CMDExportHeader h;
  // The size and digest checks below rely on the fixed layout of the first record: header at
  // offset 0, digest text at 20, next record at 53.
  memcpy(&h, bytes.data(), sizeof(h));
  EXPECT_EQ(h.type, static_cast<uint32_t>(SNAP_CMD_DATA_INTEGRITY));
  EXPECT_EQ(h.metaSize, 33u);
  uint64_t data_len = h.dataLen;
  EXPECT_EQ(data_len, bytes.size() - 53);
  // Building the string from a pointer stops at the NUL at offset 52, which leaves the 32 hex
  // digits to compare.
  EXPECT_EQ(std::string(bytes.data() + 20), Md5Hex(bytes.substr(53)));

  SnapImport lister;
  std::vector<std::string> names;
  ASSERT_EQ(lister.getImportFileSnapshotNames(names, chain_file), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2", "s3"}));

  std::vector<std::string> imported;
  // The chain was exported with base as its clone source, so base has to be in the receive folder
  // before the chain is imported.
  ASSERT_EQ(Import(base_file, recv_, "", &imported), 0);
  EXPECT_EQ(imported, std::vector<std::string>{"base"});
  imported.clear();
  ASSERT_EQ(Import(chain_file, recv_, "", &imported), 0);
  EXPECT_EQ(imported, (std::vector<std::string>{"s1", "s2", "s3"}));
  for (const char* s : {"base", "s1", "s2", "s3"}) {
    SCOPED_TRACE(s);
    std::string diff;
    EXPECT_TRUE(talvenor::testing::CompareTrees(SnapPath(s), recv_ + "/" + s, &diff)) << diff;
    std::string want, got;
    // The copy must carry the transfer UUID of its source as received UUID. Equal file contents
    // alone would not show that the snapshot is recognised as the same one later.
    ASSERT_TRUE(SnapshotTransferUuid(SnapPath(s), &want));
    talvenor::btrfs::SubvolInfo info;
    ASSERT_TRUE(talvenor::btrfs::GetSubvolInfo(recv_ + "/" + s, &info, nullptr));
    EXPECT_EQ(talvenor::btrfs::UuidText(info.received_uuid), want);
    meta_file::Pairs pairs;
    // The section of s3 was empty and left no metadata record in the export file, so the import
    // must not create a section for it.
    if (std::string(s) == "s3") {
      EXPECT_FALSE(meta_file::ReadSection(dst_meta_, s, &pairs));
      continue;
    }
    ASSERT_TRUE(meta_file::ReadSection(dst_meta_, s, &pairs));
    EXPECT_EQ(pairs, (meta_file::Pairs{{"guest_id", std::string("g-") + s},
                                       {"desc", "snapshot " + std::string(s)}}));
  }
  // A second import finds every snapshot present and receives nothing.
  imported.clear();
  EXPECT_EQ(Import(chain_file, recv_, recv_, &imported), 0);
  EXPECT_TRUE(imported.empty());
  EXPECT_EQ(Subvolumes(recv_), (std::vector<std::string>{"base", "s1", "s2", "s3"}));
}

TEST_F(ExportImportTest, DamagedOrCraftedFilesAreRefusedAndReceiveNothing) {
  std::string file = root_ + "/one.exp";
  ASSERT_EQ(Export({"base"}, {}, "", file), 0);
  std::string good = ReadAll(file);

  std::string flipped = good;
  // Toggles one bit and leaves the length alone, so nothing but the digest can reveal the change.
  flipped[flipped.size() - 100] ^= 0x01;  // inside the stream
  std::string stripped = good.substr(53);
  std::string truncated = good.substr(0, good.size() / 2);
  // A crafted name with a valid digest: "base" becomes "../x" (same length).
  std::string crafted = good;
  // The search includes the four bytes in front of the name, so that "base" elsewhere in the file
  // is not hit by chance. The name itself starts at `at + 4`, and both replacements have four
  // characters too, so no later byte moves.
  std::string name_rec = std::string("\x04\0\0\0", 4) + "base";
  size_t at = crafted.find(name_rec);
  ASSERT_NE(at, std::string::npos);
  memcpy(crafted.data() + at + 4, "../x", 4);
  Reseal(&crafted);
  // A valid name that is not the subvolume the stream creates.
  std::string renamed = good;
  memcpy(renamed.data() + at + 4, "bXse", 4);
  Reseal(&renamed);
  // What "../x" would reach from the receive folder: a writable subvolume
  // without received UUID, which the import would take for a leftover.
  std::string err;
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(dst_->Path("x"), &err)) << err;

  // The first three files fail the digest check. The last two were resealed and pass it, so they
  // show that the snapshot name is checked on its own, first for its form and then against the
  // stream.
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
  } cases[] = {{"flipped byte", flipped, SNAP_EXPORT_INTEGRITY},
               {"integrity record stripped", stripped, SNAP_EXPORT_INTEGRITY},
               {"truncated", truncated, SNAP_EXPORT_INTEGRITY},
               {"crafted name", crafted, SNAP_EXPORT_FAILURE},
               {"name differs from the stream", renamed, SNAP_EXPORT_FAILURE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = root_ + "/bad.exp";
    WriteAll(path, c.bytes);
    EXPECT_EQ(Import(path, recv_, ""), c.rc);
    EXPECT_TRUE(Subvolumes(recv_).empty());
    // Nothing is left in a receiving folder either.
    for (const auto& e : fs::directory_iterator(recv_))
      EXPECT_NE(e.path().filename().string().rfind(".importing-", 0), 0u) << e.path();
  }
  // The return codes alone do not tell the two name checks apart, so the log has to show that each
  // file was refused for the intended reason.
  EXPECT_NE(LogText().find("Failed to check md5, expect ["), std::string::npos);
  EXPECT_NE(LogText().find("Invalid snapshot name in input file"), std::string::npos);
  EXPECT_NE(LogText().find("the stream does not create snapshot [bXse]"), std::string::npos);
  // The subvolume outside the receive folder has survived, and no metadata was written for any of
  // the refused files.
  EXPECT_EQ(ULVOBtrfsIsSubVol(dst_->Path("x").c_str()), 1);
  EXPECT_FALSE(fs::exists(dst_meta_));
}

TEST_F(ExportImportTest, OnlyTrueLeftoversAreReplaced) {
  std::string file = root_ + "/one.exp";
  ASSERT_EQ(Export({"base"}, {}, "", file), 0);
  std::string err;
  // A finished snapshot of that name (read-only, not received) is kept and
  // the import fails; a writable subvolume without received UUID (what an
  // interrupted receive leaves) is replaced.
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(dst_->Path("other"), &err)) << err;
  ASSERT_TRUE(talvenor::testing::WriteFile(dst_->Path("other/big.img"), "mine"));
  ASSERT_TRUE(talvenor::testing::TakeSnapshot(dst_->Path("other"), recv_ + "/base", true, &err))
      << err;
  // The name is taken by a read-only snapshot holding the text "mine". Its file must still be
  // there after the failed import.
  EXPECT_EQ(Import(file, recv_, ""), SNAP_EXPORT_FAILURE);
  EXPECT_TRUE(fs::exists(recv_ + "/base/big.img"));
  ASSERT_EQ(ULVOBtrfsDeleteSubvolFaultTolerant((recv_ + "/base").c_str()), 0);
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(recv_ + "/base", &err)) << err;
  ASSERT_TRUE(talvenor::testing::WriteFile(recv_ + "/base/partial", "x"));
  EXPECT_EQ(Import(file, recv_, ""), 0);
  std::string diff;
  // The comparison also proves that the file "partial" is gone, so the leftover was replaced and
  // not received into.
  EXPECT_TRUE(talvenor::testing::CompareTrees(SnapPath("base"), recv_ + "/base", &diff)) << diff;
}

TEST_F(ExportImportTest, StoppedOrFailedExportsLeaveNoFile) {
  std::string target = root_ + "/out/chain.exp";
  fs::create_directories(root_ + "/out");
  // An existing file at the target survives a stopped export.
  WriteAll(target, "previous");
  // Counts whatever lies beside the target, which is where an unfinished export would show up.
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/out"))
      if (e.path().filename() != "chain.exp") ++n;
    return n;
  };
  {
    std::string token;
    Utils::genToken(token);
    pid_t job = StartExport(token, {"s1", "s2"}, {}, "", target);
    pid_t send = 0;
    ASSERT_TRUE(WaitFor([&] { return (send = ChildRunning(job, " send ")) != 0; }));
    // Freezing the send tool keeps the export in progress while the stop is requested, so the job
    // cannot finish first. The tool has to be continued afterwards, since a stopped process does
    // not act on a SIGTERM until then.
    kill(send, SIGSTOP);
    EXPECT_EQ(SnapExport::stopExport(token), 0);
    kill(send, SIGCONT);
    EXPECT_EQ(ExitCode(job), 250);
    int state = -1, code = -1;
    SyncStatus st;
    // The status outlives the job and is read after its end: a stop must be recorded as such and
    // not as a failure.
    ASSERT_TRUE(SyncStatus::initSyncStatus(st, token));
    ASSERT_TRUE(st.getState(state, code));
    EXPECT_EQ(state, SYNC_STATE_STOPPED);
    EXPECT_EQ(ReadAll(target), "previous");
    EXPECT_EQ(leftovers(), 0);
  }
  {
    // The file removed while the stream is written.
    std::string token;
    Utils::genToken(token);
    pid_t job = StartExport(token, {"s1"}, {}, "", target);
    pid_t send = 0;
    ASSERT_TRUE(WaitFor([&] { return (send = ChildRunning(job, " send ")) != 0; }));
    kill(send, SIGSTOP);
    // The tool is frozen here too, so the unfinished file disappears while there is still stream
    // to write. The target's old content stays in place to show that it was not touched.
    for (const auto& e : fs::directory_iterator(root_ + "/out"))
      if (e.path().filename() != "chain.exp") fs::remove(e.path());
    kill(send, SIGCONT);
    EXPECT_EQ(ExitCode(job), SNAP_EXPORT_FILE_REMOVED);
    EXPECT_EQ(ReadAll(target), "previous");
    EXPECT_EQ(leftovers(), 0);
  }
  {
    // A full file system under the target.
    std::string full = root_ + "/full";
    fs::create_directories(full);
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=2m"), 0);
    int rc = Export({"s1"}, {}, "", full + "/chain.exp");
    // Looked up before the unmount, because afterwards the path shows the empty folder underneath.
    // The expectations follow the unmount so that a failure does not leave the file system
    // mounted.
    bool empty = fs::is_empty(full);
    umount2(full.c_str(), MNT_DETACH);
    EXPECT_EQ(rc, SNAP_EXPORT_NO_SPACE);
    EXPECT_TRUE(empty);
  }
  // A metadata file without a section for the snapshot fails the export.
  std::string meta = root_ + "/partial-meta.conf";
  // Only s1 has a section here, so the export fails at s2. An empty section, as s3 has in the
  // fixture, is accepted; a missing one is not.
  ASSERT_TRUE(meta_file::WriteSection(meta, "s1", {{"k", "v"}}));
  EXPECT_EQ(Export({"s1", "s2"}, {}, meta, target), SNAP_EXPORT_FAILURE);
  EXPECT_EQ(ReadAll(target), "previous");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(ExportImportTest, StoppedImportRemovesTheSnapshotInProgress) {
  std::string base_file = root_ + "/base.exp";
  std::string file = root_ + "/chain.exp";
  ASSERT_EQ(Export({"base"}, {}, meta_, base_file), 0);
  ASSERT_EQ(Export({"s1", "s2"}, {"base"}, meta_, file), 0);
  ASSERT_EQ(Import(base_file, recv_, ""), 0);

  std::string token;
  pid_t job = StartImport(file, recv_, "", &token);
  pid_t receive = 0;
  // Snapshots are received in this folder of the token first. Waiting for s1 inside it, together
  // with a running receive tool, makes sure the stop hits a partly received snapshot.
  const std::string hold = SnapImport::holdingDir(token);
  ASSERT_TRUE(WaitFor(
      [&] { return fs::exists(hold + "/s1") && (receive = ChildRunning(job, " receive ")) != 0; }));
  kill(receive, SIGSTOP);
  EXPECT_EQ(SnapExport::stopExport(token), 0);
  kill(receive, SIGCONT);
  EXPECT_EQ(ExitCode(job), 250);
  // What an earlier import finished, here base and its metadata, must survive the stop. The
  // snapshot in progress leaves neither a subvolume nor a section, and its token is gone.
  EXPECT_EQ(Subvolumes(recv_), std::vector<std::string>{"base"});
  EXPECT_FALSE(fs::exists(hold));
  meta_file::Pairs pairs;
  EXPECT_TRUE(meta_file::ReadSection(dst_meta_, "base", &pairs));
  EXPECT_FALSE(meta_file::ReadSection(dst_meta_, "s1", &pairs));
  Json::Value attr;
  ASSERT_TRUE(RecvToken::getRecvTokenAttr(token, attr));
  EXPECT_TRUE(attr.isNull());
  SyncStatus st;
  int state = -1, code = -1;
  ASSERT_TRUE(SyncStatus::initSyncStatus(st, token));
  ASSERT_TRUE(st.getState(state, code));
  EXPECT_EQ(state, SYNC_STATE_STOPPED);
  // The import runs again from the start under a new token.
  EXPECT_EQ(Import(file, recv_, ""), 0);
  EXPECT_EQ(Subvolumes(recv_), (std::vector<std::string>{"base", "s1", "s2"}));
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
