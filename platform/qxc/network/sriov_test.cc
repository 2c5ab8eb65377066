/*
 * Checks the rule set that blacklists SR-IOV use, run against a throwaway host root. The fixture
 * builds a small sysfs tree under a temporary folder and makes that folder the host root, so
 * loading and matching read the test's own files. One test writes a rule file, loads it and
 * compares the set of messages that Validate gathers for given interfaces and a version. The other
 * feeds broken rule files to Load and checks both the error code and that no rule is kept.
 */
#include "qxc/network/sriov.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

// A host root holding a sysfs tree of a few interfaces and the rule file.
class SriovRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvsriovXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    // Two ports of one VF-capable card, another card without VFs, and a
    // plain interface without a device.
    Nic("enp1s0f0", "0x8086", "0x1572", "i40e", "64");
    Nic("enp1s0f1", "0x8086", "0x1572", "i40e", "64");
    Nic("enp2s0", "0x15b3", "0x1017", "mlx5_core", "");
    fs::create_directories(root_ + "/sys/class/net/veth9");
  }
  void TearDown() override {
    // With an error code passed in, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Lays out one card as sysfs does: the attributes sit in a device folder, and the interface
  // reaches them through its "device" link. The driver is known only by where the "driver" link
  // points.
  void Nic(const std::string& name, const char* vendor, const char* device, const char* driver,
           const char* vfs) {
    const std::string dev = root_ + "/sys/devices/pci/" + name;
    fs::create_directories(dev);
    fs::create_directories(root_ + "/sys/bus/pci/drivers/" + driver);
    Write(dev + "/vendor", std::string(vendor) + "\n");
    Write(dev + "/device", std::string(device) + "\n");
    // An empty `vfs` leaves the file out altogether, which is how the tree shows a card without
    // VFs.
    if (*vfs) Write(dev + "/sriov_totalvfs", std::string(vfs) + "\n");
    fs::create_symlink(root_ + "/sys/bus/pci/drivers/" + driver, dev + "/driver");
    fs::create_directories(root_ + "/sys/class/net/" + name);
    fs::create_symlink(dev, root_ + "/sys/class/net/" + name + "/device");
  }
  // Creates missing parent folders first, since a stream cannot. Opening truncates, so a second
  // Rules call replaces the earlier rule text.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  void Rules(const std::string& text) { Write(root_ + kPelmoSRIOVBlacklistFile, text); }

  std::string root_;
};

TEST_F(SriovRules, MatchesByCardDriverVersionAndCapability) {
  Rules(
      "# card rules\n"
      "vendor=0x8086 device=0x1572 versions=1.0-2.3 message=X710 VFs need 2.4 ({nic})\n"
      "\n"
      "  driver=i40e versions=-2.3.9 message=old driver\n"
      "vendor=8086 versions=2.0- message=old driver\n"
      "sriov=no message=no VFs on {nic}\n"
      "sriov=any vendor=0x15B3 versions=7 message=ConnectX on 7\n");
  PelmoSRIOVBlacklistRuleSet set;
  ASSERT_EQ(set.Load(), 0);
  // Seven lines give five rules: the comment line and the blank line do not count.
  EXPECT_EQ(set.size(), 5u);

  // `want` is a set, so equal messages collapse. For version 2.3 both the i40e rule and the
  // open-ended vendor rule give "old driver", yet it is listed once, while {nic} keeps the card
  // rule's two messages apart.
  struct Case {
    std::vector<std::string> nics;
    const char* version;
    std::set<std::string> want;
  } cases[] = {
      {{"enp1s0f0", "enp1s0f1"},
       "2.3",
       {"X710 VFs need 2.4 (enp1s0f0)", "X710 VFs need 2.4 (enp1s0f1)", "old driver"}},
      {{"enp1s0f0"}, "2.3.9", {"old driver"}},  // above 2.3 (missing parts are 0), within -2.3.9
      {{"enp1s0f0"}, "2.4", {"old driver"}},    // only the open-ended rule
      {{"enp1s0f0"}, "1.9", {"X710 VFs need 2.4 (enp1s0f0)", "old driver"}},
      {{"enp1s0f0"}, "0.9", {"old driver"}},  // below 1.0 and 2.0, within -2.3.9
      {{"enp2s0"}, "7.0.0", {"no VFs on enp2s0", "ConnectX on 7"}},
      {{"enp2s0"}, "7.1", {"no VFs on enp2s0"}},
      {{"veth9"}, "1.0", {"no VFs on veth9"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> got;
    ASSERT_EQ(set.Validate(c.nics, c.version, got), 0) << c.version;
    EXPECT_EQ(got, c.want) << c.nics[0] << " " << c.version;
  }

  std::set<std::string> got;
  // A malformed version and a name with path parts are -EINVAL; a well-formed name that the tree
  // lacks is -ENODEV.
  EXPECT_EQ(set.Validate({"enp1s0f0"}, "2.x", got), -EINVAL);
  EXPECT_EQ(set.Validate({"enp1s0f0"}, "", got), -EINVAL);
  EXPECT_EQ(set.Validate({"eth7"}, "2.0", got), -ENODEV);
  EXPECT_EQ(set.Validate({"../../etc"}, "2.0", got), -EINVAL);
  EXPECT_EQ(set.Validate({".."}, "2.0", got), -EINVAL);

  // The sysfs folder can be given instead of the root's.
  PelmoSRIOVBlacklistRuleSet moved;
  // The rules still come from the host root; SetSysRoot redirects just the interface lookup, so
  // the rules loaded here stay in force.
  ASSERT_EQ(moved.Load(), 0);
  moved.SetSysRoot(root_ + "/elsewhere");
  EXPECT_EQ(moved.Validate({"enp1s0f0"}, "2.0", got), -ENODEV);
  fs::create_directories(root_ + "/elsewhere/class/net/enp1s0f0");
  got.clear();
  ASSERT_EQ(moved.Validate({"enp1s0f0"}, "2.0", got), 0);
  // The new folder has no device link, so the vendor and driver rules cannot match and only
  // sriov=no applies.
  EXPECT_EQ(got, (std::set<std::string>{"no VFs on enp1s0f0"}));
}

TEST_F(SriovRules, LoadRefusesBadFilesWhole) {
  PelmoSRIOVBlacklistRuleSet set;
  EXPECT_EQ(set.Load(), -ENOENT);
  const char* bad[] = {
      "vendor=0x8086\n",                // no message
      "vendor=0xzz message=x\n",        // not hex
      "colour=red message=x\n",         // unknown field
      "driver=a driver=b message=x\n",  // twice
      "versions=2.0-1.0 message=x\n",   // empty range
      "versions=- message=x\n",
      "versions=1.a message=x\n",
      "sriov=maybe message=x\n",
      "vendor 0x8086 message=x\n",  // field without '='
      "message=\n",
  };
  for (const char* text : bad) {
    // The good first line makes the size check meaningful: a bad line must also discard the rule
    // read before it.
    Rules(std::string("message=good\n") + text);
    EXPECT_EQ(set.Load(), -EINVAL) << text;
    EXPECT_EQ(set.size(), 0u) << text;
  }
  fs::remove(root_ + kPelmoSRIOVBlacklistFile);
  // A folder at the rule file's path exists but cannot be read as text, which must be told apart
  // from a missing file.
  fs::create_directories(root_ + kPelmoSRIOVBlacklistFile);
  EXPECT_EQ(set.Load(), -EIO);
}

}  // namespace
}  // namespace UlvoQXC
