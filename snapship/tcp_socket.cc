/*
 * Wraps one TCP descriptor, fd_, for both ends of a transfer. A listener runs createSocketAndBind
 * and then acceptConnect, whose result goes to another object through setSocketFd; a client runs
 * connectToServer. Either side may then prepare a TLS context and handshake, which sets tls_on_,
 * and from then on sendMessage and receiveMessage go through ssl_ instead of the plain socket
 * calls. Both loop until the exact length has moved and turn failures into numeric result codes,
 * with doSendMessage doing the retries of a single write. Errors are logged where they are found,
 * and errno carries the time-out signal between the two send methods.
 */
#include "snapship/tcp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

const char* TcpErrText(int err) { return strerror(err); }

}  // namespace

// Seeds the process-wide rand(), which later picks the pauses between bind attempts and between
// send tries.
TCPSocket::TCPSocket() { srand(static_cast<unsigned>(time(nullptr))); }

TCPSocket::TCPSocket(int port) : port_(port) { srand(static_cast<unsigned>(time(nullptr))); }

TCPSocket::~TCPSocket() {
  // Descriptor 0 counts as "no socket" here, just as in isValidSocket, so only positive values are
  // closed.
  if (fd_ > 0) ::close(fd_);
  fd_ = -1;
}

// Without SA_RESTART a blocking call can return EINTR once the handler has run. The accept, poll,
// send and receive loops in this class all handle that by going on with the wait or the transfer.
void TCPSocket::addSigHandler(int signal, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
}

// A value of 0 removes the limit, as SO_RCVTIMEO treats a zero timeval as "wait forever". When the
// limit passes on a plain read, recv fails with EAGAIN and receiveMessage returns 37 without
// another try.
bool TCPSocket::setSocketSendTimeout(unsigned seconds) {
  struct timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d setsockopt failed, err=%s", __FILE__, __LINE__,
                  TcpErrText(errno));
    return false;
  }
  return true;
}

// Bounds each single write, not a whole message. When it expires, doSendMessage sees EAGAIN and
// tries again, up to kSendTries times. A value of 0 removes the limit.
bool TCPSocket::setSocketRecvTimeout(unsigned seconds) {
  struct timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d setsockopt failed, err=%s", __FILE__, __LINE__,
                  TcpErrText(errno));
    return false;
  }
  return true;
}

// With these numbers a silent peer is given up after about 40 + 5 * 5 = 65 seconds without an
// answer. The first option that fails ends the method, and the options set before it stay in
// force.
bool TCPSocket::setKeepAlive() {
  int idle = 40, interval = 5, count = 5, on = 1;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Can't set TCP keepalive idle time. err=%s", __FILE__, __LINE__,
                  TcpErrText(errno));
    return false;
  }
  if (setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Can't enable TCP keepalive probe interval. err=%s", __FILE__,
                  __LINE__, TcpErrText(errno));
    return false;
  }
  if (setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Can't enable TCP keepalive probe count. err=%s", __FILE__,
                  __LINE__, TcpErrText(errno));
    return false;
  }
  // Switched on last, so that the probes start with the timing set above and not with the system
  // defaults.
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Can't enable TCP keepalive. err=%s", __FILE__, __LINE__,
                  TcpErrText(errno));
    return false;
  }
  return true;
}

// Walks the resolved addresses and keeps the first socket that binds. fd_ is assigned only on
// success; every socket that fails to bind is closed here.
int TCPSocket::bindOnce() {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  const bool any = bind_addr_.empty();
  // With a bind address set, both address and port must be numeric, so no name lookup takes place.
  // A host name there makes getaddrinfo fail, which gives -1 and therefore no retry.
  hints.ai_flags = any ? AI_PASSIVE : AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  std::string service = std::to_string(port_);
  int rc = getaddrinfo(any ? nullptr : bind_addr_.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno; the other codes have their own texts.
    talvenor::Log(LOG_ERR, "%s:%d Failed to getaddrinfo. err=%s", __FILE__, __LINE__,
                  rc == EAI_SYSTEM ? TcpErrText(errno) : gai_strerror(rc));
    return -1;
  }
  int result = -1;
  bool in_use = false;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // All addresses: one IPv6 socket that also takes IPv4; one address: a
    // socket of its own family.
    const int family = any ? AF_INET6 : ai->ai_family;
    int fd = ::socket(family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      talvenor::Log(LOG_ERR, "%s:%d socket() fails, err:%s", __FILE__, __LINE__, TcpErrText(errno));
      continue;
    }
    // IPV6_V6ONLY must be cleared before bind to let one socket take IPv4 clients as well. If that
    // fails it is only logged and the bind still goes ahead.
    int off = 0, on = 1;
    if (family == AF_INET6 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to set sock opt IPV6_V6ONLY, strer:%s", __FILE__,
                    __LINE__, TcpErrText(errno));
    // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT. A
    // port with a live listener is still reported as in use.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
      talvenor::Log(LOG_ERR, "%s:%d setsockopt failed, err=%s", __FILE__, __LINE__,
                    TcpErrText(errno));
    // When binding all addresses, the list can also hold an IPv4 entry. That one does not fit the
    // IPv6 socket, so bind fails and the loop moves on to the next entry.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
      result = 1;
      break;
    }
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    // A busy port ends the walk at once and is reported as 0, the only result for which
    // createSocketAndBind tries again.
    if (err == EADDRINUSE) {
      in_use = true;
      break;
    }
    talvenor::Log(LOG_DEBUG, "%s:%d bind() fails, err:%s", __FILE__, __LINE__, TcpErrText(err));
  }
  freeaddrinfo(list);
  if (result == 1) return 1;
  if (in_use) return 0;
  talvenor::Log(LOG_ERR, "%s:%d server: no address succeeded", __FILE__, __LINE__);
  return -1;
}

// Repeats bindOnce only while the port is busy; any other failure ends at once. With the default
// bound of 5, a pause lasts 0 to 4 seconds, so the 30 pauses between 31 attempts add up to at most
// 120 seconds.
bool TCPSocket::createSocketAndBind() {
  bool bound = false;
  for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
    // The first try is the ordinary bind; later ones are retries.
    talvenor::Log(attempt == 1 ? LOG_INFO : LOG_WARNING, "%s:%d re-try [%d]", __FILE__, __LINE__,
                  attempt);
    int rc = bindOnce();
    if (rc == 1) {
      bound = true;
      break;
    }
    if (rc < 0) return false;
    // No pause follows the last attempt. The check for a positive bound also keeps the modulo from
    // dividing by zero, so a bound of 0 means retrying without a pause.
    if (attempt < kBindAttempts && bind_pause_max_ > 0)
      sleep(static_cast<unsigned>(rand()) % bind_pause_max_);
  }
  if (!bound) {
    // The error text is fixed, because errno may have been changed since the bind that failed.
    talvenor::Log(LOG_ERR, "%s:%d listen failed, err=%s", __FILE__, __LINE__,
                  TcpErrText(EADDRINUSE));
    return false;
  }
  if (::listen(fd_, 10) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d listen failed, err=%s", __FILE__, __LINE__, TcpErrText(errno));
    return false;
  }
  return true;
}

// Restarts after a signal. The new descriptor belongs to the caller; fd_ stays the listening one.
int TCPSocket::acceptConnect() {
  int fd;
  do {
    fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Every frame and answer is one write: nothing gains from waiting to
  // coalesce, and each control step is a round trip. Best effort.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// Changes only O_NONBLOCK and keeps the other status flags, which is why they are read first.
bool TCPSocket::setSocketBlocking(bool blocking) {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0) {
    talvenor::Log(LOG_ERR, "%s:%d fcntl failed, err=%s", __FILE__, __LINE__, TcpErrText(errno));
    return false;
  }
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd_, F_SETFL, flags) == 0;
}

// Starts the connect in non-blocking mode, waits for the descriptor to become writable, then asks
// the socket for the outcome. Success is either an immediate connect or a pending error of 0.
bool TCPSocket::nonblockConnect(const sockaddr* address, unsigned length) {
  bool ok = false;
  if (!setSocketBlocking(false)) {
    talvenor::Log(LOG_ERR, "%s:%d Set Socket Blocking TRUE failed", __FILE__, __LINE__);
  } else if (::connect(fd_, address, length) == 0) {
    ok = true;
  } else if (errno != EINPROGRESS) {
    talvenor::Log(LOG_ERR, "%s:%d connect failed, err=%s", __FILE__, __LINE__, TcpErrText(errno));
  } else {
    // poll, not select: a descriptor above FD_SETSIZE must not overflow a set.
    struct pollfd pfd = {fd_, POLLOUT, 0};
    int rc;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int left_ms = kConnectTimeoutSeconds * 1000;
    for (;;) {
      rc = poll(&pfd, 1, left_ms);
      if (rc >= 0 || errno != EINTR) break;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The nanosecond part may be negative and still add up: from 10.9 s to 12.1 s gives 2000 -
      // 800 = 1200 ms, leaving 3800 of the 5000.
      long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      left_ms = kConnectTimeoutSeconds * 1000 - static_cast<int>(spent);
      // A negative time-out would make poll wait without limit; 0 makes it check once and return.
      if (left_ms < 0) left_ms = 0;
    }
    if (rc < 0) {
      talvenor::Log(LOG_ERR, "%s:%d select failed, err: %s", __FILE__, __LINE__, TcpErrText(errno));
    } else if (rc == 0) {
      talvenor::Log(LOG_WARNING, "%s:%d connection timeout", __FILE__, __LINE__);
    } else {
      // A refused connect also wakes poll, so its return alone does not prove a connection.
      // SO_ERROR holds the actual result.
      int pending = -1;
      socklen_t len = sizeof(pending);
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d getsockopt failed, err=%s", __FILE__, __LINE__,
                      TcpErrText(errno));
      } else {
        switch (pending) {
          case 0:
            ok = true;
            break;
          case ETIMEDOUT:
            talvenor::Log(LOG_ERR, "%s:%d Connection timed out", __FILE__, __LINE__);
            break;
          case ECONNREFUSED:
            talvenor::Log(LOG_ERR, "%s:%d Socket Error: Connection refused", __FILE__, __LINE__);
            break;
          case EHOSTDOWN:
            talvenor::Log(LOG_ERR, "%s:%d Socket Error: Host is down", __FILE__, __LINE__);
            break;
          case EHOSTUNREACH:
            talvenor::Log(LOG_ERR, "%s:%d Socket Error: No route to host", __FILE__, __LINE__);
            break;
          case EALREADY:
            talvenor::Log(LOG_ERR, "%s:%d Socket Error: Operation already in progress", __FILE__,
                          __LINE__);
            break;
          case EINPROGRESS:
            talvenor::Log(LOG_ERR, "%s:%d Socket Error: Operation now in progress", __FILE__,
                          __LINE__);
            break;
          default:
            talvenor::Log(LOG_ERR, "%s:%d unknown socket error code: %d", __FILE__, __LINE__,
                          pending);
            break;
        }
      }
    }
  }
  // Done on every path, since later reads and writes expect a blocking socket bounded by the
  // time-out options. A failure here is logged but does not change the result.
  if (!setSocketBlocking(true))
    talvenor::Log(LOG_ERR, "%s:%d Set Socket Blocking TRUE failed", __FILE__, __LINE__);
  return ok;
}

// Remembers the host in peer_host_, which sslClientInit() without arguments later passes on as the
// peer name, so the connect has to come before it.
bool TCPSocket::connectToServer(const std::string& host, int port) {
  port_ = port;
  peer_host_ = host;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to getaddrinfo. err=%s", __FILE__, __LINE__,
                  rc == EAI_SYSTEM ? TcpErrText(errno) : gai_strerror(rc));
    return false;
  }
  // Otherwise a write to a connection the peer has closed would kill the process; ignored, it
  // fails with EPIPE and sendMessage returns 36.
  signal(SIGPIPE, SIG_IGN);
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    // Only a socket that cannot be created, for example of an unsupported address family, leads to
    // the next entry. The first one that can be created decides the result, whether its connect
    // succeeds or not.
    if (fd < 0) continue;
    if (fd_ > 0) ::close(fd_);
    fd_ = fd;
    bool ok = nonblockConnect(ai->ai_addr, ai->ai_addrlen);
    // Freed only after the connect, because ai points into this list.
    freeaddrinfo(list);
    if (ok) {
      // As for accepted connections: frames are whole writes. Best effort.
      int on = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    if (!ok) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set non-blocking connection, err=%s", __FILE__,
                    __LINE__, TcpErrText(errno));
    }
    return ok;
  }
  freeaddrinfo(list);
  talvenor::Log(LOG_ERR, "%s:%d client: no address succeeded", __FILE__, __LINE__);
  return false;
}

// Signals are retried at once and time-outs after a pause of 0 to 4 seconds; other errors return
// immediately. Callers tell a time-out from a failure by errno alone, EAGAIN standing for the
// time-out.
long TCPSocket::doSendMessage(const void* data, const unsigned long& length) {
  long n = -1;
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    int err;
    int ssl_err = 0;
    do {
      // Cleared so that err belongs to this call: a TLS write can fail without setting errno.
      errno = 0;
      if (tls_on_) {
        n = ssl_.Write(data, length);
        if (n <= 0) ssl_err = ssl_.getErr(static_cast<int>(n));
      } else {
        n = ::send(fd_, data, length, 0);
      }
      err = errno;
    } while (n < 0 && err == EINTR && (!tls_on_ || ssl_err == SSL_ERROR_SYSCALL));
    // Over TLS, 0 is no progress and goes on to the error handling below; a plain send may return
    // 0 to the caller.
    if (n >= 0 && !(tls_on_ && n == 0)) return n;
    bool timed_out = tls_on_ ? (ssl_err == SSL_ERROR_WANT_WRITE || err == EAGAIN)
                             : (err == EAGAIN || err == EWOULDBLOCK);
    if (!timed_out) {
      if (tls_on_) {
        talvenor::Log(LOG_ERR, "%s:%d ssl_write failed, sslerr:(%d) errno:(%s)", __FILE__, __LINE__,
                      ssl_err, TcpErrText(err));
        // A TLS write that moved nothing is a failure, never 0 bytes to retry.
        n = -1;
        // Leaves a usable error: a TLS write that returned 0 with errno 0 becomes -1 with EPIPE,
        // which sendMessage maps to 36 and not to the time-out code 33.
        errno = err == EAGAIN || err == 0 ? EPIPE : err;
      } else {
        talvenor::Log(LOG_ERR, "%s:%d send failed, err:(%s)", __FILE__, __LINE__, TcpErrText(err));
        errno = err;
      }
      return n;
    }
    if (attempt >= 1) {
      talvenor::Log(LOG_DEBUG, "%s:%d sendMessage(), retry: %d, errno: %s", __FILE__, __LINE__,
                    attempt + 1, TcpErrText(EAGAIN));
    }
    if (attempt + 1 < kSendTries) sleep(static_cast<unsigned>(rand()) % 5);
  }
  errno = EAGAIN;
  // The last TLS try may have returned 0, which must still reach the caller as a failure.
  return n < 0 ? n : -1;
}

// Loops over partial writes: of 10 bytes, a first send of 6 leaves 4 for the next. Codes 33 and 36
// can come after part of the data has gone, and the caller does not learn how much. A length of 0
// gives 0 on a valid socket.
int TCPSocket::sendMessage(const char* data, unsigned long length) {
  if (!isValidSocket()) return 15;
  unsigned long sent = 0;
  while (sent < length) {
    unsigned long rest = length - sent;
    long n = doSendMessage(data + sent, rest);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) {
        talvenor::Log(LOG_ERR, "%s:%d transfer timeout", __FILE__, __LINE__);
        return 33;
      }
      if (n == 0) talvenor::Log(LOG_ERR, "%s:%d send moved no bytes", __FILE__, __LINE__);
      return 36;
    }
    sent += static_cast<unsigned long>(n);
  }
  return 0;
}

// Collects partial reads until the buffer holds the full length. On 5 or 37 it may be partly
// filled. A length of 0 succeeds even without a socket, unlike in sendMessage.
int TCPSocket::receiveMessage(char* buffer, unsigned long length) {
  if (length == 0) return 0;
  if (!isValidSocket()) return 15;
  unsigned long got = 0;
  while (got < length) {
    long n;
    if (tls_on_) {
      n = ssl_.Read(buffer + got, length - got);
      if (n <= 0) {
        int ssl_err = ssl_.getErr(static_cast<int>(n));
        int err = errno;
        // Only an interrupted system call is repeated; other negative results, a read time-out
        // among them, end with 37.
        if (n < 0 && ssl_err == SSL_ERROR_SYSCALL && err == EINTR) continue;
        if (n < 0) {
          talvenor::Log(LOG_ERR, "%s:%d ssl_read failed, sslerr:(%d), errno:(%s)", __FILE__,
                        __LINE__, ssl_err, TcpErrText(err));
          return 37;
        }
        talvenor::Log(LOG_ERR, "%s:%d ssl_read not successful, sslerr:(%d)", __FILE__, __LINE__,
                      ssl_err);
        return 5;
      }
    } else {
      n = ::recv(fd_, buffer + got, length - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        talvenor::Log(LOG_ERR, "%s:%d recv failed, err=%s", __FILE__, __LINE__, TcpErrText(errno));
        return 37;
      }
      if (n == 0) {
        talvenor::Log(LOG_ERR, "%s:%d peer shutdown", __FILE__, __LINE__);
        return 5;
      }
    }
    got += static_cast<unsigned long>(n);
  }
  return 0;
}

// Prepares the context only; traffic stays plain until sslServerStart has succeeded.
bool TCPSocket::sslServerInit() {
  if (ssl_.ServerInit() < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to init ssl server", __FILE__, __LINE__);
    return false;
  }
  return true;
}

bool TCPSocket::sslServerInit(const std::string& cert_file, const std::string& key_file) {
  if (ssl_.ServerInit(cert_file, key_file) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to init ssl server", __FILE__, __LINE__);
    return false;
  }
  return true;
}

bool TCPSocket::sslClientInit() {
  if (ssl_.ClientInit(peer_host_) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to init ssl client ", __FILE__, __LINE__);
    return false;
  }
  return true;
}

// Uses the given check as it stands and does not look at peer_host_.
bool TCPSocket::sslClientInit(const TlsPeerCheck& check) {
  if (ssl_.ClientInit(check) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to init ssl client ", __FILE__, __LINE__);
    return false;
  }
  return true;
}

// Needs one of the sslServerInit calls first and a connected fd_. On false tls_on_ stays off, so a
// caller has to stop there: sendMessage would go on in plain text.
bool TCPSocket::sslServerStart() {
  if (ssl_.ServerStart(fd_) != 0) return false;
  tls_on_ = true;
  return true;
}

bool TCPSocket::sslClientStart() {
  if (ssl_.ClientStart(fd_) != 0) return false;
  tls_on_ = true;
  return true;
}

}  // namespace UlvoBtrfsReplicaCore
