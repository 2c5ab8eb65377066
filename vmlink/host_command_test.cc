#include "host_command.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

// Counts the receives made on one queue, so that the polling can be seen
// without timing it. Every msgrcv of the process comes through here.
static std::atomic<int> g_watched_queue{-1};
static std::atomic<int> g_receives{0};

extern "C" ssize_t msgrcv(int msqid, void* msgp, size_t msgsz, long msgtyp, int msgflg) {
  using Fn = ssize_t (*)(int, void*, size_t, long, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "msgrcv"));
  if (msqid == g_watched_queue.load()) ++g_receives;
  return real(msqid, msgp, msgsz, msgtyp, msgflg);
}

namespace {

using vmlink_testing::kExpiredFile;
using vmlink_testing::kHostKeyFile;
using vmlink_testing::ReadFile;
using vmlink_testing::RunIsolated;
using vmlink_testing::Sandbox;
using vmlink_testing::WriteFile;

const unsigned char kGuest[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const char* kGuestHex = "deadbeef0102030405060708090a0b0c";

class HostCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for IPC namespaces";
  }
};

// The value of `key=` in a report line of the agent.
std::string Field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  for (std::string tok; in >> tok;)
    if (tok.rfind(key + "=", 0) == 0) return tok.substr(key.size() + 1);
  return "";
}

std::string Hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof(b), "%02x", c);
    out += b;
  }
  return out;
}

TEST_F(HostCommandTest, RefusedArgumentsSendNothing) {
  RunIsolated([](Sandbox& sb) {
    std::vector<char> data(4033, 'd');
    void* out = nullptr;
    unsigned int out_len = 0;
    struct Case {
      const char* name;
      int subcommand;
      const unsigned char* guest;
      const void* data;
      unsigned int len;
      void** reply;
      unsigned int* reply_len;
      const char* log;
    } cases[] = {
        {"subcommand 0", 0, kGuest, nullptr, 0, nullptr, nullptr, "Invalid parameter"},
        {"no guest", 1, nullptr, nullptr, 0, nullptr, nullptr, "Invalid parameter"},
        {"length without data", 1, kGuest, nullptr, 5, nullptr, nullptr, "Invalid parameter"},
        {"length pointer alone", 1, kGuest, nullptr, 0, nullptr, &out_len, "Invalid parameter"},
        {"data pointer alone", 1, kGuest, nullptr, 0, &out, nullptr, "Invalid parameter"},
        {"too long", 1, kGuest, data.data(), 4033, nullptr, nullptr, "Message too long: 4033"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      sb.ClearLog();
      int status = -100;
      EXPECT_EQ(VMCommHostCommand(&status, 9, c.subcommand, c.guest, c.data, c.len, c.reply,
                                  c.reply_len, 1, 100000),
                -1);
      EXPECT_EQ(status, kVMCommStatusBadArgs);
      EXPECT_NE(sb.Log().find(c.log), std::string::npos);
    }
    EXPECT_EQ(VMCommHostCommand(nullptr, 9, 1, kGuest, nullptr, 0, nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(sb.ExistingQueue(kHostKeyFile, 1), -1);  // no queue was even looked up
  });
}

TEST_F(HostCommandTest, SendOnlyBuildsTheFullRequest) {
  RunIsolated([](Sandbox& sb) {
    std::string data(kVMCommDataMax, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    int status = 42;
    ASSERT_EQ(VMCommHostCommand(&status, 9, 1, kGuest, data.data(), data.size(), nullptr, nullptr,
                                0, 120000000),
              0);
    EXPECT_EQ(status, 42);
    EXPECT_EQ(sb.QueueLength(4), -1);  // nothing waited for

    pid_t agent = sb.StartAgent({"none"});
    ASSERT_EQ(sb.WaitAgent(agent), 0);
    auto report = sb.AgentReport();
    ASSERT_EQ(report.size(), 1u);
    const std::string& r = report[0];
    EXPECT_GE(std::stol(Field(r, "id")), 1);
    EXPECT_EQ(Field(r, "size"), "4088");
    EXPECT_EQ(Field(r, "cmd"), "9");
    EXPECT_EQ(Field(r, "sub"), "1");
    EXPECT_EQ(Field(r, "marker"), "1");
    EXPECT_EQ(Field(r, "wait"), "0");
    EXPECT_EQ(Field(r, "len"), "4032");
    EXPECT_EQ(Field(r, "guest"), kGuestHex);
    EXPECT_EQ(Field(r, "data"), Hex(data));
    EXPECT_EQ(Field(r, "zero"), "1");
  });
}

TEST_F(HostCommandTest, AgentRepliesAreDeliveredOrRefused) {
  struct Case {
    const char* step;
    bool want_reply_data;
    int result;
    int status;
    std::string data;  // expected copy; empty: pointers untouched
    const char* log;   // expected line, or ""
    bool expired;      // the request is recorded for the sweep
  } cases[] = {
      {"reply:5:0123456789", true, 0, 5, "0123456789", "", false},
      {"reply:5:0123456789", false, 0, 5, "", "", false},
      {"reply:6:", true, 0, 6, "", "", false},
      {"oversize:5000", true, -1, 3, "", "Invalid reply length: 5000", false},
      {"oversize:4033", true, -1, 3, "", "Invalid reply length: 4033", false},
      {"oversize:4032", true, 0, 0, std::string(4032, 'x'), "", false},
      {"short:10", true, -1, 3, "", "Invalid reply length: 10", false},
      // Removed from the queue, so nothing is left for a sweep to look for.
      {"big", true, -1, 3, "", "Removed oversized message from message queue", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.want_reply_data ? " with data" : ""));
    RunIsolated([&](Sandbox& sb) {
      pid_t agent = sb.StartAgent({c.step});
      int status = -100;
      void* sentinel = reinterpret_cast<void*>(0x1);
      void* out = sentinel;
      unsigned int out_len = 777;
      const char req[] = "grow to 20G";
      int rc = VMCommHostCommand(&status, 9, 1, kGuest, req, sizeof(req) - 1,
                                 c.want_reply_data ? &out : nullptr,
                                 c.want_reply_data ? &out_len : nullptr, 1, 30000000);
      EXPECT_EQ(rc, c.result);
      EXPECT_EQ(status, c.status);
      if (c.data.empty()) {
        EXPECT_EQ(out, sentinel);
        EXPECT_EQ(out_len, 777u);
      } else {
        ASSERT_NE(out, sentinel);
        ASSERT_EQ(out_len, c.data.size());
        EXPECT_EQ(std::string(static_cast<char*>(out), out_len), c.data);
        std::free(out);
      }
      if (*c.log) {
        EXPECT_NE(sb.Log().find(c.log), std::string::npos) << sb.Log();
      }
      ASSERT_EQ(sb.WaitAgent(agent), 0);
      auto report = sb.AgentReport();
      ASSERT_EQ(report.size(), 1u);
      EXPECT_EQ(Field(report[0], "wait"), "1");
      EXPECT_EQ(Field(report[0], "data"), Hex("grow to 20G"));
      std::string expired = ReadFile(sb.Path(kExpiredFile));
      EXPECT_EQ(expired, c.expired ? Field(report[0], "id") + " 4 0\n" : "");
      EXPECT_EQ(sb.QueueLength(4), 0);  // every reply is taken, good or bad
    });
  }
}

TEST_F(HostCommandTest, OversizedRepliesDoNotWedgeLaterCommands) {
  RunIsolated([](Sandbox& sb) {
    // A host whose queues stay at 16 KiB: two oversized replies left behind
    // would leave no room for the next reply.
    WriteFile("/proc/sys/kernel/msgmnb", "16384\n");
    pid_t agent = sb.StartAgent({"big", "big", "big", "reply:5:resized"});
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      int status = -100;
      EXPECT_EQ(VMCommHostCommand(&status, 9, 1, kGuest, nullptr, 0, nullptr, nullptr, 1, 20000000),
                -1);
      EXPECT_EQ(status, kVMCommStatusSendFailed);
    }
    int status = -100;
    void* out = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(VMCommHostCommand(&status, 9, 1, kGuest, nullptr, 0, &out, &len, 1, 20000000), 0);
    EXPECT_EQ(status, 5);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(out), len), "resized");
    std::free(out);
    ASSERT_EQ(sb.WaitAgent(agent), 0);
    EXPECT_EQ(sb.QueueLength(4), 0);
    EXPECT_EQ(ReadFile(sb.Path(kExpiredFile)), "");
    std::istringstream log(sb.Log());
    size_t removed = 0;
    for (std::string l; std::getline(log, l);)
      removed += l.find("Removed oversized message from message queue") != std::string::npos;
    EXPECT_EQ(removed, 3u);
  });
}

TEST_F(HostCommandTest, FloodOfOversizedMessagesIsDrainedByBytes) {
  RunIsolated([](Sandbox& sb) {
    ASSERT_EQ(VMCommInitMsgQueue_host(4), 0);
    // 68 oversized messages nobody waits for: fewer than the drain's count
    // threshold, but 408000 bytes, so no reply fits behind them.
    int reply_q = VMCommMsgGetId_host(4);
    std::vector<char> junk(sizeof(long) + 6000, 'j');
    for (long i = 1; i <= 68; ++i) {
      long type = 900000000 + i;
      std::memcpy(junk.data(), &type, sizeof(type));
      ASSERT_EQ(msgsnd(reply_q, junk.data(), 6000, IPC_NOWAIT), 0) << i;
    }
    VMCommCheckExpiredMessage_host(4);  // the host's periodic drain
    EXPECT_EQ(sb.QueueLength(4), 33);

    pid_t agent = sb.StartAgent({"reply:5:"});
    int status = -100;
    EXPECT_EQ(VMCommHostCommand(&status, 9, 1, kGuest, nullptr, 0, nullptr, nullptr, 1, 20000000),
              0);
    EXPECT_EQ(status, 5);
    ASSERT_EQ(sb.WaitAgent(agent), 0);
    EXPECT_NE(sb.Log().find("Removed 35 oversized messages from message queue [4]"),
              std::string::npos)
        << sb.Log();
  });
}

TEST_F(HostCommandTest, NoReplyTimesOutAfterPolling) {
  struct Case {
    unsigned int timeout_us;
    int receives;
  } cases[] = {{250000, 3}, {0, 1}, {100000, 1}, {100001, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_us);
    RunIsolated([&](Sandbox& sb) {
      int reply_q = VMCommMsgGetId_host(4);
      ASSERT_GE(reply_q, 0);
      g_receives = 0;
      g_watched_queue = reply_q;
      int status = 0;
      void* out = nullptr;
      unsigned int out_len = 0;
      int rc =
          VMCommHostCommand(&status, 9, 1, kGuest, nullptr, 0, &out, &out_len, 1, c.timeout_us);
      g_watched_queue = -1;
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(status, kVMCommStatusTimeout);
      EXPECT_EQ(g_receives.load(), c.receives);
      EXPECT_EQ(out, nullptr);
      EXPECT_NE(sb.Log().find("Failed to retrieve message from guest [timeout]"),
                std::string::npos);
      // The unanswered request is still in queue 1; its id is the line's.
      VMCommMsg req;
      ASSERT_EQ(VMCommReceiveMsgFromQueue_host(1, &req, 0, nullptr),
                static_cast<int>(kVMCommBodySize));
      EXPECT_EQ(ReadFile(sb.Path(kExpiredFile)), std::to_string(req.mtype) + " 4 0\n");
    });
  }
}

TEST_F(HostCommandTest, LateReplyIsSweptAway) {
  RunIsolated([](Sandbox& sb) {
    pid_t agent = sb.StartAgent({"late:0:too late"});
    int status = 0;
    EXPECT_EQ(VMCommHostCommand(&status, 9, 1, kGuest, nullptr, 0, nullptr, nullptr, 1, 200000),
              -1);
    EXPECT_EQ(status, kVMCommStatusTimeout);
    ASSERT_EQ(sb.WaitAgent(agent), 0);  // it answered once it saw the line
    EXPECT_EQ(sb.QueueLength(4), 1);
    VMCommClearAllExpiredMessage_host();
    EXPECT_EQ(sb.QueueLength(4), 0);
    EXPECT_EQ(ReadFile(sb.Path(kExpiredFile)), "");
  });
}

TEST_F(HostCommandTest, ConcurrentCallersGetTheirOwnReplies) {
  RunIsolated([](Sandbox& sb) {
    // The agent reads both requests, then answers the later one first.
    pid_t agent = sb.StartAgent({"--gather", "2", "echo:1", "echo:2"});
    std::string got[2];
    int rcs[2] = {-5, -5};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] {
        std::string mine = "caller-" + std::to_string(i);
        int status = 0;
        void* out = nullptr;
        unsigned int len = 0;
        rcs[i] = VMCommHostCommand(&status, 9, 1, kGuest, mine.data(), mine.size(), &out, &len, 1,
                                   30000000);
        if (out) got[i].assign(static_cast<char*>(out), len);
        std::free(out);
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_EQ(sb.WaitAgent(agent), 0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(rcs[i], 0);
      EXPECT_EQ(got[i], "caller-" + std::to_string(i));
    }
    auto report = sb.AgentReport();
    ASSERT_EQ(report.size(), 2u);
    EXPECT_NE(Field(report[0], "id"), Field(report[1], "id"));
  });
}

}  // namespace
