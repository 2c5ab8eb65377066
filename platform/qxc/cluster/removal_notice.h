// The notice a host removal leaves for the host it removed, and how that
// host learns from it, at its next start, that it is a member no more.
//
// A host removed while it was stopped cannot be told. The removal ends
// every identity it held (the cluster credential is renewed, the CA
// re-keyed, its certificates revoked), so at its next start no member
// admits it; but that alone proves nothing: members that are down, or a
// network that drops its packets, look the same, and such a host must keep
// its identity. So the removal leaves a notice in the cluster store
// (ClusterController part "removed/<host id>": {"tag"}): HMAC-SHA256 of
// "talvenor-host-removed:<host id>" keyed with the cluster credential in
// force when the host was removed, the one the removed host still holds
// (written before the removal renews it). Only a holder of that credential
// (a member of the cluster at the time) can make the tag, and the tag is
// bound to it: a host added again gets the credential of that time, which
// an old notice does not match. The tag is no secret.
//
// Any member answers "ULVO.QXC.Cluster.Member" "removal" {"host_id"}
// without a login (the removed host has no credential any member takes):
// {"removed": true, "tag"} or {"removed": false}. The removed host asks
// over HTTPS without verifying the member's certificate (it can no longer:
// the CA was re-keyed); the answer's integrity is the tag's, which only its
// own credential reproduces.
//
// Every call answers 0 (or what it names) and never throws.
//
// Thread safety: plain functions; each is a few store requests, file reads
// or HTTP requests.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>

namespace UlvoQXC {

// On the member that removes host `host_id`, before the cluster credential
// is renewed: stores the notice for it. 0, -EINVAL for a bad id, -EIO
// without a credential here or when the store refuses.
int RemovalNoticeWrite(const std::string& host_id);

// The open "removal" method's answer for host `host_id` in *data
// ({"removed": bool[, "tag"]}). 0, -EINVAL for a bad id, -EIO when the
// store cannot be read.
int RemovalNoticeServe(const std::string& host_id, Json::Value* data);

// True when `answer` (a "removal" answer's data) proves that this host,
// `host_id`, was removed: "removed" true and a tag this host's own cluster
// credential reproduces. False for anything else (no credential here, no
// tag, another tag).
bool RemovalNoticeProves(const Json::Value& answer, const std::string& host_id);

// At the start of a member that could not get back into the cluster store:
// asks each host of `hosts` (records as the host kept them: "host_id",
// "ip", "https_port") for its notice. When one proves the removal, takes
// the cluster off this host (QXCHostRemove: its member services stopped,
// its store data, host id, cluster credential, CA and member files gone,
// the cluster switched off) and answers 1 with the host that told it in
// *via; 0 when none proved it, or as soon as one answers that no notice is
// there (nothing is changed); negative when the removal was proven but the
// cluster could not be taken off.
int RemovedHostLeaveIfProven(const Json::Value& hosts, std::string* via);

// The same open "removal" answer names, for a host that was not removed
// but missed a re-key of the cluster CA (a member down meanwhile), its
// entry of the re-key job: {"ca_rekey": {"sealed_ca" (the new CA sealed for
// its own peer key), "next_crl", "tag"}}, the tag HMAC-SHA256 keyed with
// the cluster credential over the entry. At its start, before its store
// member and services start, such a host asks every host of its leave note
// (without one, the members its store settings name, at its own HTTPS
// port: a host that died has no note) and, when a tag is its own
// credential's, takes the new CA and drops
// the former (CaRekeyJobApplyHere). 1 when it did, 0 when nothing was
// pending or no host answered, -EPERM when a re-key is named but its tag is
// not its own credential's (it missed the credential's renewal too: its
// trust may be of a dropped CA, and it must be removed and added again),
// other negatives when it could not take it. `say` gets each outcome in
// words.
int RekeyJobCatchUpAtStart(const std::function<void(const std::string&)>& say);

// A "nothing pending" answer names the cluster's CA (the job's once it is
// settled, else the answering member's; none while an unsettled job runs)
// by its SHA-256 fingerprint, "ca_fp",
// tagged with the cluster credential ("ca_tag"); an entry carries
// "settled" (qxc/cluster/membership.h). The asking host takes such an answer
// only with a tag of its own credential and only when its CA files name
// that CA alone: a member whose job lists it as unfinished is never taken
// as done on a bare word.
struct RekeyAskResult {
  enum Kind {
    kNoAnswer,    // no host answered with anything this host can check
    kEntry,       // `entry` is this host's entry of the job (tag checked)
    kCurrent,     // a member confirmed nothing is pending, and this host
                  // trusts the CA it named alone
    kNotCurrent,  // a member confirmed nothing is pending, but this host
                  // trusts another CA: remove it and add it again
    kForeignTag,  // re-keys named with a tag of another credential only
  };
  Kind kind = kNoAnswer;
  Json::Value entry;
  bool settled = false;
  std::string via;  // the host whose answer decided
};
// Asks each host of `hosts` (records as a leave note has them) in turn
// until one answer decides; `tell` gets what this host must do, in words.
RekeyAskResult RekeyAskHosts(const Json::Value& hosts,
                             const std::function<void(const std::string&)>& tell);
// What one "removal" answer (its data) from host `who` says for this host,
// `self`: kNoAnswer when it proves nothing (logged); kCurrent may first drop
// a former CA this host still trusts beside the one it issues from, when
// that is the one named.
RekeyAskResult RekeyAnswerCheck(const Json::Value& answer, const std::string& self,
                                const std::string& who);

}  // namespace UlvoQXC
