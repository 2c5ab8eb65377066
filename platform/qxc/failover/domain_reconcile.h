// The reconcile of a guest's domains on this host with its record, run by
// the guest event service (guestlib/instance/guest_events.h) for each guest
// it settles, under the guest's record lock and only while this host holds
// its lease:
//
// - A stale domain (an active domain that is not the guest's current
//   instance, qxc/guest/guest_generation.h) is destroyed, never resumed or
//   adopted, with a cluster-log line when another host runs the guest.
// - A live move left open by a source that died is finished or rolled back
//   by whoever survives it. The migration's handler holds the guest's lock
//   from the destination's preparation to the record's move, so a move
//   found open under the lock has no handler left. The destination that
//   runs the guest takes the record (one transaction that compares the
//   record it saw). A source that finds its record "migrating" asks the
//   destination: one that runs the guest gets the record, one that does
//   not has the move rolled back (running when the source still runs it,
//   else off). Neither ever guesses: a destination that cannot be asked
//   is asked again.
// - A destination that does not run the guest, while the record names no
//   move to it, drops what it prepared for it: its export proxy, its
//   requests for the guest's exports, its reserved room and grants.
// - A move whose source lapsed (its heartbeat lease gone: its fencer
//   stopped what another member could start) is ended by its destination
//   too, or by the HA recovery of that source, once the destination said
//   what it runs (GuestMoveOfLapsedSourceEnd): the record goes to the
//   destination that runs the guest, else off with a mark to run again
//   naming the source (qxc/failover/guest_run_again.h), which HA recovery
//   takes up for an HA guest and the source for its own when it is back.
//   No record stays "migrating" once the hosts that could run it answered.
//
// Thread safety: the functions keep state of their own (when a stale domain
// was first seen) and must be called from one thread (the service's
// worker).
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

// What the reconcile asks of this host's libvirt daemon; the guest event
// service's own connection implements it.
class DomainProbe {
 public:
  virtual ~DomainProbe() = default;
  // The generation the guest's active domain carries ("" none): true when
  // the daemon could say.
  virtual bool Generation(const std::string& id, std::string* gen) = 0;
  // 1 when the guest's domain runs (active and not paused), 0 when it does
  // not, -1 when the daemon cannot say.
  virtual int Running(const std::string& id) = 0;
  // True when the guest's domain was active here and was destroyed.
  virtual bool DestroyActive(const std::string& id) = 0;
};

// `active`: the guest's domain is active here (running, paused or in any
// other state with a QEMU). Each answers true when the guest is settled
// (also when there is nothing to do), false when it is to be looked at
// again shortly.

// The stale domain's destruction (above).
bool SettleStaleDomain(DomainProbe& probe, const std::string& id, bool active);

// The open move's end, and the leftovers of a destination that did not
// take the guest (above).
bool SettleOpenMove(DomainProbe& probe, const std::string& id, bool active);

// Ends the open move of guest `id` whose record `seen` (state "migrating",
// host the source, "migrate_dest" the destination) names a source that
// lapsed, after asking the destination what it runs: 0 when the record was
// ended (on the destination, running; or off, marked to run again for the
// source); 1 when the record changed meanwhile; -EAGAIN when the
// destination could not say or holds a domain of it that does not run
// (`why` in words); -EALREADY while the source still holds its lease;
// other negatives on a store failure.
int GuestMoveOfLapsedSourceEnd(const std::string& id, const Json::Value& seen,
                               std::string* why = nullptr);

}  // namespace UlvoQXC
