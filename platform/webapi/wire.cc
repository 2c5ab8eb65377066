#include "wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "talvenor/json_util.h"

namespace apihost {
namespace {

bool WaitReadable(int sock, int timeout_ms, std::chrono::steady_clock::time_point deadline) {
  if (timeout_ms < 0) return true;
  while (true) {
    // Rounded up, and waited again when poll comes back early: a wait cut
    // short of the deadline would read as a failed peer rather than a time-out.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left < 0) left = 0;
    pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Takes the descriptors of control data of `m`, in the order sent, into
// `*fd` and then `*second` (when given and still -1); any other is closed.
void TakeDescriptor(msghdr* m, int* fd, int* second = nullptr) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = c->cmsg_len >= CMSG_LEN(0) ? (c->cmsg_len - CMSG_LEN(0)) / sizeof(int) : 0;
    for (size_t i = 0; i < n; ++i) {
      int received;
      memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (fd && *fd < 0)
        *fd = received;
      else if (second && *second < 0)
        *second = received;
      else
        close(received);
    }
  }
}

// Reads exactly n bytes; collects a descriptor from the control data. 1 ok,
// 0 EOF before any byte, -1 error. With `likely_ready` (bytes that were
// sent together with ones already read) it reads before it waits.
int ReadFull(int sock, char* buf, size_t n, int* fd, int timeout_ms,
             std::chrono::steady_clock::time_point deadline, bool likely_ready = false,
             int* second = nullptr) {
  size_t got = 0;
  bool wait = !likely_ready;
  while (got < n) {
    if (wait && !WaitReadable(sock, timeout_ms, deadline)) return -1;
    wait = true;
    iovec iov{buf + got, n - got};
    alignas(cmsghdr) char ctl[CMSG_SPACE(2 * sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    // Without a bound the read itself waits; with one, poll waited above.
    ssize_t r = recvmsg(sock, &m, MSG_CMSG_CLOEXEC | (timeout_ms < 0 ? 0 : MSG_DONTWAIT));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (timeout_ms >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return -1;
    }
    if (r == 0) return got == 0 ? 0 : -1;
    TakeDescriptor(&m, fd, second);
    got += static_cast<size_t>(r);
  }
  return 1;
}

// An answer frame's header: flags, then the download text's length.
constexpr size_t kAnswerHead = 5;
constexpr unsigned char kWellFormed = 1, kRaw = 2, kRetire = 4, kChannel = 8;

// Sends the pieces as one message, from where they are (no framed copy),
// with `pass_fd` and then `pass_fd2` attached to the first bytes when >= 0.
bool SendPieces(int sock, const std::string_view* pieces, size_t count, int pass_fd,
                int pass_fd2 = -1) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].size();
  size_t sent = 0;
  bool first = true;
  while (sent < total) {
    iovec iov[4];
    size_t n = 0;
    size_t skip = sent;
    for (size_t i = 0; i < count && n < 4; ++i) {
      if (skip >= pieces[i].size()) {
        skip -= pieces[i].size();
        continue;
      }
      iov[n++] = {const_cast<char*>(pieces[i].data()) + skip, pieces[i].size() - skip};
      skip = 0;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    alignas(cmsghdr) char ctl[CMSG_SPACE(2 * sizeof(int))];
    int pass[2];
    size_t npass = 0;
    for (int f : {pass_fd, pass_fd2})
      if (f >= 0) pass[npass++] = f;
    if (first && npass > 0) {
      memset(ctl, 0, sizeof(ctl));
      m.msg_control = ctl;
      m.msg_controllen = CMSG_SPACE(npass * sizeof(int));
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(npass * sizeof(int));
      memcpy(CMSG_DATA(c), pass, npass * sizeof(int));
    }
    ssize_t r = sendmsg(sock, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    first = false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

bool ParseMessage(const char* text, size_t len, Json::Value* msg) {
  // A message wraps a request or an answer (each at most kJsonMaxDepth deep)
  // in a few levels of its own.
  return talvenor::JsonParse(text, text + len, msg, talvenor::kJsonMaxDepth + 8);
}

}  // namespace

bool MessageText(const Json::Value& msg, std::string* text) {
  *text = talvenor::JsonToString(msg);
  return text->size() <= kMaxMessage;
}

bool SendMessage(int sock, const Json::Value& msg, int pass_fd) {
  std::string body;
  return MessageText(msg, &body) && SendText(sock, body, pass_fd);
}

bool SendText(int sock, const std::string& body, int pass_fd) {
  if (body.size() > kMaxMessage) return false;
  uint32_t len = static_cast<uint32_t>(body.size());
  const std::string_view pieces[] = {{reinterpret_cast<const char*>(&len), sizeof(len)}, body};
  return SendPieces(sock, pieces, 2, pass_fd);
}

bool SendAnswer(int sock, const Answer& answer, int pass_fd, int channel) {
  const size_t total = kAnswerHead + answer.download.size() + answer.body.size();
  if (total > kMaxMessage) return false;
  uint32_t len = static_cast<uint32_t>(total) | kAnswerFrame;
  char head[kAnswerHead];
  head[0] = static_cast<char>((answer.well_formed ? kWellFormed : 0) | (answer.raw ? kRaw : 0) |
                              (answer.retire ? kRetire : 0) | (channel >= 0 ? kChannel : 0));
  uint32_t dlen = static_cast<uint32_t>(answer.download.size());
  memcpy(head + 1, &dlen, sizeof(dlen));
  const std::string_view pieces[] = {{reinterpret_cast<const char*>(&len), sizeof(len)},
                                     {head, sizeof(head)},
                                     answer.download,
                                     answer.body};
  // The channel goes first, the download's descriptor second.
  return channel >= 0 ? SendPieces(sock, pieces, 4, channel, pass_fd)
                      : SendPieces(sock, pieces, 4, pass_fd);
}

int ReceiveMessage(int sock, Json::Value* msg, int* fd, int timeout_ms) {
  if (fd) *fd = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint32_t len = 0;
  int r = ReadFull(sock, reinterpret_cast<char*>(&len), sizeof(len), fd, timeout_ms, deadline);
  if (r <= 0) return r;
  auto fail = [&] {
    if (fd && *fd >= 0) {
      close(*fd);
      *fd = -1;
    }
    return -1;
  };
  if (len > kMaxMessage) return fail();
  std::string body(len, '\0');
  // The text was sent with its length: it is normally there already.
  if (len > 0 && ReadFull(sock, body.data(), len, fd, timeout_ms, deadline, true) != 1)
    return fail();
  if (!ParseMessage(body.data(), body.size(), msg)) return fail();
  return 1;
}

namespace {

// Reads one frame from a peer that sends nothing more until it is answered:
// once the socket is readable, the length and the text come with one read
// where they fit. 1 with the length word in `*word` and the frame's bytes in
// `*text` (in the thread's buffer, or in `*long_text` when longer); 0 the
// peer closed; -1 an error, a bad frame or the time-out.
int ReceiveFrame(int sock, int* fd, int timeout_ms, uint32_t* word, std::string* long_text,
                 std::string_view* text, int* second = nullptr, int first_wait_ms = -1) {
  if (fd) *fd = -1;
  if (second) *second = -1;
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Most messages fit here whole; the buffer stays with the thread (one per
  // connection's thread in the front: kept small).
  constexpr size_t kChunk = 16 * 1024;
  thread_local std::unique_ptr<char[]> chunk(new char[kChunk]);
  uint32_t len = 0;
  iovec iov[2] = {{&len, sizeof(len)}, {chunk.get(), kChunk}};
  alignas(cmsghdr) char ctl[CMSG_SPACE(2 * sizeof(int))];
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  m.msg_control = ctl;
  m.msg_controllen = sizeof(ctl);
  ssize_t r = -1;
  bool ready = false;
  if (first_wait_ms >= 0 && (timeout_ms < 0 || first_wait_ms < timeout_ms)) {
    pollfd p{sock, POLLIN, 0};
    int pr = poll(&p, 1, first_wait_ms);
    if (pr == 0) return kNothingYet;
    ready = pr > 0;
  }
  while (true) {
    // The wait is a poll rather than a read that sleeps: a read sleeping on
    // a local stream socket is also woken (for nothing) each time the peer
    // takes in what this side sent, and such wake-ups cost more than the
    // extra system call.
    if (ready) {
      ready = false;
    } else if (timeout_ms < 0) {
      pollfd p{sock, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
    } else if (!WaitReadable(sock, timeout_ms, deadline)) {
      return -1;
    }
    r = recvmsg(sock, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (r >= 0) break;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
  TakeDescriptor(&m, fd, second);
  auto fail = [&] {
    for (int* f : {fd, second})
      if (f && *f >= 0) {
        close(*f);
        *f = -1;
      }
    return -1;
  };
  if (r == 0) return 0;
  size_t have = static_cast<size_t>(r);
  if (have < sizeof(len) && ReadFull(sock, reinterpret_cast<char*>(&len) + have, sizeof(len) - have,
                                     fd, timeout_ms, deadline, true, second) != 1)
    return fail();
  have = have < sizeof(len) ? 0 : have - sizeof(len);
  *word = len;
  len &= ~kAnswerFrame;
  if (len > kMaxMessage || have > len) return fail();
  if (have == len) {
    *text = std::string_view(chunk.get(), len);
    return 1;
  }
  // Longer than what came at once: the rest is read exactly.
  long_text->assign(len, '\0');
  memcpy(long_text->data(), chunk.get(), have);
  if (ReadFull(sock, long_text->data() + have, len - have, fd, timeout_ms, deadline, true,
               second) != 1)
    return fail();
  *text = *long_text;
  return 1;
}

void CloseFd(int* fd) {
  if (fd && *fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

int ReceiveAnswer(int sock, Json::Value* msg, int* fd, int timeout_ms) {
  uint32_t word = 0;
  std::string long_text;
  std::string_view text;
  int r = ReceiveFrame(sock, fd, timeout_ms, &word, &long_text, &text);
  if (r != 1) return r;
  if ((word & kAnswerFrame) || !ParseMessage(text.data(), text.size(), msg)) {
    CloseFd(fd);
    return -1;
  }
  return 1;
}

int ReceiveReply(int sock, Json::Value* msg, Answer* answer, int* fd, int timeout_ms,
                 int* channel, int first_wait_ms) {
  if (channel) *channel = -1;
  uint32_t word = 0;
  std::string long_text;
  std::string_view text;
  int first = -1, second = -1;
  int r = ReceiveFrame(sock, &first, timeout_ms, &word, &long_text, &text, &second, first_wait_ms);
  if (fd) *fd = -1;
  if (r != 1) return r;
  auto fail = [&] {
    CloseFd(&first);
    CloseFd(&second);
    return -1;
  };
  if (!(word & kAnswerFrame)) {
    CloseFd(&second);
    if (!ParseMessage(text.data(), text.size(), msg)) return fail();
    if (fd)
      *fd = first;
    else
      CloseFd(&first);
    return 2;
  }
  uint32_t dlen = 0;
  if (text.size() >= kAnswerHead) memcpy(&dlen, text.data() + 1, sizeof(dlen));
  if (text.size() < kAnswerHead || dlen > text.size() - kAnswerHead) return fail();
  unsigned char flags = static_cast<unsigned char>(text[0]);
  // The channel came back first when the worker returned it.
  if (flags & kChannel)
    std::swap(first, second);
  else
    CloseFd(&second);
  if (channel)
    *channel = second;
  else
    CloseFd(&second);
  if (fd)
    *fd = first;
  else
    CloseFd(&first);
  answer->well_formed = flags & kWellFormed;
  answer->raw = flags & kRaw;
  answer->retire = flags & kRetire;
  answer->download.assign(text.data() + kAnswerHead, dlen);
  text.remove_prefix(kAnswerHead + dlen);
  if (!long_text.empty() && answer->download.empty()) {
    // A long envelope moves rather than being copied again.
    long_text.erase(0, kAnswerHead);
    answer->body = std::move(long_text);
  } else {
    answer->body.assign(text.data(), text.size());
  }
  return 1;
}

namespace {

// A queued request's head: its sequence number and where its text is.
struct QueueHead {
  uint64_t seq;
  uint32_t in_file;  // 1: the text is the whole of the second descriptor
  uint32_t size;     // the text's length
};

// A sealed memory file holding `text`, or -1.
int TextFile(const std::string& text) {
  int fd = memfd_create("apihost-request", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  // Sealed: the worker reads exactly what was written.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadText(int fd, size_t size, std::string* text) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != size || size > kMaxMessage)
    return false;
  if (fcntl(fd, F_GET_SEALS) != (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL))
    return false;
  text->resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t r = pread(fd, text->data() + done, size - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool SendQueued(int queue, uint64_t seq, const std::string& text, int channel, int timeout_ms,
                bool* timed_out) {
  *timed_out = false;
  if (text.size() > kMaxMessage) return false;
  QueueHead head{seq, 0, static_cast<uint32_t>(text.size())};
  int fds[2] = {channel, -1};
  iovec iov[2] = {{&head, sizeof(head)}, {const_cast<char*>(text.data()), text.size()}};
  size_t niov = 2;
  if (text.size() > kQueueInline) {
    fds[1] = TextFile(text);
    if (fds[1] < 0) return false;
    head.in_file = 1;
    niov = 1;
  }
  const size_t nfds = fds[1] >= 0 ? 2 : 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(fds))];
  memset(ctl, 0, sizeof(ctl));
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = niov;
  m.msg_control = ctl;
  m.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
  memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool ok = false;
  while (true) {
    // Never blocks in the send: a full queue is waited for with the bound.
    ssize_t r = sendmsg(queue, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      ok = static_cast<size_t>(r) == sizeof(head) + (niov == 2 ? text.size() : 0);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{queue, POLLOUT, 0};
    int left = -1;
    if (timeout_ms >= 0) {
      auto l =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      left = static_cast<int>(std::max<long long>(0, l.count()));
    }
    int pr = poll(&p, 1, left);
    if (pr == 0 && timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) {
      *timed_out = true;
      break;
    }
    if (pr < 0 && errno != EINTR) break;
  }
  if (fds[1] >= 0) close(fds[1]);
  return ok;
}

namespace {

// Reads one queued message into `buf` (its descriptors in `*fds`): its
// length, 0 when the queue is closed, -1 on an error or, with `nonblocking`,
// when nothing is queued.
ssize_t ReadQueued(int queue, char* buf, size_t size, bool nonblocking, std::vector<int>* fds,
                   int* msg_flags) {
  alignas(cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))];
  iovec iov{buf, size};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof(ctl);
  ssize_t r;
  // A plain read that sleeps: the kernel wakes one waiting worker per
  // request, not all of them.
  do {
    r = recvmsg(queue, &m, MSG_CMSG_CLOEXEC | (nonblocking ? MSG_DONTWAIT : 0));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds->push_back(fd);
    }
  }
  *msg_flags = m.msg_flags;
  return r;
}

}  // namespace

int ReceiveQueued(int queue, uint64_t* seq, Json::Value* msg, int* channel, bool wait) {
  *channel = -1;
  // Workers are single-threaded: one buffer for the process.
  static char buf[sizeof(QueueHead) + kQueueInline + 1];
  std::vector<int> fds;
  int flags = 0;
  ssize_t r = ReadQueued(queue, buf, sizeof(buf), !wait, &fds, &flags);
  if (r < 0) return !wait && (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothingYet : -1;
  if (r == 0) return 0;
  auto unfit = [&] {
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i]);
    if (!fds.empty()) *channel = fds[0];
    return 2;
  };
  QueueHead head{};
  if (static_cast<size_t>(r) < sizeof(head) || (flags & (MSG_TRUNC | MSG_CTRUNC)) || fds.empty())
    return unfit();
  memcpy(&head, buf, sizeof(head));
  *seq = head.seq;
  const size_t inline_size = static_cast<size_t>(r) - sizeof(head);
  std::string long_text;
  const char* text = buf + sizeof(head);
  if (head.in_file) {
    if (fds.size() != 2 || inline_size != 0 || !ReadText(fds[1], head.size, &long_text))
      return unfit();
    text = long_text.data();
  } else if (fds.size() != 1 || inline_size != head.size) {
    return unfit();
  }
  if (!ParseMessage(text, head.size, msg)) return unfit();
  for (size_t i = 1; i < fds.size(); ++i) close(fds[i]);
  *channel = fds[0];
  return 1;
}

void DropQueued(int queue) {
  std::unique_ptr<char[]> buf(new char[sizeof(QueueHead) + kQueueInline + 1]);
  while (true) {
    std::vector<int> fds;
    int flags = 0;
    ssize_t r = ReadQueued(queue, buf.get(), sizeof(QueueHead) + kQueueInline + 1, true, &fds,
                           &flags);
    for (int fd : fds) close(fd);
    if (r <= 0) return;
  }
}

}  // namespace apihost
