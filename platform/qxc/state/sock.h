// Local request/reply messaging of the cluster core library over ZeroMQ
// sockets in the abstract local-socket namespace ("ipc://@name").
//
// Server side: SOCKReply owns a messaging context and one request socket.
// Each request is delivered to the derived class's HandleMsg together with a
// ReplySocket that knows which client sent it; the handler reads the body
// with Utils::ReadOneMsg and may answer once with ReplySocket::Send, or not
// at all: an unanswered request costs the server nothing and the next one is
// served normally. A handler may also keep the answer for later
// (ReplySocket::Defer), e.g. to answer every request of a burst after one
// shared piece of work in HandleBurstEnd. Only clients running as the
// server's own user or as root are accepted on the socket.
//
// Client side: SOCKReq sends one request and waits a bounded time for its
// reply. A request that gets no reply fails after the time-out; the socket
// stays usable and a late reply to an earlier request is never taken for the
// answer to a later one.
//
// Thread safety: a SOCKReply or SOCKReq object, and the ReplySocket handed to
// HandleMsg, belong to one thread at a time. Distinct objects may be used
// from distinct threads; each owns its own messaging context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zmq {
class context_t;
class socket_t;
class message_t;
}  // namespace zmq

namespace UlvoQXC {
namespace IPC {

// Largest request body the server accepts; a larger message drops the
// sending client's connection without any reply.
constexpr int64_t kMaxRequestBytes = 16 * 1024 * 1024;

// Restricts the peers a listening socket accepts to the calling process's
// effective user and root. Must be called before bind. 0 on success, -1 with
// errno set otherwise.
int LimitPeersToOwner(zmq::socket_t& sock);

// The request currently being served and the means to answer it.
class ReplySocket {
 public:
  ReplySocket(const ReplySocket&) = delete;
  ReplySocket& operator=(const ReplySocket&) = delete;
  ~ReplySocket();

  // Reads the request body into *body (see Utils::ReadOneMsg).
  int Recv(std::string* body);

  // Sends `body` as the single reply to the current request. 0 on success;
  // -1 with errno set on failure or when a reply was already sent.
  int Send(const std::string& body);

  // Hands the duty to answer the current request to a new object, whose
  // Send answers it later; this one can no longer send. The body must have
  // been read. The returned object may be used until the server that made
  // this one is destroyed. Null when the body is unread or a reply was
  // already sent (or handed over).
  std::unique_ptr<ReplySocket> Defer();

 private:
  friend class SOCKReply;
  explicit ReplySocket(zmq::socket_t* sock);

  zmq::socket_t* sock_;
  std::vector<std::unique_ptr<zmq::message_t>> envelope_;  // routing frames
  bool more_ = false;                                      // body parts remain unread
  bool body_read_ = false;
  bool replied_ = false;
};

// Reply-socket server base. Derived classes name their endpoint and serve
// each request in HandleMsg.
class SOCKReply {
 public:
  SOCKReply();
  SOCKReply(const SOCKReply&) = delete;
  SOCKReply& operator=(const SOCKReply&) = delete;

  // The endpoint this server listens on.
  virtual std::string Endpoint() const = 0;
  // Closes the request socket and the messaging context.
  virtual ~SOCKReply();

  // Creates the messaging context and binds the request socket on
  // `endpoint`. 0 on success; -1 with errno set (the object stays unbound).
  int Init(const std::string& endpoint);

  // Waits up to `seconds` for requests (or for the watched descriptor, see
  // WatchFd). When the watched descriptor is readable it calls HandleFdReady
  // first; then it serves every request that is ready, one at a time in
  // arrival order, through HandleMsg, and calls HandleBurstEnd once when any
  // was served. Returns the number of requests served, 0 on a time-out or an
  // interrupted wait, -1 when the server is not initialised or the wait
  // failed (after waiting the time out, so a caller looping on Poll never
  // spins).
  int Poll(int seconds);

  // Makes Poll also wait for `fd` (e.g. an eventfd another thread signals)
  // to become readable; -1 stops watching. The caller keeps the descriptor.
  void WatchFd(int fd) { watched_fd_ = fd; }

  // The messaging context; null before a successful Init.
  zmq::context_t* Context() { return ctx_.get(); }

 protected:
  // Serves one request. `sock` is valid only during the call (what its
  // Defer returns lives on).
  virtual void HandleMsg(ReplySocket& sock) = 0;

  // Called by Poll after the requests that were waiting have all been
  // handed to HandleMsg (no request is waiting at that moment). The base
  // does nothing.
  virtual void HandleBurstEnd();

  // Called by Poll when the watched descriptor is readable; the handler
  // must consume what made it readable. The base does nothing.
  virtual void HandleFdReady();

 private:
  // Receives one routed message and hands it to HandleMsg; false when no
  // message was waiting.
  bool ServeOne();

  std::unique_ptr<zmq::context_t> ctx_;
  std::unique_ptr<zmq::socket_t> sock_;
  int watched_fd_ = -1;
};

// Request-socket client base.
class SOCKReq {
 public:
  SOCKReq();
  SOCKReq(const SOCKReq&) = delete;
  SOCKReq& operator=(const SOCKReq&) = delete;

  // The endpoint of the server this client talks to ("" in the base).
  virtual std::string Endpoint() const;
  virtual ~SOCKReq();

  // Connects to `endpoint` (to Endpoint() without argument) with root ids,
  // so a server that accepts only its own user and root takes it from any
  // process whose real user is root. 0 once a server took the connection;
  // -1 on a bad endpoint, a messaging failure, or when nothing listens on
  // the endpoint (or no connection came within the time-out).
  int Init(const std::string& endpoint);
  int Init();

  // Bound in milliseconds on each of sending a request and waiting for its
  // reply (default 5000). Takes effect for the next request.
  void SetTimeout(int ms);

  // Sends `request` and waits for its reply. 0 with *reply set on success;
  // -1 when not initialised, the server is unreachable, or no reply came
  // within the time-out.
  int Request(const std::string& request, std::string* reply);

 private:
  std::unique_ptr<zmq::context_t> ctx_;
  std::unique_ptr<zmq::socket_t> sock_;
  int timeout_ms_ = 5000;
};

}  // namespace IPC

namespace Utils {

// Reads the body of the request being served into *body. 0 on success; -1
// with errno set when it cannot be read, was already read, or has more than
// one part (EPROTO).
int ReadOneMsg(IPC::ReplySocket& sock, std::string* body);

}  // namespace Utils
}  // namespace UlvoQXC
