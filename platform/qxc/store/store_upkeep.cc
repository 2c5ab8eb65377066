/*
 * Compares the member's file size with the bytes in use and has the file rewritten only when both
 * free-space limits are passed.
 */
#include "qxc/store/store_upkeep.h"

#include <syslog.h>

#include <cerrno>

#include "qxc/store/etcd_client.h"
#include "talvenor/log.h"

namespace UlvoQXC {

int StoreDefragmentIfWasteful(int64_t min_free_bytes) {
  int64_t size = 0, in_use = 0;
  if (EtcdClient("", 5).Status(&size, &in_use) != kEtcdOk) return -EIO;
  const int64_t free = size - in_use;
  // With a 64 MiB minimum, a 200 MiB file with 120 in use has 80 free, under half, and is left;
  // with 80 in use it is rewritten.
  if (free <= min_free_bytes || free * 2 <= size) return 0;
  // The member serves nothing while it rewrites its file: a long time-out.
  if (EtcdClient("", 300).Defragment() != kEtcdOk) {
    talvenor::Log(LOG_ERR, "%s:%d Store defragmentation failed", __FILE__, __LINE__);
    return -EIO;
  }
  // Wanted only for the log: the answer stays 1 even if this call fails.
  int64_t after = 0;
  EtcdClient("", 5).Status(&after, nullptr);
  talvenor::Log(LOG_INFO, "%s:%d Store defragmented: %lld -> %lld bytes", __FILE__, __LINE__,
                static_cast<long long>(size), static_cast<long long>(after));
  return 1;
}

}  // namespace UlvoQXC
