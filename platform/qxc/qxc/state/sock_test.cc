/*
 * Tests the request and reply sockets over local endpoints, with a server that echoes some
 * requests and ignores others. One test polls the server on a second thread while the client
 * sends; the other needs no server loop, since each call in it must fail or return by itself.
 */
#include "qxc/state/sock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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
    // Returning without Send leaves the client to run into its timeout.
    if (body.rfind("drop", 0) == 0) return;
    sock.Send("echo:" + body);
    // Each request takes one reply, so a second Send must be refused.
    EXPECT_EQ(sock.Send("twice"), -1);
  }

 private:
  std::string endpoint_;
};

// The process id keeps parallel test runs apart, and the tag keeps the tests within one run apart.
std::string UniqueEndpoint(const char* tag) {
  return "ipc://@talvenor-sock-test-" + std::to_string(::getpid()) + "-" + tag;
}

TEST(SockTest, UnansweredRequestsFailAloneAndServingGoesOn) {
  EchoServer server(UniqueEndpoint("echo"));
  ASSERT_EQ(server.Init(server.Endpoint()), 0);
  ASSERT_NE(server.Context(), nullptr);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) server.Poll(1);
  });

  SOCKReq client;
  ASSERT_EQ(client.Init(server.Endpoint()), 0);
  client.SetTimeout(2000);
  std::string reply;
  ASSERT_EQ(client.Request("one", &reply), 0);
  EXPECT_EQ(reply, "echo:one");
  // This request is meant to time out, so a short limit keeps the test quick.
  client.SetTimeout(200);
  EXPECT_EQ(client.Request("drop me", &reply), -1);
  // The next request gets its own answer on the same client.
  client.SetTimeout(2000);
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
  // Init succeeds with no server there; the absence shows only when a request times out.
  ASSERT_EQ(none.Init(UniqueEndpoint("nobody")), 0);
  none.SetTimeout(200);
  EXPECT_EQ(none.Request("x", &reply), -1);  // nobody listens

  EchoServer a(UniqueEndpoint("twice"));
  ASSERT_EQ(a.Init(a.Endpoint()), 0);
  EchoServer b(a.Endpoint());
  EXPECT_EQ(b.Init(b.Endpoint()), -1);  // the name is taken
  // A failed Init must leave no half-open server: there is no context, and Poll refuses.
  EXPECT_EQ(b.Context(), nullptr);
  EXPECT_EQ(b.Poll(0), -1);
}

}  // namespace
