// The services of a host as the service manager (qxc/services/service.h) runs
// them: the command line and environment of each daemon it knows (the
// store member and its temporary second member, the state daemon, Open
// vSwitch, libvirtd with the guest event service, the host watch), the
// services whose start is only recorded, and the order in which a host's
// services come up. Services of other libraries register their own command
// lines with QXCServiceRegister.
//
// Thread safety: every call reads settings and files only.
#pragma once

#include <string>
#include <vector>

namespace UlvoQXC {
namespace ServiceDefs {

// The folder of the running program ("" when unknown).
std::string OwnDir();

// The command line of a daemon defined here: true with `argv` (empty when
// its program is not there, or its start is only recorded); false when the
// service is not one of these.
bool BuiltinServiceArgv(const std::string& service, std::vector<std::string>* argv);

// Services whose start is only recorded: their programs belong to the
// platform and do not exist here (libvirtd too when it is not installed).
bool RecordedOnly(const std::string& service);

// Settings handed to a daemon through its environment rather than its
// command line, which every local user can read ("NAME=value" entries).
std::vector<std::string> ServiceEnv(const std::string& service);

// What a member agent needs before it starts.
enum class AgentNeed {
  kMember,    // the host belongs to a cluster (its host id is set)
  kStore,     // the host's store member "etcd" runs
  kLibvirtd,  // libvirtd runs
  kHostCert,  // the host holds its cluster certificate (libvirt's server
              // certificate, from which the export's TLS files come)
};

// One agent of a member: its service name, what it needs, and for an agent
// program of this system the host setting naming the program and the
// program's file in the folder of the running program ("" for services
// with a command line of their own: libvirtd, and the recorded-only
// daemons of the platform).
struct MemberAgent {
  const char* service;
  AgentNeed need;
  const char* program_setting;
  const char* program;
};

// The agents every member of a cluster runs, in the order they start:
// libvirtd, the guest event service (needs libvirtd), the host watch
// (needs the store member), the disk export service (needs the host
// certificate), the discovery responder "findhost", the cluster daemon
// "ulvoqxcd" (the service supervisor,
// qxc/services/service_supervisor.h), the platform's recorded-only daemons and
// the console relay "ulvovncrelayd".
// Adding an agent is one entry here; create, join, `tvhostctl start` and a
// host start all start this list (QXCMemberAgentsStart).
const std::vector<MemberAgent>& MemberAgents();

// The table entry of `service`, or null when it is no member agent.
const MemberAgent* FindMemberAgent(const std::string& service);

// The command line of a member agent program: its setting when set, else
// its file in the folder of the running program; empty when neither is
// known.
std::vector<std::string> AgentArgv(const MemberAgent& agent);

// The guest event service, which follows libvirtd: setting guestevents_bin,
// else "tvguestevents" in the folder of the running program.
std::vector<std::string> GuestEventsArgv();
// The host watch service, which follows the store member: setting
// hostwatch_bin, else "tvhostwatch" in the folder of the running program.
std::vector<std::string> HostWatchArgv();

// True when libvirtd runs without its TLS port although this host has its
// cluster certificate: it must be started again to take migrations.
bool LibvirtdLacksTls();

// The order in which a host's services come up: the store member first,
// then the state daemon, the snapshot receiver, Open vSwitch, then the
// member agents in the order of MemberAgents(). Stops go the other way.
const std::vector<std::string>& StartOrder();
// Sorts services into the order in which a host's services come up
// (services not listed come after, in the order given).
void SortByStartOrder(std::vector<std::string>* services);

// The note a clean host stop leaves when it took this host's store member
// out of the store's member list (qxc/cluster/store_leave.h):
// <root>/var/lib/talvenor/qxc/store_left.json.
std::string StoreLeftPath();
// Its stage: "left" (the member's data is out of date: the member must not
// start on it), "rejoining" (added back, its data folder made afresh), ""
// when there is no note (or it does not parse: then "left", the safe
// reading).
std::string StoreLeftStage();

}  // namespace ServiceDefs
}  // namespace UlvoQXC
