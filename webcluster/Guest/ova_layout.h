// Byte layout of the OVA archives that guest export writes and guest import
// reads: a tar archive whose first member is the OVF descriptor (appended by
// GNU tar) followed by one header block and one stream-optimised VMDK image
// per disk, with no padding behind an image, and two zero blocks at the end.
//
// Disk member headers are built here: name (at most 99 bytes), mode
// "0000644", uid and gid 0, the size in 11 octal digits up to 8589934591
// bytes and base-256 (0x80 in its first byte) above, mtime, the checksum
// over bytes 0..499 with eight spaces in its field, magic "ustar" NUL,
// version " " NUL, owner and group "Quennet". Bytes 500..511 are never
// written.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace UlvoQXCWebAPI {
namespace ova {

inline constexpr unsigned long long kBlock = 512;
inline constexpr unsigned long long kMaxOctalSize = 8589934591ull;  // 0x1FFFFFFFF
inline constexpr char kOwner[] = "Quennet";
inline constexpr char kImageName[] = "quennet-hvk-generated-stream.vmdk";

// One member of an archive listing: where its data starts, its size and
// its name.
struct TarMember {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string name;
};

// `n` rounded up to a multiple of 512.
inline unsigned long long RoundUp512(unsigned long long n) { return (n + 511) / 512 * 512; }

// Position of the first disk header behind an OVF member of `ovf_size` bytes.
inline unsigned long long FirstHeaderPos(unsigned long long ovf_size) {
  return kBlock + RoundUp512(ovf_size);
}

// Writes the 12-byte size field: true; false for a size that does not fit.
bool EncodeSize(unsigned long long size, char field[12]);

// Fills the first 500 bytes of a disk member header (`header` holds at
// least 500 bytes). False when `name` is empty or longer than 99 bytes.
bool BuildDiskHeader(const std::string& name, unsigned long long size, long long mtime,
                     unsigned char* header);

// Unsigned sum of bytes 0..499 with the checksum field taken as eight
// spaces.
unsigned Checksum(const unsigned char* header);

// Parses the output of "tar tvf": one member per non-empty line (pattern
// "(?:.*?) (\d+) (?:\d{4}-\d{2}-\d{2} \d{2}:\d{2}) (.*)"), data offsets
// assuming one header block per member. False (with the bad line in
// `bad_line`) when a line does not match or its size does not parse; in
// the latter case `bad_size` gets the size text.
bool ParseListing(const std::string& listing, std::vector<TarMember>& members,
                  std::string* bad_line = nullptr, std::string* bad_size = nullptr);

// Index of the first member named exactly `name`, -1 when none.
int FindTarMember(const std::vector<TarMember>& members, const std::string& name);

// True for a bare file name: not empty, no "/", no NUL, not "." or "..".
bool IsBareName(const std::string& name);

}  // namespace ova
}  // namespace UlvoQXCWebAPI
