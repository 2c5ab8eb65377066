// Byte channel between the snapshot sender and the receiver server: a
// dual-stack listening socket with bind retries, a connect with a 5-second
// time-out, exact-length sends and receives with the transfer's result codes,
// keepalive and socket time-outs, and a switch that routes all later traffic
// through TLS once a handshake succeeded on the connection.
//
// Result codes of sendMessage / receiveMessage: 0 all bytes moved, 5 the peer
// closed the connection, 33 a send still found the socket not writable after
// its tries, 36 a send failed, 37 a read failed, 15 no valid socket.
//
// Thread safety: an object belongs to one process and is used by one thread.
// connectToServer ignores SIGPIPE for the whole process.
#pragma once

#include <sys/socket.h>

#include <string>

#include "snapship/ssl.h"

namespace UlvoBtrfsReplicaCore {

class TCPSocket {
 public:
  // Attempts of createSocketAndBind while the port is in use.
  static constexpr int kBindAttempts = 31;
  // Tries of one send that keeps timing out.
  static constexpr int kSendTries = 30;
  // Seconds a connect may take.
  static constexpr int kConnectTimeoutSeconds = 5;

  TCPSocket();
  explicit TCPSocket(int port);
  ~TCPSocket();
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  int getPortNumber() const { return port_; }
  int getSocketFd() const { return fd_; }
  // Adopts a connected descriptor (closed by the destructor).
  void setSocketFd(int fd) { fd_ = fd; }
  bool isValidSocket() const { return fd_ > 0; }
  bool isTlsOn() const { return tls_on_; }

  // Installs `handler` for `signal` (no SA_RESTART is requested).
  void addSigHandler(int signal, void (*handler)(int));

  // Note the historic naming, kept by every caller: setSocketSendTimeout sets
  // the receive time-out (SO_RCVTIMEO) and setSocketRecvTimeout the send
  // time-out (SO_SNDTIMEO). False (logged) when setsockopt fails.
  bool setSocketSendTimeout(unsigned seconds);
  bool setSocketRecvTimeout(unsigned seconds);

  // TCP keepalive: idle 40 s, interval 5 s, 5 probes, enabled.
  bool setKeepAlive();

  // Listening socket on the object's port: on the bind address when one is
  // set, else on all addresses (IPv6 socket that also accepts IPv4). While
  // the port is in use, retries up to 31 attempts with a pause of
  // rand() % backoff seconds between them. Backlog 10.
  bool createSocketAndBind();
  // The numeric IPv4 or IPv6 address createSocketAndBind binds ("" for all
  // addresses, the default).
  void setBindAddress(const std::string& addr) { bind_addr_ = addr; }
  // Upper bound (exclusive) of the pause between bind attempts, in seconds;
  // 5 by default.
  void setBindRetryPause(unsigned max_seconds) { bind_pause_max_ = max_seconds; }

  // accept() on the listening descriptor: the new descriptor or -1.
  int acceptConnect();

  // Clears (true) or sets (false) O_NONBLOCK.
  bool setSocketBlocking(bool blocking);

  // connect() that gives up after 5 seconds; the socket is left blocking.
  bool nonblockConnect(const sockaddr* address, unsigned length);

  // Resolves host and port and connects to the first address a socket can be
  // made for. Ignores SIGPIPE process-wide.
  bool connectToServer(const std::string& host, int port);

  // One send with retries: bytes sent (0 or more) or a negative value with
  // errno set (EAGAIN after 30 timed-out tries).
  long doSendMessage(const void* data, const unsigned long& length);
  // Sends exactly `length` bytes: 0, 15, 33 or 36. A send that moves no
  // bytes is a failure (36), never a reason to loop.
  int sendMessage(const char* data, unsigned long length);
  // Receives exactly `length` bytes: 0, 5, 15 or 37.
  int receiveMessage(char* buffer, unsigned long length);

  // TLS contexts (0 on success turns into true). The client context takes the
  // configured receiver check with the host last connected to as peer name.
  bool sslServerInit();
  bool sslServerInit(const std::string& cert_file, const std::string& key_file);
  bool sslClientInit();
  bool sslClientInit(const TlsPeerCheck& check);
  // Handshakes on the object's descriptor; success turns TLS on for good.
  bool sslServerStart();
  bool sslClientStart();

  SSLTransmission& tls() { return ssl_; }

 private:
  // One bind attempt: 1 bound, 0 address in use, -1 other failure.
  int bindOnce();

  int port_ = -1;
  int fd_ = -1;
  bool tls_on_ = false;
  SSLTransmission ssl_;
  std::string peer_host_;
  unsigned bind_pause_max_ = 5;
  std::string bind_addr_;
};

}  // namespace UlvoBtrfsReplicaCore
