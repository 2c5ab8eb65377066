// Test helpers: a fixture whose host root and log file live in a fresh
// temporary folder, removed with everything in it after each test, and the
// digest text that export files carry.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace snapship_test {

// The MD5 digest of `data` as 32 lowercase hex digits.
inline std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  char hex[33];
  for (unsigned i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return std::string(hex, 32);
}

class TempRootTest : public ::testing::Test {
 protected:
  // `tmpl` names the folder, as for mkdtemp ("/tmp/name-XXXXXX").
  explicit TempRootTest(const char* tmpl) : tmpl_(tmpl) {}

  // Derived fixtures call this first and stop on HasFatalFailure().
  void SetUp() override {
    std::string tmpl = tmpl_;
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    saved_root_ = talvenor::HostRoot();
    talvenor::SetHostRoot(root_);
    talvenor::SetLogFile(root_ + "/test.log");
  }
  // Derived fixtures release what lives under the root first, then call this.
  void TearDown() override {
    talvenor::SetHostRoot(saved_root_);
    talvenor::SetLogFile("");
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Everything logged so far in this test.
  std::string Log() const { return ReadFile(root_ + "/test.log"); }

  std::string root_;
  std::string saved_root_;

 private:
  std::string tmpl_;
};

}  // namespace snapship_test
