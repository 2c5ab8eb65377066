// A client of a QEMU monitor socket (QMP, one JSON message per line) as the
// disk export service speaks to its storage daemon.
//
// Thread safety: one Qmp per thread; each call blocks at most 30 s waiting
// for a line.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

class Qmp {
 public:
  Qmp() = default;
  ~Qmp();
  Qmp(const Qmp&) = delete;
  Qmp& operator=(const Qmp&) = delete;

  // Connects to the monitor's local socket `path`, reads its greeting and
  // leaves capability negotiation. False when any step fails.
  bool Connect(const std::string& path);
  // Runs one command; its "return" value, or false with its error text.
  bool Call(const std::string& command, const Json::Value& args, Json::Value* ret,
            std::string* err);

 private:
  bool ReadLine(std::string* line);
  int fd_ = -1;
  std::string buf_;
};

}  // namespace UlvoQXC
