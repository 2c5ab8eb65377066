/*
 * Carries requests and replies between local processes over ZeroMQ, with a router socket in the
 * server and a request socket in the client. Poll calls ServeOne until no message waits; ServeOne
 * collects the routing frames in a ReplySocket, HandleMsg reads the body through it, and Send puts
 * the same frames before the answer so that it reaches the right client. A message must be read to
 * its last part before the next one can start, so unwanted parts are drained. Both Init methods
 * turn ZeroMQ's exceptions into -1 with errno.
 */
#include "qxc/state/sock.h"

#include <errno.h>
#include <unistd.h>

#include <zmq.hpp>

#include <atomic>
#include <cstring>

#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace IPC {
namespace {

// Routing frames a request may carry before its empty delimiter frame.
constexpr size_t kMaxEnvelopeFrames = 8;

// Reads and drops the remaining parts of a partly read message.
void Drain(void* sock) {
  int more = 1;
  while (more) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, sock, 0) < 0) {
      zmq_msg_close(&m);
      return;
    }
    more = zmq_msg_more(&m);
    zmq_msg_close(&m);
  }
}

// Sets an integer socket option; false (errno set) on failure.
bool SetInt(void* sock, int opt, int value) {
  return zmq_setsockopt(sock, opt, &value, sizeof(value)) == 0;
}

// Connects `sock` to `endpoint` and waits up to `timeout_ms` for the
// connection to be made. 0 once connected; -1 (errno ECONNREFUSED) when
// nothing listens there or no connection came in time.
int ConnectAndWait(zmq::context_t& ctx, void* sock, const std::string& endpoint, int timeout_ms) {
  // Each call takes a new number, because two monitors cannot bind the same inproc name in one
  // context.
  static std::atomic<unsigned long> serial{0};
  const std::string monitor_ep =
      "inproc://sockreq-monitor-" + std::to_string(serial.fetch_add(1)) + "-" + std::to_string(::getpid());
  if (zmq_socket_monitor(sock, monitor_ep.c_str(),
                         ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_CLOSED) != 0) {
    return -1;
  }
  void* mon = zmq_socket(ctx.handle(), ZMQ_PAIR);
  if (mon == nullptr) return -1;
  int rc = -1;
  // The monitor's reader is connected before `sock` starts to connect, so an early event is not
  // missed.
  if (SetInt(mon, ZMQ_LINGER, 0) && zmq_connect(mon, monitor_ep.c_str()) == 0 &&
      zmq_connect(sock, endpoint.c_str()) == 0) {
    // ZeroMQ reads 0 as no wait and -1 as a wait without end, so a time-out of 0 becomes 1 ms.
    SetInt(mon, ZMQ_RCVTIMEO, timeout_ms > 0 ? timeout_ms : 1);
    for (;;) {
      zmq_msg_t ev;
      zmq_msg_init(&ev);
      if (zmq_msg_recv(&ev, mon, 0) < 0) {  // time-out
        zmq_msg_close(&ev);
        break;
      }
      // An event's first frame starts with its 16-bit number; it is copied out because the frame's
      // data need not be aligned.
      uint16_t event = 0;
      if (zmq_msg_size(&ev) >= sizeof(event)) std::memcpy(&event, zmq_msg_data(&ev), sizeof(event));
      bool more = zmq_msg_more(&ev);
      zmq_msg_close(&ev);
      if (more) Drain(mon);  // the event's address frame
      if (event == ZMQ_EVENT_CONNECTED) {
        rc = 0;
        break;
      }
      // A retry means that the first attempt failed, so the caller hears of a missing server at
      // once instead of after the whole time-out.
      if (event == ZMQ_EVENT_CONNECT_RETRIED || event == ZMQ_EVENT_CLOSED) break;
    }
  }
  zmq_socket_monitor(sock, nullptr, 0);
  zmq_close(mon);
  if (rc != 0) errno = ECONNREFUSED;
  return rc;
}

}  // namespace

int LimitPeersToOwner(zmq::socket_t& sock) {
  int uid = static_cast<int>(::geteuid());
  // Each call adds a uid to the socket's filter instead of replacing the last one: a server with
  // uid 1000 ends up accepting 1000 and 0, one run as root just 0.
  if (!SetInt(sock.handle(), ZMQ_IPC_FILTER_UID, uid)) return -1;
  if (uid != 0 && !SetInt(sock.handle(), ZMQ_IPC_FILTER_UID, 0)) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// ReplySocket

ReplySocket::ReplySocket(zmq::socket_t* sock) : sock_(sock) {}

// Defined here because the header only declares message_t, and destroying the envelope needs the
// full type.
ReplySocket::~ReplySocket() = default;

int ReplySocket::Recv(std::string* body) {
  if (body_read_ || !more_) {
    errno = EPROTO;
    return -1;
  }
  // Set before the receive, so a failed read cannot be repeated.
  body_read_ = true;
  zmq::message_t msg;
  if (zmq_msg_recv(msg.handle(), sock_->handle(), 0) < 0) return -1;
  more_ = msg.more();
  if (more_) {
    Drain(sock_->handle());
    more_ = false;
    errno = EPROTO;
    return -1;
  }
  body->assign(static_cast<const char*>(msg.data()), msg.size());
  return 0;
}

int ReplySocket::Send(const std::string& body) {
  if (replied_) {
    errno = EPROTO;
    return -1;
  }
  // Marked before anything is sent: a failure part way has already used up routing frames, so a
  // second try could not be addressed.
  replied_ = true;
  // Init sets ZMQ_ROUTER_MANDATORY, so a client that has gone shows up as an error here rather
  // than as a silent drop; ZMQ_DONTWAIT keeps a full queue from blocking the server.
  for (auto& frame : envelope_) {
    // Routing frames are sent once: zmq_msg_send takes their content.
    if (zmq_msg_send(frame->handle(), sock_->handle(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return -1;
  }
  if (zmq_send(sock_->handle(), body.data(), body.size(), ZMQ_DONTWAIT) < 0) return -1;
  return 0;
}

std::unique_ptr<ReplySocket> ReplySocket::Defer() {
  if (!body_read_ || more_ || replied_) return nullptr;
  std::unique_ptr<ReplySocket> later(new ReplySocket(sock_));
  // The routing frames move to the new object, but the socket pointer is shared and not owned.
  // Calling SOCKReply::Init again closes that socket too, so no deferred answer may be used across
  // it.
  later->envelope_ = std::move(envelope_);
  later->body_read_ = true;
  envelope_.clear();
  replied_ = true;
  return later;
}

// ---------------------------------------------------------------------------
// SOCKReply

SOCKReply::SOCKReply() = default;

void SOCKReply::HandleBurstEnd() {}

void SOCKReply::HandleFdReady() {}

SOCKReply::~SOCKReply() {
  // The socket goes first, since ending a context waits until its sockets are closed.
  sock_.reset();
  ctx_.reset();
}

int SOCKReply::Init(const std::string& endpoint) {
  sock_.reset();
  ctx_.reset();
  if (endpoint.empty()) {
    errno = EINVAL;
    return -1;
  }
  try {
    auto ctx = std::make_unique<zmq::context_t>(1);
    auto sock = std::make_unique<zmq::socket_t>(*ctx, zmq::socket_type::router);
    void* h = sock->handle();
    int64_t max_bytes = kMaxRequestBytes;
    // The size limit and the peer filter are set before the bind, so they hold from the first
    // client on.
    if (!SetInt(h, ZMQ_LINGER, 0) || !SetInt(h, ZMQ_ROUTER_MANDATORY, 1) ||
        zmq_setsockopt(h, ZMQ_MAXMSGSIZE, &max_bytes, sizeof(max_bytes)) != 0 ||
        LimitPeersToOwner(*sock) != 0 || zmq_bind(h, endpoint.c_str()) != 0) {
      // Closing the socket and the context may change errno, so the cause is kept across it.
      int err = errno;
      sock.reset();
      ctx.reset();
      errno = err;
      return -1;
    }
    ctx_ = std::move(ctx);
    sock_ = std::move(sock);
  } catch (const zmq::error_t& e) {
    errno = e.num();
    return -1;
  }
  return 0;
}

bool SOCKReply::ServeOne() {
  void* h = sock_->handle();
  auto first = std::make_unique<zmq::message_t>();
  if (zmq_msg_recv(first->handle(), h, ZMQ_DONTWAIT) < 0) return false;
  ReplySocket rs(sock_.get());
  bool more = first->more();
  rs.envelope_.push_back(std::move(first));
  bool delimited = false;
  // The limit counts the client's identity and the delimiter too, so the empty frame must be among
  // the first 8. A SOCKReq sending "one" arrives as identity, request id, empty frame, "one":
  // three envelope frames, then the body.
  while (more && rs.envelope_.size() < kMaxEnvelopeFrames) {
    auto frame = std::make_unique<zmq::message_t>();
    if (zmq_msg_recv(frame->handle(), h, 0) < 0) return true;
    more = frame->more();
    bool empty = frame->size() == 0;
    rs.envelope_.push_back(std::move(frame));
    if (empty) {
      delimited = true;
      break;
    }
  }
  if (!delimited || !more) {
    // Not a request from a request socket, or one without body: dropped.
    if (more) Drain(h);
    return true;
  }
  rs.more_ = true;
  HandleMsg(rs);
  // A handler may return without reading the body; left in place, it would be taken for the next
  // message's identity.
  if (rs.more_) Drain(h);
  return true;
}

int SOCKReply::Poll(int seconds) {
  if (!sock_) {
    if (seconds > 0) ::sleep(static_cast<unsigned>(seconds));
    errno = ENOTCONN;
    return -1;
  }
  zmq_pollitem_t items[2] = {{sock_->handle(), 0, ZMQ_POLLIN, 0},
                             {nullptr, watched_fd_, ZMQ_POLLIN, 0}};
  // Poll(1) waits 1000 ms, Poll(0) only looks, and a negative value waits without limit.
  long timeout_ms = seconds < 0 ? -1 : static_cast<long>(seconds) * 1000;
  int rc = zmq_poll(items, watched_fd_ >= 0 ? 2 : 1, timeout_ms);
  if (rc < 0) {
    if (errno == EINTR) return 0;
    int err = errno;
    if (seconds > 0) ::sleep(static_cast<unsigned>(seconds));
    errno = err;
    return -1;
  }
  if (watched_fd_ >= 0 && (items[1].revents & ZMQ_POLLIN)) HandleFdReady();
  // A malformed message that ServeOne dropped counts as well, so HandleBurstEnd can run without a
  // HandleMsg before it.
  int served = 0;
  while (ServeOne()) ++served;
  if (served > 0) HandleBurstEnd();
  return served;
}

// ---------------------------------------------------------------------------
// SOCKReq

SOCKReq::SOCKReq() = default;

SOCKReq::~SOCKReq() {
  sock_.reset();
  ctx_.reset();
}

std::string SOCKReq::Endpoint() const { return ""; }

int SOCKReq::Init() { return Init(Endpoint()); }

int SOCKReq::Init(const std::string& endpoint) {
  // The old connection is closed before anything is checked, so after a failed Init a Request
  // gives ENOTCONN. The context is kept for the next try.
  sock_.reset();
  if (endpoint.empty()) {
    errno = EINVAL;
    return -1;
  }
  try {
    if (!ctx_) ctx_ = std::make_unique<zmq::context_t>(1);
    auto sock = std::make_unique<zmq::socket_t>(*ctx_, zmq::socket_type::req);
    void* h = sock->handle();
    // Correlated, relaxed requests: after a missing reply the next request
    // may be sent at once, and a late reply to the old one is discarded.
    if (!SetInt(h, ZMQ_LINGER, 0) || !SetInt(h, ZMQ_REQ_CORRELATE, 1) ||
        !SetInt(h, ZMQ_REQ_RELAXED, 1) || !SetInt(h, ZMQ_IMMEDIATE, 1)) {
      return -1;
    }
    // Servers accept only their own user and root, and the peer's ids are
    // taken when the connection is made: connect as root, and only report
    // success once a server took the connection.
    talvenor::ScopedRootIds root;
    if (ConnectAndWait(*ctx_, h, endpoint, timeout_ms_) != 0) return -1;
    sock_ = std::move(sock);
  } catch (const zmq::error_t& e) {
    errno = e.num();
    return -1;
  }
  return 0;
}

// A negative value would make ZeroMQ wait for ever, so it is raised to 0.
void SOCKReq::SetTimeout(int ms) { timeout_ms_ = ms < 0 ? 0 : ms; }

int SOCKReq::Request(const std::string& request, std::string* reply) {
  if (!sock_) {
    errno = ENOTCONN;
    return -1;
  }
  void* h = sock_->handle();
  // Set at every request, which is how SetTimeout reaches an open socket. Sending and receiving
  // are bounded separately: with 5000 ms a call can last about 10 s.
  if (!SetInt(h, ZMQ_SNDTIMEO, timeout_ms_) || !SetInt(h, ZMQ_RCVTIMEO, timeout_ms_)) return -1;
  if (zmq_send(h, request.data(), request.size(), 0) < 0) return -1;
  zmq::message_t msg;
  if (zmq_msg_recv(msg.handle(), h, 0) < 0) return -1;
  if (msg.more()) {
    Drain(h);
    errno = EPROTO;
    return -1;
  }
  reply->assign(static_cast<const char*>(msg.data()), msg.size());
  return 0;
}

}  // namespace IPC

namespace Utils {

int ReadOneMsg(IPC::ReplySocket& sock, std::string* body) { return sock.Recv(body); }

}  // namespace Utils
}  // namespace UlvoQXC
