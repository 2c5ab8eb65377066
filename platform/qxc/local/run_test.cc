#include "qxc/local/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace UlvoQXC {
namespace {

long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

TEST(RunTest, ExitCodeOutputAndInput) {
  struct Case {
    std::vector<std::string> argv;
    int rc;
    std::string out;
  } cases[] = {
      // Standard output is the answer, the error stream apart; the exit
      // code as it was.
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n"},
      // Arguments pass as they are, without a shell.
      {{"/bin/echo", "a b", "$HOME", ";", "c"}, 0, "a b $HOME ; c\n"},
      // Standard input is empty: a reader ends at once.
      {{"/bin/cat"}, 0, ""},
      // A program that cannot start: as a child whose exec failed.
      {{"/nonexistent/program", "x"}, 127, ""},
      {{"/etc/hostname"}, 127, ""},
  };
  for (const auto& c : cases) {
    std::string out = "left over";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(QXCRunArgv(c.argv, &out), c.rc) << c.argv[0];
    EXPECT_EQ(out, c.out) << c.argv[0];
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.argv[0];
  }
  std::string out, err;
  EXPECT_EQ(QXCRunArgv({"/bin/sh", "-c", "echo noise >&2; echo answer"}, &out, &err), 0);
  EXPECT_EQ(out, "answer\n");
  EXPECT_EQ(err, "noise\n");
  EXPECT_EQ(QXCRunArgv({}), -1);
  EXPECT_EQ(QXCRunArgv({"/bin/true"}), 0);
}

TEST(RunTest, OutputIntoADescriptorAndErrorApart) {
  char path[] = "/tmp/qxc-run-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string err;
  EXPECT_EQ(QXCRunArgvToFd({"/bin/sh", "-c", "echo to-file; echo to-err >&2"}, fd, &err), 0);
  EXPECT_EQ(err, "to-err\n");
  char buf[64] = {};
  EXPECT_EQ(pread(fd, buf, sizeof(buf) - 1, 0), 8);
  EXPECT_STREQ(buf, "to-file\n");
  close(fd);
  unlink(path);
  EXPECT_EQ(QXCRunArgvToFd({"/bin/true"}, -1), -1);
}

TEST(RunTest, ALargeCallerIsNotCopiedForItsChild) {
  // The memory a caller writes after a run takes no copy-on-write faults:
  // the child never held a copy of it.
  const size_t bytes = 64u << 20;
  char* mem = static_cast<char*>(std::malloc(bytes));
  ASSERT_NE(mem, nullptr);
  const long page = sysconf(_SC_PAGESIZE);
  for (size_t i = 0; i < bytes; i += page) mem[i] = 1;
  long faults = 0;
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(QXCRunArgv({"/bin/true"}), 0);
    const long before = MinorFaults();
    for (size_t i = 0; i < bytes; i += page) mem[i] = static_cast<char>(round);
    faults += MinorFaults() - before;
  }
  std::free(mem);
  // A copied caller faults on every page it writes (16384 a round here).
  EXPECT_LT(faults, 5 * 1000) << faults << " faults over 5 rounds";
}

}  // namespace
}  // namespace UlvoQXC
