// Version states of the members: whether each member's published versions
// (qxc/cluster/host_figures.h) are current, upgradable or incompatible
// with the cluster.
//
// Thread safety: any thread; each call reads the store.
#pragma once

#include <map>
#include <string>

namespace UlvoQXC {

// Version states of members (`UlvoQXC::State::Version`).
namespace State {
namespace Version {
inline constexpr char unknown[] = "unknown";
inline constexpr char normal[] = "normal";
inline constexpr char upgradable[] = "upgradable";
inline constexpr char incompatible[] = "incompatible";
}  // namespace Version
}  // namespace State

// The NAS OS version of every member that published figures: `versions`
// host id -> version text; `states` host id -> version state (normal,
// upgradable when older than the newest member, incompatible when the
// cluster's compatibility record does not admit it). 0; negative on a
// store failure.
int QXCVersionStateGetAllHosts(std::map<std::string, std::string>& states,
                               std::map<std::string, std::string>& versions);

// The same for the installed package versions (incompatible when older
// than this host's compatible package version).
int VirtPkgVersionStateGetAll(std::map<std::string, std::string>& states,
                              std::map<std::string, std::string>& versions);

}  // namespace UlvoQXC
