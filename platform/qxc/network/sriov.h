// SR-IOV blacklist of the virtual NAS guest: which physical interfaces a
// guest of a given version cannot use through virtual functions.
//
// Rule file (default <root>/var/packages/Talvenor/target/etc/qxc/
// sriov_pelmo_blacklist.conf): one rule per line; blank lines and lines
// starting with '#' are skipped. A rule is blank-separated key=value
// fields, ending in `message=` whose value is the rest of the line:
//   vendor=0x8086 device=0x1572 versions=1.0-2.3 message=X710 needs 2.4
// Fields (all but message optional; an absent one matches anything):
//   vendor, device  PCI ids in hex (0x optional, any case), as in the
//                   interface's sysfs files device/vendor and device/device
//   driver          the interface's driver (name of device/driver)
//   versions        guest versions the rule applies to: "A-B" (both
//                   inclusive), "A-", "-B", "A" alone, or "*"; versions are
//                   dot-separated decimal numbers compared part by part
//                   (missing parts count as 0)
//   sriov           "yes" (default): only interfaces with virtual
//                   functions (device/sriov_totalvfs above 0); "no": only
//                   interfaces without; "any"
//   message         the text reported when the rule matches; "{nic}" in it
//                   becomes the interface id
// A rule matches an interface when every field given matches. An unknown
// key, a field given twice, a bad value or a rule without message makes
// Load fail with the line number logged.
//
// Interfaces are read from sysfs through the host root
// (<root>/sys/class/net/<name>/...), the name found as in qxc/network/network.h.
//
// Thread safety: a rule set is filled by Load and then only read; Validate
// may run on several threads at once.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace UlvoQXC {

// Where validate reads the rules (a fixed path, resolved under the root).
inline constexpr char kPelmoSRIOVBlacklistFile[] =
    "/var/packages/Talvenor/target/etc/qxc/sriov_pelmo_blacklist.conf";

// What sysfs tells about one interface.
struct SRIOVNicInfo {
  std::string id;      // interface id as asked
  std::string name;    // kernel name
  std::string vendor;  // "0x8086" (lower case, "" when unknown)
  std::string device;
  std::string driver;
  int total_vfs = 0;  // device/sriov_totalvfs (0 when absent)
};

class PelmoSRIOVBlacklistRule {
 public:
  // Fills the rule from one line; false (with `why`) when it is not a rule.
  bool Parse(const std::string& line, std::string* why);
  bool Matches(const SRIOVNicInfo& nic, const std::vector<unsigned long>& version) const;
  // The message for one interface.
  std::string Message(const SRIOVNicInfo& nic) const;

 private:
  std::string vendor_, device_, driver_, message_;
  std::vector<unsigned long> min_, max_;  // empty: unbounded
  bool has_min_ = false, has_max_ = false;
  int sriov_ = 1;  // 1 yes, 0 no, -1 any
};

class PelmoSRIOVBlacklistRuleSet {
 public:
  // Reads the rules of a file (`path` is a fixed path resolved under the
  // host root). 0, or negative: -ENOENT missing, -EIO unreadable or not a
  // regular file, -EINVAL a bad line. The previous rules are dropped
  // either way.
  int Load(const std::string& path = kPelmoSRIOVBlacklistFile);
  // Checks interfaces of this host for a guest version; `messages` gets the
  // messages of every matching rule (each text once). 0, or negative:
  // -EINVAL for a version that is not dotted numbers or an id that cannot
  // name an interface, -ENODEV for an interface not present in sysfs.
  int Validate(const std::vector<std::string>& nics, const std::string& version,
               std::set<std::string>& messages) const;

  // The sysfs folder to read (default: <root>/sys).
  void SetSysRoot(const std::string& dir) { sys_root_ = dir; }
  size_t size() const { return rules_.size(); }

  // Dotted decimal version parts; false when the text is not one.
  static bool ParseVersion(const std::string& text, std::vector<unsigned long>* out);

 private:
  int ReadNic(const std::string& id, SRIOVNicInfo* nic) const;

  std::vector<PelmoSRIOVBlacklistRule> rules_;
  std::string sys_root_;
};

}  // namespace UlvoQXC
