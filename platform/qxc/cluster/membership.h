// Core calls of a cluster's membership life cycle beyond its founding: the
// checks and record clean-ups of a host that leaves (on the cluster store
// records), the local removal of the cluster from a host, the renewal of
// the cluster credential, the host-alive probe, the validators of member
// add, and the plain records of replication status, id map and
// compatibility broadcasts.
//
// Every call answers 0 on success and a negative value (or the code named)
// on failure; nothing is thrown.
//
// Thread safety: each call is a few store requests or file operations; any
// thread. Callers that change several records hold the cluster-wide
// dashboard lock (the "NoLock" calls take none of their own).
#pragma once

#include <json/json.h>

#include <set>
#include <string>
#include <vector>

#include "qxc/cluster/cluster_init.h"

#include "qxc/network/port_probe.h"
#include "qxc/store/uuid.h"

namespace UlvoQXC {

// Replication status of guest protections.
enum ReplicaStatus : int {
  UNPROTECT = 2,
  CANDIDATE = 4,
};

// Plain records: the last transform and trigger are kept in
// <root>/var/lib/talvenor/qxc/replica_state.json. 0 on success.
int ReplicaStatusTransform(int from, int to, const std::vector<std::string>& ids);
int ReplicaEventTrigger(bool a, bool b);
int ReplicaReprotectReqChk(bool force);

// 0 when the host may leave the cluster; 510 with {"guests": [names]} while a
// guest whose record names the host runs (part state "running"), 500 when the
// guests cannot be read.
QXCResult HostCanRemove(const std::string& host_id, bool remain_operational);
// Drops the host from every HA group record (object member "hosts").
QXCResult vgConfHostGroupClear(const std::string& host_id);
// Removes the Task records whose object names the host. 0 on success
// (fault switch "task_cleanup").
int TaskDBCleanupByHost(const std::string& host_id, bool all);
// Drops the host's entry of every Image record; a record left without any
// entry is removed.
int GuestImageOnHostDisjoin(const std::string& host_id, bool reserve_repo_data);
// Removes the host's repositories with their guests and virtual disks. -2
// (nothing removed) while a guest stored in one of them runs anywhere.
int RepoCleanupNoLock(const std::string& host_id, bool reserve_repo_data);
// Drops the host from every network record (its nics, its host_id).
int NetworkOnHostDisjoin(const std::string& host_id);
// Removes the host's Host record; the guests recorded on the host that are
// off lose it (host_id "": their next power-on picks a member).
int QXCDBHostCleanupNoLock(const std::string& host_id);
// Takes the cluster off this host: stops the services it ran as a member
// (the disk export service, libvirtd with the guest event service, the
// snapshot receiver, the platform's recorded daemons, the state daemon,
// etcd with the host watch and the temporary member), withdraws Open
// vSwitch, removes the local cluster data, the host id and the credential
// copy and switches the host off.
int QXCHostRemove();

// A guest's name (object member "name"). Negative on failure.
int vgConfNameGet(const std::string& id, std::string& name);
// Ends the certificates of hosts that left (qxc/ca/cluster_ca.h): the CA's
// revocation list gains every recorded certificate whose host has no Host
// record, is stored, written here and sent to every other member
// ("renew_session" {"crl"}), whose store member (etcd --peer-crl-file) and
// libvirt daemon refuse those certificates from then on. Then the CA is
// re-keyed (a host that left kept a copy of its key): "renew_session"
// {"rekey": "accept", "sealed_ca"} (the new CA sealed for each member's
// peer certificate), {"rekey": "switch"}, {"rekey": "finish"}, each stage
// on every member before the next, one member at a time (each restarts its
// store member on the new trust and answers once it is back). A member that
// cannot take a stage is left out of the later ones and finishes the job at
// its next start (below). 0 when every member finished, 1 when some are
// pending, negative when this host failed (logged with the stage).
int vgAuthRenew();

// The CA re-key as a durable job: a member that missed a stage (down, its
// services stopped) stays pending in the store (ClusterController part
// "ca_rekey": {"ca", "pending": {<host id>: {"sealed_ca", "next_crl"}}})
// while every other member goes on to drop the former CA; vgAuthRenew then
// answers 1. The pending member finishes it at its next start, before its
// services start (RekeyJobCatchUpAtStart, qxc/cluster/removal_notice.h).
//
// The job is "settled" once the member that ran the re-key went through
// every stage; a pending member that runs retries it from then on
// (RekeyJobRetryRun, qxc/cluster/rekey_retry.h).
//
// This host's entry of the job in *entry (null when it is not pending),
// whether the job is settled in *settled. 0, -EIO when the store cannot be
// read.
int CaRekeyJobEntry(const std::string& host_id, Json::Value* entry, bool* settled = nullptr);
// An entry {"finish_after": [host ids]} (the members that switched, the
// one that ran the re-key too, when members that did not switch are store
// voters the quorum needs): this host drops the former CA only once none of
// those hosts is pending any more. CaRekeyJobFinishAfter does so then (and
// stores the new CA's list as "ca_crl"): 0, -EAGAIN while one is pending,
// other negatives on failure, with why in *why.
int CaRekeyJobFinishAfter(const Json::Value& after, std::string* why);
// True when this host issues from `ca_cert` and its CA files (what its
// services load) name that CA alone, checked by fingerprint.
bool CaRekeyJobTrustsOnly(const std::string& ca_cert);
// Runs the three stages of a pending entry here (a host that already
// issues from the new CA alone answers 0 after the first). 0 or negative,
// with the stage that failed and why in *why.
int CaRekeyJobApplyHere(const Json::Value& entry, std::string* why = nullptr);
// With the store back: takes this host out of the job's pending members
// once it issues from the job's CA and trusts it alone
// (CaRekeyJobTrustsOnly). 0 (also when not pending),
// -EAGAIN when it does not yet, -EIO when the store refuses.
int CaRekeyJobDoneHere();

// Gives the cluster a new credential: sent to every other member inside its
// "renew_session" request ({"sealed"}: the key sealed for that member's
// peer certificate, Host part "peer_cert", so that neither the store nor
// the wire holds it in the clear), then written to this host's cluster.key.
// A host that left keeps the old one, which no member accepts any more.
// Negative on failure. A member that did not take it (down) is logged as
// one to remove and add again, and named in *missed (host ids).
int QXCDBClusterSessionRenewNoLock(std::set<std::string>* missed = nullptr);
// The receiving side of "renew_session": `params` "sealed" (opened with this
// host's peer key) gives the new cluster.key, "crl" a new revocation list
// of the cluster's CA, "rekey" one stage of a CA re-key (vgAuthRenew; the
// "accept" stage with "sealed_ca" and, from this build on, "next_crl": the
// new CA's first list as the member running the re-key made it). 0 on
// success, -EINVAL when none is there or one does not open / verify.
// After a re-key stage, *answer (when given) gets {"ca_trust": [the
// fingerprints of ClusterCaTrustedFingerprints()]}: the sender takes a
// member as finished only when they name the new CA alone.
int QXCDBSessionRenew(const Json::Value& params, Json::Value* answer = nullptr);

// Compatibility records, kept in step over the members (each member is
// sent its part with a cluster request; a member that does not answer is
// logged and the call answers -EIO after the others were told):
// - ByRecord: this host's versions (NXInfo::local) join the cluster's
//   operating-system compatibility record (qxc/cluster/member_upkeep.h; `force`
//   resets it first), then every other member stores the record
//   ("comp_rec_update"). A host that joins calls it.
// - ByNXInfo: the record is made again from the members' own versions
//   ("comp_rec_get" with "nxinfo_get"): the newest host's numbers and
//   compatible pair (`force`: reset first, so it can go down after a newer
//   host left), stored here and sent to every other member.
// - TalvenorPkgCompatRecordBroadcastUpdate: the package compatibility
//   records' latest values (qxc/cluster/package.h) over the members
//   ("pkg_comp_rec_get"): without `force` the newest latest values any
//   member holds, with it the newest installed and compatible versions of
//   the members there are now (each record reset first); stored here and
//   sent to every other member ("pkg_comp_rec_update"). `what` names the
//   occasion for the log: 2 a host joined, 1 a host left.
// 0 on success, negative on failure.
int QXCCompatRecordBroadcastUpdateByRecord(bool force);
int QXCCompatRecordBroadcastUpdateByNXInfo(bool force);
int TalvenorPkgCompatRecordBroadcastUpdate(int what, bool force);
// Ends the cluster's incompatible upgrade when no member is incompatible
// any more: with the mark set, every member's operating-system versions
// (this host's own, another's published figures, else its answer) are
// checked against the cluster's compatibility record; when all are
// admitted the mark and this host's upgrade backup are removed and every
// other member is told to drop its backup. 0 when the cluster is (now) out
// of the upgrade, 1 when the mark stays (a member is still incompatible or
// its versions are unknown), negative on failure.
int QXCCheckRemoveIncompatibleUpgrading();

// Local state cache: {"state": "running"|"notrunning"} after whether this
// host's etcd answers. 0 on success.
int LoadCache(Json::Value& out, int type, int flags);
namespace State {
namespace Etcd {
inline constexpr char notrunning[] = "notrunning";
inline constexpr char running[] = "running";
}  // namespace Etcd
}  // namespace State

namespace DB {
// Id map of etcd member ids (ClusterController part "id_map/<id>"); an
// empty value removes the entry. 0 on success.
int DBUpdateIdMap(const std::string& id, const std::string& value);
}  // namespace DB

namespace Utils {
// Validators of member add.
bool IsProtocol(const std::string& text);
bool IsHostname(const std::string& text);
bool IsPort(const int& port);
bool IsIP(const std::string& text);
// True when `path` ("a/b/c") names a member at that depth of `value`.
bool jsChkMemberInDepth(const Json::Value& value, const std::string& path);
// Integer parse of a whole text; false when it does not parse.
bool stoi(const std::string& text, int& out);
}  // namespace Utils

}  // namespace UlvoQXC
