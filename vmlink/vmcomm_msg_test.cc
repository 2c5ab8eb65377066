#include "vmcomm_msg.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace {

using vmlink_testing::kExpiredFile;
using vmlink_testing::kGuestKeyFile;
using vmlink_testing::kHostKeyFile;
using vmlink_testing::ReadFile;
using vmlink_testing::RunIsolated;
using vmlink_testing::Sandbox;
using vmlink_testing::WriteFile;

class VMCommMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for IPC namespaces";
  }
};

VMCommMsg Message(long type) {
  VMCommMsg m;
  std::memset(&m, 0, sizeof(m));
  m.mtype = type;
  m.marker = 1;
  m.command = static_cast<int>(type);
  return m;
}

// Queues a message of `body` bytes on queue `no`, whatever its size, as a
// faulty guest could.
bool SendSized(int no, long type, size_t body) {
  std::vector<char> m(sizeof(long) + body, 0);
  std::memcpy(m.data(), &type, sizeof(type));
  return msgsnd(VMCommMsgGetId_host(no), m.data(), body, IPC_NOWAIT) == 0;
}

// The type of the oldest message of queue `no`, taken whatever its size; -1
// when the queue is empty.
long OldestType(int no) {
  std::vector<char> m(sizeof(long) + 16384);
  if (msgrcv(VMCommMsgGetId_host(no), m.data(), 16384, 0, IPC_NOWAIT | MSG_NOERROR) < 0) return -1;
  long type;
  std::memcpy(&type, m.data(), sizeof(type));
  return type;
}

size_t CountLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l.find(needle) != std::string::npos;
  return n;
}

// Files in the key-file directory other than the key file and the expired file.
std::vector<std::string> StrayFiles(const Sandbox& sb) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(sb.Path("/tmp/ulvohostvmcomm"))) {
    std::string name = e.path().filename();
    if (name != "msg_queue_key_file" && name != "expired_message") out.push_back(name);
  }
  return out;
}

TEST_F(VMCommMsgTest, KeyFileIsChosenOnceAndOnlyWhenOneExists) {
  RunIsolated(
      [](Sandbox& sb) {
        VMCommMsg m = Message(3);
        VMCommMsg buf;
        int err = 0;
        EXPECT_EQ(VMCommMsgGetId_host(1), -1);
        EXPECT_EQ(sb.Log(), "");  // the lookup itself is quiet
        EXPECT_EQ(VMCommSendMsgToQueue_host(1, &m), -1);
        EXPECT_EQ(VMCommReceiveMsgFromQueue_host(1, &buf, 0, &err), -1);
        EXPECT_EQ(VMCommInitMsgQueue_host(1), -1);
        EXPECT_EQ(VMCommMsgClear_host(1), -1);
        VMCommCheckExpiredMessage_host(1);
        EXPECT_EQ(CountLines(sb.Log(), "Failed to get message id with key [1]"), 5u);
        EXPECT_EQ(err, 0);  // not written when the lookup fails

        // The second key file alone is used, and stays chosen once the first
        // appears.
        WriteFile(sb.Path(kGuestKeyFile), "");
        ASSERT_EQ(VMCommSendMsgToQueue_host(1, &m), 0);
        int guest_keyed = sb.ExistingQueue(kGuestKeyFile, 1);
        ASSERT_GE(guest_keyed, 0);
        EXPECT_EQ(VMCommMsgGetId_host(1), guest_keyed);
        WriteFile(sb.Path(kHostKeyFile), "");
        EXPECT_EQ(VMCommMsgGetId_host(1), guest_keyed);
        EXPECT_EQ(sb.ExistingQueue(kHostKeyFile, 1), -1);
        EXPECT_EQ(VMCommReceiveMsgFromQueue_host(1, &buf, 3, &err),
                  static_cast<int>(kVMCommBodySize));
        EXPECT_EQ(err, 0);

        EXPECT_EQ(VMCommMsgClear_host(1), 0);
        EXPECT_EQ(sb.ExistingQueue(kGuestKeyFile, 1), -1);
      },
      /*bare=*/true);
}

TEST_F(VMCommMsgTest, SendAndReceiveNeverBlock) {
  RunIsolated([](Sandbox& sb) {
    // A bad message is refused before any queue exists.
    for (long type : {0L, -7L}) {
      VMCommMsg m = Message(type);
      EXPECT_EQ(VMCommSendMsgToQueue_host(1, &m), -1);
      EXPECT_NE(sb.Log().find("Invalid mtype: " + std::to_string(type)), std::string::npos);
    }
    EXPECT_EQ(VMCommSendMsgToQueue_host(1, nullptr), -1);
    EXPECT_EQ(sb.ExistingQueue(kHostKeyFile, 1), -1);
    int err = 42;
    EXPECT_EQ(VMCommReceiveMsgFromQueue_host(1, nullptr, 0, &err), -1);
    EXPECT_EQ(err, 42);
    EXPECT_EQ(CountLines(sb.Log(), "Invalid parameter"), 2u);
    sb.ClearLog();

    VMCommMsg five = Message(5), six = Message(6);
    std::memcpy(five.data + kVMCommDataMax - 3, "end", 3);
    ASSERT_EQ(VMCommSendMsgToQueue_host(1, &five), 0);
    ASSERT_EQ(VMCommSendMsgToQueue_host(1, &six), 0);
    VMCommMsg buf;
    EXPECT_EQ(VMCommReceiveMsgFromQueue_host(1, &buf, 7, &err), -1);
    EXPECT_EQ(err, ENOMSG);
    EXPECT_EQ(sb.QueueLength(1), 2);
    EXPECT_EQ(VMCommReceiveMsgFromQueue_host(1, &buf, 6, &err), static_cast<int>(kVMCommBodySize));
    EXPECT_EQ(buf.mtype, 6);
    EXPECT_EQ(VMCommReceiveMsgFromQueue_host(1, &buf, 0, nullptr),
              static_cast<int>(kVMCommBodySize));
    EXPECT_EQ(0, std::memcmp(&buf, &five, sizeof(buf)));  // the whole message travels
    EXPECT_EQ(sb.Log(), "");
    // Already root: no privilege change, so no WARNING lines either.
  });
}

TEST_F(VMCommMsgTest, OversizedMessagesAreRemovedAndLogged) {
  RunIsolated([](Sandbox& sb) {
    // Oversized messages at the head of the queue, then good ones behind them.
    ASSERT_TRUE(SendSized(4, 9, 5000));
    ASSERT_TRUE(SendSized(4, 9, kVMCommBodySize));
    ASSERT_TRUE(SendSized(4, 10, kVMCommBodySize + 1));
    ASSERT_TRUE(SendSized(4, 11, 100));
    VMCommMsg buf;
    std::memset(&buf, 0x5a, sizeof(buf));
    int err = 0;
    EXPECT_EQ(VMCommReceiveMsgFromQueue_host(4, &buf, 9, &err), -1);
    EXPECT_EQ(err, E2BIG);
    EXPECT_EQ(buf.mtype, 0x5a5a5a5a5a5a5a5a);  // nothing of it is handed out
    EXPECT_EQ(sb.QueueLength(4), 3);
    EXPECT_EQ(VMCommReceiveMsgFromQueue_host(4, &buf, 9, &err),
              static_cast<int>(kVMCommBodySize));  // the good one behind it
    EXPECT_EQ(buf.mtype, 9);
    // One byte over is over; a receive of any type gets past it too.
    EXPECT_EQ(VMCommReceiveMsgFromQueue_host(4, &buf, 0, &err), -1);
    EXPECT_EQ(err, E2BIG);
    EXPECT_EQ(VMCommReceiveMsgFromQueue_host(4, &buf, 0, &err), 100);
    EXPECT_EQ(buf.mtype, 11);
    std::string log = sb.Log();
    EXPECT_EQ(CountLines(log, "Removed oversized message from message queue [4]"), 2u);
    EXPECT_NE(log.find("type 10, more than 4088 bytes"), std::string::npos);
    EXPECT_EQ(CountLines(log, "Failed to receive"), 0u);

    // The sweep takes an oversized late reply like any other and drops its line.
    WriteFile(sb.Path(kExpiredFile), "16 4 0\n17 4 0\n");
    ASSERT_TRUE(SendSized(4, 16, 6000));
    VMCommClearAllExpiredMessage_host();
    EXPECT_EQ(ReadFile(sb.Path(kExpiredFile)), "17 4 1\n");
    EXPECT_EQ(sb.QueueLength(4), 0);
  });
}

TEST_F(VMCommMsgTest, InitialisedQueueHoldsHundredMessages) {
  RunIsolated([](Sandbox& sb) {
    ASSERT_EQ(VMCommInitMsgQueue_host(4), 0);
    for (long i = 1; i <= 100; ++i) {
      VMCommMsg m = Message(i);
      ASSERT_EQ(VMCommSendMsgToQueue_host(4, &m), 0) << i;
    }
    VMCommMsg extra = Message(101);
    EXPECT_EQ(VMCommSendMsgToQueue_host(4, &extra), -1);
    EXPECT_EQ(sb.QueueLength(4), 100);
    EXPECT_EQ(sb.Log(), "");  // a full queue is not an error worth a line
  });
}

TEST_F(VMCommMsgTest, DrainKeepsNewestWhenOverThreshold) {
  // `first` messages of `first_size` body bytes, then `full` whole messages,
  // numbered 1, 2, ... in that order.
  struct Case {
    const char* name;
    long first;
    size_t first_size;
    long full;
    const char* host_limit;  // kernel.msgmnb for a queue never initialised; null: initialised
    long left;
    long oldest_left;
    int oversized_removed;
  } cases[] = {
      {"71 messages", 0, 0, 71, nullptr, 21, 51, 0},
      {"70 messages", 0, 0, 70, nullptr, 70, 1, 0},
      {"100 messages", 0, 0, 100, nullptr, 50, 51, 0},
      // 408000 bytes in 68 messages: by count it would never drain, and
      // one more reply does not fit; half the limit is freed.
      {"68 oversized", 68, 6000, 0, nullptr, 33, 36, 35},
      {"47 oversized", 47, 6000, 0, nullptr, 47, 1, 0},
      {"oversized before good", 40, 6000, 30, nullptr, 35, 36, 35},
      {"200 small", 200, 16, 0, nullptr, 150, 51, 0},
      // A host that kept its queues at 16 KiB (four messages).
      {"small host limit", 0, 0, 3, "16384\n", 1, 3, 0},
      {"small host limit, 2", 0, 0, 2, "16384\n", 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunIsolated([&](Sandbox& sb) {
      if (c.host_limit) {
        WriteFile("/proc/sys/kernel/msgmnb", c.host_limit);
      } else {
        ASSERT_EQ(VMCommInitMsgQueue_host(4), 0);
      }
      const long queued = c.first + c.full;
      for (long i = 1; i <= queued; ++i) {
        ASSERT_TRUE(SendSized(4, i, i <= c.first ? c.first_size : kVMCommBodySize)) << i;
      }
      VMCommCheckExpiredMessage_host(4);
      EXPECT_EQ(sb.QueueLength(4), c.left);
      EXPECT_EQ(OldestType(4), c.oldest_left);
      bool drained = c.left != queued;
      std::string log = sb.Log();
      EXPECT_EQ(log.find("Clear Expired messages " + std::to_string(queued) + " - 50") !=
                    std::string::npos,
                drained)
          << log;
      EXPECT_EQ(log.find("Removed " + std::to_string(c.oversized_removed) +
                         " oversized messages from message queue [4]") != std::string::npos,
                c.oversized_removed > 0)
          << log;
    });
  }
}

// Clears capability `cap` from this process's effective set.
bool DropEffectiveCap(int cap) {
  __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &hdr, data) == 0;
}

unsigned long QueueByteLimit(int no) {
  struct msqid_ds ds;
  if (msgctl(VMCommMsgGetId_host(no), IPC_STAT, &ds) != 0) return 0;
  return ds.msg_qbytes;
}

TEST_F(VMCommMsgTest, InitSaysWhenTheHostCannotRaiseTheLimit) {
  RunIsolated([](Sandbox& sb) {
    WriteFile("/proc/sys/kernel/msgmnb", "16384\n");
    ASSERT_TRUE(DropEffectiveCap(CAP_SYS_RESOURCE));
    EXPECT_EQ(VMCommInitMsgQueue_host(4), -1);
    EXPECT_EQ(QueueByteLimit(4), 16384u);
    EXPECT_NE(sb.Log().find("Failed to set message queue [4]: the host does not let its byte "
                            "limit be raised from 16384 to 409600 bytes (kernel.msgmnb is 16384, "
                            "raising it needs CAP_SYS_RESOURCE); the queue holds 4 messages "
                            "instead of 100"),
              std::string::npos)
        << sb.Log();
    // Within the host's limit no capability is needed.
    WriteFile("/proc/sys/kernel/msgmnb", "409600\n");
    sb.ClearLog();
    EXPECT_EQ(VMCommInitMsgQueue_host(4), 0);
    EXPECT_EQ(QueueByteLimit(4), 409600u);
    EXPECT_EQ(sb.Log(), "");
  });
}

TEST_F(VMCommMsgTest, QueueCallsRunPrivilegedAndIdsComeBack) {
  RunIsolated([](Sandbox& sb) {
    // The unprivileged caller must still reach the log.
    sb.ClearLog();
    ASSERT_EQ(chmod(sb.Path("/").c_str(), 0755), 0);
    ASSERT_EQ(chown(sb.LogPath().c_str(), 65534, 65534), 0);
    ASSERT_EQ(setresgid(-1, 65534, -1), 0);
    ASSERT_EQ(setresuid(-1, 65534, -1), 0);
    VMCommMsg m = Message(8);
    // The queue is made by root, mode 0600: only a raised call reaches it.
    ASSERT_EQ(VMCommSendMsgToQueue_host(1, &m), 0);
    VMCommMsg buf;
    EXPECT_EQ(VMCommReceiveMsgFromQueue_host(1, &buf, 8, nullptr),
              static_cast<int>(kVMCommBodySize));
    EXPECT_EQ(geteuid(), 65534u);
    EXPECT_EQ(getegid(), 65534u);
    std::string log = sb.Log();
    EXPECT_GT(CountLines(log, "WARNING: setresgid(-1, 0, -1)"), 0u);
    EXPECT_GT(CountLines(log, "WARNING: setresuid(-1, 0, -1)"), 0u);
    EXPECT_EQ(CountLines(log, "ERROR"), 0u);
    // Queue control runs with the caller's own ids.
    EXPECT_EQ(VMCommInitMsgQueue_host(1), -1);
    EXPECT_NE(sb.Log().find("Failed to get message status"), std::string::npos);
    ASSERT_EQ(setresuid(-1, 0, -1), 0);
    ASSERT_EQ(setresgid(-1, 0, -1), 0);
  });
}

// ---- expired-message file ----

TEST_F(VMCommMsgTest, SweepTakesLateRepliesAndAgesTheRest) {
  RunIsolated([](Sandbox& sb) {
    const std::string file = sb.Path(kExpiredFile);
    WriteFile(file,
              "11 4 0\n"
              "12 4 999\n"
              "13 4 1000\n"
              "no-space-line\n"
              "14 4\n"
              "15 4 7 extra\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    VMCommMsg late = Message(11), other = Message(20);
    ASSERT_EQ(VMCommSendMsgToQueue_host(4, &other), 0);
    ASSERT_EQ(VMCommSendMsgToQueue_host(4, &late), 0);

    VMCommClearAllExpiredMessage_host();
    EXPECT_EQ(ReadFile(file), "12 4 1000\n15 4 8\n");
    EXPECT_EQ(sb.QueueLength(4), 1);  // the reply of 11 taken, 20 untouched
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(StrayFiles(sb).empty());

    VMCommClearAllExpiredMessage_host();  // 12 reaches the end of its tries
    EXPECT_EQ(ReadFile(file), "15 4 9\n");
    EXPECT_EQ(sb.Log(), "");
  });
}

TEST_F(VMCommMsgTest, SweepLeavesFileAloneWhenNothingToDo) {
  RunIsolated([](Sandbox& sb) {
    const std::string file = sb.Path(kExpiredFile);
    VMCommClearAllExpiredMessage_host();  // empty file
    EXPECT_EQ(ReadFile(file), "");
    ASSERT_EQ(unlink(file.c_str()), 0);
    VMCommClearAllExpiredMessage_host();  // missing file
    EXPECT_FALSE(std::filesystem::exists(file));

    // Another sweep holds the lock: nothing changes.
    WriteFile(file, "12 4 3\n");
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    VMCommClearAllExpiredMessage_host();
    close(fd);
    EXPECT_EQ(ReadFile(file), "12 4 3\n");
    EXPECT_EQ(sb.Log(), "");
    EXPECT_TRUE(StrayFiles(sb).empty());
  });
}

TEST_F(VMCommMsgTest, ClearExpiredTakesOnlyThatRequest) {
  RunIsolated([](Sandbox& sb) {
    VMCommMsg a = Message(30), b = Message(31);
    ASSERT_EQ(VMCommSendMsgToQueue_host(4, &a), 0);
    ASSERT_EQ(VMCommSendMsgToQueue_host(4, &b), 0);
    // Ids that are not a positive decimal would name other callers' replies.
    const char* bad[][2] = {{nullptr, "4"}, {"31", nullptr}, {"0", "4"},   {"-31", "4"},
                            {"abc", "4"},   {" 31", "4"},    {"31x", "4"}, {"31", "q"}};
    for (auto& p : bad) {
      EXPECT_EQ(VMCommClearExpiredMessage_host(p[0], p[1]), -1);
    }
    EXPECT_EQ(CountLines(sb.Log(), "Invalid parameter"), std::size(bad));
    EXPECT_EQ(sb.QueueLength(4), 2);
    EXPECT_EQ(VMCommClearExpiredMessage_host("32", "4 0\n"), -1);
    EXPECT_EQ(VMCommClearExpiredMessage_host("31", "4 0\n"), 0);
    EXPECT_EQ(VMCommClearExpiredMessage_host("31", "4"), -1);
    EXPECT_EQ(sb.QueueLength(4), 1);
  });
}

TEST_F(VMCommMsgTest, SetExpiredAppendsUnderLock) {
  RunIsolated([](Sandbox& sb) {
    const std::string file = sb.Path(kExpiredFile);
    EXPECT_EQ(VMCommSetExpiredMessage_host(1234567, 4), 0);
    EXPECT_EQ(VMCommSetExpiredMessage_host(89, 4), 0);
    EXPECT_EQ(ReadFile(file), "1234567 4 0\n89 4 0\n");

    // A lock that is never let go: the append gives up instead of writing
    // beside its holder.
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(VMCommSetExpiredMessage_host(5, 4), -1);
    close(fd);
    EXPECT_EQ(ReadFile(file), "1234567 4 0\n89 4 0\n");
    EXPECT_NE(sb.Log().find("Failed to require lock: timeout"), std::string::npos);

    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(VMCommSetExpiredMessage_host(5, 4), -1);  // never created by the library
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NE(sb.Log().find("Failed to open file [" + file + "]"), std::string::npos);
  });
}

// True when this process has `path` open on a descriptor other than `own`.
bool OpenedElsewhere(const std::string& path, int own) {
  DIR* d = opendir("/proc/self/fd");
  bool found = false;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd == own || e->d_name[0] == '.') continue;
    char target[4096];
    ssize_t n =
        readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, n).rfind(path, 0) == 0) found = true;
  }
  closedir(d);
  return found;
}

TEST_F(VMCommMsgTest, AppendDuringRewriteLandsInNewFile) {
  RunIsolated([](Sandbox& sb) {
    const std::string file = sb.Path(kExpiredFile);
    WriteFile(file, "1 4 0\n");
    // Play the part of a sweep: lock the file, let an append open it, then
    // replace the file and let go.
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::atomic<bool> done{false};
    int result = -2;
    std::thread appender([&] {
      result = VMCommSetExpiredMessage_host(77, 4);
      done = true;
    });
    while (!done && !OpenedElsewhere(file, fd)) usleep(1000);
    WriteFile(file + ".new", "1 4 1\n");
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    close(fd);
    appender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(file), "1 4 1\n77 4 0\n");
  });
}

TEST_F(VMCommMsgTest, NoLineLostWhileSweepsRun) {
  RunIsolated([](Sandbox& sb) {
    constexpr int kThreads = 4, kPerThread = 100;
    std::atomic<int> running{kThreads}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          if (VMCommSetExpiredMessage_host(1000 + t * kPerThread + i, 4) != 0) ++failures;
        }
        --running;
      });
    }
    int sweeps = 0;
    while (running > 0 && sweeps < 900) {  // each line survives 1000 sweeps
      VMCommClearAllExpiredMessage_host();
      ++sweeps;
      usleep(3000);  // sweeps come one after another, not back to back
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    std::set<long> ids;
    std::istringstream in(ReadFile(sb.Path(kExpiredFile)));
    size_t lines = 0;
    for (std::string l; std::getline(in, l); ++lines) ids.insert(std::stol(l));
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_TRUE(StrayFiles(sb).empty());
  });
}

}  // namespace
