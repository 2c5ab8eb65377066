#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "talvenor/json_util.h"

namespace apihost {
namespace {

bool WaitReadable(int sock, int timeout_ms, std::chrono::steady_clock::time_point deadline) {
  if (timeout_ms < 0) return true;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads exactly n bytes; collects a descriptor from the control data. 1 ok,
// 0 EOF before any byte, -1 error.
int ReadFull(int sock, char* buf, size_t n, int* fd, int timeout_ms,
             std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    if (!WaitReadable(sock, timeout_ms, deadline)) return -1;
    iovec iov{buf + got, n - got};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    ssize_t r = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return got == 0 ? 0 : -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int received;
        memcpy(&received, CMSG_DATA(c), sizeof(int));
        if (fd && *fd < 0)
          *fd = received;
        else
          close(received);
      }
    }
    got += static_cast<size_t>(r);
  }
  return 1;
}

}  // namespace

bool SendMessage(int sock, const Json::Value& msg, int pass_fd) {
  std::string body = talvenor::JsonToString(msg);
  if (body.size() > kMaxMessage) return false;
  uint32_t len = static_cast<uint32_t>(body.size());
  std::string frame(reinterpret_cast<const char*>(&len), sizeof(len));
  frame += body;
  size_t sent = 0;
  bool first = true;
  while (sent < frame.size()) {
    iovec iov{frame.data() + sent, frame.size() - sent};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    if (first && pass_fd >= 0) {
      memset(ctl, 0, sizeof(ctl));
      m.msg_control = ctl;
      m.msg_controllen = sizeof(ctl);
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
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
  if (len > 0 && ReadFull(sock, body.data(), len, fd, timeout_ms, deadline) != 1) return fail();
  if (!talvenor::JsonParse(body, msg)) return fail();
  return 1;
}

}  // namespace apihost
