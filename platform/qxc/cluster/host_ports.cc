/*
 * Brings the two web ports in this host's record into line with its settings through a
 * read-compare-write callback, and tells the caller whether anything changed.
 */
#include "qxc/cluster/host_ports.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/records.h"
#include "talvenor/log.h"

namespace UlvoQXC {

int HostPortsAnnounce(int* was_https) {
  const std::string id = HostSetting("host_id");
  if (id.empty()) return 0;
  const int http = std::atoi(HostSetting("http_port", "5000").c_str());
  const int https = std::atoi(HostSetting("https_port", "5001").c_str());
  int old_http = -1, old_https = -1;
  const int rc = UpdateRecordObject(DB::DashCate::Host, id, [&](Json::Value& obj) {
    const Json::Value& h = obj[DB::_k::http_port];
    const Json::Value& hs = obj[DB::_k::https_port];
    // The old ports are copied to plain ints before the assignments below, because `h` and `hs`
    // refer into `obj`. A missing or non-integer port counts as -1.
    old_http = h.isIntegral() ? h.asInt() : -1;
    old_https = hs.isIntegral() ? hs.asInt() : -1;
    if (old_http == http && old_https == https) return 1;
    obj[DB::_k::http_port] = http;
    obj[DB::_k::https_port] = https;
    return 0;
  });
  // The callback's 1 means the ports already matched and comes back as `rc`; `was_https` is then
  // left untouched.
  if (rc == -ENOENT || rc == 1) return 0;
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d This host's ports were not written to its Host record (%d)",
                  __FILE__, __LINE__, rc);
    return rc < 0 ? rc : -EIO;
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Host record: http_port %d -> %d, https_port %d -> %d",
                __FILE__, __LINE__, old_http, http, old_https, https);
  if (was_https) *was_https = old_https;
  return 1;
}

}  // namespace UlvoQXC
