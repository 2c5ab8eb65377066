// Readiness of this host's cluster services, as the web modules gate on it.
//
// Thread safety: each call is a file read and at most one store request;
// any thread.
#pragma once

namespace UlvoQXC {

// True when this host belongs to a cluster (its switch is on), names its
// own id, and the cluster store answers with this host's Host record. A
// host outside any cluster is never ready.
bool QXCHostIsReady();

// True when this host belongs to a cluster but its store member cannot
// reach a quorum (the store does not answer a read). Failure switch
// "QXCHostIsMinor" (qxc/store/faults.h): result nonzero forces true, 0 false.
bool QXCHostIsMinor();

}  // namespace UlvoQXC

using UlvoQXC::QXCHostIsMinor;
using UlvoQXC::QXCHostIsReady;
