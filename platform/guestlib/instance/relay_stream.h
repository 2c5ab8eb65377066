// One connection of the console relay (guestlib/instance/console_relay.h):
// a non-blocking TCP socket, plain or wrapped in member TLS, read and
// written against deadlines, and the splice of two such connections.
//
// Member TLS here is the one every road between members uses
// (talvenor/member_tls.h): this host's member certificate on both ends,
// the peer's certificate verified against the cluster CA and its
// revocation list, with the member unit (and, for the calling end, the
// address of the called member's Host record). The files are read at each
// handshake, so a re-issued identity applies to the next hop.
//
// Thread safety: one RelayStream belongs to one thread.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace UlvoQXC {

using RelayClock = std::chrono::steady_clock;

class RelayStream {
 public:
  // Takes `fd` (closed with the stream) and makes it non-blocking.
  explicit RelayStream(int fd);
  ~RelayStream();
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

  // The member TLS handshake as the called end (AcceptMember) or the
  // calling end towards the member whose cluster address is `peer_ip`
  // (ConnectMember), finished before `deadline`; false with a reason.
  bool AcceptMember(RelayClock::time_point deadline, std::string* why);
  bool ConnectMember(const std::string& peer_ip, RelayClock::time_point deadline,
                     std::string* why);

  // The first byte waiting on the plain socket, left in place; false when
  // none came before `deadline`.
  bool PeekByte(unsigned char* b, RelayClock::time_point deadline);

  // Exactly `n` bytes before `deadline`; false on end, error or time-out.
  bool ReadFull(void* buf, size_t n, RelayClock::time_point deadline);
  // One line ending in "\n" (not kept) of at most `max` bytes, whole before
  // `deadline`; bytes behind it stay unread.
  bool ReadLine(std::string* line, size_t max, RelayClock::time_point deadline);
  // All `n` bytes, each wait for the peer at most `timeout_ms`.
  bool WriteAll(const void* buf, size_t n, int timeout_ms = 30000);
  bool WriteText(const std::string& s, int timeout_ms = 30000) {
    return WriteAll(s.data(), s.size(), timeout_ms);
  }

  // What one read gives without waiting: bytes (> 0), 0 at the end or on
  // an error, -1 when nothing is there yet.
  long ReadSome(void* buf, size_t n);
  // Bytes already taken off the socket and not yet read (TLS).
  bool HasBuffered() const;

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// Passes bytes both ways until either side ends, an error, or no byte has
// passed either way for `idle_ms`.
void RelaySplice(RelayStream& a, RelayStream& b, int idle_ms);

// A TCP connection to addr:port (IPv4 or IPv6 text) made before
// `deadline`; -1 when it is not.
int RelayConnect(const std::string& addr, int port, RelayClock::time_point deadline);

}  // namespace UlvoQXC
