// What this host's disk export loop (qxc/export/disk_export.h) reads to
// know which exports are wanted from it, held locally and fed by a watch:
// the vDisk records (with their "export_want" and "export_ready" parts),
// the Guest records (state, host, migration destination), the Repository
// records (whose host), the Host records (addresses) and the cluster's
// own record (its revocation list, "ca_crl"). The loop reads
// them every half second; held here, an idle cluster costs the store no
// request for them, and a want written anywhere wakes the loop at once.
//
// The copy follows the store from a revision (qxc/store/store_mirror.h):
// after a lost watch or a compaction it is read in full again, and while it
// is not in step the loop reads the store itself, as it would without it.
//
// Thread safety: Start and Stop from the owner's thread; View from the
// thread that reads (the view belongs to it); Wait from any thread.
#pragma once

#include <cstdint>

#include "qxc/store/dashboard.h"
#include "qxc/store/store_mirror.h"

namespace UlvoQXC {

class ExportWants {
 public:
  // `endpoint` as for EtcdClient.
  explicit ExportWants(std::string endpoint = "");

  // Starts following the store; returns at once.
  void Start() { mirror_.Start(); }
  void Stop() { mirror_.Stop(); }

  // A view that answers this thread's reads of those records from the copy
  // while it lives (inactive, so reads go to the store, while the copy is
  // not in step).
  DB::ReadSnapshot View() const;

  // Waits up to `timeout_ms` for a change of the records since the last
  // call that answered true (or since Start): true when one came.
  bool Wait(int timeout_ms);

  const StoreMirror& mirror() const { return mirror_; }
  StoreMirror& mirror() { return mirror_; }

  // The categories held.
  static const std::vector<DB::DashCate>& Categories();

 private:
  StoreMirror mirror_;
  uint64_t seen_ = 0;
};

}  // namespace UlvoQXC
