// Stateless snapshot utilities of the replica module: received UUIDs,
// listings of a share's snapshots, UUID-to-path lookups on a volume, and the
// two questions asked of the other site (its firmware build, and the paths
// of received UUIDs there).
//
// Thread safety: reentrant; each call owns what it opens.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nxlib/nxlib.h"

namespace UlvoBtrfsReplicaWebAPI {
namespace Utils {
// True when the text has at least one character.
bool IsNotEmpty(const std::string& text);
}  // namespace Utils
}  // namespace UlvoBtrfsReplicaWebAPI

namespace UlvoBtrfsReplica {
namespace Utils {

// The received UUID of a snapshot; a subvolume never received answers its
// own UUID (the identity its copies carry).
bool getSnapRecvUUID(const std::string& path, std::string& ruuid);
// Last path component without a surrounding pair of "@".
bool findShareName(const std::string& path, std::string& name);
// Stores each "key=value" line of `text` in `hash` (split at the first "=";
// empty lines and lines without "=" carry nothing and are skipped). False
// when the lines or keys do not fit, or a key is empty.
bool fillShareSnapMeta(const std::string& text, NXLIBSZHASH hash);
// out[key] = value (a JSON string) for every key of `hash`; always true.
bool hashToJson(NXLIBSZHASH hash, Json::Value& out);
// True when the text is a path (it differs from its last component).
bool isSnapPath(const std::string& text);
// Subvolume id that received `ruuid` on the volume of `fd` (0: none).
bool getSubvolIdByRuuid(int fd, const std::string& ruuid, uint64_t& id);
// {"ruuid": [...], "remote_path": [...]} of the UUIDs found on the volume
// holding `path`, in the order asked.
bool getSnapPathByRuuid(const std::string& path, const Json::Value& request, Json::Value& answer);
bool hasMember(const std::vector<std::string>& list, const std::string& text);
// {"snapshots": [names], "ruuid": [UUIDs]} of the subvolumes directly in `dir`.
bool processListSnap(const std::string& dir, Json::Value& out);
// The other site's firmware build number: 0, 1054 or 1099.
int askRemoteVersion(unsigned& version, const std::string& node_id);
bool getRemoteSnapPathByRuuid(const std::string& replica_id, const std::string& node_id,
                              const Json::Value& request, Json::Value& answer);

// The path within the file system's top level that the mount holding
// `volume` shows at its mount point ("" for a top-level mount, "@vol1" for
// a mount of that subvolume). False when no mount is found.
bool mountedSubvolPath(const std::string& volume, std::string& subvol);

}  // namespace Utils
}  // namespace UlvoBtrfsReplica
