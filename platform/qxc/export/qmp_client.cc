#include "qxc/export/qmp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

// A compact one-line JSON text.
std::string Line(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

}  // namespace

Qmp::~Qmp() {
  if (fd_ >= 0) close(fd_);
}

bool Qmp::Connect(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return false;
  memcpy(sa.sun_path, path.c_str(), path.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  std::string greeting;
  if (!ReadLine(&greeting)) return false;
  Json::Value ret;
  std::string err;
  return Call("qmp_capabilities", Json::Value(), &ret, &err);
}

bool Qmp::Call(const std::string& command, const Json::Value& args, Json::Value* ret,
               std::string* err) {
  Json::Value req;
  req["execute"] = command;
  if (args.isObject()) req["arguments"] = args;
  std::string text = Line(req) + "\n";
  if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    *err = "write";
    return false;
  }
  for (;;) {
    std::string line;
    if (!ReadLine(&line)) {
      *err = "no answer";
      return false;
    }
    Json::Value v;
    if (!talvenor::JsonParse(line, &v) || !v.isObject()) continue;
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

// A line of the monitor's output, waiting at most 30 s for more.
bool Qmp::ReadLine(std::string* line) {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return false;
    char b[4096];
    ssize_t n = read(fd_, b, sizeof(b));
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
  }
}

bool Qmp::CallUntil(const std::string& command, const Json::Value& args, Json::Value* ret,
                    std::string* err, int tries, int pause_ms) {
  for (int i = 0; i < tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    if (Call(command, args, ret, err)) return true;
  }
  return false;
}

bool Qmp::ExportDel(const std::string& id) {
  Json::Value ret, a;
  std::string err;
  a["id"] = id;
  a["mode"] = "hard";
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
