// The btrfs send-stream format: a 17-byte header ("btrfs-stream\0" and a
// little-endian u32 version), then commands. Each command is a 10-byte header
// (le32 payload length, le16 command, le32 CRC32C over the whole command with
// the CRC field zeroed) followed by attributes (le16 type, le16 length, data).
// In version 2 and later the data attribute of a write carries no length and
// runs to the end of the command.
//
// Thread safety: StreamReader and CommandBuilder are plain values; use one
// object per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace talvenor::btrfs {

inline constexpr char kStreamMagic[] = "btrfs-stream";  // 12 characters plus NUL
inline constexpr size_t kStreamHeaderSize = 17;
inline constexpr size_t kCommandHeaderSize = 10;
// Upper bound of one command we accept (the kernel stays far below it).
inline constexpr uint32_t kMaxCommandPayload = 16u << 20;

enum Cmd : uint16_t {
  kCmdSubvol = 1,
  kCmdSnapshot = 2,
  kCmdMkfile = 3,
  kCmdMkdir = 4,
  kCmdMknod = 5,
  kCmdMkfifo = 6,
  kCmdMksock = 7,
  kCmdSymlink = 8,
  kCmdRename = 9,
  kCmdLink = 10,
  kCmdUnlink = 11,
  kCmdRmdir = 12,
  kCmdSetXattr = 13,
  kCmdRemoveXattr = 14,
  kCmdWrite = 15,
  kCmdClone = 16,
  kCmdTruncate = 17,
  kCmdChmod = 18,
  kCmdChown = 19,
  kCmdUtimes = 20,
  kCmdEnd = 21,
  kCmdUpdateExtent = 22,
  kCmdFallocate = 23,
  kCmdFileattr = 24,
  kCmdEncodedWrite = 25,
};

enum Attr : uint16_t {
  kAttrUuid = 1,
  kAttrCtransid = 2,
  kAttrIno = 3,
  kAttrSize = 4,
  kAttrMode = 5,
  kAttrPath = 15,
  kAttrPathTo = 16,
  kAttrPathLink = 17,
  kAttrFileOffset = 18,
  kAttrData = 19,
  kAttrCloneUuid = 20,
  kAttrCloneCtransid = 21,
  kAttrClonePath = 22,
  kAttrCloneOffset = 23,
  kAttrCloneLen = 24,
  kAttrFallocateMode = 25,
};

// CRC32C (Castagnoli) as the stream uses it: seed 0, no final inversion.
uint32_t StreamCrc32c(uint32_t seed, const void* data, size_t len);

// One command: its raw bytes (header included) and parsed attributes.
struct Command {
  uint16_t cmd = 0;
  std::string raw;                        // the whole command as read
  std::map<uint16_t, std::string> attrs;  // attribute type -> value bytes

  bool Has(uint16_t type) const { return attrs.count(type) != 0; }
  std::string Str(uint16_t type) const;  // "" when absent
  uint64_t U64(uint16_t type) const;     // 0 when absent or not 8 bytes
  uint32_t U32(uint16_t type) const;     // 0 when absent or not 4 bytes
};

// Parses the attributes of `raw` (a whole command). False on a malformed
// command; `version` selects the data-attribute rule.
bool ParseCommand(const std::string& raw, uint32_t version, Command* out, std::string* error);

// Reads a stream from a descriptor, item by item. A second stream header may
// follow an end command (several subvolumes sent without the shared-end form).
class StreamReader {
 public:
  enum Item { kHeader, kCommand, kEof, kError };

  explicit StreamReader(int fd) : fd_(fd) {}

  // Reads the next item. kHeader: version() is updated and raw() holds the 17
  // bytes. kCommand: command() holds it (CRC checked). kEof: the input ended at
  // an item boundary. kError: error() says why (truncated item, bad CRC...).
  Item Next();

  const Command& command() const { return cmd_; }
  const std::string& raw_header() const { return header_; }
  uint32_t version() const { return version_; }
  const std::string& error() const { return error_; }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  // Reads exactly n bytes; 1 ok, 0 EOF before any byte, -1 error/short.
  int ReadFull(char* buf, size_t n);

  int fd_;
  uint32_t version_ = 0;
  bool need_header_ = true;
  Command cmd_;
  std::string header_;
  std::string error_;
  uint64_t bytes_read_ = 0;
};

// Builds one command; Finish() returns the raw bytes with length and CRC set.
class CommandBuilder {
 public:
  explicit CommandBuilder(uint16_t cmd);
  CommandBuilder& Bytes(uint16_t type, const void* data, size_t len);
  CommandBuilder& Str(uint16_t type, const std::string& s) {
    return Bytes(type, s.data(), s.size());
  }
  CommandBuilder& U64(uint16_t type, uint64_t v);
  CommandBuilder& U32(uint16_t type, uint32_t v);
  // Appends a data attribute without a length (stream version 2 and later).
  CommandBuilder& TrailingData(const void* data, size_t len);
  std::string Finish();

 private:
  std::string buf_;
};

// The 17-byte stream header of the given version.
std::string StreamHeader(uint32_t version);

// Writes all bytes; false on error (errno set).
bool WriteAll(int fd, const void* data, size_t len);

}  // namespace talvenor::btrfs
