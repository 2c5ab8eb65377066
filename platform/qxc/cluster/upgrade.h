// The cluster's incompatible-upgrade flag.
//
// While the hosts of a cluster run versions that cannot work together, the
// flag is set in the cluster store (part `_k::incompatible_upgrading` of the
// ClusterController record) and most cluster methods are refused.
//
// Thread safety: each call is one store request; any thread.
#pragma once

namespace UlvoQXC {

// 1 while the cluster is in an incompatible upgrade; 0 otherwise, and also
// when this host has no reachable cluster store (a host outside a cluster
// is never upgrading one).
int QXCIsIncompatibleUpgrading();

// Sets and clears the flag. 0 on success, negative on a store failure.
int QXCSetIncompatibleUpgrading();
int QXCUnsetIncompatibleUpgrading();

}  // namespace UlvoQXC

using UlvoQXC::QXCIsIncompatibleUpgrading;
using UlvoQXC::QXCSetIncompatibleUpgrading;
using UlvoQXC::QXCUnsetIncompatibleUpgrading;
