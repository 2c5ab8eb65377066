// This engine as the DR libraries drive it (drcore/replica_engine.h), set
// when this library loads.
#include "drcore/replica_engine.h"
#include "replica/replica_conf.h"
#include "replica/snap_replica.h"

namespace UlvoBtrfsReplica {
namespace {

class DREngine final : public UlvoDRCore::ReplicaEngine {
 public:
  int Find(const std::string& id, std::string* peer_node) override {
    ReplicaConf conf;
    int r = ReplicaConf::Get(id, conf);
    if (r == 0) *peer_node = conf.dstnodeid;
    return r;
  }

  int Create(const std::string& src_path, const std::string& dst_path,
             const std::string& dst_node, const Json::Value& additional,
             const Json::Value& remote_additional, bool local, std::string* id) override {
    return SnapReplica::Create(src_path, dst_path, dst_node, additional, remote_additional, *id,
                               local);
  }

  int Delete(const std::string& id) override { return SnapReplica(id).Delete(); }
  int Stop(const std::string& id) override { return SnapReplica(id).Stop(); }
  int TurnAround(const std::string& id) override {
    SnapReplica engine(id);
    int r = engine.SetRoleSender(true);
    if (r == 0) r = engine.SetRoleReceiver(false);
    return r;
  }
  unsigned ReceiverPort() const override { return SnapReplica::GetRecvPort(); }
};

DREngine engine;

struct Registration {
  Registration() { UlvoDRCore::SetReplicaEngine(&engine); }
} registration;

}  // namespace
}  // namespace UlvoBtrfsReplica
