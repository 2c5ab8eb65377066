// Upkeep of this host's member of the cluster store: giving back the
// database file's free pages. The member compacts its history on its own
// (etcd's periodic auto-compaction, qxc/services/service_defs.cc); the pages
// that frees stay in the file until a defragmentation.
//
// Meant to run now and then (say hourly) from a long-lived agent of the
// host; each member defragments only itself, so the members of a cluster
// never stall together unless their schedules meet.
//
// Thread safety: any thread; a few store requests.
#pragma once

#include <cstdint>

namespace UlvoQXC {

// Free space of the member's file that makes a defragmentation worth it.
inline constexpr int64_t kStoreDefragMinFreeBytes = 64ll << 20;

// Defragments this host's store member when more than `min_free_bytes`
// and more than half of its database file are free pages. 1 when it
// defragmented, 0 when none was due, negative when the member could not
// be asked or the defragmentation failed.
int StoreDefragmentIfWasteful(int64_t min_free_bytes = kStoreDefragMinFreeBytes);

}  // namespace UlvoQXC
