#include "drcore/replica_engine.h"

#include <syslog.h>

#include <atomic>

#include "drcore/replica_errors.h"
#include "talvenor/log.h"

namespace UlvoDRCore {
namespace {

constexpr const char* kFile = "replica_engine.cc";

// Stands in while no engine library is loaded: refuses every call.
class NoEngine final : public ReplicaEngine {
 public:
  int Find(const std::string&, std::string*) override { return Missing(); }
  int Create(const std::string&, const std::string&, const std::string&, const Json::Value&,
             const Json::Value&, bool, std::string*) override {
    return Missing();
  }
  int Delete(const std::string&) override { return Missing(); }
  int Stop(const std::string&) override { return Missing(); }
  int TurnAround(const std::string&) override { return Missing(); }
  unsigned ReceiverPort() const override {
    Missing();
    return 0;
  }

 private:
  static int Missing() {
    talvenor::Log(LOG_ERR, "%s:%d No replica engine is loaded in this program", kFile, __LINE__);
    return UlvoBtrfsReplica::kErrOther;
  }
};

NoEngine no_engine;
// Starts as null at compile time, so registration during static initialization is kept whatever
// the order.
std::atomic<ReplicaEngine*> engine{nullptr};

}  // namespace

void SetReplicaEngine(ReplicaEngine* e) { engine.store(e); }

ReplicaEngine& GetReplicaEngine() {
  ReplicaEngine* e = engine.load();
  return e ? *e : no_engine;
}

}  // namespace UlvoDRCore
