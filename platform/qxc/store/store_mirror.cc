/*
 * Runs one thread that loops in Follow: ReadAll loads the prefixes, Watch hands later events to
 * Apply, and when the watch ends the copy is marked out of step and read anew. That thread and the
 * readers share the map, the synced flag and the generation under mu_, and changed_ wakes the
 * waiters after each change. Copy and Below answer only while synced_ is set, so old keys are not
 * given out between a lost watch and the next full read.
 */
#include "qxc/store/store_mirror.h"

#include <syslog.h>

#include <chrono>

#include "talvenor/log.h"

namespace UlvoQXC {

StoreMirror::StoreMirror(std::vector<std::string> prefixes, std::string endpoint)
    : prefixes_(std::move(prefixes)), endpoint_(std::move(endpoint)) {}

StoreMirror::~StoreMirror() { Stop(); }

void StoreMirror::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Follow(); });
}

void StoreMirror::Stop() {
  // Set before the cut: if Follow rearms the control after the cut, it still sees stop_ before it
  // starts a watch; if it rearmed earlier, the cut reaches that watch.
  stop_ = true;
  control_.Cut();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Only after the join, when the thread can no longer set synced_ again.
  SetSynced(false);
}

// Losing step counts as a new generation too, so WaitChange wakes its callers; setting the same
// value again changes nothing.
void StoreMirror::SetSynced(bool synced) {
  std::lock_guard<std::mutex> lock(mu_);
  if (synced_ == synced) return;
  synced_ = synced;
  ++generation_;
  changed_.notify_all();
}

// Builds the new map outside the lock, so a failed read leaves kvs_ as it was. If the first prefix
// is read at revision 120, the others are read at 120 too and the answer is 121, the first
// revision not yet in the copy.
int64_t StoreMirror::ReadAll(const EtcdClient& etcd) {
  std::map<std::string, std::string> all;
  int64_t at = 0;
  for (const auto& prefix : prefixes_) {
    std::vector<EtcdKv> kvs;
    int64_t rev = 0;
    // The first prefix fixes the revision the others are read at.
    if (etcd.GetPrefix(prefix, &kvs, false, &rev, at) != kEtcdOk) return 0;
    if (at == 0) at = rev;
    for (auto& kv : kvs) all[std::move(kv.key)] = std::move(kv.value);
  }
  std::lock_guard<std::mutex> lock(mu_);
  kvs_ = std::move(all);
  copy_.reset();
  synced_ = true;
  ++full_reads_;
  ++generation_;
  next_revision_ = at + 1;
  changed_.notify_all();
  return at + 1;
}

// Applies a batch under one lock, so readers see all of its events or none, and the generation
// rises by one for the batch. Dropping copy_ leaves the copies already handed out intact.
bool StoreMirror::Apply(const std::vector<EtcdEvent>& events) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : events) {
    if (e.deleted)
      kvs_.erase(e.kv.key);
    else
      kvs_[e.kv.key] = e.kv.value;
    if (e.kv.mod_revision >= next_revision_) next_revision_ = e.kv.mod_revision + 1;
  }
  copy_.reset();
  ++generation_;
  changed_.notify_all();
  return !stop_;
}

void StoreMirror::Follow() {
  EtcdClient etcd(endpoint_, 10);
  bool failing = false;
  while (!stop_) {
    // A cut from here on ends the coming watch (and brings a new read).
    control_.Rearm();
    const int64_t from = ReadAll(etcd);
    if (from == 0) {
      // Warns once per run of failed reads; a read that succeeds arms the warning again.
      if (!failing)
        talvenor::Log(LOG_WARNING, "%s:%d Store copy of [%s]: the store cannot be read", __FILE__,
                      __LINE__, prefixes_.front().c_str());
      failing = true;
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_.load(); });
      continue;
    }
    failing = false;
    if (stop_) break;
    int64_t compacted = 0;
    EtcdWatchProgress progress;
    progress.deadline_ms = deadline_ms_;
    progress.expect_progress = true;
    const int rc = etcd.Watch(prefixes_, from,
                              [this](const std::vector<EtcdEvent>& ev) { return Apply(ev); },
                              &control_, &compacted, &progress);
    // Whatever ended the watch, the copy is read in full again: changes
    // may have been missed in between.
    SetSynced(false);
    if (stop_) break;
    if (rc == kEtcdStalled) {
      const std::string why =
          progress.stalled_on.empty()
              ? "the member is behind the copy"
              : "the member said nothing for " + std::to_string(progress.deadline_ms) +
                    " ms on " + progress.stalled_on;
      talvenor::Log(LOG_WARNING, "%s:%d Store copy of [%s]: %s; out of step, read again",
                    __FILE__, __LINE__, prefixes_.front().c_str(), why.c_str());
    } else if (rc == kEtcdCompacted) {
      talvenor::Log(LOG_INFO, "%s:%d Store copy of [%s]: history compacted (%lld), read again",
                    __FILE__, __LINE__, prefixes_.front().c_str(),
                    static_cast<long long>(compacted));
    } else {
      talvenor::Log(LOG_INFO, "%s:%d Store copy of [%s]: watch lost (%d), read again", __FILE__,
                    __LINE__, prefixes_.front().c_str(), rc);
    }
    // A member that ends every stream at once is not asked in a tight loop.
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_.load(); });
  }
}

bool StoreMirror::Synced() const {
  std::lock_guard<std::mutex> lock(mu_);
  return synced_;
}

bool StoreMirror::WaitSynced(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return synced_; });
}

std::shared_ptr<const StoreMirror::Kvs> StoreMirror::Copy() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!synced_) return nullptr;
  // Built on the first call after a change and shared by later calls until the next one; the map's
  // order makes it sorted.
  if (!copy_) copy_ = std::make_shared<const Kvs>(kvs_.begin(), kvs_.end());
  return copy_;
}

bool StoreMirror::Below(const std::string& prefix, Kvs* out) const {
  out->clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (!synced_) return false;
  // Keys under a prefix lie side by side in the map: with "/a", "/a/1", "/a/2" and "/b", the
  // prefix "/a/" starts at "/a/1" and stops at "/b".
  for (auto it = kvs_.lower_bound(prefix);
       it != kvs_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    out->emplace_back(it->first, it->second);
  return true;
}

uint64_t StoreMirror::Generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

bool StoreMirror::WaitChange(uint64_t* seen, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  const bool moved = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                       [&] { return generation_ != *seen || stop_.load(); });
  // The generation decides, not the wait: woken by Stop with nothing new, this answers false and
  // leaves *seen alone.
  if (generation_ == *seen) return false;
  *seen = generation_;
  return moved;
}

uint64_t StoreMirror::FullReads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return full_reads_;
}

void StoreMirror::CutWatch() { control_.Cut(); }

}  // namespace UlvoQXC
