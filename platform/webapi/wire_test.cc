// The worker's answer frame (wire.h): what the front reads back, and the
// broken frames it refuses rather than passing on.
#include <gtest/gtest.h>
#include <sys/socket.h>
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

}  // namespace
}  // namespace apihost
