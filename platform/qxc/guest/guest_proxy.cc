// A guest's export proxy for its disks (qxc/guest/guest_proxy.h).
#include "qxc/guest/guest_proxy.h"

#include <syslog.h>

#include <cerrno>
#include <filesystem>

#include "qxc/guest/guest_grants.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/store/dashboard.h"
#include "qxc/export/disk_export.h"
#include "qxc/export/export_proxy.h"
#include "talvenor/log.h"

namespace UlvoQXC {

int GuestProxyReady(const std::string& guest_id, const std::vector<std::string>& disks) {
  const std::string self = DB::DBLocalhostID();
  std::vector<ProxyDisk> through;
  for (const auto& disk : disks) {
    DiskPlace place;
    if (int rc = DiskExportPlace(disk, self, &place); rc != 0) return rc;
    if (place.network) through.push_back(ProxyDisk{disk, place.addr, place.port});
  }
  if (through.empty()) return 0;
  uid_t uid;
  gid_t gid;
  if (!GuestQemuIds(guest_id, &uid, &gid)) return -EACCES;
  const int rc = ExportProxyEnsure(guest_id, uid, gid, through);
  // The search entries on the way to its socket's folder go into its
  // ledger, so that they go with its other grants.
  if (rc == 0)
    GuestGrantSearch(guest_id, std::filesystem::path(ExportProxySocket(guest_id)).parent_path());
  if (rc != 0)
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its disk proxy is not ready (%d)", __FILE__,
                  __LINE__, guest_id.c_str(), rc);
  return rc;
}

std::string GuestProxySourceXml(const std::string& guest_id, const std::string& disk,
                                const std::string& root_mark) {
  const std::string socket =
      root_mark.empty() ? ExportProxySocket(guest_id) : root_mark + ExportProxySocketRel(guest_id);
  return DiskExportSourceXml(disk, socket);
}

void GuestProxyEnd(const std::string& guest_id) { ExportProxyEnd(guest_id); }

}  // namespace UlvoQXC
