// The front's HTTP/1.1 connections: its own accept loop, one thread per open
// connection up to a cap (in all and per peer address; connections whose
// caller is not known yet share what the known ones leave, per address and
// network, a newcomer pushing out the oldest of the busiest source rather
// than being refused: talvenor/waiting_pool.h), a deadline on every
// read and write, a byte budget for each request's head and body, and
// optional TLS. Requests are parsed, routed and answered by httplib::Server
// (which this class is); route handlers run on the connection's thread and
// reach the request's connection controls through HttpFront::Current().
//
// Deadlines: a new connection (and its TLS handshake) and each request's line
// and headers get request_timeout from their first byte, however slowly the
// bytes come; a kept connection waits keep_alive_timeout for its next request;
// a body must average body_min_rate after a grace of request_timeout, with
// no single wait longer than read_timeout. A peer that misses a deadline or
// exceeds a budget loses its connection; nobody else waits for it.
//
// A connection's thread that has served its connection waits a while for the
// next one (at most kIdleThreads such threads, each up to kIdleKeepMs): a
// thread's start and end cost more than a short request, most of all under
// the sanitizers.
//
// Thread safety: Bind and UseTls run before Serve; Stop may run from any
// thread; Current is per thread.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "request_limits.h"
#include "talvenor/waiting_pool.h"

namespace apihost {

class ConnStream;

// The headers of a request that the application reads, found in one pass
// over the request's header map (names compared without regard to ASCII
// case, as the map orders them). The values point into that map: they live
// as long as the request.
struct RequestHeads {
  size_t lengths = 0;    // Content-Length headers
  size_t encodings = 0;  // Transfer-Encoding headers
  // The first value of each name (what Request::get_header_value gives);
  // null when the request has none.
  const std::string* content_length = nullptr;
  const std::string* transfer_encoding = nullptr;
  const std::string* content_encoding = nullptr;
  const std::string* content_type = nullptr;
  const std::string* sid = nullptr;      // X-Talvenor-Sid
  const std::string* cookie = nullptr;   // Cookie
  const std::string* cluster = nullptr;  // X-Talvenor-Cluster
  const std::string* request_id = nullptr;  // X-Talvenor-Request (a relayed request's id)
  bool multipart = false;                // Request::is_multipart_form_data()

  void Read(const httplib::Request& req);
  // A value, or "" when absent.
  static const std::string& Text(const std::string* value);
};

class HttpFront : public httplib::Server {
 public:
  explicit HttpFront(ConnectionLimits limits);
  ~HttpFront() override;
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Serves TLS with this certificate chain and key (PEM files). False, with
  // a reason, when they cannot be loaded.
  bool UseTls(const std::string& cert_file, const std::string& key_file, std::string* error);
  // After UseTls: connections naming the member server name are served by
  // `member` (member_tls.h), which outlives this object.
  void UseMemberTls(class MemberTls* member);
  // Binds and listens (port 0: any free port). The bound port, or -1 with a
  // reason.
  int Bind(const std::string& addr, int port, std::string* error);
  // Accepts and serves until Stop; returns once every connection has ended.
  void Serve();
  // Stops accepting and cuts every open connection (their reads and writes
  // fail at once). Handlers still running finish on their own.
  void Stop();
  // Open connections now.
  size_t Connections() const;

  // The request being served on the calling thread.
  class Scope {
   public:
    // The head has been read; from now on at most `budget` more bytes of
    // this request are read, at the body's pace.
    void BeginBody(uint64_t budget);
    // The connection closes after this answer (a body stays unread).
    void CloseAfter() { close_after_ = true; }
    // Ends the reading side of the connection at once: a read waiting for
    // more of the body fails, answers still go out. May run on another
    // thread while the request is being served; close the connection after.
    void StopReading();
    bool close_after() const { return close_after_; }
    // The connection's caller is known (a valid session or the cluster
    // credential): from now on it no longer waits among strangers, so no
    // newcomer pushes it out.
    void Known();

    // The cluster address in the verified member certificate of the
    // connection's peer (member_tls.h); "" on any other connection.
    std::string member_peer;

    // Left by the application's pre-routing check for its handler.
    uint64_t body_limit = 0;
    bool body_present = false;
    bool checked = false;
    // The request's headers, read once for its checks and its handler.
    const RequestHeads& Heads(const httplib::Request& req) {
      if (heads_of_ != &req) {
        heads_.Read(req);
        heads_of_ = &req;
      }
      return heads_;
    }
    // The caller the pre-routing check found, so that the handler need not
    // check it again: `caller_checked` once done, then the outcome (0 or the
    // framework's code) for the session id or cluster credential it checked.
    bool caller_checked = false;
    int caller_code = 0;
    bool caller_by_cluster = false;
    std::string caller_sid;
    std::string caller_user;
    bool caller_admin = false;

   private:
    friend class HttpFront;
    ConnStream* stream_ = nullptr;
    HttpFront* front_ = nullptr;
    uint64_t waiting_ = 0;  // the connection's place among waiting ones
    bool close_after_ = false;
    RequestHeads heads_;
    const httplib::Request* heads_of_ = nullptr;
  };
  // Null outside a request handler of this class.
  static Scope* Current();

 private:
  // An admitted connection waiting for a thread.
  struct Pending {
    int fd = -1;
    std::string addr;
    int port = 0;
    talvenor::WaitingPool::Id waiting = 0;
  };
  // An open connection.
  struct Open {
    std::string addr;
    talvenor::WaitingPool::Id waiting = 0;  // 0 once its caller is known
  };
  static constexpr int kIdleThreads = 16;
  static constexpr int kIdleKeepMs = 60000;
  // Hands `c` to an idle connection thread, or starts one for it. False
  // when no thread could be started (the connection is then the caller's).
  bool Dispatch(Pending c);
  // A connection thread: serves `c`, then the connections handed to it while
  // it waits idle.
  void ConnectionThread(Pending c);
  void RunConnection(const Pending& c);
  void Forget(int fd, const std::string& addr);
  // Connection `fd`'s caller is known: it leaves the waiting pool.
  void Known(int fd);

  ConnectionLimits lim_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Open> conns_;  // by descriptor
  std::map<std::string, int> per_addr_;
  // Connections whose caller is not known yet; one pushed out for a
  // newcomer is shut down (its thread then ends it). Locked after mu_.
  talvenor::WaitingPool waiting_{talvenor::WaitingLimits{}};
  long long last_refusal_log_ = 0;
  // Connection threads: running in all, waiting idle, and the connections
  // handed to idle ones and not yet taken (never more than `idle_`).
  int threads_ = 0;
  int idle_ = 0;
  std::deque<Pending> pending_;
  std::condition_variable idle_cv_;
};

}  // namespace apihost
