/*
 * Reads, checks and builds the items of a btrfs send stream. Next fetches a stream header or one
 * whole command, verifies the command's checksum and passes it to ParseCommand, which splits the
 * payload into attributes that the Command getters look up by type. CommandBuilder goes the other
 * way: its constructor reserves the header, attributes are appended, and Finish fills in length
 * and checksum last.
 */
#include "btrfsvol/send_stream.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace talvenor::btrfs {
namespace {

// Each entry is the CRC of one byte value: 128 shifts down to 1 in seven steps, and the eighth
// turns it into 0x82F63B78. The static is filled once, even when threads race for it.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into the upper bits.
uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}

uint32_t Le32(const char* p) {
  return static_cast<uint32_t>(Le16(p)) | (static_cast<uint32_t>(Le16(p + 2)) << 16);
}

uint64_t Le64(const char* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

void PutLe(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void SetLe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

#if defined(__x86_64__)
namespace {

// The SSE4.2 crc32 instruction computes the same (Castagnoli) checksum.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t c, const uint8_t* p,
                                                          size_t len) {
  uint64_t c64 = c;
  while (len >= 8) {
    uint64_t v;
    memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
    p += 8;
    len -= 8;
  }
  c = static_cast<uint32_t>(c64);
  while (len-- > 0) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}

}  // namespace
#endif

// Neither the seed nor the result is inverted, so the result for one block can be the seed for the
// next. Both paths must give the same value, as the choice depends on the processor.
uint32_t StreamCrc32c(uint32_t seed, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return Crc32cHardware(seed, p, len);
#endif
  const auto& t = CrcTable();
  uint32_t c = seed;
  for (size_t i = 0; i < len; ++i) c = t[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c;
}

std::string Command::Str(uint16_t type) const {
  auto it = attrs.find(type);
  return it == attrs.end() ? std::string() : it->second;
}

// A missing attribute and one of the wrong size both give 0, which a caller cannot tell from a
// stored 0.
uint64_t Command::U64(uint16_t type) const {
  auto it = attrs.find(type);
  return (it == attrs.end() || it->second.size() != 8) ? 0 : Le64(it->second.data());
}

uint32_t Command::U32(uint16_t type) const {
  auto it = attrs.find(type);
  return (it == attrs.end() || it->second.size() != 4) ? 0 : Le32(it->second.data());
}

// Walks raw, header included, without verifying the checksum, which Next does beforehand. out->raw
// is set only on success, while attrs may hold part of the command after a failure. If a type
// repeats, the last value wins.
bool ParseCommand(const std::string& raw, uint32_t version, Command* out, std::string* error) {
  out->attrs.clear();
  if (raw.size() < kCommandHeaderSize) {
    *error = "command shorter than its header";
    return false;
  }
  uint32_t len = Le32(raw.data());
  if (len != raw.size() - kCommandHeaderSize) {
    *error = "command length does not match";
    return false;
  }
  out->cmd = Le16(raw.data() + 4);
  size_t pos = kCommandHeaderSize;
  while (pos < raw.size()) {
    if (raw.size() - pos < 2) {
      *error = "truncated attribute";
      return false;
    }
    uint16_t type = Le16(raw.data() + pos);
    // From version 2 on, the data attribute has no length field and takes the rest of the command,
    // so nothing can follow it.
    bool trailing = version >= 2 && type == kAttrData;
    if (trailing) {
      out->attrs[type] = raw.substr(pos + 2);
      pos = raw.size();
      break;
    }
    if (raw.size() - pos < 4) {
      *error = "truncated attribute";
      return false;
    }
    uint16_t alen = Le16(raw.data() + pos + 2);
    if (raw.size() - pos - 4 < alen) {
      *error = "attribute runs past its command";
      return false;
    }
    out->attrs[type] = raw.substr(pos + 4, alen);
    // An 8-byte attribute at position 10 takes 4 + 8 bytes and moves pos to 22.
    pos += 4 + static_cast<size_t>(alen);
  }
  out->raw = raw;
  return true;
}

// Returns 1 when all n bytes arrived, 0 at end of file before the first byte, and -1 on a read
// error or an end part-way. The 0 leaves error_ untouched, so callers that need the bytes add
// their own message.
int StreamReader::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("read failed: ") + strerror(errno);
      return -1;
    }
    if (r == 0) {
      if (got == 0) return 0;
      error_ = "unexpected end of stream inside an item";
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  bytes_read_ += n;
  return 1;
}

StreamReader::Item StreamReader::Next() {
  char hdr[kStreamHeaderSize];
  if (need_header_) {
    int r = ReadFull(hdr, kStreamHeaderSize);
    if (r == 0) {
      error_ = "empty stream";
      return kError;
    }
    if (r < 0) return kError;
    if (memcmp(hdr, kStreamMagic, sizeof(kStreamMagic)) != 0) {
      error_ = "not a btrfs send stream";
      return kError;
    }
    version_ = Le32(hdr + 13);
    header_.assign(hdr, kStreamHeaderSize);
    need_header_ = false;
    return kHeader;
  }
  // A command header is 10 bytes; a new stream header starts with the magic.
  int r = ReadFull(hdr, kCommandHeaderSize);
  if (r == 0) return kEof;
  if (r < 0) return kError;
  // Streams may follow one another on the same descriptor, so these bytes decide between a new
  // header and a command. The full magic is compared once the rest is read.
  if (memcmp(hdr, kStreamMagic, kCommandHeaderSize) == 0) {
    if (ReadFull(hdr + kCommandHeaderSize, kStreamHeaderSize - kCommandHeaderSize) != 1 ||
        memcmp(hdr, kStreamMagic, sizeof(kStreamMagic)) != 0) {
      if (error_.empty()) error_ = "bad stream header";
      return kError;
    }
    version_ = Le32(hdr + 13);
    header_.assign(hdr, kStreamHeaderSize);
    return kHeader;
  }
  uint32_t len = Le32(hdr);
  // Checked before the buffer is allocated, since the length comes from the stream.
  if (len > kMaxCommandPayload) {
    error_ = "command too large";
    return kError;
  }
  std::string raw(kCommandHeaderSize + len, '\0');
  memcpy(raw.data(), hdr, kCommandHeaderSize);
  if (len > 0 && ReadFull(raw.data() + kCommandHeaderSize, len) != 1) {
    if (error_.empty()) error_ = "unexpected end of stream inside a command";
    return kError;
  }
  uint32_t crc = Le32(raw.data() + 6);
  // The checksum is computed with its own field set to zero. The original value goes back
  // afterwards so that the stored raw bytes match the stream.
  SetLe32(raw.data() + 6, 0);
  if (StreamCrc32c(0, raw.data(), raw.size()) != crc) {
    error_ = "command checksum mismatch";
    return kError;
  }
  SetLe32(raw.data() + 6, crc);
  if (!ParseCommand(raw, version_, &cmd_, &error_)) return kError;
  return kCommand;
}

CommandBuilder::CommandBuilder(uint16_t cmd) {
  buf_.assign(kCommandHeaderSize, '\0');
  buf_[4] = static_cast<char>(cmd & 0xff);
  buf_[5] = static_cast<char>(cmd >> 8);
}

CommandBuilder& CommandBuilder::Bytes(uint16_t type, const void* data, size_t len) {
  PutLe(&buf_, type, 2);
  PutLe(&buf_, len, 2);
  buf_.append(static_cast<const char*>(data), len);
  return *this;
}

CommandBuilder& CommandBuilder::U64(uint16_t type, uint64_t v) {
  std::string s;
  PutLe(&s, v, 8);
  return Bytes(type, s.data(), s.size());
}

CommandBuilder& CommandBuilder::U32(uint16_t type, uint32_t v) {
  std::string s;
  PutLe(&s, v, 4);
  return Bytes(type, s.data(), s.size());
}

// Without a length field this must be the last attribute. ParseCommand reads it this way from
// version 2 on.
CommandBuilder& CommandBuilder::TrailingData(const void* data, size_t len) {
  PutLe(&buf_, kAttrData, 2);
  buf_.append(static_cast<const char*>(data), len);
  return *this;
}

// The length goes in first because the checksum covers it. Clearing the checksum field keeps the
// result right if Finish is called again.
std::string CommandBuilder::Finish() {
  SetLe32(buf_.data(), static_cast<uint32_t>(buf_.size() - kCommandHeaderSize));
  SetLe32(buf_.data() + 6, 0);
  SetLe32(buf_.data() + 6, StreamCrc32c(0, buf_.data(), buf_.size()));
  return buf_;
}

std::string StreamHeader(uint32_t version) {
  std::string h(kStreamMagic, sizeof(kStreamMagic));
  PutLe(&h, version, 4);
  return h;
}

// write may take only part of the data, so the loop goes on from where it stopped. After false,
// some bytes may already have been written.
bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace talvenor::btrfs
