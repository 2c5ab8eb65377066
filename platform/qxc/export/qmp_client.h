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
  // Call, tried up to `tries` times `pause_ms` apart until it succeeds (a
  // port or an export that is not ready yet); the last error when none did.
  bool CallUntil(const std::string& command, const Json::Value& args, Json::Value* ret,
                 std::string* err, int tries, int pause_ms);
  // Removes the block export `id`, cutting its connections, and waits
  // until the daemon no longer lists it. True once it is gone.
  bool ExportDel(const std::string& id);

 private:
  bool ReadLine(std::string* line);
  int fd_ = -1;
  std::string buf_;
};

}  // namespace UlvoQXC
