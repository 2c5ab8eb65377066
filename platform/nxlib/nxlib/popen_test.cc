// NXLIBCPopen / NXLIBCPclose: arguments reach the program as given (no
// shell), a program that cannot be started gives null, the status comes back.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "nxlib/nxlib.h"

namespace {

// Blocks until no process holds the program's output open, since end of file comes only then.
std::string ReadAll(FILE* f) {
  std::string out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(static_cast<char>(c));
  return out;
}

TEST(PopenTest, RunsWithoutShell) {
  char dir[] = "/tmp/nxlib-popen.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string marker = std::string(dir) + "/injected";
  // The cast makes the terminator a pointer of the type va_arg reads; the argument loop stops at
  // it.
  FILE* f = NXLIBCPopen("/bin/echo", "r", "a b", ("; touch " + marker).c_str(), "$(id)",
                        static_cast<char*>(nullptr));
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("a b ; touch " + marker + " $(id)\n", ReadAll(f));
  int status = NXLIBCPclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "no shell ran the arguments";

  FILE* failing = NXLIBCPopen("/bin/false", "r", static_cast<char*>(nullptr));
  // The start succeeds because exec worked; the program's own failure shows only in the status
  // from closing.
  ASSERT_NE(nullptr, failing);
  status = NXLIBCPclose(failing);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);

  EXPECT_EQ(nullptr, NXLIBCPopen((std::string(dir) + "/missing").c_str(), "r",
                                 static_cast<char*>(nullptr)));
  std::string plain = std::string(dir) + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  // A file newly made by ofstream has no execute bit, so execv fails and its errno comes back
  // through the status pipe.
  EXPECT_EQ(nullptr, NXLIBCPopen(plain.c_str(), "r", static_cast<char*>(nullptr)));
  EXPECT_EQ(nullptr, NXLIBCPopen("/bin/echo", "rw", static_cast<char*>(nullptr)));
  // stdin was never registered, so the call returns before fclose and leaves it open.
  EXPECT_EQ(-1, NXLIBCPclose(stdin));

  FILE* in = NXLIBCPopen("/bin/sh", "w", "-c", ("cat > " + marker + ".out").c_str(),
                         static_cast<char*>(nullptr));
  ASSERT_NE(nullptr, in);
  fputs("written\n", in);
  // Closing gives cat its end of input and waits for the shell, so the file is complete before it
  // is read.
  NXLIBCPclose(in);
  std::ifstream got(marker + ".out");
  std::string line;
  std::getline(got, line);
  EXPECT_EQ("written", line);
  std::string cmd = std::string("rm -rf ") + dir;
  (void)!system(cmd.c_str());
}

}  // namespace
