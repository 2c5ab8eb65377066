// Fuzz target "send_stream": the btrfs send-stream reader of the btrfs tool
// shim. The input's first byte chooses whether the checksums of the
// commands that follow are made right first (odd) or left as they are
// (even), so that the fuzzer reaches the attribute parser past the checksum;
// the rest is the stream. Each command read is checked against a rebuild of
// itself and fed to the path tracker of a send that rewrites the stream.
#include <cstdint>
#include <cstring>
#include <string>

#include "btrfsvol/send_stream.h"
#include "fuzz_util.h"
#include "tool/send_filter.h"

using talvenor_fuzz::Check;
namespace btrfs = talvenor::btrfs;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talvenor_fuzz::UsePrivateRoot();
  return 0;
}

namespace {

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;  // the stream and this host are little-endian
}

// Sets the checksum of every whole command in `s`, walking it as the reader
// does (stream headers at command boundaries included).
void FixChecksums(std::string* s) {
  size_t pos = 0;
  bool want_header = true;
  while (pos < s->size()) {
    if (want_header || s->compare(pos, btrfs::kCommandHeaderSize, btrfs::kStreamMagic,
                                  btrfs::kCommandHeaderSize) == 0) {
      pos += btrfs::kStreamHeaderSize;
      want_header = false;
      continue;
    }
    if (s->size() - pos < btrfs::kCommandHeaderSize) return;
    uint64_t whole = btrfs::kCommandHeaderSize + static_cast<uint64_t>(Le32(*s, pos));
    if (whole > s->size() - pos) return;
    std::memset(s->data() + pos + 6, 0, 4);
    uint32_t crc = btrfs::StreamCrc32c(0, s->data() + pos, whole);
    std::memcpy(s->data() + pos + 6, &crc, 4);
    pos += whole;
  }
}

// A command built again from what was parsed reads back the same.
void CheckRebuild(const btrfs::Command& c, uint32_t version) {
  if (version >= 2 && c.Has(btrfs::kAttrData)) return;  // trailing data: order matters
  btrfs::CommandBuilder b(c.cmd);
  for (const auto& [type, value] : c.attrs) b.Bytes(type, value.data(), value.size());
  std::string raw = b.Finish();
  btrfs::Command again;
  std::string error;
  Check(btrfs::ParseCommand(raw, version, &again, &error), "rebuilt command does not parse");
  Check(again.cmd == c.cmd && again.attrs == c.attrs, "rebuilt command reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvenor_fuzz::UsePrivateRoot();
  if (size == 0) return 0;
  std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) FixChecksums(&stream);
  talvenor_fuzz::MemFile file(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  if (!file.ok()) return 0;

  btrfs::StreamReader reader(file.fd());
  btrfs::PathTracker tracker(-1);  // a full send: no parent to look paths up in
  for (;;) {
    btrfs::StreamReader::Item item = reader.Next();
    Check(reader.bytes_read() <= stream.size(), "read past the input");
    if (item == btrfs::StreamReader::kEof || item == btrfs::StreamReader::kError) break;
    if (item == btrfs::StreamReader::kHeader) {
      Check(reader.raw_header().size() == btrfs::kStreamHeaderSize, "stream header size");
      continue;
    }
    const btrfs::Command& c = reader.command();
    Check(c.raw.size() >= btrfs::kCommandHeaderSize, "command shorter than its header");
    for (const auto& [type, value] : c.attrs) {
      (void)c.Str(type);
      (void)c.U32(type);
      (void)c.U64(type);
      Check(value.size() < c.raw.size(), "attribute longer than its command");
    }
    CheckRebuild(c, reader.version());
    if (tracker.Apply(c)) (void)tracker.Resolve(c.Str(btrfs::kAttrPath));
  }
  return 0;
}
