// Where a guest runs: this host's own libvirt daemon asked, another
// member's daemon asked over TLS (this host's cluster certificate, as the
// HA recovery asks), or every member of the cluster asked in turn. Record writes that end a guest's
// instance (a move finished or rolled back, a state reset) are made only on such answers, never on
// a record alone.
//
// Thread safety: plain functions; each call opens its own connections.
#pragma once

#include <string>

namespace UlvoQXC {

// What one host runs of a guest.
struct GuestInstanceHere {
  bool active = false;     // a domain with a QEMU (running, paused, ...)
  bool running = false;    // active and running
  bool paused = false;     // active and paused
  std::string generation;  // the generation its domain carries ("" none)
};

// This host's instance of `guest_id`, as its libvirt daemon says: 0;
// -EINVAL for an id that is not one; -EIO when the daemon did not answer.
int GuestInstanceHereGet(const std::string& guest_id, GuestInstanceHere* here);

// Host `host_id`'s instance of `guest_id` (this host's own daemon when it
// is this host): 0 when the host answered; -EINVAL for bad ids; -EIO when it
// could not be asked or did not answer (`why` says so in words).
int GuestInstanceOnHost(const std::string& guest_id, const std::string& host_id,
                        GuestInstanceHere* on, std::string* why = nullptr);

// Asks every other member of the cluster (its Host records; this host's
// own instance is the caller's to judge) that holds its heartbeat lease (every one when the leases
// cannot be read) whether it runs `guest_id` (an active domain that is not paused: a paused one
// there is a leftover its host destroys, never resumes, as the record names no move to it and
// another host): 0 when each answered that it does not; 1 with the first host that runs it in
// `host`; -EIO when one could not be asked (its id in `host`, the reason in `why`) or the members
// cannot be listed. A member whose lease lapsed is passed over: its fencer stopped every guest
// another member could start, and it destroys what is left when it is back.
int GuestRunsElsewhere(const std::string& guest_id, std::string* host, std::string* why = nullptr);

}  // namespace UlvoQXC
