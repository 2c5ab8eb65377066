// Guests paused by a disk I/O error, resumed once its cause is gone: a
// lost disk export that answers again, a full volume with room again, a
// disk file that is there again (qxc/failover/guest_pause_cause.h).
//
// A guest disk of another host's repository is opened over NBD from that
// host's export with the error policies 'stop' (qxc/export/disk_export.h,
// DiskDriverXml): when the export cannot be reached (its storage daemon
// restarts, the network drops) QEMU pauses the guest with reason "I/O
// error" instead of failing the guest's request. The resumer of the guest
// event service (guestlib/instance/guest_events.h) looks every few seconds
// at this host's domains paused for an I/O error whose record names this
// host, and resumes one once every export it uses is announced for this
// host and takes a connection; QEMU then reconnects and retries the paused
// request, so the guest sees a delay, not an error. Nothing is resumed
// while this host's lease is lapsed (the fencer stops such guests,
// guest_fence.h) nor while the store cannot say whose guest it is. A
// guest paused by a person is left alone.
//
// A disk of this host (a loop device over its file in this host's
// repository, or a file) pauses its guest when a write finds no room
// (QEMU's default policy): the guest runs on once the disk's volume has
// room again and its file is there. A disk of another host's repository
// that failed for want of room waits while that host marks its volume
// full; each pass also marks this host's repositories full or not. A guest
// paused again less than 30 s after a resume is tried again only after a
// wait that doubles each time (6 s, 12 s, ... up to 60 s). While a guest
// is held its record says why (member "pause_reason"); the member goes
// once it runs on or stops.
//
// Only the guest's current instance is ever resumed: its domain carries
// the generation its record names (qxc/guest/guest_generation.h), and this
// host held its lease without a break since before the pause (the
// heartbeat stamp's `since`, qxc/cluster/lease_fence.h; the pause is
// placed after the last pass that saw the guest running, else after its
// QEMU started). A paused domain of another instance is held (the guest
// event service destroys it when it compares the guests here, and a start
// here destroys it before it starts the guest). One whose host's lease
// lapsed since it paused runs on only when no other member could have
// started it meanwhile: it is of no HA group, its record (read once the
// lease is held again) still has it running here with no migration under
// way, and each export it opens still admits this host under the name its
// proxy reaches (an export that dropped this host admits it again only
// under a new name). Otherwise (another host may have run the guest since)
// it is destroyed instead of resumed, and the guest event service then
// records the guest off, so a start runs it afresh from its disks.
//
// A disk the domain reaches through the guest's export proxy (a unix
// socket) is held until the export the proxy reaches answers; a proxy that
// is gone, or reaches an export no longer announced there, is made again
// for the announced one first. The same pass ends the proxies of guests
// whose QEMU no longer runs here (ExportProxySweep).
//
// Thread safety: one GuestResumeRun per process.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace UlvoQXC {

struct AgentLoop;
// The resumer's loop as the liveness watch sees it (qxc/services/agent_alive.h).
AgentLoop& GuestResumeLoop();

// Runs the resumer until `stop` is set.
void GuestResumeRun(const std::atomic<bool>& stop);

// An NBD export a domain opens: its disk id and the port its definition
// names (0 when it names none), or the unix socket it names (the guest's
// export proxy, qxc/export/export_proxy.h).
struct GuestNbdSource {
  std::string disk;
  int port = 0;
  std::string socket;
};

// The NBD exports the domain definition `xml` opens, in its order.
std::vector<GuestNbdSource> GuestNbdSources(const std::string& xml);

// The disk ids of the NBD exports the domain definition `xml` opens.
std::vector<std::string> GuestResumeExports(const std::string& xml);

}  // namespace UlvoQXC
