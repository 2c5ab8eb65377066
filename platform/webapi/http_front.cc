#include "http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "member_tls.h"
#include "talvenor/log.h"

namespace apihost {

using Clock = std::chrono::steady_clock;

namespace {

thread_local HttpFront::Scope* current_scope = nullptr;

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Waits until `fd` is ready for `events` or `deadline` passes: 1 ready, 0
// time out, -1 error.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void AddressText(const sockaddr* sa, socklen_t len, std::string* ip, int* port) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv),
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    *ip = host;
    *port = atoi(serv);
  }
}

}  // namespace

// One accepted connection as httplib reads and writes it: buffered reads
// within the phase's deadline and byte budget, writes within the write
// timeout, plain or TLS.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, SSL* ssl, const ConnectionLimits& lim) : fd_(fd), ssl_(ssl), lim_(lim) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      AddressText(reinterpret_cast<sockaddr*>(&ss), len, &peer_ip_, &peer_port_);
    len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      AddressText(reinterpret_cast<sockaddr*>(&ss), len, &local_ip_, &local_port_);
  }

  // Runs the TLS handshake within the request time-out.
  bool Handshake() {
    auto deadline = After(lim_.request_timeout_ms);
    while (true) {
      ERR_clear_error();
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      short ev = 0;
      switch (SSL_get_error(ssl_, r)) {
        case SSL_ERROR_WANT_READ:
          ev = POLLIN;
          break;
        case SSL_ERROR_WANT_WRITE:
          ev = POLLOUT;
          break;
        default:
          return false;
      }
      if (WaitFor(fd_, ev, deadline) <= 0) return false;
    }
  }

  // True when the next request has begun (a byte is here) within `ms`.
  bool WaitForRequest(int ms) {
    if (!Flush()) return false;
    if (Buffered()) return true;
    return WaitFor(fd_, POLLIN, After(ms)) == 1;
  }

  void BeginHead() {
    body_ = false;
    deadline_ = After(lim_.request_timeout_ms);
    budget_ = lim_.max_head_bytes;
  }

  void BeginBody(uint64_t budget) {
    body_ = true;
    body_start_ = Clock::now();
    body_read_ = 0;
    budget_ = budget;
  }

  // A deadline or budget was missed, or the connection failed: it cannot
  // carry another request.
  bool broken() const { return broken_; }

  // Ends the connection. With `linger` the peer gets the answer before the
  // close: its further bytes are read and dropped for a short while, so that
  // the close does not reset the connection under an answer it has not read.
  void Close(bool linger) {
    Flush();
    if (ssl_) {
      if (!broken_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (linger) {
      ::shutdown(fd_, SHUT_WR);
      auto deadline = After(2000);
      char drop[16384];
      size_t dropped = 0;
      while (dropped < (64u << 20) && WaitFor(fd_, POLLIN, deadline) == 1) {
        ssize_t r = ::recv(fd_, drop, sizeof(drop), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        dropped += static_cast<size_t>(r);
      }
    }
    ::close(fd_);
  }

  bool is_readable() const override {
    // What is written so far goes out first: the peer may wait for it
    // (an interim "100 Continue") before it sends more.
    if (!const_cast<ConnStream*>(this)->Flush()) return false;
    return Buffered() || WaitFor(fd_, POLLIN, ReadDeadline()) == 1;
  }

  bool is_writable() const override {
    return !write_failed_ && WaitFor(fd_, POLLOUT, After(lim_.write_timeout_ms)) == 1;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (budget_ == 0) {
      broken_ = true;
      return -1;
    }
    if (pos_ == len_) {
      if (!Flush()) return -1;
      ssize_t r = Fill();
      if (r <= 0) return r;
    }
    size_t n = std::min(
        {size, len_ - pos_,
         static_cast<size_t>(std::min<uint64_t>(budget_, std::numeric_limits<size_t>::max()))});
    memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    budget_ -= n;
    if (body_) body_read_ += n;
    return static_cast<ssize_t>(n);
  }

  // Small writes are gathered and go out together (an answer's head and
  // body in one packet) when the buffer fills, before the next read and
  // after each request (Flush).
  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (write_failed_) return -1;
    if (out_.size() + size <= kOutBuffer) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!Flush()) return -1;
    if (size < kOutBuffer) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    return WriteSome(ptr, size);
  }

  // Sends what write gathered. False when the connection failed.
  bool Flush() {
    size_t done = 0;
    while (done < out_.size()) {
      ssize_t r = WriteSome(out_.data() + done, out_.size() - done);
      if (r <= 0) {
        out_.clear();
        return false;
      }
      done += static_cast<size_t>(r);
    }
    out_.clear();
    return !write_failed_;
  }

  // Writes part of the bytes at once within the write timeout: the count
  // written, or -1.
  ssize_t WriteSome(const char* ptr, size_t size) {
    if (write_failed_) return -1;
    auto deadline = After(lim_.write_timeout_ms);
    while (true) {
      short ev = POLLOUT;
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ)
          ev = POLLIN;
        else if (e != SSL_ERROR_WANT_WRITE)
          return WriteFailed();
      } else {
        ssize_t r = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteFailed();
      }
      if (WaitFor(fd_, ev, deadline) != 1) return WriteFailed();
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_ip_;
    port = peer_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr size_t kOutBuffer = 16384;

  bool Buffered() const { return pos_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }

  ssize_t Broken() {
    broken_ = true;
    return -1;
  }
  // A write failed: nothing more goes out (an answer after a failed read
  // still may, a small one of httplib's own).
  ssize_t WriteFailed() {
    write_failed_ = broken_ = true;
    return -1;
  }

  // When the next byte of the current phase must have come.
  Clock::time_point ReadDeadline() const {
    if (!body_) return deadline_;
    auto wait = After(lim_.read_timeout_ms);
    if (lim_.body_min_rate == 0) return wait;
    auto paced = body_start_ + std::chrono::milliseconds(lim_.request_timeout_ms) +
                 std::chrono::milliseconds(body_read_ * 1000 / lim_.body_min_rate);
    return std::min(wait, paced);
  }

  // Refills the buffer: bytes read, 0 at the end of the stream, -1 on an
  // error or a missed deadline.
  ssize_t Fill() {
    pos_ = len_ = 0;
    while (true) {
      short ev = POLLIN;
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, buf_, sizeof(buf_));
        if (r > 0) {
          len_ = static_cast<size_t>(r);
          return r;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_WRITE)
          ev = POLLOUT;
        else if (e != SSL_ERROR_WANT_READ)
          return Broken();
      } else {
        ssize_t r = ::recv(fd_, buf_, sizeof(buf_), 0);
        if (r > 0) {
          len_ = static_cast<size_t>(r);
          return r;
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Broken();
      }
      if (WaitFor(fd_, ev, ReadDeadline()) != 1) return Broken();
    }
  }

  int fd_;
  SSL* ssl_;
  const ConnectionLimits& lim_;
  std::string peer_ip_, local_ip_;
  int peer_port_ = 0, local_port_ = 0;
  char buf_[16384];
  std::string out_;  // written, not yet sent
  size_t pos_ = 0, len_ = 0;
  bool body_ = false;
  bool broken_ = false;
  bool write_failed_ = false;
  Clock::time_point deadline_;
  Clock::time_point body_start_;
  uint64_t body_read_ = 0;
  uint64_t budget_ = 0;
};

namespace {

// `name` equals `lower` (a lower-case name) without regard to ASCII case.
bool NameIs(const std::string& name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

void RequestHeads::Read(const httplib::Request& req) {
  *this = RequestHeads();
  // Names equal without regard to case sit together in the map, in the
  // order they came: the first one met is get_header_value's.
  auto first = [](const std::string*& slot, const std::string& value) {
    if (!slot) slot = &value;
  };
  for (const auto& [name, value] : req.headers) {
    switch (name.size()) {
      case 6:
        if (NameIs(name, "cookie")) first(cookie, value);
        break;
      case 12:
        if (NameIs(name, "content-type")) first(content_type, value);
        break;
      case 14:
        if (NameIs(name, "content-length")) {
          ++lengths;
          first(content_length, value);
        } else if (NameIs(name, "x-talvenor-sid")) {
          first(sid, value);
        }
        break;
      case 16:
        if (NameIs(name, "content-encoding")) first(content_encoding, value);
        break;
      case 17:
        if (NameIs(name, "transfer-encoding")) {
          ++encodings;
          first(transfer_encoding, value);
        }
        break;
      case 18:
        if (NameIs(name, "x-talvenor-cluster"))
          first(cluster, value);
        else if (NameIs(name, "x-talvenor-request"))
          first(request_id, value);
        break;
      default:
        break;
    }
  }
  // As httplib decides it: the first Content-Type begins so (letter case
  // counts).
  multipart = content_type && content_type->rfind("multipart/form-data", 0) == 0;
}

const std::string& RequestHeads::Text(const std::string* value) {
  static const std::string kNone;
  return value ? *value : kNone;
}

void HttpFront::Scope::BeginBody(uint64_t budget) {
  if (stream_) stream_->BeginBody(budget);
}

void HttpFront::Scope::Known() {
  if (front_ && waiting_ != 0 && stream_) front_->Known(stream_->socket());
  waiting_ = 0;
}

void HttpFront::Scope::StopReading() {
  if (stream_) ::shutdown(stream_->socket(), SHUT_RD);
}

HttpFront::Scope* HttpFront::Current() { return current_scope; }

HttpFront::HttpFront(ConnectionLimits limits) : lim_(limits) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // What httplib announces in its Keep-Alive header.
  set_keep_alive_timeout(std::max(1, lim_.keep_alive_timeout_ms / 1000));
  set_keep_alive_max_count(static_cast<size_t>(std::max(1, lim_.max_requests_per_connection)));
}

HttpFront::~HttpFront() {
  Stop();
  {
    // The connection threads (idle ones end at Stop) use this object to the
    // end.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return conns_.empty() && threads_ == 0; });
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (tls_) SSL_CTX_free(tls_);
}

bool HttpFront::UseTls(const std::string& cert_file, const std::string& key_file,
                       std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *error = "cannot make a TLS context";
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    *error = "cannot load the TLS key and certificate";
    return false;
  }
  if (tls_) SSL_CTX_free(tls_);
  tls_ = ctx;
  return true;
}

void HttpFront::UseMemberTls(MemberTls* member) {
  if (tls_ && member) member->InstallOn(tls_);
}

int HttpFront::Bind(const std::string& addr, int port, std::string* error) {
  if (wake_fd_ < 0) {
    *error = "cannot make an event descriptor";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(addr.empty() ? nullptr : addr.c_str(), service.c_str(), &hints, &found) != 0) {
    *error = "cannot resolve listen address " + addr;
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = "cannot bind " + addr + " port " + service;
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  std::string ip;
  int bound = -1;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    AddressText(reinterpret_cast<sockaddr*>(&ss), len, &ip, &bound);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  // httplib reads a server whose socket is unset as shutting down and stops
  // streaming answers; the socket stays ours (httplib never closes it).
  svr_sock_ = fd;
  return bound;
}

void HttpFront::Serve() {
  while (!stopping_ && listen_fd_ >= 0) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory: give the open connections time to end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::string addr;
    int port = 0;
    AddressText(reinterpret_cast<sockaddr*>(&ss), len, &addr, &port);
    const talvenor::WaitingSource src = talvenor::SourceOf(reinterpret_cast<sockaddr*>(&ss), len);
    bool admitted = false;
    talvenor::WaitingPool::Id waiting = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      int& mine = per_addr_[addr];
      std::string why;
      if (lim_.max_connections_per_addr > 0 && mine >= lim_.max_connections_per_addr) {
        why = "too many connections from it";
      } else {
        // Known connections keep their room; waiting ones share the rest.
        const int known = static_cast<int>(conns_.size() - waiting_.size());
        waiting_.SetLimits(talvenor::WaitingLimits{lim_.max_connections, lim_.max_waiting_per_addr,
                                                   lim_.max_waiting_per_net});
        talvenor::WaitingPool::Outcome place = waiting_.Admit(
            src, [fd] { ::shutdown(fd, SHUT_RDWR); }, std::max(0, lim_.max_connections - known));
        waiting = place.id;
        why = place.why;
      }
      if (waiting != 0) {
        admitted = true;
        ++mine;
        conns_[fd] = Open{addr, waiting};
      } else {
        if (mine == 0) per_addr_.erase(addr);
        long long now =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
                .count();
        if (now - last_refusal_log_ >= 10) {
          last_refusal_log_ = now;
          talvenor::Log(LOG_WARNING, "%s:%d connection from %s refused: %s (%zu open, %d from it)",
                        "http_front.cc", __LINE__, addr.c_str(), why.c_str(), conns_.size(), mine);
        }
      }
    }
    if (!admitted) {
      if (!tls_) {
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        (void)::send(fd, kBusy, sizeof(kBusy) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::close(fd);
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (!Dispatch(Pending{fd, addr, port, waiting})) {
      talvenor::Log(LOG_ERR, "%s:%d no thread for a connection from %s", "http_front.cc", __LINE__,
                    addr.c_str());
      Forget(fd, addr);
      ::close(fd);
    }
  }
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return conns_.empty(); });
}

bool HttpFront::Dispatch(Pending c) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (idle_ > static_cast<int>(pending_.size())) {
      pending_.push_back(std::move(c));
      idle_cv_.notify_one();
      return true;
    }
    ++threads_;
  }
  try {
    std::thread([this, c = std::move(c)]() mutable { ConnectionThread(std::move(c)); }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lk(mu_);
    --threads_;
    cv_.notify_all();
    return false;
  }
}

void HttpFront::ConnectionThread(Pending c) {
  while (true) {
    RunConnection(c);
    std::unique_lock<std::mutex> lk(mu_);
    if (stopping_ || idle_ >= kIdleThreads) break;
    ++idle_;
    bool handed = idle_cv_.wait_for(lk, std::chrono::milliseconds(kIdleKeepMs),
                                    [this] { return !pending_.empty() || stopping_; });
    --idle_;
    // A connection handed over is served even when the front is stopping
    // meanwhile (it is cut at once, as every open one is).
    if (!handed || pending_.empty()) break;
    c = std::move(pending_.front());
    pending_.pop_front();
  }
  std::lock_guard<std::mutex> lk(mu_);
  --threads_;
  cv_.notify_all();
}

void HttpFront::Stop() {
  if (stopping_.exchange(true)) return;
  svr_sock_ = INVALID_SOCKET;  // answers being streamed stop
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof(one));
  }
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [fd, open] : conns_) ::shutdown(fd, SHUT_RDWR);
  idle_cv_.notify_all();
}

size_t HttpFront::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conns_.size();
}

void HttpFront::Known(int fd) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  waiting_.Leave(it->second.waiting);
  it->second.waiting = 0;
}

void HttpFront::Forget(int fd, const std::string& addr) {
  std::lock_guard<std::mutex> lk(mu_);
  auto open = conns_.find(fd);
  if (open != conns_.end()) {
    waiting_.Leave(open->second.waiting);
    conns_.erase(open);
  }
  auto it = per_addr_.find(addr);
  if (it != per_addr_.end() && --it->second <= 0) per_addr_.erase(it);
  cv_.notify_all();
}

void HttpFront::RunConnection(const Pending& c) {
  const int fd = c.fd;
  const std::string& addr = c.addr;
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    if (ssl && SSL_set_fd(ssl, fd) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
    }
  }
  ConnStream s(fd, ssl, lim_);
  bool linger = false;
  if (!tls_ || (ssl && s.Handshake())) {
    const std::string member = MemberTls::PeerMember(ssl);
    bool known = false;
    for (int n = 0; n < lim_.max_requests_per_connection && !stopping_; ++n) {
      if (!s.WaitForRequest(n == 0 ? lim_.request_timeout_ms : lim_.keep_alive_timeout_ms)) break;
      s.BeginHead();
      Scope scope;
      scope.stream_ = &s;
      scope.front_ = this;
      scope.waiting_ = known ? 0 : c.waiting;
      scope.member_peer = member;
      current_scope = &scope;
      bool closed = false;
      bool last = n + 1 == lim_.max_requests_per_connection;
      bool ok = false;
      try {
        ok = process_request(s, last, closed, nullptr);
      } catch (const std::exception& e) {
        // Whatever escaped the request ends this connection, not the process.
        talvenor::Log(LOG_ERR, "%s:%d request from %s failed: %s", "http_front.cc", __LINE__,
                      addr.c_str(), e.what());
      }
      current_scope = nullptr;
      known = known || scope.waiting_ == 0;
      if (!s.Flush()) break;
      if (scope.close_after()) {
        linger = !s.broken();
        break;
      }
      if (!ok || closed || s.broken()) break;
    }
  }
  // The descriptor is forgotten before it is closed, so that Stop never
  // shuts down a number that has been given to another file.
  Forget(fd, addr);
  s.Close(linger);
}

}  // namespace apihost
