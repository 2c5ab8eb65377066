/*
 * Feeds hand-built streams through a pipe and checks what StreamReader reports, item by item.
 * Commands come from CommandBuilder, so writer and reader are tested against each other, while a
 * published check value pins the CRC on its own. The version 2 data rule is tested on ParseCommand
 * directly, without a pipe.
 */
#include "btrfsvol/send_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace talvenor::btrfs {
namespace {

// Feeds `bytes` to a StreamReader through a pipe and collects its items.
std::vector<StreamReader::Item> ReadAll(const std::string& bytes, std::string* error,
                                        std::vector<Command>* cmds = nullptr) {
  // The whole stream is written before anything is read, on one thread, so it must fit in the
  // pipe's buffer or WriteAll blocks.
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  EXPECT_TRUE(WriteAll(p[1], bytes.data(), bytes.size()));
  // Without this close the reader would wait for more bytes instead of seeing the end.
  close(p[1]);
  StreamReader r(p[0]);
  std::vector<StreamReader::Item> items;
  for (;;) {
    auto it = r.Next();
    items.push_back(it);
    if (it == StreamReader::kCommand && cmds) cmds->push_back(r.command());
    if (it == StreamReader::kEof || it == StreamReader::kError) break;
  }
  *error = r.error();
  close(p[0]);
  return items;
}

TEST(SendStream, Crc32cMatchesTheCastagnoliCheckValue) {
  // StreamCrc32c does no inversion itself, so the standard's initial and final inversions are
  // applied here.
  EXPECT_EQ(StreamCrc32c(~0u, "123456789", 9) ^ ~0u, 0xE3069283u);
}

TEST(SendStream, BuiltCommandsReadBack) {
  std::string data(70000, 'x');
  std::string stream =
      StreamHeader(1) +
      CommandBuilder(kCmdMkfile).Str(kAttrPath, "a/b").U64(kAttrIno, 257).Finish() +
      CommandBuilder(kCmdWrite)
          .Str(kAttrPath, "a/b")
          .U64(kAttrFileOffset, 9)
          .Bytes(kAttrData, data.data(), 1000)
          .Finish() +
      CommandBuilder(kCmdEnd).Finish() + StreamHeader(1) + CommandBuilder(kCmdEnd).Finish();
  std::string err;
  std::vector<Command> cmds;
  auto items = ReadAll(stream, &err, &cmds);
  using R = StreamReader;
  EXPECT_EQ(items, (std::vector<R::Item>{R::kHeader, R::kCommand, R::kCommand, R::kCommand,
                                         R::kHeader, R::kCommand, R::kEof}))
      << err;
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0].Str(kAttrPath), "a/b");
  EXPECT_EQ(cmds[0].U64(kAttrIno), 257u);
  EXPECT_EQ(cmds[1].U64(kAttrFileOffset), 9u);
  EXPECT_EQ(cmds[1].Str(kAttrData).size(), 1000u);

  // Version 2: the data attribute runs to the end of the command.
  Command c;
  // 70000 is more than a 16-bit length can hold (65535), so only the form without a length can
  // carry it.
  std::string raw =
      CommandBuilder(kCmdWrite).Str(kAttrPath, "f").TrailingData(data.data(), 70000).Finish();
  ASSERT_TRUE(ParseCommand(raw, 2, &c, &err)) << err;
  EXPECT_EQ(c.Str(kAttrData).size(), 70000u);
}

TEST(SendStream, DamagedStreamsAreRefused) {
  std::string good = StreamHeader(1) + CommandBuilder(kCmdMkdir).Str(kAttrPath, "d").Finish();
  std::string bad_crc = good;
  // The last byte is the path's "d", so lengths stay valid and only the CRC is wrong.
  bad_crc[good.size() - 1] ^= 1;
  std::string bad_attr = StreamHeader(1) + CommandBuilder(kCmdMkdir).Str(kAttrPath, "d").Finish();
  // Offset 29 is the low byte of the path's length: it claims 9 bytes where 1 is left.
  bad_attr[kStreamHeaderSize + kCommandHeaderSize + 2] = 9;  // attribute length past the end
  // Re-sign so only the attribute layout is wrong.
  {
    std::string cmd = bad_attr.substr(kStreamHeaderSize);
    // The CRC is computed with its own field, bytes 6 to 9, zeroed.
    for (int i = 6; i < 10; ++i) cmd[i] = 0;
    uint32_t crc = StreamCrc32c(0, cmd.data(), cmd.size());
    for (int i = 0; i < 4; ++i) cmd[6 + i] = static_cast<char>(crc >> (8 * i));
    bad_attr = bad_attr.substr(0, kStreamHeaderSize) + cmd;
  }
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"bad magic", "not-a-stream-at-all-really", "not a btrfs send stream"},
      {"empty", "", "empty stream"},
      {"checksum", bad_crc, "checksum"},
      {"truncated", good.substr(0, good.size() - 1), "unexpected end"},
      {"attribute", bad_attr, "attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto items = ReadAll(c.bytes, &err);
    EXPECT_EQ(items.back(), StreamReader::kError);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace talvenor::btrfs
