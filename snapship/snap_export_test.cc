// The export file on real btrfs: the writer's bytes against a file built
// here from the format and the tool's own `btrfs send` output (also when the
// streams do not match their planned sizes and the headers are patched), and
// the import's refusal of files whose integrity record is damaged or which
// were cut short.
#include "snapship/snap_export.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "btrfsvol/btrfsvol.h"
#include "btrfsvol/process.h"
#include "snapship/receive_token.h"
#include "snapship/snap_import.h"
#include "snapship/snap_meta_file.h"
#include "snapship/sync_status.h"
#include "snapship/testing/helpers.h"
#include "snapship/utils.h"
#include "testing/btrfs_image.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;
using snapship_test::Md5Hex;
using talvenor::testing::BtrfsImage;

// --- The format, written out independently of the writer. ---------------

std::string Rec(uint32_t type, const std::string& data, const std::string& meta = "",
                uint32_t ignore = 0) {
  CMDExportHeader h{type, ignore, static_cast<uint32_t>(meta.size()), data.size()};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + meta + data;
}

std::string Str(uint32_t type, const std::string& text) {
  uint32_t len = static_cast<uint32_t>(text.size());
  return Rec(type, std::string(reinterpret_cast<const char*>(&len), 4) + text);
}

struct Named {
  std::string name, ruuid;
};

std::string HeaderRec(const Named& n) {
  return Rec(SNAP_CMD_SNAPSHOT_HEADER, Str(SNAP_CMD_NAME, n.name) + Str(SNAP_CMD_RUUID, n.ruuid));
}

struct SnapRec {
  Named self;
  bool has_parent = false;
  Named parent;
  meta_file::Pairs meta;  // no MetaSectionFile record when empty
  std::string stream;
};

std::string ExpectedFile(const std::vector<Named>& clones, const std::vector<SnapRec>& snaps) {
  std::string manage;
  if (!clones.empty()) {
    std::string body;
    for (const Named& c : clones) body += HeaderRec(c);
    manage += Rec(SNAP_CMD_CLONE_SOURCE, body);
  }
  for (const SnapRec& s : snaps) {
    std::string body = Str(SNAP_CMD_MAGIC, "88602552018140387") + HeaderRec(s.self);
    if (s.has_parent) body += Rec(SNAP_CMD_PARENT, HeaderRec(s.parent));
    if (!s.meta.empty()) {
      std::string pairs;
      for (const auto& kv : s.meta)
        pairs += Rec(SNAP_CMD_KEY_VALUE_PAIR,
                     Str(SNAP_CMD_KEY, kv.first) + Str(SNAP_CMD_VALUE, kv.second));
      body += Rec(SNAP_CMD_META_SECTION_FILE, pairs, "", 1);
    }
    body += Rec(SNAP_CMD_BTRFS_STREAM, Rec(SNAP_CMD_BTRFS_STREAM_DATA, s.stream));
    manage += Rec(SNAP_CMD_SNAPSHOT, body);
  }
  std::string version_meta(28, '\0');
  memcpy(version_meta.data(), "ulvo.share.export", 17);
  version_meta[20] = 1;
  std::string version = Rec(SNAP_CMD_VERSION, Rec(SNAP_CMD_SNAPSHOT_MANAGE, manage), version_meta);
  return Rec(SNAP_CMD_DATA_INTEGRITY, version, Md5Hex(version) + std::string(1, '\0'));
}

// Where two byte strings first differ ("" when equal), for short messages.
std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(i);
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ExportFileTest : public snapship_test::TempRootTest {
 protected:
  ExportFileTest() : TempRootTest("/tmp/tv-expfile-XXXXXX") {}
  void SetUp() override {
    TempRootTest::SetUp();
    if (HasFatalFailure()) return;
    tool_ = talvenor::btrfs::BtrfsToolPath();
    shim_ = talvenor::btrfs::ShimToolPath();
    std::string err;
    src_ = BtrfsImage::Create(root_ + "/src", 256ull << 20, &err);
    ASSERT_NE(src_, nullptr) << err;
    dst_ = BtrfsImage::Create(root_ + "/dst", 256ull << 20, &err);
    ASSERT_NE(dst_, nullptr) << err;
    // base <- s1 <- s2, read-only snapshots of "data"; s2 clones from base.
    std::string data = src_->Path("data");
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(data, &err)) << err;
    ASSERT_TRUE(talvenor::testing::FillSampleTree(data, 5, 2, &err)) << err;
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(data + "/big.img", 6 << 20, 3));
    fs::create_directories(src_->Path("snaps"));
    Snap("base");
    ASSERT_TRUE(talvenor::testing::WriteFile(data + "/added.txt", "second"));
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(data + "/more.img", 2 << 20, 4));
    Snap("s1");
    fs::copy_file(data + "/big.img", data + "/big-copy.img");
    fs::remove(data + "/added.txt");
    Snap("s2");
    meta_ = src_->Path("meta.conf");
    ASSERT_TRUE(meta_file::WriteSection(meta_, "s1", {{"guest_id", "g-1"}, {"desc", "first"}}));
    ASSERT_TRUE(meta_file::WriteSection(meta_, "s2", {}));
    recv_ = dst_->Path("recv");
    fs::create_directories(recv_);
  }
  void TearDown() override {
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
  Named Of(const std::string& name) {
    talvenor::btrfs::SubvolInfo info;
    EXPECT_TRUE(talvenor::btrfs::GetSubvolInfo(SnapPath(name), &info, nullptr));
    bool received =
        std::any_of(info.received_uuid, info.received_uuid + 16, [](uint8_t b) { return b != 0; });
    return {name, talvenor::btrfs::UuidText(received ? info.received_uuid : info.uuid)};
  }
  // What `btrfs send -e` writes for one snapshot, run here by the tool itself.
  std::string Stream(const std::string& name, const std::string& parent,
                     const std::vector<std::string>& clones) {
    std::vector<std::string> argv = {tool_, "send", "-e"};
    if (!parent.empty()) argv.insert(argv.end(), {"-p", SnapPath(parent)});
    for (const auto& c : clones) argv.insert(argv.end(), {"-c", SnapPath(c)});
    argv.push_back(SnapPath(name));
    std::string out;
    EXPECT_EQ(talvenor::btrfs::RunCapture(argv, &out, nullptr), 0);
    return out;
  }
  // Runs an export job in a child process (with `env` set there); its code.
  int Export(const std::vector<std::string>& names, const std::vector<std::string>& clones,
             const std::string& parent, const std::string& meta, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::string token;
    Utils::genToken(token);
    SnapExport prep;
    EXPECT_EQ(prep.prepareToExport(token), 0);
    std::vector<std::string> snaps, sources;
    for (const auto& n : names) snaps.push_back(SnapPath(n));
    for (const auto& c : clones) sources.push_back(SnapPath(c));
    std::string parent_path = parent.empty() ? "" : SnapPath(parent);
    pid_t pid = fork();
    if (pid == 0) {
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      SnapExport job;
      _exit(job.exportSnap(token, snaps, sources, parent_path, meta, path));
    }
    return ExitCode(pid);
  }
  // Imports a file into recv_ under a new token in a child process; its code.
  int Import(const std::string& file) {
    std::string token;
    EXPECT_EQ(RecvToken::genRecvToken(recv_, token), 0);
    SnapImport prep;
    EXPECT_EQ(prep.prepareToImport(token, file, recv_), 0);
    pid_t pid = fork();
    if (pid == 0) {
      SnapImport job;
      std::vector<std::string> imported;
      _exit(job.importSnap(token, recv_, "", file, "", imported));
    }
    int rc = ExitCode(pid);
    RecvToken::removeRecvTokenAttr(token);
    return rc;
  }
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(recv_))
      if (ULVOBtrfsIsSubVol(e.path().c_str()) == 1) out.push_back(e.path().filename().string());
    return out;
  }
  // An executable script in the test's root.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = root_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  // The expected file of the chain export below, with `tail` after each
  // stream.
  std::string ChainFile(const std::string& tail = "") {
    SnapRec s1{Of("s1"),
               true,
               Of("base"),
               {{"guest_id", "g-1"}, {"desc", "first"}},
               Stream("s1", "base", {"base"}) + tail};
    SnapRec s2{Of("s2"), true, Of("s1"), {}, Stream("s2", "s1", {"base"}) + tail};
    return ExpectedFile({Of("base")}, {s1, s2});
  }

  std::string tool_, shim_, meta_, recv_;
  std::unique_ptr<BtrfsImage> src_, dst_;
};

TEST_F(ExportFileTest, FileHoldsExactlyTheFormatAndTheToolsStreams) {
  // A lone full stream, no clone sources, no metadata.
  std::string one = root_ + "/one.exp";
  ASSERT_EQ(Export({"base"}, {}, "", "", one), 0);
  std::string want_one =
      ExpectedFile({}, {SnapRec{Of("base"), false, {}, {}, Stream("base", "", {})}});
  EXPECT_EQ(FirstDifference(ReadFile(one), want_one), "");

  // A chain against a parent, with a clone source and a metadata file whose
  // second section is empty (no record for it).
  std::string chain = root_ + "/chain.exp";
  ASSERT_EQ(Export({"s1", "s2"}, {"base"}, "base", meta_, chain), 0);
  EXPECT_EQ(FirstDifference(ReadFile(chain), ChainFile()), "");
  // Every header was right when written: nothing had to be patched.
  EXPECT_EQ(Log().find("differed from their plan"), std::string::npos) << Log();

  // And the file imports.
  EXPECT_EQ(Import(one), 0);
  EXPECT_EQ(Import(chain), 0);
  std::vector<std::string> got = Received();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"base", "s1", "s2"}));
}

// A stream whose length differs from its planned size (it changed between
// the passes, or the estimate is wrong or missing) still gives the same
// bytes: the headers are rewritten and the file is hashed again.
TEST_F(ExportFileTest, StreamsThatMissTheirPlannedSizeAreStillWrittenExactly) {
  const std::string tail = "-appended-by-the-tool";
  // Sends through a tool that adds bytes after each stream.
  std::string longer = Script("longer.sh", "\"" + tool_ +
                                               "\" \"$@\" || exit $?\n"
                                               "[ \"$1\" = send ] && printf '%s' '" +
                                               tail + "'\nexit 0\n");
  // Estimates of one snapshot that are wrong, or fail (the total estimate of
  // the job, over both snapshots, still works).
  std::string wrong = Script("wrong.sh",
                             "if [ \"$1\" = estimate-size ] && [ $# -le 7 ]; then\n"
                             "  echo About:7; exit 0\nfi\nexec \"" +
                                 shim_ + "\" \"$@\"\n");
  std::string none = Script("none.sh",
                            "if [ \"$1\" = estimate-size ] && [ $# -le 7 ]; then\n"
                            "  exit 1\nfi\nexec \"" +
                                shim_ + "\" \"$@\"\n");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string tail;
  } cases[] = {
      {"stream longer than planned", {{"TALVENOR_BTRFS_TOOL", longer}}, tail},
      {"wrong estimate", {{"TALVENOR_TVBTRFS", wrong}, {"TALVENOR_BTRFS_TOOL", tool_}}, ""},
      {"no estimate", {{"TALVENOR_TVBTRFS", none}, {"TALVENOR_BTRFS_TOOL", tool_}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    talvenor::SetLogFile(root_ + "/case.log");
    std::string file = root_ + "/chain.exp";
    ASSERT_EQ(Export({"s1", "s2"}, {"base"}, "base", meta_, file, c.env), 0);
    EXPECT_EQ(FirstDifference(ReadFile(file), ChainFile(c.tail)), "");
    EXPECT_NE(ReadFile(root_ + "/case.log").find("differed from their plan"), std::string::npos);
    fs::remove(root_ + "/case.log");
  }
}

// A job stopped, or whose file is removed, while `btrfs send` writes into
// the file, or whose send fails or fills the file system, leaves nothing
// behind and an existing file at the target untouched. The send stops itself
// before it starts (a tool wrapper), so each case hits the stream for sure.
TEST_F(ExportFileTest, StopsRemovalsAndFailuresDuringAStreamLeaveNoFile) {
  const std::string pid_file = root_ + "/send.pid";
  std::string stall =
      Script("stall.sh", "if [ \"$1\" = send ]; then echo $$ > \"" + pid_file +
                             "\"; kill -STOP $$; fi\nexec \"" + tool_ + "\" \"$@\"\n");
  std::string failing =
      Script("fail.sh", "[ \"$1\" = send ] && exit 1\nexec \"" + tool_ + "\" \"$@\"\n");
  const std::string out = root_ + "/out";
  fs::create_directories(out);
  const std::string target = out + "/chain.exp";
  std::ofstream(target) << "previous";
  auto others = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path() != target) names.push_back(e.path().filename().string());
    return names;
  };
  // The stalled send's pid, once it has stopped itself.
  auto stalled = [&]() -> pid_t {
    for (int i = 0; i < 30000; ++i) {
      std::string text = ReadFile(pid_file);
      pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
      if (pid > 0) {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && stat.compare(paren + 2, 1, "T") == 0) return pid;
      }
      usleep(1000);
    }
    return 0;
  };
  struct Case {
    const char* what;
    int rc;
  } cases[] = {{"stopped", SNAP_EXPORT_STOPPED},
               {"file removed", SNAP_EXPORT_FILE_REMOVED},
               {"send fails", SNAP_EXPORT_STREAM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pid_file);
    std::string token;
    Utils::genToken(token);
    SnapExport prep;
    ASSERT_EQ(prep.prepareToExport(token), 0);
    std::vector<std::string> snaps = {SnapPath("s1"), SnapPath("s2")};
    std::string wrapper = c.rc == SNAP_EXPORT_STREAM ? failing : stall;
    pid_t job = fork();
    if (job == 0) {
      setenv("TALVENOR_BTRFS_TOOL", wrapper.c_str(), 1);
      SnapExport e;
      _exit(e.exportSnap(token, snaps, {}, SnapPath("base"), "", target));
    }
    if (c.rc != SNAP_EXPORT_STREAM) {
      pid_t send = stalled();
      ASSERT_NE(send, 0);
      if (c.rc == SNAP_EXPORT_STOPPED) {
        EXPECT_EQ(SnapExport::stopExport(token), 0);
      } else {
        for (const std::string& n : others()) fs::remove(out + "/" + n);
      }
      kill(send, SIGCONT);
    }
    EXPECT_EQ(ExitCode(job), c.rc);
    SyncStatus st;
    int state = -1, code = -1;
    ASSERT_TRUE(SyncStatus::initSyncStatus(st, token));
    ASSERT_TRUE(st.getState(state, code));
    EXPECT_EQ(state, c.rc == SNAP_EXPORT_STOPPED ? SYNC_STATE_STOPPED : SYNC_STATE_ERROR);
    EXPECT_EQ(ReadFile(target), "previous");
    EXPECT_TRUE(others().empty());
  }
  // A file system too small for the stream.
  std::string full = root_ + "/full";
  fs::create_directories(full);
  ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m"), 0);
  int rc = Export({"base"}, {}, "", "", full + "/one.exp");
  bool empty = fs::is_empty(full);
  umount2(full.c_str(), MNT_DETACH);
  EXPECT_EQ(rc, SNAP_EXPORT_NO_SPACE);
  EXPECT_TRUE(empty);
}

// The integrity record is read whole: the 32 digits and the zero byte after
// them. A copy cut short anywhere is a failed integrity check, as a short
// read while hashing is; nothing of such a file is received.
TEST_F(ExportFileTest, DamagedIntegrityRecordsAndTruncatedCopiesAreRefused) {
  std::string file = root_ + "/one.exp";
  ASSERT_EQ(Export({"base"}, {}, "", "", file), 0);
  const std::string good = ReadFile(file);
  ASSERT_GT(good.size(), 200u);
  auto with = [&](size_t at, char c) {
    std::string b = good;
    b[at] = c;
    return b;
  };
  std::string upper = good;
  size_t letter = upper.find_first_of("abcdef", 20);
  ASSERT_LT(letter, 52u);
  upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
  } cases[] = {
      {"byte after the digest set to a digit", with(52, '0'), SNAP_EXPORT_INTEGRITY},
      {"byte after the digest set to 1", with(52, '\x01'), SNAP_EXPORT_INTEGRITY},
      {"digest in upper case", upper, SNAP_EXPORT_INTEGRITY},
      {"digest digit changed", with(20, good[20] == '0' ? '1' : '0'), SNAP_EXPORT_INTEGRITY},
      {"cut inside the digest", good.substr(0, 40), SNAP_EXPORT_INTEGRITY},
      {"cut after the digest", good.substr(0, 53), SNAP_EXPORT_INTEGRITY},
      {"cut inside the version header", good.substr(0, 60), SNAP_EXPORT_INTEGRITY},
      {"cut in the middle", good.substr(0, good.size() / 2), SNAP_EXPORT_INTEGRITY},
      {"last byte missing", good.substr(0, good.size() - 1), SNAP_EXPORT_INTEGRITY},
      // Not even a record header: nothing to check.
      {"cut inside the first header", good.substr(0, 12), SNAP_EXPORT_FAILURE},
      {"intact", good, SNAP_EXPORT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = root_ + "/bad.exp";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(Import(path), c.rc);
    if (c.rc != SNAP_EXPORT_OK) {
      EXPECT_TRUE(Received().empty());
    }
  }
  EXPECT_EQ(Received(), std::vector<std::string>{"base"});
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
