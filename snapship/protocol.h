// Snapshot transfer wire protocol: command codes, result codes, protocol
// versions and their gates, and the codec of command frames and
// acknowledgements.
//
// A command frame is a 12-byte header (cmd, seq, len; unsigned 32-bit,
// big-endian) followed by `len` payload bytes (0 to 65,536). An
// acknowledgement is 12 bytes (cmd, seq, value; unsigned 32-bit, big-endian).
// The sender writes frames and reads acknowledgements; the receiver reads
// frames and writes acknowledgements. Both ends are built on the functions
// below, which move whole frames over a TCPSocket (plain or TLS).
//
// Thread safety: the functions keep no state; a FrameBuffer and the socket it
// is used with belong to one session of one process.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace UlvoBtrfsReplicaCore {

class TCPSocket;

// Command codes. 0x225a to 0x225f and anything outside 0x2258..0x226b are
// unknown commands.
enum ReplicaCmdCode : uint32_t {
  CMD_NXO_VER = 0x2258,
  CMD_CLR_BKP = 0x2259,
  CMD_SYNCSIZE = 0x2260,
  CMD_STOP = 0x2261,
  CMD_COUNT = 0x2262,
  CMD_TEST_CONNECT = 0x2263,
  CMD_SSL = 0x2264,
  CMD_VERSION = 0x2265,
  CMD_TOKEN = 0x2266,
  CMD_LOCK = 0x2267,
  CMD_NAME = 0x2268,
  CMD_SEND = 0x2269,
  CMD_UPDATE = 0x226a,
  CMD_END = 0x226b,
};

// Result codes of the transfer: values of error acknowledgements, results of
// the sender's and receiver's operations and "errcode" of a job's status.
enum ReplicaResult : int {
  REPLICA_OK = 0,
  REPLICA_ERR_GENERAL = 1,
  REPLICA_ERR_RECV_STATE = 3,
  REPLICA_ERR_CONNECT = 4,
  REPLICA_ERR_PEER_CLOSED = 5,
  REPLICA_ERR_BTRFS_SEND = 6,
  REPLICA_ERR_BTRFS_RECV = 7,
  REPLICA_ERR_BAD_ACK = 8,
  REPLICA_ERR_DEST_EXISTS = 9,
  REPLICA_ERR_RESTORE_BACKUP = 10,
  REPLICA_ERR_DELETE_LEFTOVER = 13,
  REPLICA_ERR_EMPTY_ARG = 14,
  REPLICA_ERR_NO_SOCKET = 15,
  REPLICA_ERR_NOT_SUBVOL = 16,
  REPLICA_ERR_TOOL_START = 17,
  REPLICA_ERR_JOB_START = 18,
  REPLICA_ERR_STATUS_INIT = 24,
  REPLICA_ERR_UNKNOWN_CMD = 25,
  REPLICA_ERR_SSL_SERVER_INIT = 26,
  REPLICA_ERR_SSL_SERVER_HANDSHAKE = 27,
  REPLICA_ERR_SSL_CLIENT_INIT = 28,
  REPLICA_ERR_SSL_CLIENT_HANDSHAKE = 29,
  REPLICA_ERR_UNKNOWN_TOKEN = 32,
  REPLICA_ERR_SEND_TIMEOUT = 33,
  REPLICA_ERR_VOLUME_FULL = 35,
  REPLICA_ERR_SEND = 36,
  REPLICA_ERR_RECV = 37,
  REPLICA_ERR_TOKEN_EXPIRED = 40,
  REPLICA_ERR_TOKEN_IN_USE = 41,
  REPLICA_PAUSED = 249,
  REPLICA_STOPPED = 250,
};

// Protocol versions. This system speaks REPLICA_PROTOCOL_VERSION.
enum ReplicaVersion : int {
  REPLICA_VERSION_FF01 = 0xFF01,
  REPLICA_VERSION_FF02 = 0xFF02,
  REPLICA_VERSION_FF03 = 0xFF03,
  REPLICA_VERSION_FF04 = 0xFF04,
  REPLICA_VERSION_FF05 = 0xFF05,
  REPLICA_VERSION_FF06 = 0xFF06,
  REPLICA_PROTOCOL_VERSION = REPLICA_VERSION_FF06,
};

constexpr uint32_t kReplicaHeaderSize = 12;
constexpr uint32_t kReplicaAckSize = 12;
constexpr uint32_t kReplicaMaxPayload = 65536;
constexpr uint32_t kReplicaFixedFieldSize = 1024;
// `seq` of a CMD_COUNT that asks for the 63-bit answer.
constexpr uint32_t kReplicaCountSeqMarker = 355;
// CMD_SSL payload numbers.
constexpr int kReplicaSslOn = 4352;
constexpr int kReplicaSslOff = 4353;
// Receiver port.
constexpr int kReplicaDefaultPort = 5566;
// CMD_NAME text that asks an old receiver to drop its backup.
constexpr const char* kReplicaClearSubvolName = "@clear_subvol";

// One command frame in host order. `payload` points at the reader's buffer
// (or the writer's bytes); for frames other than CMD_SEND the reader puts a
// NUL right after the payload.
struct ReplicaCmd {
  uint32_t cmd = 0;
  uint32_t seq = 0;
  uint32_t len = 0;
  char* payload = nullptr;
};

// One acknowledgement in host order.
struct ReplicaAck {
  uint32_t cmd = 0;
  uint32_t seq = 0;
  uint32_t value = 0;
};

// The buffer a session reads frames into: 65,536 payload bytes plus one spare
// byte for the terminating NUL. Allocated once per session.
class FrameBuffer {
 public:
  FrameBuffer() : data_(new char[kReplicaMaxPayload + 1]) {}
  char* data() { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
};

// Big-endian encoding of the three header words into 12 bytes and back.
void EncodeHeader(uint32_t cmd, uint32_t seq, uint32_t len, unsigned char out[kReplicaHeaderSize]);
void DecodeHeader(const unsigned char in[kReplicaHeaderSize], ReplicaCmd* frame);
void EncodeAck(const ReplicaAck& ack, unsigned char out[kReplicaAckSize]);
void DecodeAck(const unsigned char in[kReplicaAckSize], ReplicaAck* ack);

// True for the fourteen known command codes.
bool IsKnownCommand(uint32_t cmd);

// Name of a command code ("CMD_TOKEN"), "CMD_UNKNOWN" for others.
const char* CommandName(uint32_t cmd);

// Writes one frame, header and payload together as one exact send. A len
// above 65,536 is refused with REPLICA_ERR_EMPTY_ARG before anything is
// written. Returns 0 or the socket's code (15, 33, 36). `failed_part`, when
// given, is set to 0 (nothing failed) or 1 (the frame was not written whole),
// so the caller can dump the frame.
int SendFrame(TCPSocket& socket, uint32_t cmd, uint32_t seq, uint32_t len, const void* payload,
              int* failed_part = nullptr);

// Reads one frame into `buffer`: exactly 12 header bytes, then exactly len
// payload bytes. A len above 65,536 is logged as "buffer too large" and
// refused with REPLICA_ERR_RECV without reading the payload (the session must
// then end without an acknowledgement). For frames other than CMD_SEND a NUL
// is stored right after the payload. Returns 0, 5, 15 or 37.
int RecvFrame(TCPSocket& socket, ReplicaCmd* frame, FrameBuffer* buffer);

// Writes one acknowledgement as one 12-byte message. Returns 0 or the
// socket's code.
int SendAck(TCPSocket& socket, uint32_t cmd, uint32_t seq, uint32_t value);

// Reads one acknowledgement. Returns 0 or the socket's code (5, 15, 37).
int RecvAck(TCPSocket& socket, ReplicaAck* ack);

// The sender's check of an acknowledgement that answers a plain-result
// command: cmd must match (else 8), seq must match unless ignore_seq (else 8);
// then the acknowledgement's value.
int CheckAck(const ReplicaAck& ack, uint32_t cmd, uint32_t seq, bool ignore_seq);

// Fixed-field payload: `text` NUL-terminated in a zero-filled 1024-byte
// block. False when the text does not fit (1023 bytes at most) or holds a NUL.
bool MakeFixedField(const std::string& text, std::string* out);

// The text of a received fixed field or bare-text payload: the bytes up to
// the first NUL or the end of the payload.
std::string PayloadText(const ReplicaCmd& frame);

// Parses a CMD_VERSION payload: an integer whose base follows its prefix
// (decimal, "0x" hexadecimal, leading "0" octal), surrounded by nothing but
// blanks, fitting a signed 32-bit integer. False otherwise.
bool ParseVersionPayload(const std::string& text, int* version);

// Parses a CMD_SSL payload as a decimal integer (signed 32-bit). False when
// it is not one.
bool ParseSslPayload(const std::string& text, int* number);

// Metadata lines of CMD_UPDATE: one "key=value\n" line per member of `meta`
// (an object of text values), keys in ascending byte order. False, with
// nothing written, when the result would exceed 65,536 bytes, a key is empty
// or holds '=' or a line break, or a value holds a line break or is not a
// scalar. A null or empty `meta` gives an empty payload.
bool BuildMetaLines(const Json::Value& meta, std::string* out);

// The receiver's reading of metadata lines: each line "key=value" becomes a
// member; lines without '=' are skipped.
Json::Value ParseMetaLines(const std::string& payload);

// Version gates, by the version each side learnt from the other.
struct VersionGates {
  // The sender's reading of the CMD_VERSION answer (1 stands for 0xFF01).
  static int PeerVersionFromAck(uint32_t value) {
    return value == 1 ? REPLICA_VERSION_FF01 : static_cast<int>(value);
  }
  // Sender side (peer = receiver).
  static bool SendsSsl(int peer) { return peer != REPLICA_VERSION_FF01; }
  static bool ReadsFailureReport(int peer) { return peer >= REPLICA_VERSION_FF02; }
  static bool SendsCount(int peer) { return peer >= REPLICA_VERSION_FF03; }
  static bool SendsStop(int peer) { return peer >= REPLICA_VERSION_FF03; }
  static bool SendsSyncSize(int peer) { return peer >= REPLICA_VERSION_FF04; }
  static bool UsesClearBackup(int peer) { return peer >= REPLICA_VERSION_FF05; }
  static bool MayPreallocate(int peer) { return peer > REPLICA_VERSION_FF05; }
  // Receiver side (peer = sender).
  static bool AcceptsVersion(int peer) { return peer >= REPLICA_VERSION_FF01; }
  static bool KeepsBackups(int peer) { return peer >= REPLICA_VERSION_FF03; }
};

// Acknowledgement words of the two 64-bit carriers.
// CMD_SYNCSIZE: 32/32 split (seq = high word, value = low word).
ReplicaAck SyncSizeAck(uint64_t synced);
uint64_t SyncSizeFromAck(const ReplicaAck& ack);
// CMD_COUNT: the 63-bit split when the command's seq is 355 (value always
// odd), else the plain form (count truncated to 32 bits in seq, value 0).
ReplicaAck CountAck(uint32_t command_seq, uint64_t count);
uint64_t CountFromAck(const ReplicaAck& ack);

}  // namespace UlvoBtrfsReplicaCore
