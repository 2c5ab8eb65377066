// The worker's answer frame (wire.h): what the front reads back, and the
// broken frames it refuses rather than passing on; the request queue and
// the channel that goes with each request and comes back with its answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "wire.h"

namespace apihost {
namespace {

struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0); }
  ~Pair() {
    for (int fd : sv)
      if (fd >= 0) close(fd);
  }
  void CloseWriter() {
    close(sv[0]);
    sv[0] = -1;
  }
  // Writes a frame by hand: its length word, then `bytes`.
  void Raw(uint32_t word, const std::string& bytes) {
    std::string frame(reinterpret_cast<const char*>(&word), sizeof(word));
    frame += bytes;
    ASSERT_EQ(write(sv[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  int sv[2] = {-1, -1};
};

std::string Head(unsigned char flags, uint32_t download_len) {
  std::string h(1, static_cast<char>(flags));
  h.append(reinterpret_cast<const char*>(&download_len), sizeof(download_len));
  return h;
}

// Answers of every size arrive as sent, flags and descriptor included, and
// a side request on the way is told apart from the answer.
TEST(WorkerWire, AnswersAndSideRequestsArriveAsSent) {
  for (size_t size : {size_t{2}, size_t{16 * 1024}, size_t{3u << 20}}) {
    Pair p;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Answer sent;
    sent.well_formed = true;
    sent.raw = size == 2;
    sent.retire = size > 2;
    sent.download = size == 2 ? "{\"name\":\"a.txt\"}" : "";
    sent.body = "{" + std::string(size - 2, ' ') + "}";
    Json::Value side(Json::objectValue);
    side["session"]["op"] = "grant";
    // The worker waits for the side request's answer before it answers.
    std::thread t([&] {
      EXPECT_TRUE(SendMessage(p.sv[0], side));
      Json::Value back;
      int none = -1;
      EXPECT_EQ(ReceiveMessage(p.sv[0], &back, &none, 5000), 1);
      EXPECT_EQ(back["session_reply"]["code"].asInt(), 0);
      EXPECT_TRUE(SendAnswer(p.sv[0], sent, pipefd[0]));
    });
    Json::Value msg;
    Answer got;
    int fd = -1;
    EXPECT_EQ(ReceiveReply(p.sv[1], &msg, &got, &fd, 5000), 2) << size;
    EXPECT_EQ(msg["session"]["op"].asString(), "grant");
    EXPECT_EQ(fd, -1);
    Json::Value back(Json::objectValue);
    back["session_reply"]["code"] = 0;
    EXPECT_TRUE(SendMessage(p.sv[1], back));
    int r = ReceiveReply(p.sv[1], &msg, &got, &fd, 5000);
    t.join();
    ASSERT_EQ(r, 1) << size;
    EXPECT_EQ(got.well_formed, sent.well_formed);
    EXPECT_EQ(got.raw, sent.raw);
    EXPECT_EQ(got.retire, sent.retire);
    EXPECT_EQ(got.download, sent.download);
    EXPECT_EQ(got.body, sent.body) << size;
    ASSERT_GE(fd, 0);
    close(fd);
    close(pipefd[0]);
    close(pipefd[1]);
  }
}

// A frame that does not hold together is an error (-1), never an answer:
// the front then answers "worker failed" and replaces the worker.
TEST(WorkerWire, BrokenFramesAreRefused) {
  struct Case {
    const char* name;
    uint32_t word;
    std::string bytes;
    bool close_after;
  };
  const std::string body = "{\"success\":true}";
  const Case cases[] = {
      {"header cut short", kAnswerFrame | 3, std::string(3, '\1'), false},
      {"download past the frame", kAnswerFrame | static_cast<uint32_t>(5 + body.size()),
       Head(1, static_cast<uint32_t>(body.size() + 1)) + body, false},
      {"frame cut short", kAnswerFrame | static_cast<uint32_t>(5 + body.size() + 10),
       Head(1, 0) + body, true},
      {"over the message bound", kAnswerFrame | static_cast<uint32_t>(kMaxMessage + 1), "", false},
      {"side request not JSON", 4, "{\"se", false},
  };
  for (const Case& c : cases) {
    Pair p;
    p.Raw(c.word, c.bytes);
    if (c.close_after) p.CloseWriter();
    Json::Value msg;
    Answer got;
    int fd = -1;
    EXPECT_EQ(ReceiveReply(p.sv[1], &msg, &got, &fd, 1000), -1) << c.name;
    EXPECT_EQ(fd, -1) << c.name;
  }
  // An answer is not a message of the other kinds.
  Pair p;
  Answer a;
  a.well_formed = true;
  a.body = body;
  ASSERT_TRUE(SendAnswer(p.sv[0], a));
  Json::Value msg;
  int fd = -1;
  EXPECT_EQ(ReceiveAnswer(p.sv[1], &msg, &fd, 1000), -1);
  // And a peer gone before a frame reads as closed.
  Pair q;
  q.CloseWriter();
  Answer got;
  EXPECT_EQ(ReceiveReply(q.sv[1], &msg, &got, &fd, 1000), 0);
}

ino_t Inode(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Requests of every size (within the queue's message, or in a memory file)
// reach the worker as sent with their channel; the answer comes back on the
// channel with the download's descriptor and the channel's end itself.
TEST(RequestQueue, RequestsAndChannelsGoRoundWhole) {
  int q[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, q), 0);
  uint64_t seq = 7;
  for (size_t size :
       {size_t{10}, kQueueInline - 40, kQueueInline, kQueueInline + 1, size_t{3u << 20}}) {
    SCOPED_TRACE(size);
    Json::Value msg(Json::objectValue);
    msg["request"]["text"] = std::string(size, 'q');
    std::string text;
    ASSERT_TRUE(MessageText(msg, &text));
    Pair chan;
    const ino_t theirs = Inode(chan.sv[0]);
    bool timed_out = true;
    ASSERT_TRUE(SendQueued(q[0], ++seq, text, chan.sv[0], 1000, &timed_out));
    EXPECT_FALSE(timed_out);
    chan.CloseWriter();  // the caller keeps no copy of the worker's end
    uint64_t got_seq = 0;
    Json::Value got;
    int ch = -1;
    ASSERT_EQ(ReceiveQueued(q[1], &got_seq, &got, &ch), 1);
    EXPECT_EQ(got_seq, seq);
    EXPECT_TRUE(got == msg);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(Inode(ch), theirs);
    // Answered with a download's descriptor and the channel handed back
    // (size 10: without a download).
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Answer sent;
    sent.well_formed = true;
    sent.body = "{\"success\":true}";
    EXPECT_TRUE(SendAnswer(ch, sent, size == 10 ? -1 : pipefd[0], ch));
    close(ch);
    Answer answer;
    int fd = -1, back = -1;
    ASSERT_EQ(ReceiveReply(chan.sv[1], &got, &answer, &fd, 5000, &back), 1);
    EXPECT_EQ(answer.body, sent.body);
    ASSERT_GE(back, 0);
    EXPECT_EQ(Inode(back), theirs);
    if (size == 10) {
      EXPECT_EQ(fd, -1);
    } else {
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(pipefd[1], "x", 1), 1);
      char c = 0;
      EXPECT_EQ(read(fd, &c, 1), 1);
      close(fd);
    }
    close(back);
    close(pipefd[0]);
    close(pipefd[1]);
  }
  close(q[0]);
  close(q[1]);
}

// A full queue is waited for no longer than the bound; a queued message
// without a channel is refused; the end of the queue reads as closed.
TEST(RequestQueue, FullQueueBadMessagesAndEnd) {
  int q[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, q), 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(q[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  Pair chan;
  std::string text = "{\"request\":{}}";
  bool timed_out = false;
  int sent = 0;
  while (sent < 10000 && SendQueued(q[0], 1, text, chan.sv[0], 100, &timed_out)) ++sent;
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(timed_out);
  for (int i = 0; i < sent; ++i) {
    uint64_t seq = 0;
    Json::Value msg;
    int ch = -1;
    ASSERT_EQ(ReceiveQueued(q[1], &seq, &msg, &ch), 1);
    close(ch);
  }
  // A head and a text, but no channel.
  uint64_t head[2] = {9, static_cast<uint64_t>(text.size()) << 32};
  std::string raw(reinterpret_cast<const char*>(head), sizeof(head));
  raw += text;
  ASSERT_EQ(send(q[0], raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  uint64_t seq = 0;
  Json::Value msg;
  int ch = 5;
  EXPECT_EQ(ReceiveQueued(q[1], &seq, &msg, &ch), 2);
  EXPECT_EQ(ch, -1);
  shutdown(q[0], SHUT_RDWR);
  EXPECT_EQ(ReceiveQueued(q[1], &seq, &msg, &ch), 0);
  close(q[0]);
  close(q[1]);
}

}  // namespace
}  // namespace apihost
