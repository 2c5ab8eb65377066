// The store membership of a host that stops on purpose, and of its next
// start.
//
// The cluster store has one voting member per host. A host stopped the
// ordinary way (tvhostctl stop) would take its vote with it: of two hosts
// the other would keep one vote of two, no quorum, and could neither write
// the store nor renew its lease. So a clean stop (every guest of the host
// moved away or shut down) takes the host's member out of the store's
// member list just before the member stops, and notes it
// (ServiceDefs::StoreLeftPath, stage "left", with the other hosts' addresses
// as their Host records gave them). The note is written before the removal
// (a member that removes itself may stop before it answers) and taken back
// when the member list still has the member; when nothing answers it stays,
// and the next start learns from the other hosts whether the member left. The last member never leaves: the
// cluster's data lives there. A host that dies, loses its link or is killed
// never gets here: its vote stays counted, and losing quorum is then the
// safe answer.
//
// The next start of the host adds it back before its member starts: it asks
// one of the other hosts ("ULVO.QXC.Cluster.Member" "store_rejoin"), which
// adds the member as a learner (it votes on nothing while it catches up:
// no quorum changes), records its new member id in the host's Host record
// and answers the member list to start with; the host's old data folder is
// moved aside (<root>/var/lib/talvenor/etcd.left), the member starts afresh
// with initial-cluster-state "existing" (stage "rejoining"), and once it is
// in step with the leader it is promoted to a voter and the note goes.
// While no other host answers the start says so and tries again, never
// forming a cluster of its own; a member noted "left" does not start at all
// (the service manager refuses it).
//
// Every call answers 0 on success and a negative errno on failure, with the
// reason in words; nothing is thrown.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>

namespace UlvoQXC {

// At a clean host stop, with the store member still running: takes this
// host's member out of the store's member list when other voting members
// are there. 1 when it left (the note written), 0 when it stays (`said`:
// why: the last member, a change of members under way, outside a cluster),
// negative when it could not leave (`said`: why; the member stays a voter).
int StoreLeaveAtCleanStop(std::string* said);

// At a host start, before the store member starts: when the note says the
// member left, adds it back through another host and starts it, then has it
// promoted to a voter. `say` gets each step in words (also "the cluster
// store's other members do not answer: start <hosts> first"). Tries for
// `wait_sec` while no other host answers. While no member takes it back,
// each try also asks the other hosts for the notice of its removal
// (qxc/cluster/removal_notice.h): with one that proves it, the host takes
// the cluster off itself and starts as a standalone host (1). A member
// without that note (it died) asks the members it kept (below) the same,
// once. 0 when the host did not leave or is back, negative when not (the
// note stays: the next start goes on).
int StoreRejoinAtStart(const std::function<void(const std::string&)>& say, int wait_sec);

// A member keeps the other members' contact records ("host_id",
// "hostname", "ip", "https_port", as the note of a leave has them) in
// <root>/var/lib/talvenor/member_hosts.json (root, 0600; no secret), so
// that a start after it died, without the note of a clean stop, can ask
// them whether it was removed while it was down: StoreRejoinAtStart does
// so then (the first answer of a member decides: the notice is in the
// cluster store) and, when a notice proves the removal, takes the cluster
// off the host as for a removed stopped host (1). The host watch keeps the
// file (rewritten only when the records changed; a store that did not give
// every record leaves it as it is). 0, -EIO.
int StoreMemberHostsKeep();
// The file above goes (the host is no member any more).
void StoreMemberHostsDrop();
// The records of the file above (an empty array when there is none).
Json::Value StoreMemberHostsKept();

// The other host's side of "store_rejoin": `params` {"host_id", "name"
// (its member name), "peer_url", "stage": "add" (default) or "promote",
// "member_id" (for "promote"; for "add" the member the host had)}. "add"
// answers {"member_id", "initial_cluster"}, or {"stayed": true,
// "member_id"} when that very member still votes (its leave never
// happened); "promote" answers {} once the member votes. Negative
// with `why` on failure (-ENOENT: no such host in the cluster, -EINVAL: bad
// parameters or a peer address that is not the host's, -EEXIST: a voting
// member already has that address, -EAGAIN: the learner is not in step
// yet, -EIO: the store refused or did not answer).
int StoreRejoinServe(const Json::Value& params, Json::Value* data, std::string* why);

// The answer codes of "store_rejoin" failures (with {"reason"}): the store
// there does not answer (try again, or another host), the member is refused
// for good (no such host, bad parameters, a voter at its address), the
// learner is not in step yet (try again).
enum : int {
  kStoreRejoinRetry = 540,
  kStoreRejoinRefused = 541,
  kStoreRejoinBehind = 542,
};
// The answer code of a StoreRejoinServe failure.
int StoreRejoinCode(int rc);

}  // namespace UlvoQXC
