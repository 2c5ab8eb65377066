/*
 * Reads and changes a text file of named sections by loading it whole, editing the list of
 * sections in memory and writing it back whole. Load is the one parser and Store the one writer,
 * so a change made to the format in one has to be matched in the other. The validity checks run
 * before anything is loaded for a change, which keeps a refused name or value from touching the
 * file.
 */
#include "snapship/snap_meta_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "talvenor/json_util.h"

namespace UlvoBtrfsReplicaCore {
namespace meta_file {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasBreaker(const std::string& s) {
  // The length 4 is needed because the literal contains a NUL: without it the string would end
  // after the line breaks, and the double quote would no longer be refused.
  return s.find_first_of(std::string("\r\n\0\"", 4)) != std::string::npos;
}

bool Trimmed(const std::string& s) {
  return !s.empty() && !IsBlank(s.front()) && !IsBlank(s.back());
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (IsBlank(s[b]) || s[b] == '\r')) ++b;
  while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

struct Section {
  std::string name;
  Pairs pairs;
};

// Parses the file; `lead` receives lines before the first section.
bool Load(const std::string& file, std::vector<std::string>* lead, std::vector<Section>* out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      out->push_back(Section{t.substr(1, t.size() - 2), {}});
      continue;
    }
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    // Removes one pair of quotes, the pair Store adds, so blanks inside the quotes survive a round
    // trip: key=" a " reads as " a " and is written the same way.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Key lines before the first section belong to none. They are kept as text and written back
    // first.
    if (out->empty()) {
      lead->push_back(t);
    } else {
      out->back().pairs.emplace_back(key, value);
    }
  }
  return true;
}

bool Store(const std::string& file, const std::vector<std::string>& lead,
           const std::vector<Section>& sections) {
  std::ostringstream os;
  for (const auto& l : lead) os << l << "\n";
  for (const auto& s : sections) {
    os << "[" << s.name << "]\n";
    for (const auto& kv : s.pairs) os << kv.first << "=\"" << kv.second << "\"\n";
  }
  struct stat st;
  int mode = ::stat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0644;
  return talvenor::WriteFileAtomic(file, os.str(), mode);
}

}  // namespace

bool IsValidSectionName(const std::string& name) {
  return Trimmed(name) && !HasBreaker(name) && name.find_first_of("[]") == std::string::npos;
}

bool IsValidKey(const std::string& key) {
  return Trimmed(key) && !HasBreaker(key) && key.find('=') == std::string::npos && key[0] != '[' &&
         key[0] != '#' && key[0] != ';';
}

bool IsValidValue(const std::string& value) { return !HasBreaker(value); }

bool ReadSection(const std::string& file, const std::string& section, Pairs* pairs) {
  std::vector<std::string> lead;
  std::vector<Section> sections;
  if (!Load(file, &lead, &sections)) return false;
  for (const auto& s : sections) {
    if (s.name == section) {
      *pairs = s.pairs;
      return true;
    }
  }
  return false;
}

bool WriteSection(const std::string& file, const std::string& section, const Pairs& pairs) {
  if (!IsValidSectionName(section)) return false;
  for (const auto& kv : pairs) {
    if (!IsValidKey(kv.first) || !IsValidValue(kv.second)) return false;
  }
  std::vector<std::string> lead;
  std::vector<Section> sections;
  struct stat st;
  // A missing file counts as empty and is created. One that exists but cannot be read fails here,
  // since writing it back would drop its other sections.
  if (::stat(file.c_str(), &st) == 0 && !Load(file, &lead, &sections)) return false;
  bool replaced = false;
  for (auto& s : sections) {
    if (s.name == section) {
      s.pairs = pairs;
      replaced = true;
    }
  }
  if (!replaced) sections.push_back(Section{section, pairs});
  return Store(file, lead, sections);
}

bool RemoveSection(const std::string& file, const std::string& section) {
  std::vector<std::string> lead;
  std::vector<Section> sections;
  if (!Load(file, &lead, &sections)) return false;
  size_t before = sections.size();
  std::vector<Section> kept;
  for (auto& s : sections)
    if (s.name != section) kept.push_back(std::move(s));
  // Nothing was removed, so the file is not rewritten.
  if (kept.size() == before) return true;
  return Store(file, lead, kept);
}

}  // namespace meta_file
}  // namespace UlvoBtrfsReplicaCore
