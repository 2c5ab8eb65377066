// A client of a QEMU monitor socket (QMP, one JSON message per line) as the
// disk export service speaks to its storage daemon.
//
// Bounds: a connection is made (greeting and capability negotiation)
// within kQmpConnectMs; a command is answered within kQmpCallMs, events
// that arrive meanwhile included; past that the call fails and the
// connection is closed (a late answer would be taken for the next one's).
//
// Thread safety: one Qmp per thread.
#pragma once

#include <json/json.h>

#include <chrono>
#include <functional>
#include <string>

namespace UlvoQXC {

inline constexpr int kQmpConnectMs = 10000;
inline constexpr int kQmpCallMs = 30000;

class Qmp {
 public:
  Qmp() = default;
  ~Qmp();
  Qmp(const Qmp&) = delete;
  Qmp& operator=(const Qmp&) = delete;

  // Connects to the monitor's local socket `path`, reads its greeting and
  // leaves capability negotiation, within `timeout_ms`. False when any
  // step fails or the time runs out.
  bool Connect(const std::string& path, int timeout_ms = kQmpConnectMs);
  // True while connected (no call timed out or lost the connection).
  bool connected() const { return fd_ >= 0; }
  // Runs one command; its "return" value, or false with its error text
  // ("no answer" when none came within `timeout_ms`).
  bool Call(const std::string& command, const Json::Value& args, Json::Value* ret,
            std::string* err, int timeout_ms = kQmpCallMs);
  // Call, tried up to `tries` times `pause_ms` apart until it succeeds (a
  // port or an export that is not ready yet); the last error when none did,
  // with the first one when it differed. A failure whose error `final`
  // (when given) holds for certain is not tried again.
  bool CallUntil(const std::string& command, const Json::Value& args, Json::Value* ret,
                 std::string* err, int tries, int pause_ms,
                 const std::function<bool(const std::string&)>& final = nullptr);
  // Removes the block export `id`, cutting its connections, and waits
  // until the daemon no longer lists it. True once it is gone.
  bool ExportDel(const std::string& id);

 private:
  bool ReadLine(std::string* line, std::chrono::steady_clock::time_point deadline);
  bool Send(const std::string& command, const Json::Value& args, std::string* err);
  bool Answer(Json::Value* ret, std::string* err, std::chrono::steady_clock::time_point deadline);
  void Close();
  int fd_ = -1;
  std::string buf_;
};

}  // namespace UlvoQXC
