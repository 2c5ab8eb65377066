// One connection of the console relay (guestlib/instance/relay_stream.h).
#include "guestlib/instance/relay_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "talvenor/sockaddr.h"
#include "talvenor/member_crl.h"
#include "talvenor/member_tls.h"

namespace UlvoQXC {
namespace {

// The cast drops fractions, so under a millisecond left counts as 0, which WaitUntil takes as
// expired. The cap of 1 << 30 ms (about 12 days) keeps a far deadline from overflowing the int
// that poll takes.
int MsLeft(RelayClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RelayClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// The time left is worked out again on every pass, so signals cannot stretch the wait. True also
// covers POLLERR and POLLHUP: the socket call that follows then reports the error.
bool WaitUntil(int fd, short events, RelayClock::time_point deadline) {
  for (;;) {
    const int ms = MsLeft(deadline);
    if (ms <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

std::string Unit(X509* cert) {
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationalUnitName, buf,
                                    sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The chain's own checks, and the leaf names the member unit.
int VerifyMember(int ok, X509_STORE_CTX* x) {
  // OpenSSL calls this for the certificates of the chain; depth 0 is the leaf. A failure already
  // found is passed on as it is, so this callback can only refuse more, never turn a bad chain
  // into a good one.
  if (!ok || X509_STORE_CTX_get_error_depth(x) != 0) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(x);
  if (cert == nullptr || Unit(cert) != talvenor::kMemberUnit) {
    // The error set here is what SSL_get_verify_result gives afterwards.
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A context with this host's member identity that admits only members.
CtxPtr MemberContext(bool server, std::string* why) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    *why = "cannot make a TLS context";
    return ctx;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Without tickets and session cache every connection makes a full handshake. A resumed session
  // would skip the certificate exchange, and with it VerifyMember and the revocation check.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(),
                                         talvenor::MemberTlsFile("member.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), talvenor::MemberTlsFile("member.key").c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    *why = "this host holds no usable member certificate";
    return CtxPtr(nullptr, SSL_CTX_free);
  }
  // This store belongs to the new context alone and the system's default CAs are not loaded into
  // it, so a web certificate from a public CA does not verify here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (X509_STORE_load_file(store, talvenor::MemberTlsFile("ca.pem").c_str()) != 1) {
    *why = "cannot load the cluster CA";
    return CtxPtr(nullptr, SSL_CTX_free);
  }
  // Without the revocation lists no peer is admitted.
  if (!talvenor::AddRevocationLists(store, talvenor::MemberTlsFile("crl.pem"))) {
    *why = "cannot load the cluster CA's revocation list";
    return CtxPtr(nullptr, SSL_CTX_free);
  }
  // Loading the lists is not enough: OpenSSL consults them only when this flag is set.
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  // On the called end this asks the caller for a certificate and fails the handshake when none
  // comes. A client context ignores the second flag, so one call serves both ends.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyMember);
  return ctx;
}

}  // namespace

RelayStream::RelayStream(int fd) : fd_(fd) {
  if (fd_ >= 0) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Console traffic is many small writes; without TCP_NODELAY the kernel may hold them back to
    // merge them.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
}

// SSL_shutdown writes to the socket, so it comes before close. It is tried once, without waiting
// for the peer's answer. SSL_set_fd leaves the descriptor with this object, so SSL_free does not
// close it.
RelayStream::~RelayStream() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Drives `op` (an SSL call) until it completes or `deadline` passes.
template <typename Op>
bool SslDrive(SSL* ssl, int fd, RelayClock::time_point deadline, Op op) {
  for (;;) {
    // SSL_get_error also looks at this thread's error queue; an entry left by an earlier call
    // could make a mere "want read" look like a failure.
    ERR_clear_error();
    int r = op();
    if (r > 0) return true;
    int e = SSL_get_error(ssl, r);
    // The direction to wait for comes from OpenSSL, not from the operation: a handshake step or a
    // write may first need to read. Any other result leaves ev at 0 and ends the loop.
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0 || !WaitUntil(fd, ev, deadline)) return false;
  }
}

}  // namespace

// The context may go at return because SSL_new takes its own reference. A failed handshake leaves
// ssl_ set, so later reads and writes do not fall back to plain text. Call a handshake at most
// once per stream, as ssl_ is overwritten without freeing.
bool RelayStream::AcceptMember(RelayClock::time_point deadline, std::string* why) {
  CtxPtr ctx = MemberContext(true, why);
  if (!ctx) return false;
  ssl_ = SSL_new(ctx.get());
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
    *why = "cannot start TLS";
    return false;
  }
  if (!SslDrive(ssl_, fd_, deadline, [&] { return SSL_accept(ssl_); }) ||
      SSL_get_verify_result(ssl_) != X509_V_OK || SSL_get0_peer_certificate(ssl_) == nullptr) {
    *why = "the peer is no member of this cluster, or its TLS handshake did not finish in time";
    return false;
  }
  return true;
}

// The address is set before the handshake so that verification also compares it with the IP
// addresses in the peer's certificate; otherwise any member could answer for another. Text that is
// no IP address fails before a byte is sent.
bool RelayStream::ConnectMember(const std::string& peer_ip, RelayClock::time_point deadline,
                                std::string* why) {
  CtxPtr ctx = MemberContext(false, why);
  if (!ctx) return false;
  ssl_ = SSL_new(ctx.get());
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 ||
      SSL_set_tlsext_host_name(ssl_, talvenor::kMemberTlsName) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), peer_ip.c_str()) != 1) {
    *why = "cannot start TLS";
    return false;
  }
  if (!SslDrive(ssl_, fd_, deadline, [&] { return SSL_connect(ssl_); }) ||
      SSL_get_verify_result(ssl_) != X509_V_OK) {
    *why = "the member's relay did not prove itself a member at " + peer_ip;
    return false;
  }
  return true;
}

bool RelayStream::PeekByte(unsigned char* b, RelayClock::time_point deadline) {
  for (;;) {
    // MSG_PEEK leaves the byte in the kernel, so a TLS handshake or plain read that follows still
    // sees the stream from its start.
    ssize_t r = ::recv(fd_, b, 1, MSG_PEEK);
    if (r == 1) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitUntil(fd_, POLLIN, deadline)) return false;
  }
}

long RelayStream::ReadSome(void* buf, size_t n) {
  if (ssl_) {
    ERR_clear_error();
    // SSL_read takes an int length, hence the cap.
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return r;
    int e = SSL_get_error(ssl_, r);
    // An orderly close and a broken connection both give 0; callers cannot tell them apart.
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return r;
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

// poll sees only the socket. Bytes OpenSSL has already decrypted would wait unseen until the peer
// sent more, so RelaySplice asks here first.
bool RelayStream::HasBuffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

bool RelayStream::ReadFull(void* buf, size_t n, RelayClock::time_point deadline) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // Reading comes before waiting, so bytes held inside OpenSSL are found without poll. On false,
    // the bytes read so far are gone from the stream.
    long r = ReadSome(p, n);
    if (r == 0) return false;
    if (r < 0) {
      if (!WaitUntil(fd_, POLLIN, deadline)) return false;
      continue;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool RelayStream::ReadLine(std::string* line, size_t max, RelayClock::time_point deadline) {
  line->clear();
  char c;
  // With max 3, "abc" and its newline pass: the fourth read finds the newline. "abcd" makes the
  // size 4 and fails. Reading byte by byte keeps what follows the line in the stream.
  while (line->size() <= max) {
    if (!ReadFull(&c, 1, deadline)) return false;
    if (c == '\n') return true;
    *line += c;
  }
  return false;
}

bool RelayStream::WriteAll(const void* buf, size_t n, int timeout_ms) {
  auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    // Each pass gets a new deadline, so a slow peer that keeps taking bytes may hold a plain write
    // far longer than timeout_ms in total.
    const auto deadline = RelayClock::now() + std::chrono::milliseconds(timeout_ms);
    if (ssl_) {
      size_t done = 0;
      const int len = static_cast<int>(std::min<size_t>(n, 1 << 30));
      // A retried SSL_write_ex must get the same buffer and length, so p and len stay fixed until
      // it succeeds. Partial writes are not enabled, so one deadline covers the whole chunk.
      if (!SslDrive(ssl_, fd_, deadline, [&] {
            size_t w = 0;
            int r = SSL_write_ex(ssl_, p, static_cast<size_t>(len), &w);
            done = w;
            return r;
          }))
        return false;
      p += done;
      n -= done;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process.
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntil(fd_, POLLOUT, deadline))
      continue;
    return false;
  }
  return true;
}

void RelaySplice(RelayStream& a, RelayStream& b, int idle_ms) {
  char buf[65536];
  RelayStream* s[2] = {&a, &b};
  for (;;) {
    pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    const bool buffered = a.HasBuffered() || b.HasBuffered();
    // When a side has buffered bytes poll is skipped and revents stays 0, so this round reads only
    // from such a side; the sockets are polled again once the buffers are empty.
    int r = buffered ? 0 : ::poll(p, 2, idle_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0 && !buffered) return;  // idle for too long
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error are read too: ReadSome then gives 0 and ends the splice, where skipping
      // them would make poll return at once forever.
      if (!s[i]->HasBuffered() && !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      long n = s[i]->ReadSome(buf, sizeof(buf));
      // The socket was readable but held no whole TLS record yet.
      if (n < 0) continue;
      if (n == 0 || !s[1 - i]->WriteAll(buf, static_cast<size_t>(n), idle_ms)) return;
    }
  }
}

int RelayConnect(const std::string& addr, int port, RelayClock::time_point deadline) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!talvenor::SockaddrOf(addr, port, &ss, &len)) return -1;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = 0;
    socklen_t el = sizeof(err);
    // A non-blocking connect normally reports EINPROGRESS, and the socket turns writable on
    // success and on refusal alike; SO_ERROR tells which.
    if (errno != EINPROGRESS || !WaitUntil(fd, POLLOUT, deadline) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace UlvoQXC
