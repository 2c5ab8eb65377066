// The replica engine as the DR libraries drive it.
//
// The DR libraries sit below the engine: they call it through this
// interface, and the engine's own library sets itself here when it loads
// (SetReplicaEngine from a static initializer). A program that drives
// replicas links that library; until one is set, every call answers
// kErrOther and logs that no engine is loaded.
//
// Codes are the engine's (drcore/replica_errors.h). The calls touch the
// replica configuration store and the engine's files under the host root,
// so callers raise privileges as they would around the engine itself.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoDRCore {

class ReplicaEngine {
 public:
  virtual ~ReplicaEngine() = default;

  // 0 when replica `id` is configured on this host; the node id of its
  // other end in *peer_node.
  virtual int Find(const std::string& id, std::string* peer_node) = 0;
  // A new replica from `src_path` here to `dst_path` on node `dst_node`
  // (engine options `additional` and `remote_additional`; `local` for a
  // replica within this host); its id in *id.
  virtual int Create(const std::string& src_path, const std::string& dst_path,
                     const std::string& dst_node, const Json::Value& additional,
                     const Json::Value& remote_additional, bool local, std::string* id) = 0;
  // Deletes replica `id` and its configuration.
  virtual int Delete(const std::string& id) = 0;
  // Stops the running job of replica `id` (kErrNoJob when none runs).
  virtual int Stop(const std::string& id) = 0;
  // Turns replica `id` around: its other end becomes the sender, then, when
  // that succeeded, this host's end the receiver.
  virtual int TurnAround(const std::string& id) = 0;
  // The port the engine's snapshot receiver listens on by default.
  virtual unsigned ReceiverPort() const = 0;
};

// Sets the engine (not owned; it lives as long as the process).
void SetReplicaEngine(ReplicaEngine* engine);
// The engine set, or one that answers kErrOther to every call.
ReplicaEngine& GetReplicaEngine();

}  // namespace UlvoDRCore
