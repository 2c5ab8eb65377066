// Host services of the cluster core: the host's etcd member, the state
// daemon and any service another stand-in registers, each run as a daemon
// of this host with its pid file under <root>/run/talvenor/ and its output
// in <root>/var/log/talvenor/<service>.log. Also the host's cluster switch
// and the store readiness check.
//
// Thread safety: all functions may run on any thread; starting and stopping
// one service from two threads at once is not serialised beyond the pid
// file (the second start sees the first daemon once its pid file exists).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qxc/local/root_privilege.h"

namespace UlvoQXC {

enum ServiceAction : int {
  kServiceStart = 0,
  kServiceStop = 1,
  kServiceStatus = 2,
  kServiceRestart = 3,
};

// Controls one host service by name: "etcd", "statekeeper", or a name given
// to QXCServiceRegister.
//   start:   0 when the daemon runs (started now or already running);
//            for "etcd", once its client URL answers (at most 15 s).
//   stop:    0 when no daemon of the service runs any more (SIGTERM, then
//            SIGKILL after 10 s); the pid file is removed.
//   status:  0 while the daemon runs, 1 when it does not.
//   restart: stop, then start.
// Negative on failure: -EINVAL for an unknown service or action, -ENOENT
// when the program is missing, -EIO when the daemon died at once.
//
// "etcd" runs /usr/bin/etcd (setting etcd_bin) with its data under
// <root>/var/lib/talvenor/etcd and the host settings etcd_name (default: the
// host id), etcd_client_url, etcd_peer_url, etcd_initial_cluster (default
// "<name>=<peer url>"), etcd_cluster_state ("new"; always "existing" once
// the data folder holds the member's data), and optionally
// etcd_listen_client_urls, etcd_listen_peer_urls, and etcd_cluster_token
// (handed over in the daemon's environment, never on its command line).
// A peer URL "https://..." (every cluster made or joined here) adds mutual
// TLS with the host's peer certificate, the cluster CA and its revocation
// list (qxc/ca/cluster_ca.h), and keeps only loopback client URLs.
// "statekeeper" runs the setting statekeeper_bin, else the program
// "statekeeper" in the folder of the running program.
// Every start, stop and revival of one service holds its lock
// (<root>/run/talvenor/<service>.lock), so a stop is never taken for a
// death.
// "guestevents", the guest event service, runs the setting guestevents_bin,
// else "tvguestevents" in the folder of the running program; it starts
// after every start of "libvirtd" and stops before its stop.
// "hostwatch", the host watch service (qxc/failover/liveness.h), runs the setting
// hostwatch_bin, else "tvhostwatch" in the folder of the running program;
// it starts after every start of "etcd" (when the program is there) and
// stops before its stop.
// "diskexport" runs the setting diskexport_bin, else "tvdiskexport"; the
// cluster daemon "ulvoqxcd" (the supervisor) the setting clusterd_bin, else
// "tvsupervisor", both in the folder of the running program.
// While the host is stopped (HostStopped) a start or a restart is refused
// with -ESHUTDOWN, logged with its reason: nothing a request still answered
// here asks for (a guest list's libvirtd) starts the host's services again.
// While the host holds itself out after repeated self-fences (HostHeldOut,
// qxc/services/self_fence.h) a start of "hostwatch" is refused with
// -EPERM, logged with the reason.
int QXCServiceManage(const std::string& service, int action);

// True while this host is stopped: a host stop (HostStopAllService, the
// stop of `tvhostctl stop`) marks it in <root>/run/talvenor/host-stopped
// before it stops anything, and only the next host start
// (HostStartAllService, or HostStoppedEnd first in a host start that does
// more before it) ends it.
bool HostStopped();
// Ends the stop of this host (HostStopped and HostStopping false after),
// logged with `tag`.
void HostStoppedEnd(const std::string& tag);

// True from the beginning of a host stop (HostStoppingBegin: the host stop
// marks <root>/run/talvenor/host-stopping before it records the host's
// maintenance and moves its guests, while every service still runs) until
// the host's next start (HostStoppedEnd). Meanwhile nothing starts the host
// watch ("hostwatch": a start, a restart, a revival or a follower's start is
// refused with -ESHUTDOWN, logged; QXCServiceRevive leaves it as it is) and
// a host watch that runs writes no heartbeat anew (qxc/failover/liveness.h):
// only the host's start ends its maintenance.
bool HostStopping();
void HostStoppingBegin(const std::string& tag);

// Makes another service known to QXCServiceManage: `argv` gives the command
// line to start it (argv[0] an absolute program path; an empty vector means
// the service cannot start now). Replaces an earlier registration.
void QXCServiceRegister(const std::string& service, std::function<std::vector<std::string>()> argv);

// Stops every running daemon that QXCServiceManage started, the supervisor
// "ulvoqxcd" first, and remembers them (<root>/run/talvenor/paused.json; a
// second pause adds to the list); the supervisor starts no paused service.
// 0 when all stopped, else the first failure. `tag` names the caller in the
// log.
int HostPauseAllService(const std::string& tag);
// Starts again every service the pauses stopped, in the order of
// HostStartAllService, and forgets the list. 0 when all started, else the
// first failure (the others are still started).
int HostResumeAllService(const std::string& tag);

// One start of every service of this host, as the host comes up, in this
// order: the store member "etcd" (a member whose data folder holds its data
// rejoins the cluster's store as an existing member; the next services wait
// at most 30 s for the store to take writes), the state daemon
// "statekeeper", the snapshot receiver "snapreceiver", Open vSwitch
// ("ovsdb-server", "ovs-vswitchd"; only once the host has its OVS database
// <root>/var/lib/talvenor/ovs/conf.db), "libvirtd", the guest event service
// "guestevents" (only beside a running libvirtd; it reconciles the guests
// at its start), the host watch "hostwatch", the disk export service
// "diskexport", the cluster daemon "ulvoqxcd" (the supervisor), then the
// recorded-only daemons of the platform; a member agent only once what it
// needs is there (QXCMemberAgentsStart); the host watch not while the host
// holds itself out (HostHeldOut: the step, the log and the cluster log say
// why, and it counts as no failure). A service
// that this process does not know and that never ran on this host (no
// command line recorded at an earlier start) is skipped. Services already
// running are left as they are; services a pause stopped are resumed
// (HostResumeAllService). The host is no longer stopped (HostStopped),
// also when it is outside any cluster. On a host outside any cluster (no
// host_id setting) nothing starts. 0 when every service started, else the first
// failure (the later services are still started).
//
// `step`, when given, hears each step as it happens: the service and what
// happens to it ("starting", "started (pid N)", "already running (pid N)",
// "not started: <reason>", "waits for <what it needs>", "stopping (pid
// N)", "stopped", "does not stop"; and for "etcd" "takes no writes yet").
using HostServiceStep = std::function<void(const std::string& service, const std::string& what)>;
int HostStartAllService(const std::string& tag, const HostServiceStep& step = {});
// Marks the host stopped (HostStopped), then stops every daemon
// QXCServiceManage started on this host, the supervisor first, then the
// others in the reverse of that order, and forgets the recorded-only
// starts. 0 when all stopped,
// else the first failure. `before_store_stop`, when given, runs once every
// other service stopped, just before the store member "etcd" stops (a
// clean stop's leave of the store's member list, qxc/cluster/store_leave.h).
int HostStopAllService(const std::string& tag, const HostServiceStep& step = {},
                       const std::function<void()>& before_store_stop = {});

// Starts every agent a member of a cluster runs (the table
// ServiceDefs::MemberAgents: libvirtd, the guest event service, the host
// watch, the disk export service, the cluster daemon "ulvoqxcd" that
// supervises them, the platform's recorded-only daemons), each once what it
// needs is there (libvirtd for the guest events, the store member for the
// host watch, the host certificate for the disk export). Agents already
// running are left as they are. Cluster create and join call it when the
// host has become a member; a host start (HostStartAllService) starts the
// same agents. Nothing on a host outside any cluster. 0 when every agent
// whose needs hold started, else the first failure (the others still
// start).
int QXCMemberAgentsStart(const std::string& tag);

// The services whose daemon died: a pid file of QXCServiceManage is there
// (no stop removed it) and its process no longer runs, leaving out the
// services a pause stopped, the supervisor "ulvoqxcd" itself and the
// temporary store member; in start order.
std::vector<std::string> QXCServicesDied();

// Starts a service whose daemon died again, with the services that follow
// it. 1 when it was started; 0 when there is nothing to do (it runs, was
// stopped or paused, or a start or stop holds its lock right now); negative
// when the start failed (the service still counts as died, for the next
// try).
int QXCServiceRevive(const std::string& service);

// The pid of the service's running daemon, or -1.
int QXCServicePid(const std::string& service);

// True while the service's daemon runs ("ulvoqxcd": while the supervisor
// of the host's services runs).
bool QXCServiceIsAlive(const std::string& service);

// A program (or module) of the system: the host setting `setting` when set,
// else `relative` taken from the folder of the running program
// ("tvsched", "../lib/libwebfront.so"). "" when neither can be had.
std::string QXCProgramPath(const std::string& setting, const std::string& relative);

// Waits at most `wait_sec` seconds for the cluster store to accept a write
// (a probe key written and read back). True once it does.
bool QXCIsDashboardWritable(int wait_sec);

// The host's cluster switch: 1 while this host belongs to a cluster, else
// 0. Kept on the host (<root>/var/lib/talvenor/qxc/enabled), so it answers
// even while the store is down.
int QXCIsEnabled();
// Switch it on / off. 0 on success, negative errno on failure.
int QXCEnable();
int QXCDisable();

}  // namespace UlvoQXC

using UlvoQXC::QXCIsEnabled;
