/*
 * Both calls are a single compare-and-act transaction on the lapsed member's key: create it if
 * absent, delete it if the value is still the caller's. A lost election is followed by a separate
 * read that tells a repeat call by the holder from a real loss.
 */
#include "qxc/failover/recovery_election.h"

#include <cerrno>

#include "qxc/store/etcd_client.h"

namespace UlvoQXC {

std::string RecovererKey(const std::string& lapsed) { return kRecovererPrefix + lapsed; }

int RecovererElect(const std::string& lapsed, const std::string& self, int64_t lease,
                   std::string* holder) {
  // Lease 0 means no lease to etcd, so the key would outlive its holder.
  if (lease == 0 || lapsed.empty() || self.empty()) return -EINVAL;
  const std::string key = RecovererKey(lapsed);
  EtcdClient etcd("", 3);
  Json::Value txn;
  txn["compare"].append(EtcdCompareKeyAbsent(key));
  Json::Value op;
  op["request_put"]["key"] = key;
  op["request_put"]["value"] = self;
  op["request_put"]["lease"] = std::to_string(lease);
  txn["success"].append(op);
  bool won = false;
  if (etcd.TxnUnfenced(txn, &won) != kEtcdOk) return -EIO;
  if (won) {
    if (holder) *holder = self;
    return 1;
  }
  // `holder` stays untouched when the key vanishes before this read.
  std::string now;
  const int rc = etcd.Get(key, &now);
  // Gone again since the compare: the next try stands anew.
  if (rc == kEtcdNotFound) return 0;
  if (rc != kEtcdOk) return -EIO;
  if (holder) *holder = now;
  return now == self ? 1 : 0;
}

int RecovererResign(const std::string& lapsed, const std::string& self) {
  if (lapsed.empty() || self.empty()) return -EINVAL;
  const std::string key = RecovererKey(lapsed);
  Json::Value txn;
  txn["compare"].append(EtcdCompareValue(key, self));
  Json::Value op;
  op["request_delete_range"]["key"] = key;
  txn["success"].append(op);
  bool won = false;
  // `won` is ignored: a key held by another also gives 0.
  return EtcdClient("", 3).TxnUnfenced(txn, &won) == kEtcdOk ? 0 : -EIO;
}

}  // namespace UlvoQXC
