// A fresh host root of the test's own with an empty etc/talvenor, and the
// host settings file (host.conf) written whole by the case.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace testing {

class HostConfRoot : public ::testing::Test {
 protected:
  explicit HostConfRoot(const std::string& name) : name_(name) {}
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / (name_ + "." + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "etc/talvenor");
    talvenor::SetHostRoot(root_.string());
  }
  void TearDown() override {
    talvenor::SetHostRoot("");
    std::filesystem::remove_all(root_);
  }
  // Replaces the settings file with `text`.
  void Write(const std::string& text) {
    std::ofstream(root_ / "etc/talvenor/host.conf", std::ios::trunc) << text;
  }
  std::filesystem::path root_;

 private:
  std::string name_;
};

}  // namespace testing
}  // namespace UlvoQXC
