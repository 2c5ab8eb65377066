// The waiting connections of a network service that strangers can reach:
// connections accepted but not yet known (no valid token, grant, session or
// member identity yet), bounded per source address, per source network
// (/24 for IPv4, /64 for IPv6) and in all, so that one stranger cannot shut
// the service for everybody else.
//
// Policy of Admit, for a newcomer from address A of network N:
//  1. A already holds per_addr waiting connections: refused (a source only
//     ever competes with itself there).
//  2. N already holds per_net: the oldest waiting connection of N's busiest
//     address is ended for the newcomer when that address holds more than
//     A does; otherwise refused.
//  3. The pool holds `total`: the busiest network is picked (N itself when
//     N is among the busiest); when it is another network that holds more
//     than N, the oldest connection of its busiest address is ended for the
//     newcomer; when it is N, as in 2; otherwise refused.
// So a full pool never refuses a newcomer from a source less busy than the
// busiest one: a client that shares no address with a stranger always gets
// a place, and a stranger renewing its connections only pushes out its own.
// A connection leaves the pool (Leave) as soon as it is known, and when it
// ends; known connections are bounded by the service's other limits.
//
// Thread safety: every member may be called concurrently. An eviction's
// callback runs under the pool's lock, before Admit returns; a Leave that
// has returned guarantees that the connection's callback never runs, so a
// callback may touch the connection's descriptor as long as its owner calls
// Leave before closing it. Callbacks must not call back into the pool.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace talvenor {

// Where a connection comes from: its address as text and its network.
struct WaitingSource {
  std::string addr;  // "198.51.100.7", "2001:db8::1"
  std::string net;   // "198.51.100.0/24", "2001:db8::/64"
};

// The source of a peer socket address (an IPv4-mapped IPv6 address counts
// as IPv4); an empty source for other families.
WaitingSource SourceOf(const sockaddr* sa, socklen_t len);
// The source of a numeric IPv4 or IPv6 address; an empty source otherwise.
WaitingSource SourceOf(const std::string& numeric_addr);

struct WaitingLimits {
  int total = 512;    // waiting connections in all
  int per_addr = 8;   // from one address (0: no bound)
  int per_net = 64;   // from one network (0: no bound)
};

class WaitingPool {
 public:
  using Id = uint64_t;
  struct Outcome {
    Id id = 0;          // the newcomer's place; 0 when refused
    bool evicted = false;  // another waiting connection was ended for it
    std::string why;    // why the newcomer was refused, in words
  };

  explicit WaitingPool(WaitingLimits limits) : lim_(limits) {}
  WaitingPool(const WaitingPool&) = delete;
  WaitingPool& operator=(const WaitingPool&) = delete;

  // The bounds of later Admit calls.
  void SetLimits(WaitingLimits limits);

  // A place for a newcomer from `src` (see the policy above). `evict` ends
  // this connection if a later newcomer needs its place (it is then out of
  // the pool). `total`, when >= 0, bounds the pool below the limits' total
  // for this call (a service whose known connections take room too).
  Outcome Admit(const WaitingSource& src, std::function<void()> evict, int total = -1);

  // The connection is known or has ended; an id no longer waiting (evicted,
  // already left, 0) is ignored.
  void Leave(Id id);

  size_t size() const;
  int FromAddr(const std::string& addr) const;
  int FromNet(const std::string& net) const;

 private:
  struct Entry {
    std::string addr;
    std::string net;
    std::function<void()> evict;
  };
  // The oldest connection of the busiest address of `net`; 0 when none.
  // Its address's count in *count. Caller holds mu_.
  Id Victim(const std::string& net, int* count) const;
  // Ends connection `id` for a newcomer. Caller holds mu_.
  void Evict(Id id);
  void Remove(std::map<Id, Entry>::iterator it);

  mutable std::mutex mu_;
  WaitingLimits lim_;
  Id next_ = 1;
  std::map<Id, Entry> entries_;  // oldest first
  std::map<std::string, int> by_addr_;
  std::map<std::string, int> by_net_;
};

}  // namespace talvenor
