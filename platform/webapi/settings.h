// Host settings: key=value lines of <root>/etc/talvenor/host.conf (see
// docs/platform.md). Blank lines and lines starting with '#' are skipped; a
// value in double quotes loses the quotes.
//
// Thread safety: a loaded HostSettings is read-only and may be shared.
#pragma once

#include <map>
#include <string>

namespace apihost {

class HostSettings {
 public:
  // Reads the file; false when it exists but cannot be read. A missing file
  // gives empty settings (every key at its default).
  bool Load(const std::string& path);
  std::string Get(const std::string& key, const std::string& def = "") const;
  // The value as an integer in [min, max], else `def`.
  long long GetInt(const std::string& key, long long def, long long min, long long max) const;
  void Set(const std::string& key, const std::string& value) { values_[key] = value; }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace apihost
