// A test stand-in of the platform btrfs tool with a hold point: its "send"
// and "receive" commands wait until the test releases them, then run the
// real tool. A process started with TALVENOR_BTRFS_TOOL set to `tool()` thus
// keeps its transfer job running (pid recorded, state running) for as long as
// the test needs, whatever the machine's speed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "btrfsvol/btrfsvol.h"

namespace webreplica_test {

class HoldTool {
 public:
  // Writes the stand-in into folder `dir` (created).
  explicit HoldTool(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    tool_ = dir_ + "/btrfs-hold";
    std::ofstream out(tool_);
    out << "#!/bin/sh\n"
        << "case \"$1\" in\n"
        << "  send|receive)\n"
        << "    : > '" << dir_ << "/held'\n"
        << "    while [ ! -e '" << dir_ << "/release' ]; do sleep 0.02; done ;;\n"
        << "esac\n"
        << "exec '" << talvenor::btrfs::ShimToolPath() << "' \"$@\"\n";
    out.close();
    ::chmod(tool_.c_str(), 0755);
    Arm();
  }

  const std::string& tool() const { return tool_; }

  // The next send or receive waits again.
  void Arm() {
    std::filesystem::remove(dir_ + "/held");
    std::filesystem::remove(dir_ + "/release");
  }
  // Lets every waiting and later command run.
  void Release() { std::ofstream(dir_ + "/release").put('\n'); }
  // Whether a command reached the hold point (waits for it up to `limit`).
  bool WaitHeld(std::chrono::seconds limit = std::chrono::seconds(120)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(dir_ + "/held")) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string dir_;
  std::string tool_;
};

}  // namespace webreplica_test
