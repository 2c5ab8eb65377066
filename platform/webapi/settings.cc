/*
 * Parses key=value lines into a map, where Get and GetInt treat a missing key and an empty value
 * alike: both yield the caller's default.
 */
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace apihost {
namespace {
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

bool HostSettings::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return errno == ENOENT;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Splits at the first '=', so a value may itself contain one: "a = b=c" gives key "a" and
    // value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string k = Trim(t.substr(0, eq));
    std::string v = Trim(t.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    values_[k] = v;
  }
  return true;
}

std::string HostSettings::Get(const std::string& key, const std::string& def) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? def : it->second;
}

long long HostSettings::GetInt(const std::string& key, long long def, long long min,
                               long long max) const {
  std::string v = Get(key);
  if (v.empty()) return def;
  char* end = nullptr;
  errno = 0;
  long long x = std::strtoll(v.c_str(), &end, 10);
  // Trailing text, overflow (ERANGE) and out-of-range numbers all fall back to def instead of
  // being clamped: "10s", or 11 with max 10, gives def.
  if (errno != 0 || !end || *end != '\0' || x < min || x > max) return def;
  return x;
}

}  // namespace apihost
