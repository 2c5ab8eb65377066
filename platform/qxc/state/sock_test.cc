/*
 * Runs real servers and clients against each other within one process, each server on its own
 * abstract endpoint. EchoServer answers inside HandleMsg, while BurstServer defers its answers
 * until HandleBurstEnd; both also check that a request cannot be answered twice. Most servers are
 * polled by a thread that looks at a stop flag between polls, so the test thread may touch the
 * server's state only before that thread starts or after it is joined.
 */
#include "qxc/state/sock.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

namespace {

using UlvoQXC::IPC::ReplySocket;
using UlvoQXC::IPC::SOCKReply;
using UlvoQXC::IPC::SOCKReq;

// Answers "echo:<body>", except that it leaves bodies starting with "drop"
// unanswered.
class EchoServer : public SOCKReply {
 public:
  explicit EchoServer(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  std::string Endpoint() const override { return endpoint_; }

 protected:
  void HandleMsg(ReplySocket& sock) override {
    std::string body;
    if (UlvoQXC::Utils::ReadOneMsg(sock, &body) != 0) return;
    if (body.rfind("drop", 0) == 0) return;
    sock.Send("echo:" + body);
    // The request is already answered, so a second Send must be refused and the client sees one
    // reply.
    EXPECT_EQ(sock.Send("twice"), -1);
  }

 private:
  std::string endpoint_;
};

// The process id separates test runs going on at once, and the tag separates the tests within a
// run.
std::string UniqueEndpoint(const char* tag) {
  return "ipc://@talvenor-sock-test-" + std::to_string(::getpid()) + "-" + tag;
}

TEST(SockTest, UnansweredRequestsFailAloneAndServingGoesOn) {
  EchoServer server(UniqueEndpoint("echo"));
  ASSERT_EQ(server.Init(server.Endpoint()), 0);
  ASSERT_NE(server.Context(), nullptr);
  std::atomic<bool> stop{false};
  // Poll(1) returns after a second at the latest without traffic, which bounds how long the join
  // at the end waits.
  std::thread loop([&] {
    while (!stop) server.Poll(1);
  });

  SOCKReq client;
  ASSERT_EQ(client.Init(server.Endpoint()), 0);
  client.SetTimeout(2000);
  std::string reply;
  ASSERT_EQ(client.Request("one", &reply), 0);
  EXPECT_EQ(reply, "echo:one");
  client.SetTimeout(200);
  EXPECT_EQ(client.Request("drop me", &reply), -1);
  // The next request gets its own answer on the same client.
  client.SetTimeout(2000);
  // A plain request socket would refuse to send while a reply is outstanding; the options set in
  // SOCKReq::Init allow it.
  ASSERT_EQ(client.Request("two", &reply), 0);
  EXPECT_EQ(reply, "echo:two");

  stop = true;
  loop.join();
}

TEST(SockTest, FailuresAreBounded) {
  SOCKReq none;
  std::string reply;
  EXPECT_EQ(none.Request("x", &reply), -1);  // not initialised
  EXPECT_EQ(none.Init(), -1);                // the base names no endpoint
  EXPECT_EQ(none.Init(UniqueEndpoint("nobody")), -1);  // nobody listens
  EXPECT_EQ(none.Request("x", &reply), -1);

  EchoServer a(UniqueEndpoint("twice"));
  ASSERT_EQ(a.Init(a.Endpoint()), 0);
  EchoServer b(a.Endpoint());
  EXPECT_EQ(b.Init(b.Endpoint()), -1);  // the name is taken
  // Init stores its context only after the bind succeeded, so a failed one leaves nothing behind.
  EXPECT_EQ(b.Context(), nullptr);
  // With 0 seconds the failure returns without the sleep that otherwise slows a looping caller.
  EXPECT_EQ(b.Poll(0), -1);
}

// Holds every request of a burst and answers them all when the burst ends,
// in arrival order, as "<body>/<burst size>". Counts the watched
// descriptor's wake-ups.
class BurstServer : public SOCKReply {
 public:
  explicit BurstServer(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  std::string Endpoint() const override { return endpoint_; }

  int event_fd = -1;
  uint64_t wakes = 0;

 protected:
  void HandleMsg(ReplySocket& sock) override {
    // Asked too early, Defer gives null and leaves the request as it was, so the read below still
    // works.
    EXPECT_EQ(sock.Defer(), nullptr);  // the body is not read yet
    std::string body;
    ASSERT_EQ(UlvoQXC::Utils::ReadOneMsg(sock, &body), 0);
    std::unique_ptr<ReplySocket> later = sock.Defer();
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(sock.Defer(), nullptr);  // handed over once
    EXPECT_EQ(sock.Send("now"), -1);   // the duty went with it
    held_.emplace_back(std::move(later), body);
  }
  void HandleBurstEnd() override {
    for (auto& [later, body] : held_) {
      // The burst size depends on timing, so tests with several requests under way compare only
      // the part up to the slash.
      EXPECT_EQ(later->Send(body + "/" + std::to_string(held_.size())), 0);
      EXPECT_EQ(later->Send("twice"), -1);
    }
    // Answers kept past this point would be sent again at the next burst and fail.
    held_.clear();
  }
  void HandleFdReady() override {
    uint64_t n = 0;
    // Reading sets the eventfd's counter back to zero; otherwise the descriptor stays readable and
    // each Poll returns at once.
    ASSERT_EQ(::read(event_fd, &n, sizeof(n)), static_cast<ssize_t>(sizeof(n)));
    wakes += n;
  }

 private:
  std::string endpoint_;
  std::vector<std::pair<std::unique_ptr<ReplySocket>, std::string>> held_;
};

TEST(SockTest, DeferredRepliesReachTheirSendersInOrder) {
  BurstServer server(UniqueEndpoint("burst"));
  ASSERT_EQ(server.Init(server.Endpoint()), 0);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) server.Poll(1);
  });

  // Several clients at once: each gets the answer to its own request.
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 8; ++c) {
    // `c` is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, c] {
      SOCKReq client;
      if (client.Init(server.Endpoint()) != 0) {
        ++wrong;
        return;
      }
      client.SetTimeout(5000);
      for (int i = 0; i < 50; ++i) {
        std::string body = "c" + std::to_string(c) + "-" + std::to_string(i);
        std::string reply;
        // The slash belongs to the comparison: without it, "c1-1" would also accept the answer to
        // "c1-10".
        if (client.Request(body, &reply) != 0 || reply.rfind(body + "/", 0) != 0) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);

  // Requests sent back to back without waiting come back in their order.
  zmq::context_t ctx(1);
  zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  // A lost reply then fails the receive after 5 s instead of hanging the test.
  dealer.set(zmq::sockopt::rcvtimeo, 5000);
  dealer.connect(server.Endpoint());
  for (int i = 0; i < 20; ++i) {
    // A dealer socket adds no delimiter of its own, so the empty frame that ServeOne looks for is
    // sent by hand; it comes back before each answer.
    dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer("d" + std::to_string(i)), zmq::send_flags::none);
  }
  for (int i = 0; i < 20; ++i) {
    zmq::message_t empty, body;
    ASSERT_TRUE(dealer.recv(empty));
    ASSERT_TRUE(dealer.recv(body));
    EXPECT_EQ(body.to_string().rfind("d" + std::to_string(i) + "/", 0), 0u) << body.to_string();
  }

  stop = true;
  loop.join();
}

TEST(SockTest, WatchedDescriptorWakesPoll) {
  BurstServer server(UniqueEndpoint("watch"));
  ASSERT_EQ(server.Init(server.Endpoint()), 0);
  server.event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(server.event_fd, 0);
  server.WatchFd(server.event_fd);
  std::thread signaller([&] {
    uint64_t one = 1;
    EXPECT_EQ(::write(server.event_fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  });
  while (server.wakes == 0) EXPECT_GE(server.Poll(1), 0);
  signaller.join();
  // The signaller wrote 1 once, so a higher sum would mean that a wake-up was counted twice.
  EXPECT_EQ(server.wakes, 1u);
  // Requests are still served while the descriptor is watched.
  std::atomic<bool> stop{false};
  // Started only now that this thread has stopped polling, since a server belongs to one thread at
  // a time.
  std::thread loop([&] {
    while (!stop) server.Poll(1);
  });
  SOCKReq client;
  ASSERT_EQ(client.Init(server.Endpoint()), 0);
  client.SetTimeout(5000);
  std::string reply;
  ASSERT_EQ(client.Request("x", &reply), 0);
  // A lone request makes a burst of one.
  EXPECT_EQ(reply, "x/1");
  stop = true;
  loop.join();
  // Watching ends before the descriptor is closed, and after the join, so no poll uses a closed
  // descriptor.
  server.WatchFd(-1);
  ::close(server.event_fd);
}

}  // namespace
