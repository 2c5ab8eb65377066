/*
 * Pins the wire format and the rules of the protocol codec with fixed bytes, boundary values and
 * round trips, without opening a socket. The header encoder is compared with literal bytes before
 * its output is decoded, so an equal mistake in both halves would still show. The later tests
 * cover payload texts, metadata lines and the 64-bit carriers, and the last one walks a table of
 * peer versions through the gates.
 */
#include "snapship/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace UlvoBtrfsReplicaCore {
namespace {

TEST(Protocol, HeaderAndAckAreBigEndianAndRoundTrip) {
  unsigned char out[12];
  EncodeHeader(CMD_SEND, 0x01020304u, 65536, out);
  // 65536 is 0x00010000, so its bytes are 0, 1, 0, 0; a little-endian writer would give 0, 0, 1,
  // 0.
  const unsigned char want[12] = {0, 0, 0x22, 0x69, 1, 2, 3, 4, 0, 1, 0, 0};
  EXPECT_EQ(0, memcmp(out, want, 12));
  ReplicaCmd frame;
  DecodeHeader(out, &frame);
  EXPECT_EQ(frame.cmd, static_cast<uint32_t>(CMD_SEND));
  EXPECT_EQ(frame.seq, 0x01020304u);
  EXPECT_EQ(frame.len, 65536u);

  ReplicaAck ack{CMD_VERSION, 0xFFFFFFFFu, 65286}, back;
  EncodeAck(ack, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[3], 0x65);
  EXPECT_EQ(out[4], 0xFF);
  DecodeAck(out, &back);
  EXPECT_EQ(back.cmd, ack.cmd);
  EXPECT_EQ(back.seq, ack.seq);
  EXPECT_EQ(back.value, ack.value);
}

TEST(Protocol, KnownCommandsAndAckChecks) {
  // The range runs past both ends of the known codes and through the gap from 0x225a to 0x225f.
  for (uint32_t c = 0x2250; c < 0x2270; ++c) {
    bool known = c == 0x2258 || c == 0x2259 || (c >= 0x2260 && c <= 0x226b);
    EXPECT_EQ(IsKnownCommand(c), known) << std::hex << c;
  }
  EXPECT_STREQ(CommandName(CMD_TEST_CONNECT), "CMD_TEST_CONNECT");
  EXPECT_STREQ(CommandName(0x225c), "CMD_UNKNOWN");

  ReplicaAck ack{CMD_TOKEN, 0, 41};
  EXPECT_EQ(CheckAck(ack, CMD_TOKEN, 0, false), 41);
  EXPECT_EQ(CheckAck(ack, CMD_NAME, 0, false), REPLICA_ERR_BAD_ACK);
  EXPECT_EQ(CheckAck(ack, CMD_TOKEN, 7, false), REPLICA_ERR_BAD_ACK);
  EXPECT_EQ(CheckAck(ack, CMD_TOKEN, 7, true), 41);
}

TEST(Protocol, PayloadTexts) {
  std::string field;
  ASSERT_TRUE(MakeFixedField("65286", &field));
  EXPECT_EQ(field.size(), kReplicaFixedFieldSize);
  EXPECT_EQ(field.substr(0, 6), std::string("65286\0", 6));
  EXPECT_FALSE(MakeFixedField(std::string(1024, 'x'), &field));
  // This call also fills field for the PayloadText check below: 1023 letters and one NUL.
  EXPECT_TRUE(MakeFixedField(std::string(1023, 'x'), &field));

  ReplicaCmd frame;
  frame.payload = field.data();
  frame.len = 1024;
  EXPECT_EQ(PayloadText(frame), std::string(1023, 'x'));

  // Base 0 makes 0177 octal (64 + 56 + 7 = 127); 12abc fails on its tail and 99999999999 on the
  // int range.
  struct {
    const char* text;
    bool ok;
    int value;
  } versions[] = {{"65286", true, 65286}, {"0xFF01", true, 0xFF01}, {"0177", true, 127},
                  {" 42 ", true, 42},     {"", false, 0},           {"abc", false, 0},
                  {"12abc", false, 0},    {"99999999999", false, 0}};
  for (const auto& v : versions) {
    int got = -1;
    EXPECT_EQ(ParseVersionPayload(v.text, &got), v.ok) << v.text;
    if (v.ok) {
      EXPECT_EQ(got, v.value) << v.text;
    }
  }
  int n = 0;
  EXPECT_TRUE(ParseSslPayload("4352", &n));
  EXPECT_EQ(n, kReplicaSslOn);
  // 0x1100 equals 4352, but base 10 stops at the x and the leftover text is refused.
  EXPECT_FALSE(ParseSslPayload("0x1100", &n));
}

TEST(Protocol, MetadataLines) {
  Json::Value meta;
  meta["zeta"] = "1";
  meta["alpha"] = "x=y";
  meta["count"] = 7;
  std::string lines;
  ASSERT_TRUE(BuildMetaLines(meta, &lines));
  EXPECT_EQ(lines, "alpha=x=y\ncount=7\nzeta=1\n");
  Json::Value back = ParseMetaLines(lines);
  EXPECT_EQ(back["alpha"].asString(), "x=y");
  EXPECT_EQ(back["zeta"].asString(), "1");

  EXPECT_TRUE(BuildMetaLines(Json::Value(), &lines));
  EXPECT_TRUE(lines.empty());

  // A line break would forge another line; oversize would overflow a frame.
  Json::Value bad;
  bad["k"] = "v\nforged=1";
  EXPECT_FALSE(BuildMetaLines(bad, &lines));
  Json::Value badkey;
  // Written out, this line would be a=b=v and be read back as key a with value b=v.
  badkey["a=b"] = "v";
  EXPECT_FALSE(BuildMetaLines(badkey, &lines));
  Json::Value big;
  // The value alone fits; k, = and the line break bring the line to 65,539 bytes.
  big["k"] = std::string(kReplicaMaxPayload, 'v');
  EXPECT_FALSE(BuildMetaLines(big, &lines));
}

TEST(Protocol, SixtyFourBitCarriersRoundTripAtWordBoundaries) {
  // The values sit on both sides of 2^31 and 2^32, where a split could lose or misplace a bit, and
  // end at the largest 63-bit count.
  const uint64_t values[] = {0,
                             1,
                             (1ull << 31) - 1,
                             1ull << 31,
                             (1ull << 31) + 5,
                             (1ull << 32) - 1,
                             1ull << 32,
                             (1ull << 32) + 1,
                             (1ull << 63) - 1};
  for (uint64_t v : values) {
    EXPECT_EQ(SyncSizeFromAck(SyncSizeAck(v)), v) << v;
    ReplicaAck c = CountAck(kReplicaCountSeqMarker, v);
    // Even for count 0 the value must be odd, since CountFromAck takes a zero value for the plain
    // form.
    EXPECT_EQ(c.value & 1u, 1u) << v;
    EXPECT_EQ(CountFromAck(c), v) << v;
  }
  // Only the 32/32 split carries all 64 bits, so ~0 is tried on it alone.
  EXPECT_EQ(SyncSizeFromAck(SyncSizeAck(~0ull)), ~0ull);
  // The plain form (command seq not 355) carries the count in seq.
  ReplicaAck plain = CountAck(0, (1ull << 32) + 9);
  EXPECT_EQ(plain.value, 0u);
  EXPECT_EQ(CountFromAck(plain), 9u);
}

TEST(Protocol, VersionGates) {
  struct {
    int peer;
    // The count column also serves SendsStop and KeepsBackups, which open at the same version,
    // 0xFF03.
    bool ssl, report, count, syncsize, clrbkp, prealloc;
  } cases[] = {
      {0xFF01, false, false, false, false, false, false},
      {0xFF02, true, true, false, false, false, false},
      {0xFF03, true, true, true, false, false, false},
      {0xFF04, true, true, true, true, false, false},
      {0xFF05, true, true, true, true, true, false},
      {0xFF06, true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionGates::SendsSsl(c.peer), c.ssl) << std::hex << c.peer;
    EXPECT_EQ(VersionGates::ReadsFailureReport(c.peer), c.report) << std::hex << c.peer;
    EXPECT_EQ(VersionGates::SendsCount(c.peer), c.count) << std::hex << c.peer;
    EXPECT_EQ(VersionGates::SendsStop(c.peer), c.count) << std::hex << c.peer;
    EXPECT_EQ(VersionGates::SendsSyncSize(c.peer), c.syncsize) << std::hex << c.peer;
    EXPECT_EQ(VersionGates::UsesClearBackup(c.peer), c.clrbkp) << std::hex << c.peer;
    EXPECT_EQ(VersionGates::MayPreallocate(c.peer), c.prealloc) << std::hex << c.peer;
    EXPECT_EQ(VersionGates::KeepsBackups(c.peer), c.count) << std::hex << c.peer;
  }
  // 1 is the only answer that is translated; others pass unchanged.
  EXPECT_EQ(VersionGates::PeerVersionFromAck(1), 0xFF01);
  EXPECT_EQ(VersionGates::PeerVersionFromAck(0xFF04), 0xFF04);
  EXPECT_FALSE(VersionGates::AcceptsVersion(0xFF00));
  EXPECT_TRUE(VersionGates::AcceptsVersion(0xFF01));
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
