/*
 * Turns commands and acknowledgements into big-endian bytes, moves them whole over a socket, and
 * builds or parses the texts some commands carry. SendFrame and RecvFrame pass through the header
 * codec, SendAck and RecvAck through the acknowledgement codec, and CheckAck turns an answer into
 * a result code. Nothing is remembered between calls: sequence numbers, version choices and the
 * receive buffer belong to the caller. Messages carry no start marker, so they must be read in
 * stream order.
 */
#include "snapship/protocol.h"

#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "snapship/tcp_socket.h"
#include "snapship/utils.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

// The highest byte goes first whatever the machine's byte order, and each cast keeps the low 8
// bits: 0x2269 becomes 00 00 22 69.
void PutU32(uint32_t v, unsigned char* out) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

// The casts come before the shifts because an unsigned char is promoted to signed int, where 0xFF
// << 24 would run into the sign bit.
uint32_t GetU32(const unsigned char* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// Whole-text integer parse with strtol semantics for `base`.
bool ParseInt(const std::string& text, int base, int* out) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '\0') return false;
  char* end = nullptr;
  // strtol reports overflow only through errno, so a value left by an earlier call must be cleared
  // first; end == s means that no digit was read.
  errno = 0;
  long v = strtol(s, &end, base);
  if (errno != 0 || end == s) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end != '\0') return false;
  // Where long has 64 bits, 99999999999 gets through strtol and is stopped here. *out is written
  // only after every test has passed.
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

void EncodeHeader(uint32_t cmd, uint32_t seq, uint32_t len, unsigned char out[kReplicaHeaderSize]) {
  PutU32(cmd, out);
  PutU32(seq, out + 4);
  PutU32(len, out + 8);
}

void DecodeHeader(const unsigned char in[kReplicaHeaderSize], ReplicaCmd* frame) {
  frame->cmd = GetU32(in);
  frame->seq = GetU32(in + 4);
  frame->len = GetU32(in + 8);
}

void EncodeAck(const ReplicaAck& ack, unsigned char out[kReplicaAckSize]) {
  PutU32(ack.cmd, out);
  PutU32(ack.seq, out + 4);
  PutU32(ack.value, out + 8);
}

void DecodeAck(const unsigned char in[kReplicaAckSize], ReplicaAck* ack) {
  ack->cmd = GetU32(in);
  ack->seq = GetU32(in + 4);
  ack->value = GetU32(in + 8);
}

// Two ranges with a hole between them: 0x2259 passes, 0x225a to 0x225f fail, 0x2260 passes again.
// A new code outside them must be added here and to CommandName.
bool IsKnownCommand(uint32_t cmd) {
  return cmd == CMD_NXO_VER || cmd == CMD_CLR_BKP || (cmd >= CMD_SYNCSIZE && cmd <= CMD_END);
}

const char* CommandName(uint32_t cmd) {
  switch (cmd) {
    case CMD_NXO_VER:
      return "CMD_NXO_VER";
    case CMD_CLR_BKP:
      return "CMD_CLR_BKP";
    case CMD_SYNCSIZE:
      return "CMD_SYNCSIZE";
    case CMD_STOP:
      return "CMD_STOP";
    case CMD_COUNT:
      return "CMD_COUNT";
    case CMD_TEST_CONNECT:
      return "CMD_TEST_CONNECT";
    case CMD_SSL:
      return "CMD_SSL";
    case CMD_VERSION:
      return "CMD_VERSION";
    case CMD_TOKEN:
      return "CMD_TOKEN";
    case CMD_LOCK:
      return "CMD_LOCK";
    case CMD_NAME:
      return "CMD_NAME";
    case CMD_SEND:
      return "CMD_SEND";
    case CMD_UPDATE:
      return "CMD_UPDATE";
    case CMD_END:
      return "CMD_END";
    default:
      return "CMD_UNKNOWN";
  }
}

int SendFrame(TCPSocket& socket, uint32_t cmd, uint32_t seq, uint32_t len, const void* payload,
              int* failed_part) {
  // Cleared before the argument checks, so a refused frame reports 0 and 1 stands for a write that
  // failed.
  if (failed_part != nullptr) *failed_part = 0;
  if (len > kReplicaMaxPayload || (len > 0 && payload == nullptr)) {
    talvenor::Log(LOG_ERR, "%s:%d frame payload of %u bytes refused", __FILE__, __LINE__, len);
    return REPLICA_ERR_EMPTY_ARG;
  }
  if (!socket.isValidSocket()) return REPLICA_ERR_NO_SOCKET;
  // Header and payload leave in one write: a separate small write would wait
  // for the acknowledgement of the header (Nagle's rule against the peer's
  // delayed ACK), adding tens of milliseconds to every command.
  std::string frame(kReplicaHeaderSize + len, '\0');
  EncodeHeader(cmd, seq, len, reinterpret_cast<unsigned char*>(frame.data()));
  if (len > 0) memcpy(frame.data() + kReplicaHeaderSize, payload, len);
  int rc = socket.sendMessage(frame.data(), frame.size());
  if (rc != 0 && failed_part != nullptr) *failed_part = 1;
  return rc;
}

int RecvFrame(TCPSocket& socket, ReplicaCmd* frame, FrameBuffer* buffer) {
  if (!socket.isValidSocket()) {
    talvenor::Log(LOG_ERR, "%s:%d invalid socket ", __FILE__, __LINE__);
    return REPLICA_ERR_NO_SOCKET;
  }
  unsigned char header[kReplicaHeaderSize];
  int rc = socket.receiveMessage(reinterpret_cast<char*>(header), sizeof(header));
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d recevieMessage failed, ret:(%d)", __FILE__, __LINE__, rc);
    return rc;
  }
  DecodeHeader(header, frame);
  frame->payload = buffer->data();
  // This must precede the payload read, as the buffer holds no more than 65,536 payload bytes. The
  // unread bytes stay in the stream, and a further RecvFrame would take them for a header.
  if (frame->len > kReplicaMaxPayload) {
    talvenor::Log(LOG_ERR, "%s:%d buffer too large", __FILE__, __LINE__);
    return REPLICA_ERR_RECV;
  }
  if (frame->len > 0) {
    rc = socket.receiveMessage(frame->payload, frame->len);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d recevieMessage failed, ret:(%d)", __FILE__, __LINE__, rc);
      return rc;
    }
  }
  // With len at 65,536 the NUL lands at index 65,536, the buffer's spare byte. The next frame read
  // into the same buffer overwrites this payload.
  if (frame->cmd != CMD_SEND) frame->payload[frame->len] = '\0';
  return 0;
}

int SendAck(TCPSocket& socket, uint32_t cmd, uint32_t seq, uint32_t value) {
  if (!socket.isValidSocket()) return REPLICA_ERR_NO_SOCKET;
  unsigned char out[kReplicaAckSize];
  EncodeAck(ReplicaAck{cmd, seq, value}, out);
  int rc = socket.sendMessage(reinterpret_cast<const char*>(out), sizeof(out));
  if (rc != 0) talvenor::Log(LOG_ERR, "%s:%d sendMessage failed, ret:(%d)", __FILE__, __LINE__, rc);
  return rc;
}

int RecvAck(TCPSocket& socket, ReplicaAck* ack) {
  if (!socket.isValidSocket()) return REPLICA_ERR_NO_SOCKET;
  unsigned char in[kReplicaAckSize];
  int rc = socket.receiveMessage(reinterpret_cast<char*>(in), sizeof(in));
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d recevieMessage failed, err:(%s), ret: (%d)", __FILE__, __LINE__,
                  strerror(errno), rc);
    return rc;
  }
  DecodeAck(in, ack);
  return 0;
}

// Only a matching answer yields its value as the result: {CMD_TOKEN, 0, 41} checked against
// CMD_TOKEN and seq 0 gives 41, against seq 7 it gives 8 unless ignore_seq is set.
int CheckAck(const ReplicaAck& ack, uint32_t cmd, uint32_t seq, bool ignore_seq) {
  if (ack.cmd != cmd) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid Ack, ack.cmd=%#08x, cmd=%#08x", __FILE__, __LINE__,
                  ack.cmd, cmd);
    return REPLICA_ERR_BAD_ACK;
  }
  if (!ignore_seq && ack.seq != seq) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid seq, ack.seq=%d, seq=%d", __FILE__, __LINE__,
                  static_cast<int>(ack.seq), static_cast<int>(seq));
    return REPLICA_ERR_BAD_ACK;
  }
  return static_cast<int>(ack.value);
}

bool MakeFixedField(const std::string& text, std::string* out) {
  // At least one NUL must remain behind the text, hence >=. An inner NUL is refused because
  // PayloadText would cut the text there.
  if (text.size() >= kReplicaFixedFieldSize || text.find('\0') != std::string::npos) return false;
  out->assign(kReplicaFixedFieldSize, '\0');
  memcpy(out->data(), text.data(), text.size());
  return true;
}

std::string PayloadText(const ReplicaCmd& frame) {
  if (frame.payload == nullptr || frame.len == 0) return std::string();
  size_t n = strnlen(frame.payload, frame.len);
  return std::string(frame.payload, n);
}

bool ParseVersionPayload(const std::string& text, int* version) {
  return ParseInt(text, 0, version);
}

bool ParseSslPayload(const std::string& text, int* number) { return ParseInt(text, 10, number); }

bool BuildMetaLines(const Json::Value& meta, std::string* out) {
  out->clear();
  if (meta.isNull()) return true;
  if (!meta.isObject()) return false;
  std::vector<std::string> keys = meta.getMemberNames();  // ascending byte order
  std::string text;
  for (const auto& key : keys) {
    const Json::Value& v = meta[key];
    // The key may not hold '=' because ParseMetaLines splits at the first one; a value may, so
    // alpha with x=y is read back intact.
    if (key.empty() || key.find_first_of("=\n\r") != std::string::npos) return false;
    if (!v.isString() && !v.isNumeric() && !v.isBool()) return false;
    std::string value = v.asString();
    if (value.find_first_of("\n\r") != std::string::npos) return false;
    text += key;
    text += '=';
    text += value;
    text += '\n';
    // Checked after each line, so an oversized object is given up early; exactly 65,536 bytes
    // still passes.
    if (text.size() > kReplicaMaxPayload) return false;
  }
  *out = std::move(text);
  return true;
}

Json::Value ParseMetaLines(const std::string& payload) {
  Json::Value out(Json::objectValue);
  size_t pos = 0;
  while (pos < payload.size()) {
    size_t nl = payload.find('\n', pos);
    std::string line = payload.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? payload.size() : nl + 1;
    size_t eq = line.find('=');
    // An empty key is skipped as well; a repeated key keeps its last value.
    if (eq == std::string::npos || eq == 0) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

ReplicaAck SyncSizeAck(uint64_t synced) {
  ReplicaAck ack;
  ack.cmd = CMD_SYNCSIZE;
  unsigned hi = 0, lo = 0;
  Utils::covertU64ToU32(synced, hi, lo);
  ack.seq = hi;
  ack.value = lo;
  return ack;
}

uint64_t SyncSizeFromAck(const ReplicaAck& ack) {
  unsigned long long v = 0;
  Utils::covertU32ToU64(ack.seq, ack.value, v);
  return v;
}

ReplicaAck CountAck(uint32_t command_seq, uint64_t count) {
  ReplicaAck ack;
  ack.cmd = CMD_COUNT;
  if (command_seq == kReplicaCountSeqMarker) {
    unsigned hi = 0, lo = 0;
    Utils::covertU63ToU32(count, hi, lo);
    ack.seq = hi;
    ack.value = lo;
  } else {
    // Counts from 2^32 up lose their high bits: 2^32 + 9 is sent as 9. The zero value marks this
    // form for CountFromAck.
    ack.seq = static_cast<uint32_t>(count);
    ack.value = 0;
  }
  return ack;
}

uint64_t CountFromAck(const ReplicaAck& ack) {
  // The 63-bit form has an odd value, so zero can only mean the plain form.
  if (ack.value == 0) return ack.seq;
  unsigned long long v = 0;
  Utils::covertU32ToU63(ack.seq, ack.value, v);
  return v;
}

}  // namespace UlvoBtrfsReplicaCore
