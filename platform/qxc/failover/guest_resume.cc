// Guests paused by a lost disk export (qxc/failover/guest_resume.h).
#include "qxc/failover/guest_resume.h"

#include <libvirt/libvirt.h>
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "qxc/cluster/lease_fence.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "qxc/export/disk_export.h"
#include "qxc/export/export_proxy.h"
#include "qxc/guest/guest_proxy.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "guest_resume.cc";
// Seconds between two looks at the paused guests.
constexpr int kEverySec = 3;

// Whether guest `id`, paused by an I/O error, may run on now: its record
// names this host, this host holds its lease (or is in no cluster) and
// every export it opens answers. `why` says what holds it back.
bool MayResume(const std::string& id, const std::string& xml, std::string* why) {
  if (!LeaseAllowsGuests(LeaseVerdictNow())) {
    *why = "the host does not hold its lease";
    return false;
  }
  const std::string self = DB::DBLocalhostID();
  std::string host;
  if (self == DB::kErrorPath || vgConfHostGet(id, host) != 0 || host != self) {
    *why = "its record does not name this host";
    return false;
  }
  const std::vector<GuestNbdSource> exports = GuestNbdSources(xml);
  if (exports.empty()) {
    *why = "it opens no disk export";
    return false;
  }
  // The export must answer on the port the domain names: a guest resumed
  // against another one only pauses again. Through the guest's proxy: the
  // port the proxy reaches, the proxy made again for the announced export
  // when it reaches another one or is gone.
  for (const auto& e : exports) {
    if (!e.socket.empty()) {
      ProxyDisk up;
      const bool ready = ExportProxyUpstream(id, e.disk, &up) &&
                         DiskExportAnswers(e.disk, self, up.port, up.name.empty() ? e.disk : up.name);
      if (!ready && (!DiskExportAnswers(e.disk, self) || GuestProxyReady(id, {e.disk}) != 0)) {
        *why = "the export of disk [" + e.disk + "] does not answer its proxy";
        return false;
      }
      continue;
    }
    if (!DiskExportAnswers(e.disk, self, e.port)) {
      *why = "the export of disk [" + e.disk + "] does not answer on port " +
             std::to_string(e.port);
      return false;
    }
  }
  return true;
}

// One look at the domains here; `paused` keeps the guests seen paused,
// so that each pause is logged once.
void Pass(virConnectPtr* conn, std::set<std::string>* paused) {
  if (!*conn) *conn = virConnectOpen(LibvirtURI().c_str());
  if (!*conn) return;
  virDomainPtr* doms = nullptr;
  const int n = virConnectListAllDomains(*conn, &doms, VIR_CONNECT_LIST_DOMAINS_PAUSED);
  if (n < 0) {
    virConnectClose(*conn);
    *conn = nullptr;
    return;
  }
  std::set<std::string> now;
  for (int i = 0; i < n; ++i) {
    const char* name = virDomainGetName(doms[i]);
    const std::string id = name ? name : "";
    int state = 0, reason = 0;
    if (Utils::isUUID(id) && virDomainGetState(doms[i], &state, &reason, 0) == 0 &&
        state == VIR_DOMAIN_PAUSED && reason == VIR_DOMAIN_PAUSED_IOERROR) {
      char* raw = virDomainGetXMLDesc(doms[i], 0);
      const std::string xml = raw ? raw : "";
      free(raw);
      now.insert(id);
      std::string why;
      const bool go = MayResume(id, xml, &why);
      if (!paused->count(id))
        talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] paused on a disk I/O error%s%s", kFile,
                      __LINE__, id.c_str(), go ? "" : "; held: ", go ? "" : why.c_str());
      if (go) {
        if (virDomainResume(doms[i]) == 0) {
          talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] resumed: its disk exports answer",
                        kFile, __LINE__, id.c_str());
          now.erase(id);
        } else {
          talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] not resumed yet", kFile, __LINE__,
                        id.c_str());
        }
      }
    }
    virDomainFree(doms[i]);
  }
  free(doms);
  *paused = std::move(now);
}

// Seconds a new proxy waits for its guest's QEMU before a sweep may end it.
constexpr int kProxyGraceSec = 120;

// Ends the export proxies of guests whose QEMU no longer runs here.
void SweepProxies(virConnectPtr conn) {
  if (!conn) return;
  virDomainPtr* doms = nullptr;
  const int n = virConnectListAllDomains(conn, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
  if (n < 0) return;
  std::set<std::string> running;
  for (int i = 0; i < n; ++i) {
    const char* name = virDomainGetName(doms[i]);
    if (name) running.insert(name);
    virDomainFree(doms[i]);
  }
  free(doms);
  for (const auto& g : ExportProxySweep(running, kProxyGraceSec))
    talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] runs here no more: its disk proxy ended", kFile,
                  __LINE__, g.c_str());
}

}  // namespace

std::vector<GuestNbdSource> GuestNbdSources(const std::string& xml) {
  std::vector<GuestNbdSource> out;
  // The value of attribute `key` (quoted with `q`) in `el` from `from` on.
  auto attr = [](const std::string& el, size_t from, const std::string& key, const char* q) {
    const std::string mark = " " + key + "=" + q;
    const size_t k = el.find(mark, from);
    const size_t e = k == std::string::npos ? k : el.find(q, k + mark.size());
    return e == std::string::npos ? std::string() : el.substr(k + mark.size(), e - k - mark.size());
  };
  size_t pos = 0;
  while ((pos = xml.find("<disk ", pos)) != std::string::npos) {
    const size_t end = xml.find("</disk>", pos);
    const std::string el = xml.substr(pos, end == std::string::npos ? end : end - pos);
    for (const char* q : {"'", "\""}) {
      const std::string mark = std::string("protocol=") + q + "nbd" + q;
      const size_t s = el.find("<source ");
      if (s == std::string::npos || el.find(mark, s) == std::string::npos) continue;
      GuestNbdSource src;
      src.disk = attr(el, s, "name", q);
      if (src.disk.empty()) continue;
      const size_t h = el.find("<host ", s);
      const std::string port = h == std::string::npos ? "" : attr(el, h, "port", q);
      if (h != std::string::npos && attr(el, h, "transport", q) == "unix")
        src.socket = attr(el, h, "socket", q);
      if (!port.empty() && port.size() < 6 && port.find_first_not_of("0123456789") == std::string::npos)
        src.port = std::stoi(port);
      out.push_back(src);
    }
    if (end == std::string::npos) break;
    pos = end;
  }
  return out;
}

std::vector<std::string> GuestResumeExports(const std::string& xml) {
  std::vector<std::string> out;
  for (const auto& e : GuestNbdSources(xml)) out.push_back(e.disk);
  return out;
}

void GuestResumeRun(const std::atomic<bool>& stop) {
  virConnectPtr conn = nullptr;
  std::set<std::string> paused;
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(kEverySec);
  while (!stop.load()) {
    if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(kEverySec)) {
      last = std::chrono::steady_clock::now();
      Pass(&conn, &paused);
      SweepProxies(conn);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (conn) virConnectClose(conn);
}

}  // namespace UlvoQXC
