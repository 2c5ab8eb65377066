// Builders of the requests one site sends to the other site's
// ULVO.HVKDR.Btrfs.Replica methods (version 1). A builder that refuses its
// arguments logs and returns an empty (not valid) request, which a node
// sender refuses.
#pragma once

#include <json/json.h>

#include <string>

#include "drcore/request.h"

namespace UlvoBtrfsReplica {
namespace WebAPI {

UlvoDRCore::Request getReplicaCreateAPI(std::string src, std::string dst, std::string node_id,
                                        Json::Value additional, std::string replica_id);
UlvoDRCore::Request getListSnapshotAPI(const std::string& replica_id);
UlvoDRCore::Request getGetRemoteSnapPathAPI(const std::string& replica_id, const Json::Value& ruuid);
UlvoDRCore::Request getGetAPI(const std::string& replica_id, const Json::Value& conf);
UlvoDRCore::Request getReceiveAPI(const std::string& recv_path);
UlvoDRCore::Request getSetTokenAPI(const std::string& token, const std::string& replica_id);
UlvoDRCore::Request getSetDirectionAPI(const std::string& replica_id, int direction);
UlvoDRCore::Request getDeleteSubvolAPI(const std::string& replica_id, const std::string& snapshot);
UlvoDRCore::Request getStartRecvServerAPI();

}  // namespace WebAPI
}  // namespace UlvoBtrfsReplica
