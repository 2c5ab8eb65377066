/*
 * Speaks QEMU's monitor protocol over a Unix socket, one command at a time. A call writes one
 * request line, then reads lines until one holds a return or an error, with bytes past a line kept
 * for the next read. An error reply leaves the connection usable; a failed write or a missing
 * answer closes it, and calls then fail with "not connected" until Connect runs again.
 */
#include "qxc/export/qmp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

// A compact one-line JSON text.
std::string Line(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  // An empty indentation keeps the text on one line: a line break inside a request would split it.
  b["indentation"] = "";
  return Json::writeString(b, v);
}

}  // namespace

Qmp::~Qmp() { Close(); }

void Qmp::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Bytes left from the old connection would otherwise be read as the next one's greeting or
  // answer.
  buf_.clear();
}

bool Qmp::Connect(const std::string& path, int timeout_ms) {
  Close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that `sa{}` provides: with Linux's 108
  // bytes, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof(sa.sun_path)) return false;
  memcpy(sa.sun_path, path.c_str(), path.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    Close();
    return false;
  }
  // The monitor greets one client at a time: a busy one is waited for
  // until the deadline, no longer.
  std::string greeting, err;
  Json::Value ret;
  // QEMU accepts no other command before qmp_capabilities; one deadline covers the greeting and
  // this answer together.
  if (!ReadLine(&greeting, deadline) || !Send("qmp_capabilities", Json::Value(), &err) ||
      !Answer(&ret, &err, deadline)) {
    Close();
    return false;
  }
  return true;
}

bool Qmp::Send(const std::string& command, const Json::Value& args, std::string* err) {
  if (fd_ < 0) {
    *err = "not connected";
    return false;
  }
  Json::Value req;
  req["execute"] = command;
  if (args.isObject()) req["arguments"] = args;
  std::string text = Line(req) + "\n";
  // MSG_NOSIGNAL turns a vanished daemon into an error here instead of a SIGPIPE that would end
  // the process. A short write counts as failed too, since the daemon would hold half a request.
  if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    *err = "write";
    Close();
    return false;
  }
  return true;
}

bool Qmp::Answer(Json::Value* ret, std::string* err,
                 std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::string line;
    if (!ReadLine(&line, deadline)) {
      *err = "no answer";
      // A late answer must not be read as the next command's.
      Close();
      return false;
    }
    Json::Value v;
    if (!talvenor::JsonParse(line, &v) || !v.isObject()) continue;
    // Events come unasked between command and answer; the deadline stays the same, so a stream of
    // them cannot prolong the wait.
    if (v.isMember("event")) continue;
    if (v.isMember("error")) {
      *err = v["error"]["desc"].asString();
      return false;
    }
    if (v.isMember("return")) {
      *ret = v["return"];
      return true;
    }
  }
}

bool Qmp::Call(const std::string& command, const Json::Value& args, Json::Value* ret,
               std::string* err, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return Send(command, args, err) && Answer(ret, err, deadline);
}

// A line of the monitor's output, waiting for more until `deadline`.
bool Qmp::ReadLine(std::string* line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    if (fd_ < 0) return false;
    // Worked out anew each round, because a read may bring only part of a line and a signal may
    // interrupt the poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int n_ready = poll(&p, 1, static_cast<int>(left.count()));
    if (n_ready < 0 && errno == EINTR) continue;
    if (n_ready <= 0) return false;
    char b[4096];
    ssize_t n = read(fd_, b, sizeof(b));
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
  }
}

bool Qmp::CallUntil(const std::string& command, const Json::Value& args, Json::Value* ret,
                    std::string* err, int tries, int pause_ms,
                    const std::function<bool(const std::string&)>& final) {
  std::string first;
  for (int i = 0; i < tries; ++i) {
    // Three tries 500 ms apart sleep 1000 ms at most, besides the calls themselves. Nothing here
    // reconnects: after a first try that timed out, the second fails at once with "not connected".
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    if (Call(command, args, ret, err)) return true;
    if (i == 0) first = *err;
    if (final && final(*err)) break;
  }
  // The first failure may say more than the last (a connection that was
  // cut, then refused).
  if (!first.empty() && first != *err) *err += " (first try: " + first + ")";
  return false;
}

bool Qmp::ExportDel(const std::string& id) {
  Json::Value ret, a;
  std::string err;
  a["id"] = id;
  a["mode"] = "hard";
  // The result is ignored because the listing below decides: an export that was already gone
  // counts as removed. The 100 rounds sleep about 2 s in all.
  Call("block-export-del", a, &ret, &err);
  for (int i = 0; i < 100; ++i) {
    Json::Value list;
    bool listed = false;
    if (!Call("query-block-exports", Json::Value(), &list, &err)) return false;
    for (const auto& x : list) listed = listed || x["id"].asString() == id;
    if (!listed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace UlvoQXC
