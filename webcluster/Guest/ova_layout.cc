/*
 * Writes and reads the tar layout of an archive. BuildDiskHeader fills a ustar header for one disk
 * file, using EncodeSize for the size field and Checksum once the other fields are in place.
 * ParseListing goes the other way, turning a text listing into members whose data offsets are
 * computed from the sizes, so the lines must be in archive order. FindTarMember then searches that
 * result.
 */
#include "Guest/ova_layout.h"

#include <cstdio>
#include <cstring>
#include <regex>

#include "qxc/web/upload.h"

namespace UlvoQXCWebAPI {
namespace ova {

bool EncodeSize(unsigned long long size, char field[12]) {
  std::memset(field, 0, 12);
  // Eleven octal digits plus the NUL left by memset: 1024 becomes "00000002000".
  if (size <= kMaxOctalSize) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%011llo", size);
    std::memcpy(field, buf, 11);
    return true;
  }
  // Base-256: byte 0 is 0x80, bytes 1..11 hold the size big-endian.
  field[0] = static_cast<char>(0x80);
  for (int i = 11; i >= 1; --i) {
    field[i] = static_cast<char>(size & 0xFF);
    size >>= 8;
  }
  return size == 0;
}

unsigned Checksum(const unsigned char* header) {
  unsigned sum = 0;
  // The checksum field itself, bytes 148 to 155, counts as spaces, so the sum is the same before
  // and after it is stored.
  for (int i = 0; i < 500; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  return sum;
}

bool BuildDiskHeader(const std::string& name, unsigned long long size, long long mtime,
                     unsigned char* header) {
  // The name field is 100 bytes, so 99 characters leave room for the NUL.
  if (name.empty() || name.size() > 99 || name.find('\0') != std::string::npos) return false;
  std::memset(header, 0, 500);
  char* h = reinterpret_cast<char*>(header);
  std::memcpy(h, name.data(), name.size());
  std::memcpy(h + 100, "0000644", 8);
  std::memcpy(h + 108, "0000000", 8);
  std::memcpy(h + 116, "0000000", 8);
  if (!EncodeSize(size, h + 124)) return false;
  char buf[24];
  // A negative time becomes 0, and the mask keeps 33 bits, exactly eleven octal digits.
  snprintf(buf, sizeof(buf), "%011llo", static_cast<unsigned long long>(mtime < 0 ? 0 : mtime) & 077777777777ull);
  std::memcpy(h + 136, buf, 11);
  h[156] = '\0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, " ", 2);
  std::memcpy(h + 265, kOwner, sizeof(kOwner));
  std::memcpy(h + 297, kOwner, sizeof(kOwner));
  // Must come last, since a field changed afterwards would invalidate the sum.
  snprintf(buf, sizeof(buf), "%06o", Checksum(header) & 0777777u);
  std::memcpy(h + 148, buf, 6);
  h[154] = '\0';
  h[155] = ' ';
  return true;
}

bool ParseListing(const std::string& listing, std::vector<TarMember>& members,
                  std::string* bad_line, std::string* bad_size) {
  static const std::regex kLine(R"((?:.*?) (\d+) (?:\d{4}-\d{2}-\d{2} \d{2}:\d{2}) (.*))");
  members.clear();
  uint64_t next = kBlock;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::smatch m;
    unsigned long long size = 0;
    const bool matched = std::regex_match(line, m, kLine);
    // A size that matches but does not convert is also reported in bad_size; members is emptied,
    // so no partial list is returned.
    if (!matched || !UlvoQXC::Utils::stoull(m[1].str(), size)) {
      if (bad_line) *bad_line = line;
      if (bad_size && matched) *bad_size = m[1].str();
      members.clear();
      return false;
    }
    TarMember t;
    t.offset = next;
    t.size = size;
    t.name = m[2].str();
    members.push_back(t);
    // Data is padded to 512 bytes and followed by the next header: size 600 advances the offset by
    // 1024 + kBlock.
    next = t.offset + RoundUp512(size) + kBlock;
  }
  return true;
}

int FindTarMember(const std::vector<TarMember>& members, const std::string& name) {
  // With duplicate names the first member wins.
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i].name == name) return static_cast<int>(i);
  return -1;
}

bool IsBareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace ova
}  // namespace UlvoQXCWebAPI
