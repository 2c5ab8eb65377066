/*
 * Decides which of this host's network interfaces a guest version may not use, and collects the
 * texts that say why. Load turns each line of the rule file into a rule through Parse, and
 * ParseVersion reads both the rules' bounds and the version being checked. Validate then reads
 * each interface from sysfs and tries every loaded rule on it. PCI ids from the file and from
 * sysfs pass through the same canonical form, so plain string comparison is enough when matching.
 * Load has to run before Validate, since an empty rule set matches nothing.
 */
#include "qxc/network/sriov.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qxc/store/dashboard.h"
#include "qxc/network/network.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

// Largest rule file Load accepts, 1048576 bytes; a bigger one gives -EIO before any line is read.
constexpr size_t kMaxRuleFile = 1 << 20;

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A PCI id in canonical form "0x" + lower-case hex; "" when not hex.
std::string PciId(const std::string& text) {
  std::string t = Lower(Trim(text));
  if (t.rfind("0x", 0) == 0) t = t.substr(2);
  // The limit of eight digits is applied before leading zeros go, so a longer id is refused even
  // if its extra digits are zeros.
  if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdef") != std::string::npos)
    return "";
  t.erase(0, std::min(t.find_first_not_of('0'), t.size() - 1));  // 0x08086 == 0x8086
  return "0x" + t;
}

// <0, 0, >0 as a is below, equal to, above b (missing parts are 0).
int Compare(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // Padding with 0 makes 2.3 equal to 2.3.0 but lower than 2.3.1, so a rule with
    // versions=1.0-2.3 does not cover guest version 2.3.1.
    const unsigned long x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// First line of a small sysfs file ("" when unreadable).
std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return Trim(line.substr(0, 256));
}

// "yes", "no" or "any" as 1, 0 or -1 in *sriov; false (nothing set) for any other text.
bool SriovChoice(const std::string& value, int* sriov) {
  if (value == "yes") {
    *sriov = 1;
  } else if (value == "no") {
    *sriov = 0;
  } else if (value == "any") {
    *sriov = -1;
  } else {
    return false;
  }
  return true;
}

// The bounds of "lo-hi" (one end may be empty) or "v" (lo = hi); false for a bad or reversed range.
bool VersionRange(const std::string& value, bool* has_min, std::vector<unsigned long>* min,
                  bool* has_max, std::vector<unsigned long>* max) {
  // Only the first '-' splits. "1.0-2.3" gives 1.0 and 2.3, "2.0-" has no upper bound, and "2.4"
  // sets both bounds to 2.4. In "1-2-3" the upper part "2-3" fails in ParseVersion.
  const size_t dash = value.find('-');
  const std::string lo = dash == std::string::npos ? value : value.substr(0, dash);
  const std::string hi = dash == std::string::npos ? value : value.substr(dash + 1);
  *has_min = !lo.empty();
  *has_max = !hi.empty();
  // Order matters: a bound is parsed only when present, and Compare runs only once both have
  // parsed. A lone "-" or an empty value has neither bound and is refused.
  return !((!*has_min && !*has_max) ||
           (*has_min && !PelmoSRIOVBlacklistRuleSet::ParseVersion(lo, min)) ||
           (*has_max && !PelmoSRIOVBlacklistRuleSet::ParseVersion(hi, max)) ||
           (*has_min && *has_max && Compare(*min, *max) > 0));
}

}  // namespace

// Writes to `out` only on success, so a failed call leaves the caller's parts as they were.
bool PelmoSRIOVBlacklistRuleSet::ParseVersion(const std::string& text,
                                              std::vector<unsigned long>* out) {
  std::vector<unsigned long> parts;
  if (text.empty() || text.size() > 64) return false;
  size_t pos = 0;
  for (;;) {
    size_t dot = text.find('.', pos);
    std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // An empty part catches "1..2", ".1" and "1."; nine digits at most keep a part within
    // 999999999, which fits even a 32-bit unsigned long.
    if (part.empty() || part.size() > 9 ||
        part.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    parts.push_back(std::strtoul(part.c_str(), nullptr, 10));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  *out = parts;
  return true;
}

// Walks the line field by field and succeeds only on reaching message, so a rule without one fails
// after the loop. A false return can leave some members already set; Load discards such a rule.
bool PelmoSRIOVBlacklistRule::Parse(const std::string& line, std::string* why) {
  std::set<std::string> seen;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) break;
    const size_t eq = line.find('=', pos);
    const size_t blank = line.find_first_of(" \t", pos);
    // The '=' must come before the next blank; otherwise "vendor device=0x1572" would be read as
    // one key with a blank in it.
    if (eq == std::string::npos || (blank != std::string::npos && blank < eq)) {
      *why = "field without '='";
      return false;
    }
    const std::string key = line.substr(pos, eq - pos);
    if (!seen.insert(key).second) {
      *why = "field given twice: " + key;
      return false;
    }
    // Takes everything up to the end of the line, blanks and further '=' included, so a field
    // written after message becomes part of its text.
    if (key == "message") {
      message_ = Trim(line.substr(eq + 1));
      if (message_.empty()) {
        *why = "empty message";
        return false;
      }
      return true;
    }
    const size_t end = line.find_first_of(" \t", eq + 1);
    const std::string value =
        line.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    // Moves past the value before the key is examined, which lets the "*" case below continue
    // without looping on the same field.
    pos = end == std::string::npos ? line.size() : end;
    if (key == "vendor" || key == "device") {
      const std::string id = PciId(value);
      if (id.empty()) {
        *why = "bad PCI id: " + value;
        return false;
      }
      (key == "vendor" ? vendor_ : device_) = id;
    } else if (key == "driver") {
      if (value.empty()) {
        *why = "empty driver";
        return false;
      }
      driver_ = value;
    } else if (key == "sriov") {
      if (!SriovChoice(value, &sriov_)) {
        *why = "sriov must be yes, no or any";
        return false;
      }
    } else if (key == "versions") {
      // Leaves both bounds unset, the same as giving no versions field.
      if (value == "*") continue;
      if (!VersionRange(value, &has_min_, &min_, &has_max_, &max_)) {
        *why = "bad versions: " + value;
        return false;
      }
    } else {
      *why = "unknown field: " + key;
      return false;
    }
  }
  *why = "no message";
  return false;
}

// An empty rule field is skipped, but an empty value on the interface's side is not a wildcard: a
// rule naming a driver does not match an interface whose driver is unknown.
bool PelmoSRIOVBlacklistRule::Matches(const SRIOVNicInfo& nic,
                                      const std::vector<unsigned long>& version) const {
  if (sriov_ == 1 && nic.total_vfs <= 0) return false;
  if (sriov_ == 0 && nic.total_vfs > 0) return false;
  if (!vendor_.empty() && vendor_ != nic.vendor) return false;
  if (!device_.empty() && device_ != nic.device) return false;
  if (!driver_.empty() && driver_ != nic.driver) return false;
  if (has_min_ && Compare(version, min_) < 0) return false;
  if (has_max_ && Compare(version, max_) > 0) return false;
  return true;
}

std::string PelmoSRIOVBlacklistRule::Message(const SRIOVNicInfo& nic) const {
  std::string out = message_;
  // The search resumes behind the inserted id, so an id that itself contains "{nic}" is not
  // expanded again and the loop ends.
  for (size_t p = out.find("{nic}"); p != std::string::npos;
       p = out.find("{nic}", p + nic.id.size())) {
    out.replace(p, 5, nic.id);
  }
  return out;
}

int PelmoSRIOVBlacklistRuleSet::Load(const std::string& path) {
  rules_.clear();
  const std::string file = talvenor::RootPath(path);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return errno == ENOENT ? -ENOENT : -EIO;
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxRuleFile) return -EIO;
  std::ifstream in(file);
  if (!in) return -EIO;
  // Rules gather here and reach rules_ only after the whole file has parsed, so one bad line
  // leaves the set empty, not half filled.
  std::vector<PelmoSRIOVBlacklistRule> rules;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts blank and comment lines too, so the logged number is the one an editor shows.
    ++number;
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    PelmoSRIOVBlacklistRule rule;
    std::string why;
    if (!rule.Parse(text, &why)) {
      talvenor::Log(LOG_ERR, "%s:%d Bad rule at line %d of %s: %s", __FILE__, __LINE__, number,
                    path.c_str(), talvenor::LogText(why).c_str());
      return -EINVAL;
    }
    rules.push_back(std::move(rule));
  }
  // getline stops the same way at end of file and on a read error; only the latter sets bad.
  if (in.bad()) return -EIO;
  rules_ = std::move(rules);
  return 0;
}

int PelmoSRIOVBlacklistRuleSet::ReadNic(const std::string& id, SRIOVNicInfo* nic) const {
  std::string host = DB::DBLocalhostID();
  if (host == DB::kErrorPath) host.clear();
  const std::string name = NetworkInterfaceName(host, id);
  if (name.empty()) return -EINVAL;
  // A folder given to SetSysRoot replaces <root>/sys entirely and is not resolved under the host
  // root.
  const std::string base =
      (sys_root_.empty() ? talvenor::RootPath("/sys") : sys_root_) + "/class/net/" + name;
  std::error_code ec;
  if (!std::filesystem::exists(base, ec)) return -ENODEV;
  nic->id = id;
  nic->name = name;
  nic->vendor = PciId(ReadSmall(base + "/device/vendor"));
  nic->device = PciId(ReadSmall(base + "/device/device"));
  // The link's last component is the driver's name; an interface without the link gets an empty
  // driver, not an error.
  const auto driver = std::filesystem::read_symlink(base + "/device/driver", ec);
  nic->driver = ec ? "" : driver.filename().string();
  const std::string vfs = ReadSmall(base + "/device/sriov_totalvfs");
  char* end = nullptr;
  const long n = vfs.empty() ? 0 : std::strtol(vfs.c_str(), &end, 10);
  // The empty check comes first because `end` is still null then. Text after the number, a
  // negative or a value above INT_MAX counts as no virtual functions.
  nic->total_vfs = vfs.empty() || *end != '\0' || n < 0 || n > INT_MAX ? 0 : static_cast<int>(n);
  return 0;
}

int PelmoSRIOVBlacklistRuleSet::Validate(const std::vector<std::string>& nics,
                                         const std::string& version,
                                         std::set<std::string>& messages) const {
  std::vector<unsigned long> v;
  if (!ParseVersion(version, &v)) return -EINVAL;
  // Texts are held back until every interface has been read, so an error leaves `messages`
  // untouched. On success they are added to what the caller's set already holds.
  std::set<std::string> found;
  for (const auto& id : nics) {
    SRIOVNicInfo nic;
    if (const int rc = ReadNic(id, &nic); rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Cannot read interface [%s]: %d", __FILE__, __LINE__,
                    talvenor::LogText(id).c_str(), rc);
      return rc;
    }
    for (const auto& rule : rules_) {
      if (rule.Matches(nic, v)) found.insert(rule.Message(nic));
    }
  }
  messages.insert(found.begin(), found.end());
  return 0;
}

}  // namespace UlvoQXC
