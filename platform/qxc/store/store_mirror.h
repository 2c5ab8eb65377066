// A local copy of the store keys under a few prefixes, kept current by a
// watch instead of read again and again.
//
// The copy starts with one read of every prefix (all at one revision), then
// follows the changes from the next revision on one watch stream
// (EtcdClient::Watch). When the watch is lost (the member restarted, lost
// its leader, the connection broke) or asks for history the store has
// compacted away, the copy is read in full again: it never misses a change,
// and while it is not in step with the store (Synced false) it answers
// nothing, so its readers go to the store themselves.
//
// The watch asks its member for progress notices (etcd's
// --experimental-watch-progress-notify-interval, which the host's member
// sets to a second) and gives the stream a deadline (kStoreMirrorDeadlineMs
// unless set): a member that says nothing for that long on any one of the
// copy's watches (paused, stuck, its connection dead without a reset, one
// watch it dropped or left behind) puts the copy out of step at once, and
// the copy is read in full again, on a new watch, as soon as the member
// answers. So is a member whose store turns out to be behind the copy (made
// anew during a cluster's set-up).
//
// Thread safety: Start and Stop from the owner's thread; every other call
// from any thread. One thread of its own follows the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qxc/store/etcd_client.h"

namespace UlvoQXC {

// How long a watch may stay silent before the copy counts as out of step.
inline constexpr int kStoreMirrorDeadlineMs = 4000;

class StoreMirror {
 public:
  // Keys with their values, sorted by key.
  using Kvs = std::vector<std::pair<std::string, std::string>>;

  // `prefixes`: the key prefixes to copy (none a prefix of another);
  // `endpoint` as for EtcdClient.
  explicit StoreMirror(std::vector<std::string> prefixes, std::string endpoint = "");
  ~StoreMirror();
  StoreMirror(const StoreMirror&) = delete;
  StoreMirror& operator=(const StoreMirror&) = delete;

  // Starts following the store on a thread of its own (reads, watches,
  // reads again after a loss, a store that does not answer is tried again
  // every second). Returns at once.
  void Start();
  // Ends the watch and the thread.
  void Stop();

  const std::vector<std::string>& prefixes() const { return prefixes_; }

  // The silence after which the copy counts as out of step (before Start;
  // at least a second and a half: the member's notices come every second).
  void SetDeadline(int ms) { deadline_ms_ = ms < 1500 ? 1500 : ms; }
  int deadline_ms() const { return deadline_ms_; }

  // True while the copy is in step with the store: read in full and its
  // watch not known lost since.
  bool Synced() const;
  // Waits up to `timeout_ms` for Synced.
  bool WaitSynced(int timeout_ms) const;

  // The copy as it stands, shared and never changed afterwards; nullptr
  // while not Synced.
  std::shared_ptr<const Kvs> Copy() const;
  // The keys under `prefix` (with their values) from the copy: false (and
  // `out` empty) while not Synced.
  bool Below(const std::string& prefix, Kvs* out) const;

  // A number that changes whenever the copy changes (a change came in, or
  // it was read in full again).
  uint64_t Generation() const;
  // Waits up to `timeout_ms` until Generation is other than `*seen`; true
  // then (and `*seen` is set to it), false on time-out.
  bool WaitChange(uint64_t* seen, int timeout_ms) const;

  // How many full reads were made since Start (the first one included).
  uint64_t FullReads() const;
  // Ends the current watch as if it had been lost (tests).
  void CutWatch();

 private:
  void Follow();
  // Reads every prefix at one revision into the copy: the next revision to
  // watch from, or 0 on failure.
  int64_t ReadAll(const EtcdClient& etcd);
  bool Apply(const std::vector<EtcdEvent>& events);
  void SetSynced(bool synced);

  const std::vector<std::string> prefixes_;
  const std::string endpoint_;
  int deadline_ms_ = kStoreMirrorDeadlineMs;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  EtcdWatchControl control_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> kvs_;
  mutable std::shared_ptr<const Kvs> copy_;  // built from kvs_ when asked
  bool synced_ = false;
  uint64_t generation_ = 0;
  uint64_t full_reads_ = 0;
  int64_t next_revision_ = 0;
};

}  // namespace UlvoQXC
