#include "qxc/network/sriov_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

TEST(SriovPool, PhysicalFunctionsAreTheInterfacesWithVirtualFunctions) {
  char tmpl[] = "/tmp/tvsriovpoolXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  talvenor::SetHostRoot(root);
  auto nic = [&](const std::string& name, const char* vfs) {
    const std::string dev = root + "/sys/devices/pci/" + name;
    fs::create_directories(dev);
    if (vfs) std::ofstream(dev + "/sriov_totalvfs") << vfs;
    fs::create_directories(root + "/sys/class/net/" + name);
    fs::create_symlink(dev, root + "/sys/class/net/" + name + "/device");
  };
  // No sysfs tree at all: nothing.
  EXPECT_TRUE(SRIOVPhysicalFunctions().empty());
  nic("enp2s0f1", "64\n");
  nic("enp2s0f0", "8");
  nic("eno1", "0\n");          // a function that offers none
  nic("enp3s0", nullptr);      // no SR-IOV at all
  nic("enp4s0", "many\n");     // unreadable count
  nic("bad'name", "4\n");      // a name no network may carry
  fs::create_directories(root + "/sys/class/net/veth0");  // no device
  EXPECT_EQ(SRIOVPhysicalFunctions(), (std::vector<std::string>{"enp2s0f0", "enp2s0f1"}));
  // Another sysfs folder when asked.
  EXPECT_TRUE(SRIOVPhysicalFunctions(root + "/nowhere").empty());
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace UlvoQXC
