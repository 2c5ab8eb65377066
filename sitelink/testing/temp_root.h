// Test helper: a private host root in a temporary folder, with the log file
// inside it, removed with everything in it at the end.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace sitelink_test {

class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/sitelink_test.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path_ = made ? made : "";
    talvenor::SetHostRoot(path_);
    talvenor::SetLogFile(path_ + "/test.log");
  }
  ~TempRoot() {
    talvenor::SetLogFile("");
    talvenor::SetHostRoot("/");
    if (!path_.empty())
      ::nftw(
          path_.c_str(),
          [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // Everything logged so far.
  std::string Log() const { return ReadFile(path_ + "/test.log"); }
  // Forgets what was logged so far.
  void ClearLog() const { std::ofstream(path_ + "/test.log", std::ios::trunc); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

 private:
  std::string path_;
};

}  // namespace sitelink_test
