// tvhostctl: brings every service of this host up, or down, in order (the
// host root comes from TALVENOR_ROOT).
//
//   tvhostctl start   the store member, the state daemon, the snapshot
//                     receiver, Open vSwitch, then every agent a member
//                     runs: libvirtd, the guest event service, the host
//                     watch, the disk export service and the cluster daemon
//                     that supervises them (qxc/services/service.h,
//                     HostStartAllService); nothing on a host outside any
//                     cluster. Idempotent: what runs is left as it is.
//                     While libvirtd is down, loop devices of this host's
//                     disks that nothing holds (left by a host that died)
//                     are detached first.
//                     Each step is printed as it happens (start and stop).
//                     Also ends a hold-out of the host after repeated
//                     self-fences (qxc/services/self_fence.h).
//   tvhostctl stop    first the host's guests (qxc/migration/host_stop.h: the
//                     host goes into maintenance, its guests move live to
//                     another member or are shut down, each named on
//                     standard output with the host by its name; one whose
//                     move failed at once, with the reason, which its
//                     shutdown line repeats), then
//                     every daemon the service
//                     manager started, the supervisor first, then the
//                     others in the reverse order; when every guest left,
//                     the store member leaves the store's member list
//                     just before it stops (unless it is the last one),
//                     and the next start adds it back first
//                     (qxc/cluster/store_leave.h); last, loop devices of
//                     this host's disks that nothing holds are detached
//   tvhostctl run     a start, then stays in the foreground (the main
//                     process of the host's systemd unit, scripts/systemd):
//                     starts the supervisor again whenever it dies
//                     (qxc/services/supervisor_watch.h), feeds the unit's
//                     watchdog (WatchdogSec) while the supervisor is well,
//                     fences the host when a hung one cannot be ended
//                     (after 3 such fences within 10 minutes the host
//                     holds itself out: this start and later ones start
//                     no host watch, until a `tvhostctl start`), and
//                     on SIGTERM or
//                     SIGINT stops the host as `stop` does. Ended otherwise
//                     (killed), it leaves every service running; its next
//                     start starts what is missing.
//
// Exit status 0 when every service started (stopped, and no guest was
// left running), 1 otherwise (the log names the service or the guest), 2
// for a bad command line.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drgroup/replica_task.h"
#include "qxc/cluster/host_ports.h"
#include "qxc/cluster/membership.h"
#include "qxc/cluster/removal_notice.h"
#include "qxc/cluster/store_leave.h"
#include "qxc/export/local_disk.h"
#include "qxc/failover/guest_fence.h"
#include "qxc/migration/host_stop.h"
#include "qxc/services/self_fence.h"
#include "qxc/services/service.h"
#include "qxc/services/service_notify.h"
#include "qxc/services/supervisor_watch.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/validators.h"
#include "talvenor/stop_signals.h"

namespace {

// A service as a person knows it, for the lines of a start or a stop.
std::string ServiceLabel(const std::string& service) {
  static const struct {
    const char* service;
    const char* label;
  } kLabels[] = {{"etcd", "store member etcd"},
                 {"statekeeper", "state daemon statekeeper"},
                 {"snapreceiver", "snapshot receiver"},
                 {"ovsdb-server", "Open vSwitch database"},
                 {"ovs-vswitchd", "Open vSwitch"},
                 {"libvirtd", "libvirtd"},
                 {"guestevents", "guest event service"},
                 {"hostwatch", "host watch"},
                 {"diskexport", "disk export service"},
                 {"ulvoqxcd", "supervisor (ulvoqxcd)"},
                 {"findhost", "discovery responder"},
                 {"ulvovncrelayd", "console relay"}};
  for (const auto& l : kLabels)
    if (service == l.service) return l.label;
  return service;
}

// Prints each step of a start or a stop as it happens.
void PrintStep(const std::string& service, const std::string& what) {
  std::printf("tvhostctl: %s: %s\n", ServiceLabel(service).c_str(), what.c_str());
  std::fflush(stdout);
}

// "name (id)" of a host, its id alone when it has no name.
std::string HostText(const std::string& id) {
  const std::string name = UlvoQXC::Utils::HostNameOrId(id);
  return name.empty() || name == id ? id : name + " (" + id + ")";
}

// `by_administrator`: the start of `tvhostctl start`, which also ends a
// hold-out after repeated self-fences (the start of `run` keeps it).
int Start(bool by_administrator) {
  // The snapshot receiver's command line belongs to the replica library.
  UlvoQXC::SnapReceiverServiceRegister();
  std::printf("tvhostctl: starting the services of this host\n");
  std::fflush(stdout);
  if (by_administrator && UlvoQXC::HostHeldOutEnd("tvhostctl:start")) {
    std::printf("tvhostctl: this host had held itself out after fencing itself again and "
                "again; it takes its lease again\n");
    std::fflush(stdout);
  }
  // The host is no longer stopped: its store member may start at once.
  UlvoQXC::HostStoppedEnd("tvhostctl:start");
  // A member that left the store's member list at the last stop is added
  // back first (it never starts on its old data).
  const int wait = std::atoi(UlvoQXC::HostSetting("store_rejoin_wait_sec", "60").c_str());
  // A re-key of the cluster CA that this host missed while it was away is
  // finished before anything of it starts: it then trusts the new CA alone.
  const int caught_up =
      UlvoQXC::RekeyJobCatchUpAtStart([](const std::string& what) { PrintStep("etcd", what); });
  if (caught_up < 0) {
    std::fprintf(stderr, "tvhostctl: no service started: this host's cluster trust is not "
                 "current (see above)\n");
    return 1;
  }
  UlvoQXC::StoreRejoinAtStart([](const std::string& what) { PrintStep("etcd", what); },
                              wait > 0 ? wait : 60);
  // Loop devices of this host's disks that no QEMU holds are what a host
  // that died left: detached before any guest starts (no guest starts
  // while libvirtd is down, so none is between its attach and its open).
  if (UlvoQXC::QXCServicePid("libvirtd") <= 0) {
    if (const int swept = UlvoQXC::LocalDiskSweepStale(); swept > 0)
      std::printf("tvhostctl: %d loop device%s of this host's disks held by nothing: detached\n",
                  swept, swept == 1 ? "" : "s");
  }
  int rc = UlvoQXC::HostStartAllService("tvhostctl:start", PrintStep);
  if (rc == 0) UlvoQXC::CaRekeyJobDoneHere();
  // The other members call this host on the ports its Host record names:
  // a port changed in host.conf since the host joined reaches them here.
  int was_https = -1;
  const int ports = UlvoQXC::HostPortsAnnounce(&was_https);
  if (ports > 0)
    std::printf("tvhostctl: the other members call this host on HTTPS port %s from now on "
                "(was %d)\n",
                UlvoQXC::HostSetting("https_port", "5001").c_str(), was_https);
  else if (ports < 0)
    std::fprintf(stderr, "tvhostctl: this host's ports could not be written to its Host record "
                 "(%d): the other members still call it on the ports recorded before; start "
                 "it again once the cluster store takes writes\n", ports);
  if (rc != 0) std::fprintf(stderr, "tvhostctl: a service did not start (%d), see the log\n", rc);
  return rc == 0 ? 0 : 1;
}

int Stop() {
  // The guests go first, while the exports and the heartbeat still run.
  std::printf("tvhostctl: moving or shutting down the guests of this host\n");
  std::fflush(stdout);
  UlvoQXC::HostStopReport guests;
  // A guest that could not move is named at once, with the reason, before
  // its shutdown (which may wait for the guest a while).
  const int moved = UlvoQXC::HostEvacuateForStop(
      &guests,
      [](const UlvoQXC::HostStopGuest& g) {
        std::printf("tvhostctl: guest %s (%s) not moved: %s; shutting it down\n", g.name.c_str(),
                    g.id.c_str(), g.why.c_str());
        std::fflush(stdout);
      },
      [](size_t here, size_t elsewhere, long seconds) {
        // The shutdowns may take a while: said before the wait.
        std::printf(
            "tvhostctl: waiting for %zu guest%s here and %zu on this host's disks elsewhere "
            "to shut down (each is powered off after %ld s)\n",
            here, here == 1 ? "" : "s", elsewhere, seconds);
        std::fflush(stdout);
      });
  for (const auto& g : guests.moved)
    std::printf("tvhostctl: guest %s (%s) moved to host %s\n", g.name.c_str(), g.id.c_str(),
                HostText(g.host).c_str());
  for (const auto& g : guests.shut_down) {
    if (g.why.empty())
      std::printf("tvhostctl: guest %s (%s) shut down\n", g.name.c_str(), g.id.c_str());
    else
      std::printf("tvhostctl: guest %s (%s) shut down: not moved: %s\n", g.name.c_str(),
                  g.id.c_str(), g.why.c_str());
  }
  for (const auto& g : guests.remote_shut_down)
    std::printf("tvhostctl: guest %s (%s) of host %s shut down (its disks are here)\n",
                g.name.c_str(), g.id.c_str(), HostText(g.host).c_str());
  for (const auto& g : guests.remained) {
    if (g.why.empty())
      std::printf("tvhostctl: guest %s (%s) still runs here\n", g.name.c_str(), g.id.c_str());
    else
      std::printf("tvhostctl: guest %s (%s) still runs here: not moved: %s\n", g.name.c_str(),
                  g.id.c_str(), g.why.c_str());
  }
  std::printf("tvhostctl: stopping the services of this host, the supervisor first\n");
  std::fflush(stdout);
  if (moved == -EIO)
    std::fprintf(stderr,
                 "tvhostctl: the cluster store or another host did not answer (each guest's "
                 "outcome is above), see the log\n");
  else if (moved != 0)
    std::fprintf(stderr, "tvhostctl: not every guest was moved or shut down (%d), see the log\n",
                 moved);
  // A clean stop (no guest left running here) takes the host's store
  // member out of the store's member list just before it stops, so that
  // the other members keep their quorum; any other stop leaves it counted.
  const bool clean = moved == 0 && guests.remained.empty();
  auto leave = [clean] {
    if (!clean) {
      PrintStep("etcd", "stays in the store's member list (not every guest left this host)");
      return;
    }
    std::string said;
    UlvoQXC::StoreLeaveAtCleanStop(&said);
    PrintStep("etcd", said);
  };
  int rc = UlvoQXC::HostStopAllService("tvhostctl:stop", PrintStep, leave);
  if (rc != 0) std::fprintf(stderr, "tvhostctl: a service did not stop (%d), see the log\n", rc);
  // Loop devices of this host's disks that no QEMU holds any more (a guest
  // that ended while the guest event service no longer ran to release
  // them) go with the host; those of guests still running here stay.
  if (UlvoQXC::QXCServicePid("libvirtd") <= 0) {
    if (const int swept = UlvoQXC::LocalDiskSweepStale(); swept > 0)
      std::printf("tvhostctl: %d loop device%s of this host's disks held by nothing: detached\n",
                  swept, swept == 1 ? "" : "s");
  }
  std::printf("tvhostctl: services of this host stopped\n");
  std::fflush(stdout);
  return rc == 0 && moved == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 2 ? argv[1] : "";
  if (command != "start" && command != "stop" && command != "run") {
    std::fputs("Usage: tvhostctl start|stop|run\n", stderr);
    return 2;
  }
  if (command == "start") return Start(true);
  if (command == "stop") return Stop();
  // The service manager's watchdog is this process's alone (the daemons
  // it starts do not inherit it): fed while the supervisor is well.
  const UlvoQXC::ServiceWatchdog watchdog = UlvoQXC::ServiceWatchdogTake();
  std::atomic<bool>& stop = talvenor::StopOnSignals();
  UlvoQXC::SupervisorWatchOptions options;
  options.fence_when_unended = UlvoQXC::GuestFenceNow;
  if (watchdog.enabled()) {
    options.watchdog_socket = watchdog.socket;
    // Alive while the host starts: nothing watched is hung yet.
    UlvoQXC::ServiceNotify(watchdog.socket, "WATCHDOG=1");
  }
  // A service that did not start is the supervisor's to start again.
  Start(false);
  UlvoQXC::SupervisorWatchRun(stop, options);
  return Stop();
}
