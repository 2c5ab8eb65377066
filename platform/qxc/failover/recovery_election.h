// One recoverer per lapsed member: the member that runs the HA recovery of
// a member whose heartbeat lapsed (qxc/failover/ha.h) is elected on a store
// key, /talvenor/recoverer/<lapsed member>, whose value is the recoverer's
// host id and which is bound to the recoverer's own heartbeat lease
// (qxc/failover/liveness.h). The first member to create it runs the
// recovery, and again later as long as the lapse lasts; the others stand
// by. A recoverer that dies, is paused or loses the store loses its lease
// with its heartbeat, the key goes with it and the next member to try is
// elected. A member that is back has the key removed by its recoverer.
//
// The election only spares the store and the hosts the same work done by
// every member: each step of a recovery is a compare-and-swap on its own,
// so two recoverers at once (a copy of the key that lags) still start
// nothing twice.
//
// Thread safety: plain functions, each one or two store requests; any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace UlvoQXC {

// Prefix of the election keys (a store watch follows it).
inline constexpr char kRecovererPrefix[] = "/talvenor/recoverer/";

// The election key of the recovery of `lapsed`.
std::string RecovererKey(const std::string& lapsed);

// Stands `self` for the recovery of `lapsed`, the key bound to `lease`
// (self's heartbeat lease). 1 when `self` holds it (now or already), 0 when
// another member does (`holder`, optional, gets its id), negative on a
// store failure or without a lease (0).
int RecovererElect(const std::string& lapsed, const std::string& self, int64_t lease,
                   std::string* holder = nullptr);

// Ends `self`'s hold on the recovery of `lapsed` (nothing when another
// member holds it). 0, or negative on a store failure.
int RecovererResign(const std::string& lapsed, const std::string& self);

}  // namespace UlvoQXC
