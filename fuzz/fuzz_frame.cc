// Fuzz target "frame": the transfer's wire-frame decoder as a receiver meets
// it. The input is the byte stream a peer sends: frames are read from it one
// after another, as a session does, and each payload goes through the
// readers of its command; the 12-byte acknowledgement codec reads the same
// bytes as a sender would.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "snapship/protocol.h"
#include "snapship/tcp_socket.h"

using namespace UlvoBtrfsReplicaCore;
using talvenor_fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talvenor_fuzz::UsePrivateRoot();
  return 0;
}

namespace {

// Parser results are discarded on purpose: a malformed payload is a legitimate input, so what
// matters is that the readers survive it and that whatever can be written again reads back equal.
void ReadPayload(const ReplicaCmd& frame) {
  std::string text = PayloadText(frame);
  // The text may be shorter than the payload, since a fixed-size field reads back as the shorter
  // text it was made from; hence an upper bound and not equality.
  Check(text.size() <= frame.len, "payload text longer than the payload");
  int n = 0;
  switch (frame.cmd) {
    case CMD_VERSION:
      (void)ParseVersionPayload(text, &n);
      break;
    case CMD_SSL:
      (void)ParseSslPayload(text, &n);
      break;
    case CMD_UPDATE: {
      Json::Value meta = ParseMetaLines(text);
      std::string lines;
      // Only metadata the builder accepts is tested, and parsed values are compared instead of
      // text, because the peer's own line layout need not match the one written here.
      if (BuildMetaLines(meta, &lines)) {
        Check(ParseMetaLines(lines) == meta, "metadata lines do not read back");
      }
      break;
    }
    case CMD_TOKEN:
    case CMD_NAME:
    case CMD_LOCK: {
      std::string field;
      if (MakeFixedField(text, &field)) {
        Check(field.size() == kReplicaFixedFieldSize, "fixed field of the wrong size");
        // The second frame borrows the bytes of the local string, which therefore has to outlive
        // it.
        ReplicaCmd again{frame.cmd, 0, static_cast<uint32_t>(field.size()), field.data()};
        Check(PayloadText(again) == text, "fixed field does not read back");
      }
      break;
    }
    default:
      break;
  }
  (void)CommandName(frame.cmd);
}

void ReadAcks(const uint8_t* data, size_t size) {
  // Takes whole acknowledgements only: with 12 bytes each, a 30-byte input gives two, at offsets 0
  // and 12, and the last 6 bytes are ignored.
  for (size_t off = 0; off + kReplicaAckSize <= size; off += kReplicaAckSize) {
    ReplicaAck ack;
    DecodeAck(data + off, &ack);
    unsigned char again[kReplicaAckSize];
    EncodeAck(ack, again);
    Check(std::memcmp(again, data + off, kReplicaAckSize) == 0, "acknowledgement does not encode back");
    (void)CheckAck(ack, ack.cmd, ack.seq, false);
    // The size is spread over the seq and value fields, so any bit pattern in those two has to
    // survive the trip; cmd is not part of it and is not compared.
    uint64_t synced = SyncSizeFromAck(ack);
    ReplicaAck s = SyncSizeAck(synced);
    Check(s.seq == ack.seq && s.value == ack.value, "sync size does not round-trip");
    (void)CountFromAck(ack);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvenor_fuzz::UsePrivateRoot();
  ReadAcks(data, size);

  // Declared before the socket and so destroyed after it: the socket gives up the reading end
  // first, which lets a writer still blocked in send finish before the feed joins it.
  talvenor_fuzz::FedSocket feed(data, size);
  if (feed.fd() < 0) return 0;
  TCPSocket socket;
  socket.setSocketFd(feed.Release());
  FrameBuffer buffer;
  // Offset in the input where the next frame starts; a frame with a 5-byte payload moves it on by
  // the header size plus 5.
  size_t consumed = 0;
  for (;;) {
    ReplicaCmd frame;
    int rc = RecvFrame(socket, &frame, &buffer);
    if (rc != 0) {
      // Every input ends the loop here, whether it runs out of bytes or is refused, and no other
      // result is accepted.
      Check(rc == REPLICA_ERR_PEER_CLOSED || rc == REPLICA_ERR_RECV, "unexpected frame result");
      break;
    }
    Check(frame.len <= kReplicaMaxPayload, "frame longer than the limit accepted");
    // Has to come before the two comparisons below, which read the input at this offset.
    Check(consumed + kReplicaHeaderSize + frame.len <= size, "frame read past the input");
    unsigned char header[kReplicaHeaderSize];
    EncodeHeader(frame.cmd, frame.seq, frame.len, header);
    Check(std::memcmp(header, data + consumed, sizeof(header)) == 0, "header does not encode back");
    Check(std::memcmp(frame.payload, data + consumed + kReplicaHeaderSize, frame.len) == 0,
          "payload differs from the bytes sent");
    // The terminator sits at index len, one byte past the counted payload; CMD_SEND frames are
    // exempt from it.
    if (frame.cmd != CMD_SEND) Check(frame.payload[frame.len] == '\0', "payload not terminated");
    consumed += kReplicaHeaderSize + frame.len;
    ReadPayload(frame);
  }
  return 0;
}
