/*
 * Checks the file, text and fork helpers of the library against real files and a real child
 * process. File tests share a fixture that gives each test its own temporary directory, and they
 * compare exact file bytes, return values and error codes. An error code is read right after the
 * call it belongs to, since the next library call replaces it.
 */
#include "nxlib/nxlib.h"

#include <sys/wait.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A fresh directory per test means no test sees another's files, and counting the directory's
// entries can reveal leftovers.
class NxlibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nxlib_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(NxlibTest, ExistAndTouch) {
  std::string f = Path("flag");
  EXPECT_FALSE(NXLIBCFileExist(f.c_str()));
  EXPECT_EQ(NXLIBCErrGet(), NXLIB_ERR_NO_SUCH_FILE);
  EXPECT_FALSE(NXLIBCFileExist(nullptr));
  EXPECT_EQ(NXLIBCFileTouch(f.c_str()), 0);
  EXPECT_TRUE(NXLIBCFileExist(f.c_str()));
  EXPECT_TRUE(NXLIBCFileExist(dir_.c_str()));

  // Touching an existing file keeps its content and moves its time forward.
  Write(f, "keep");
  // Setting the time back to second 1000 makes the change visible at once, without sleeping
  // between two touches.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old_times, 0), 0);
  EXPECT_EQ(NXLIBCFileTouch(f.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(Read(f), "keep");

  // Touch creates the file but not its directories, so the open fails with ENOENT.
  EXPECT_NE(NXLIBCFileTouch(Path("missing/dir/flag").c_str()), 0);
  EXPECT_EQ(NXLIBCErrGet(), NXLIB_ERR_NO_SUCH_FILE);
}

TEST_F(NxlibTest, GetKeyValue) {
  std::string f = Path("conf");
  // The data covers quoted, padded and empty values, a repeated key, a line without "=" and a last
  // line without a line feed.
  Write(f,
        "# comment=1\n"
        "node_id=\"1234-abcd\"\n"
        "  spaced  =  plain value  \n"
        "empty=\n"
        "quoted_empty=\"\"\n"
        "node_id=second\n"
        "no equals sign\n"
        "last=tail");
  struct Case {
    const char* key;
    // The size told to the function, which may be smaller than the real buffer: 5 leaves room for
    // "1234" and the NUL.
    size_t size;
    int result;
    const char* value;
  } cases[] = {
      {"node_id", 128, 9, "1234-abcd"},  // quotes removed, first line wins
      {"spaced", 128, 11, "plain value"}, {"empty", 128, 0, ""},
      {"quoted_empty", 128, 0, ""},       {"last", 128, 4, "tail"},  // no final line feed
      {"node_id", 5, 4, "1234"},                                     // cut to the buffer
      {"comment", 128, -1, nullptr},      {"absent", 128, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    char buf[128] = "unchanged";
    EXPECT_EQ(NXLIBCFileGetKeyValue(f.c_str(), c.key, buf, c.size, 0), c.result);
    if (c.value) {
      EXPECT_STREQ(buf, c.value);
    }
  }
  char buf[16];
  EXPECT_EQ(NXLIBCFileGetKeyValue(Path("nofile").c_str(), "k", buf, sizeof(buf), 0), -1);
  EXPECT_EQ(NXLIBCErrGet(), NXLIB_ERR_NO_SUCH_FILE);
  // With size 0 there is no room even for the NUL, so the call is refused before the file is read.
  EXPECT_EQ(NXLIBCFileGetKeyValue(f.c_str(), "node_id", buf, 0, 0), -1);
  EXPECT_EQ(NXLIBCErrGet(), NXLIB_ERR_BAD_PARAMETER);
}

TEST_F(NxlibTest, SetKeyValueReplacesAtomically) {
  std::string f = Path("node.info");
  ASSERT_EQ(NXLIBCFileSetKeyValue(f.c_str(), "node_id", "u-1", nullptr), 0);
  EXPECT_EQ(Read(f), "node_id=\"u-1\"\n");

  Write(f, "a=1\nnode_id=old\n# keep me\nnode_id=dup\nb=2\n");
  // 0600 differs from the 0644 used for new files, so a rewrite that lost the old mode would show
  // in the check below.
  ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  ASSERT_EQ(NXLIBCFileSetKeyValue(f.c_str(), "node_id", "u-2", "%s=\"%s\"\n"), 0);
  EXPECT_EQ(Read(f), "a=1\nnode_id=\"u-2\"\n# keep me\nb=2\n");
  // This format has no line feed; the expected "c=3\n" shows that one is added.
  ASSERT_EQ(NXLIBCFileSetKeyValue(f.c_str(), "c", "3", "%s=%s"), 0);
  EXPECT_EQ(Read(f), "a=1\nnode_id=\"u-2\"\n# keep me\nb=2\nc=3\n");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  char buf[16];
  EXPECT_EQ(NXLIBCFileGetKeyValue(f.c_str(), "node_id", buf, sizeof(buf), 0), 3);
  EXPECT_STREQ(buf, "u-2");

  // Refused input leaves the file as it was.
  const char* bad[][3] = {
      {"k=x", "v", nullptr}, {"k", "v\nz=1", nullptr}, {"", "v", nullptr},
      {"k", "v", "%s=%d\n"}, {"k", "v", "%s\n"},       {"k", "v", "%s=%s%n"},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(std::string(b[0]) + "|" + b[1] + "|" + (b[2] ? b[2] : "null"));
    EXPECT_EQ(NXLIBCFileSetKeyValue(f.c_str(), b[0], b[1], b[2]), -1);
    EXPECT_EQ(NXLIBCErrGet(), NXLIB_ERR_BAD_PARAMETER);
  }
  EXPECT_EQ(Read(f), "a=1\nnode_id=\"u-2\"\n# keep me\nb=2\nc=3\n");
  // A missing file alone is accepted, so this call gets past the reading and fails when the
  // temporary file can't be created in the missing directory.
  EXPECT_EQ(NXLIBCFileSetKeyValue(Path("nodir/f").c_str(), "k", "v", nullptr), -1);
  // No temporary file is left behind.
  size_t entries = 0;
  // Only node.info may remain after the successful writes and the refused ones.
  for (auto& e : fs::directory_iterator(dir_)) entries += e.exists();
  EXPECT_EQ(entries, 1u);
}

TEST_F(NxlibTest, TmpNameMakesUniqueFiles) {
  char a[1024], b[1024];
  // The directory is given once with and once without its final slash, as both forms are accepted.
  ASSERT_EQ(NXLIBCFileITmpName((dir_ + "/").c_str(), a, sizeof(a)), 0);
  ASSERT_EQ(NXLIBCFileITmpName(dir_.c_str(), b, sizeof(b)), 0);
  EXPECT_STRNE(a, b);
  for (const char* p : {a, b}) {
    EXPECT_EQ(fs::path(p).parent_path(), fs::path(dir_));
    struct stat st;
    ASSERT_EQ(stat(p, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Eight bytes can't hold even the directory part, so the length check fails before a file is
  // made.
  char small[8];
  EXPECT_EQ(NXLIBCFileITmpName(dir_.c_str(), small, sizeof(small)), -1);
  EXPECT_EQ(NXLIBCErrGet(), NXLIB_ERR_NAME_TOO_LONG);
  EXPECT_EQ(NXLIBCFileITmpName(Path("missing").c_str(), a, sizeof(a)), -1);
  EXPECT_EQ(NXLIBCFileITmpName(nullptr, a, sizeof(a)), -1);
}

}  // namespace

TEST(NxlibStr, TrimSpaceTrimsBothEndsInPlace) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"  a b \t\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}, {"\nx y\r", "x y"}};
  for (const auto& c : cases) {
    // Trimming works in place, so each literal is first copied into a writable buffer.
    char buf[32];
    snprintf(buf, sizeof(buf), "%s", c.in);
    EXPECT_EQ(NXLIBCStrTrimSpace(buf), buf);
    EXPECT_STREQ(buf, c.out) << "[" << c.in << "]";
  }
  EXPECT_EQ(NXLIBCStrTrimSpace(nullptr), nullptr);
  EXPECT_EQ(NXLIBCErrGet(), NXLIB_ERR_BAD_PARAMETER);
}

TEST(NxlibProc, ForkExGivesTheChildANewSessionAndNullStreams) {
  // The child's own stdout goes to /dev/null, so it reports through a pipe, whose descriptors the
  // redirection of 0 to 2 leaves alone.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int pid = NXLIBCProcForkEx(NXLIB_FORK_NEW_SESSION | NXLIB_FORK_NULL_STDIO);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Report: own session leader, and stdout no longer the parent's.
    struct stat out {}, nul {};
    // Equal st_rdev values mean that both refer to the same device, however each was opened.
    bool on_null = fstat(1, &out) == 0 && stat("/dev/null", &nul) == 0 &&
                   out.st_rdev == nul.st_rdev;
    char r[2] = {getsid(0) == getpid() ? 'S' : '-', on_null ? 'N' : '-'};
    // _exit ends the child without running the exit handlers and stream flushes inherited from the
    // test program.
    if (write(pipefd[1], r, 2) != 2) _exit(2);
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // blocking forever.
  close(pipefd[1]);
  char r[2] = {0, 0};
  ASSERT_EQ(read(pipefd[0], r, 2), 2);
  close(pipefd[0]);
  int st = 0;
  // Waiting also reaps the child, so no zombie stays behind for later tests.
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_EQ(r[0], 'S');
  EXPECT_EQ(r[1], 'N');
}
