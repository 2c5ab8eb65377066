/*
 * Turns typed arguments into requests for the replica API without sending anything. Base stamps
 * the API name, version and method, then the public builders add their parameters by name. Where
 * arguments are checked, this happens before Base is called, so a refused call never yields a
 * half-filled request. Errors are reported through the returned request alone, so a caller has to
 * test isValid() before using it.
 */
#include "replica/webapiget.h"

#include <syslog.h>

#include "talvenor/log.h"

namespace UlvoBtrfsReplica {
namespace WebAPI {

namespace {

// A request with API, version and method set already counts as valid, so parameters may be added
// afterwards or left out altogether, as getStartRecvServerAPI does.
UlvoDRCore::Request Base(const char* method) {
  UlvoDRCore::Request r;
  r.setAPI("ULVO.HVKDR.Btrfs.Replica");
  r.setVersion(1);
  r.setMethod(method);
  return r;
}

// Null, {} and [] count as empty. Scalars such as 0, false or "" do not, because the object and
// array tests fail before empty() is asked.
bool EmptyValue(const Json::Value& v) {
  return v.isNull() || ((v.isObject() || v.isArray()) && v.empty());
}

}  // namespace

UlvoDRCore::Request getReplicaCreateAPI(std::string src, std::string dst, std::string node_id,
                                        Json::Value additional, std::string replica_id) {
  // Only the three strings are checked: a null additional is accepted and still added as a
  // parameter below.
  if (src.empty() || dst.empty() || node_id.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters for ReplicaCreateAPI", __FILE__, __LINE__);
    return UlvoDRCore::Request();
  }
  UlvoDRCore::Request r = Base("create");
  r.addParam("src_path", src);
  r.addParam("dst_path", dst);
  r.addParam("dstnodeid", node_id);
  r.addParam("additional", additional);
  // An empty id is left out, so the request has no replica_id member at all rather than one
  // holding an empty string.
  if (!replica_id.empty()) r.addParam("replica_id", replica_id);
  return r;
}

// An empty replica_id is not refused here: the result is a valid request whose replica_id is an
// empty string.
UlvoDRCore::Request getListSnapshotAPI(const std::string& replica_id) {
  UlvoDRCore::Request r = Base("list_snap");
  r.addParam("replica_id", replica_id);
  return r;
}

// Both values pass through unchecked, ruuid in whatever JSON type the caller supplies.
UlvoDRCore::Request getGetRemoteSnapPathAPI(const std::string& replica_id, const Json::Value& ruuid) {
  UlvoDRCore::Request r = Base("get_remote_snap_path");
  r.addParam("replica_id", replica_id);
  r.addParam("ruuid", ruuid);
  return r;
}

UlvoDRCore::Request getGetAPI(const std::string& replica_id, const Json::Value& conf) {
  if (replica_id.empty() || EmptyValue(conf)) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters for Btrfseplica::GetAPI", __FILE__, __LINE__);
    return UlvoDRCore::Request();
  }
  UlvoDRCore::Request r = Base("get");
  r.addParam("replica_id", replica_id);
  r.addParam("confinfo", conf);
  return r;
}

UlvoDRCore::Request getReceiveAPI(const std::string& recv_path) {
  if (recv_path.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters for SnapReplica::ReceiveAPI", __FILE__, __LINE__);
    return UlvoDRCore::Request();
  }
  UlvoDRCore::Request r = Base("receive");
  r.addParam("recv_path", recv_path);
  return r;
}

// The token comes first here, whereas the other builders start with replica_id. Both are strings,
// so swapped arguments would still compile.
UlvoDRCore::Request getSetTokenAPI(const std::string& token, const std::string& replica_id) {
  if (token.empty() || replica_id.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters for SnapReplica::getTokenSetAPI", __FILE__,
                  __LINE__);
    return UlvoDRCore::Request();
  }
  UlvoDRCore::Request r = Base("set_token");
  r.addParam("replica_id", replica_id);
  r.addParam("token", token);
  return r;
}

UlvoDRCore::Request getSetDirectionAPI(const std::string& replica_id, int direction) {
  // Zero is refused along with negative values, so 1 is the smallest direction that gets through;
  // there is no upper limit.
  if (replica_id.empty() || direction <= 0) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters for SnapReplica::SetDirectionAPI", __FILE__,
                  __LINE__);
    return UlvoDRCore::Request();
  }
  UlvoDRCore::Request r = Base("set_direction");
  r.addParam("replica_id", replica_id);
  r.addParam("direction", direction);
  return r;
}

UlvoDRCore::Request getDeleteSubvolAPI(const std::string& replica_id, const std::string& snapshot) {
  if (replica_id.empty() || snapshot.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters for SnapReplica::DeleteSubvolAPI", __FILE__,
                  __LINE__);
    return UlvoDRCore::Request();
  }
  UlvoDRCore::Request r = Base("delete_subvol");
  r.addParam("replica_id", replica_id);
  // Despite the plural parameter name, the value is one plain string and not an array.
  r.addParam("snapshots", snapshot);
  return r;
}

UlvoDRCore::Request getStartRecvServerAPI() { return Base("start_recv_server"); }

}  // namespace WebAPI
}  // namespace UlvoBtrfsReplica
