// A member that runs but did not finish a re-key of the cluster CA (it
// answered a stage with a refusal or a failure, or its store member was cut
// off meanwhile) finishes it while it runs, not only at its next start: its
// service supervisor (tvsupervisor) looks for its entry in the store's re-key job
// (qxc/cluster/membership.h) and, once the member that ran the re-key went
// through every stage ("settled"), takes the new CA and drops the former
// one (CaRekeyJobApplyHere), then takes itself out of the job once its CA
// files name the new CA alone (CaRekeyJobDoneHere). When its own store
// member cannot read the store, it asks the members its host watch kept
// (RekeyAskHosts, qxc/cluster/removal_notice.h). Each stage restarts the
// store member, so the look runs in the supervisor, which no stamp of
// life watches (the host watch's would lapse meanwhile).
//
// Retries are bounded: the first comes at the first look, each failed one waits
// twice as long as the one before (host setting "ca_rekey_retry_sec",
// default 5, up to 120 s), and after "ca_rekey_retry_tries" (default 12)
// failed tries of one entry the member gives up until the entry changes or
// the host starts again (tvhostctl start finishes it then). Every failed
// try and the end are logged with the reason in words.
//
// Thread safety: RekeyJobRetryRun on one thread of one process per host.
#pragma once

#include <atomic>
#include <string>

namespace UlvoQXC {

// One look: 0 when nothing is pending for this host, 1 when it finished
// the re-key now, -EAGAIN when it must wait (the job is not settled yet, or
// nothing can be read), -EPERM when a member confirmed that nothing is
// pending while this host trusts another CA (it must be removed and added
// again), other negatives when taking the new CA failed; *why says why in
// words for every value but 0 and 1.
int RekeyJobRetryOnce(std::string* why);

// Looks every 10 s until `stop` is set, retrying as above.
void RekeyJobRetryRun(const std::atomic<bool>& stop);

}  // namespace UlvoQXC
