#include "talvenor/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace talvenor {
namespace {

TEST(ChildTest, AnswerOnStandardOutputErrorKeptApart) {
  struct Case {
    std::vector<std::string> argv;
    int rc;
    std::string out, err;
  } cases[] = {
      // Noise on the error stream around the answer: the answer alone is
      // read (a client whose agent complains about a missing terminal).
      {{"/bin/sh", "-c",
        "echo 'Authorization not available. Check if polkit service is running' >&2; "
        "echo 'shut off'; echo 'more noise' >&2"},
       0,
       "shut off\n",
       "Authorization not available. Check if polkit service is running\nmore noise\n"},
      // A failure: its reason on the error stream, nothing answered.
      {{"/bin/sh", "-c", "echo \"error: failed to get domain 'x'\" >&2; exit 1"},
       1,
       "",
       "error: failed to get domain 'x'\n"},
      // Arguments pass as they are, without a shell.
      {{"/bin/echo", "a b", "$HOME", ";", "c"}, 0, "a b $HOME ; c\n", ""},
      // Standard input is empty: a reader ends at once.
      {{"/bin/cat"}, 0, "", ""},
      // A program that cannot start: as a child whose exec failed.
      {{"/nonexistent/program", "x"}, 127, "", ""},
      {{"/etc/hostname"}, 127, "", ""},
      // A child ended by a signal.
      {{"/bin/sh", "-c", "kill -KILL $$"}, -1, "", ""},
  };
  for (const auto& c : cases) {
    ChildRun run;
    run.out = "left over";
    EXPECT_EQ(RunChild(c.argv, &run), c.rc) << c.argv.back();
    EXPECT_EQ(run.out, c.out) << c.argv.back();
    EXPECT_EQ(run.err, c.err) << c.argv.back();
  }
  EXPECT_EQ(RunChild({}, nullptr), -1);
  EXPECT_EQ(RunChild({"/bin/true"}, nullptr), 0);
}

TEST(ChildTest, BothStreamsFullAtOnceDoNotStall) {
  // More than a pipe holds on each stream, the error stream first: a reader
  // of one stream alone would wait for ever.
  ChildRun run;
  ASSERT_EQ(RunChild({"/bin/sh", "-c",
                      "head -c 300000 /dev/zero | tr '\\0' e >&2; "
                      "head -c 300000 /dev/zero | tr '\\0' o"},
                     &run),
            0);
  EXPECT_EQ(run.out, std::string(300000, 'o'));
  EXPECT_EQ(run.err, std::string(300000, 'e'));
}

TEST(ChildTest, OutputIntoADescriptorLinesAndRunningPid) {
  char path[] = "/tmp/child-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ChildRun to_file;
  to_file.out_fd = fd;
  EXPECT_EQ(RunChild({"/bin/sh", "-c", "echo to-file; echo to-err >&2"}, &to_file), 0);
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(to_file.err, "to-err\n");
  char buf[64] = {};
  EXPECT_EQ(pread(fd, buf, sizeof(buf) - 1, 0), 8);
  EXPECT_STREQ(buf, "to-file\n");
  close(fd);
  unlink(path);

  // Lines of the answer as they come, while the slot names the child.
  std::atomic<pid_t> slot{0};
  std::vector<std::string> lines;
  std::vector<pid_t> seen;
  ChildRun run;
  run.running = &slot;
  run.on_line = [&](const std::string& l) {
    lines.push_back(l);
    seen.push_back(slot.load());
  };
  EXPECT_EQ(RunChild({"/bin/sh", "-c", "printf 'one\\ntwo\\r\\n\\nthree'; echo err >&2"}, &run),
            0);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GT(seen[0], 0);
  EXPECT_EQ(slot.load(), 0);
}

TEST(ChildTest, ACallerWithATerminalGivesItsChildNone) {
  // A process whose controlling terminal is a pseudo-terminal runs a child
  // that tries to open its terminal, reads its input and asks whether it is
  // a terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    if (setsid() < 0) _exit(10);
    const int tty = open(slave.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(11);
    dup2(tty, 0);
    // The caller itself has the terminal.
    const int own = open("/dev/tty", O_RDONLY | O_NOCTTY);
    if (own < 0) _exit(12);
    close(own);
    ChildRun run;
    const int rc = RunChild(
        {"/bin/sh", "-c",
         "if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo no-tty; fi; "
         "if [ -t 0 ]; then echo input-tty; else echo input-plain; fi; "
         "cat; echo end"},
        &run);
    std::string said = std::to_string(rc) + ":" + run.out;
    if (write(report[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(13);
    _exit(0);
  }
  close(report[1]);
  // Input typed on the terminal meanwhile never reaches the child.
  const char typed[] = "typed\n";
  ASSERT_EQ(write(master, typed, sizeof(typed) - 1), static_cast<ssize_t>(sizeof(typed) - 1));
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof(buf))) > 0;) said.append(buf, n);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(said, "0:no-tty\ninput-plain\nend\n");
}

TEST(ChildTest, ErrorLine) {
  struct Case {
    std::string err, line;
  } cases[] = {
      {"", ""},
      {"\n \n", ""},
      {"error: failed to get domain 'x'\n", "error: failed to get domain 'x'"},
      {"warning: one\n  error: the last  \n\n", "error: the last"},
      {std::string(600, 'x'), std::string(512, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(ChildErrorLine(c.err), c.line) << c.err;
}

}  // namespace
}  // namespace talvenor
