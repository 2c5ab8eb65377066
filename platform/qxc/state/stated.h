// Client of the host's state daemon: named text values with change indexes.
//
// The daemon answers one JSON request per message on its request endpoint
// and announces every change (key, new change counter) on its broadcast
// endpoint. StatedConnection is the request side:
//
//   UlvoQXC::State::StatedConnection conn;
//   if (conn.Init(conn.Endpoint()) == 0 && conn.Get("key", value) == 0) ...
//
// Every call is bounded by the connection's time-out (SOCKReq::SetTimeout),
// so a daemon that is down or does not answer never hangs the caller.
//
// Thread safety: one connection belongs to one thread at a time.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "qxc/state/sock.h"

namespace UlvoQXC {
namespace State {

// The daemon's request endpoint.
extern const char kStatedEndpoint[];
// The daemon's broadcast endpoint: two-part messages (key, counter text).
extern const char kStatedBroadcastEndpoint[];

// The value a key lookup starts from before the daemon answered it.
inline constexpr char unknown[] = "unknown";

// Request actions understood by the daemon.
enum StateAct : int {
  kActDump = 1,
  kActGet = 2,
  kActSet = 3,
  kActDelete = 4,
  kActCompare = 5,
  kActSetSubKey = 6,
};

class StatedConnection : public IPC::SOCKReq {
 public:
  StatedConnection();
  ~StatedConnection() override;

  // The daemon's request endpoint (kStatedEndpoint).
  std::string Endpoint() const override;

  // Reads `key`. 0 with `value` set to the stored text (an object value as
  // its compact JSON text) and *idx, when given, to the key's change index;
  // 1 when the key is not stored; -1 when the daemon cannot be reached or
  // answers something else. `value` is left untouched unless 0 is returned.
  int Get(const std::string& key, std::string& value, uint64_t* idx = nullptr);

  // Stores `value` under `key`. 0 with *idx, when given, set to the new
  // change index; -1 on failure.
  int Set(const std::string& key, const std::string& value, uint64_t* idx = nullptr);

  // Sends one request object and parses the reply object. 0 with *reply
  // set; -1 when there is no reply or it is not a JSON object.
  int Call(const Json::Value& request, Json::Value* reply);
};

}  // namespace State
}  // namespace UlvoQXC
