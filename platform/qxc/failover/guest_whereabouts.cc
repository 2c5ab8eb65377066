// Where a guest runs (qxc/failover/guest_whereabouts.h).
#include "qxc/failover/guest_whereabouts.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <vector>

#include "qxc/failover/liveness.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/local/run.h"
#include "qxc/services/instance.h"
#include "qxc/services/libvirt_uri.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/validators.h"
#include "talvenor/child.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

// Seconds a member's daemon is given to answer.
constexpr const char* kAskTimeoutSec = "20";

// virsh `args` against the daemon at URI host `addr`, bounded in time.
int Virsh(const std::string& addr, const std::vector<std::string>& args, std::string* out,
          std::string* err) {
  std::vector<std::string> argv = {HostSetting("timeout_bin", "/usr/bin/timeout"),
                                   kAskTimeoutSec,
                                   HostSetting("virsh_bin", "/usr/bin/virsh"),
                                   "-q",
                                   "-c",
                                   LibvirtTlsUri(addr)};
  argv.insert(argv.end(), args.begin(), args.end());
  out->clear();
  err->clear();
  return QXCRunArgv(argv, out, err);
}

void Say(std::string* why, const std::string& text) {
  if (why) *why = text;
}

using VirshFn = std::function<int(const std::vector<std::string>&, std::string*, std::string*)>;

// Asks one daemon through `virsh` (named `who` in the reason) what it runs
// of the guest.
int AskDaemon(const VirshFn& virsh, const std::string& guest_id, const std::string& who,
              GuestInstanceHere* on, std::string* why) {
  std::string out, err;
  int rc = virsh({"domstate", guest_id}, &out, &err);
  while (!out.empty() && isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  if (rc != 0) {
    if (err.find("failed to get domain") != std::string::npos ||
        err.find("Domain not found") != std::string::npos)
      return 0;
    Say(why, "the libvirt daemon of " + who +
                 " did not answer: " + talvenor::LogText(talvenor::ChildErrorLine(err), 256));
    return -EIO;
  }
  if (out.empty() || out == "shut off" || out == "crashed") return 0;
  on->active = true;
  on->running = out == "running";
  on->paused = out == "paused";
  std::string meta;
  rc = virsh({"metadata", guest_id, "--uri", kGuestGenNamespace}, &meta, &err);
  if (rc == 0) {
    on->generation = GuestGenerationOfXml(meta);
  } else if (err.find("metadata not found") == std::string::npos &&
             err.find("no domain metadata") == std::string::npos &&
             err.find("Requested metadata element is not present") == std::string::npos) {
    Say(why, "the libvirt daemon of " + who + " did not say the guest's generation: " +
                 talvenor::LogText(talvenor::ChildErrorLine(err), 256));
    return -EIO;
  }
  return 0;
}

}  // namespace

int GuestInstanceHereGet(const std::string& guest_id, GuestInstanceHere* here) {
  *here = GuestInstanceHere();
  if (!Utils::isUUID(guest_id)) return -EINVAL;
  std::string why;
  return AskDaemon([](const std::vector<std::string>& args, std::string* out,
                      std::string* err) { return VirshRun(args, out, err); },
                   guest_id, "this host", here, &why);
}

int GuestInstanceOnHost(const std::string& guest_id, const std::string& host_id,
                        GuestInstanceHere* on, std::string* why) {
  *on = GuestInstanceHere();
  if (!Utils::isUUID(guest_id) || !DB::IsValidKeySegment(host_id)) return -EINVAL;
  if (host_id == DB::DBLocalhostID())
    return AskDaemon([](const std::vector<std::string>& args, std::string* out,
                        std::string* err) { return VirshRun(args, out, err); },
                     guest_id, "this host", on, why);
  // Its libvirt daemon, over TLS with this host's cluster certificate.
  Json::Value hobj;
  std::string addr;
  if (DB::Dashboard(DB::DashCate::Host, host_id).Get(hobj, DB::_k::object) == 0 && hobj.isObject())
    addr = LibvirtUriHost(hobj[DB::_k::ip].asString());
  const std::string name = Utils::HostNameOrId(host_id);
  if (addr.empty()) {
    Say(why, "host [" + name + "] has no address to be asked at");
    return -EIO;
  }
  return AskDaemon([&](const std::vector<std::string>& args, std::string* out,
                       std::string* err) { return Virsh(addr, args, out, err); },
                   guest_id, "host [" + name + "]", on, why);
}

int GuestRunsElsewhere(const std::string& guest_id, std::string* host, std::string* why) {
  host->clear();
  std::vector<std::string> hosts;
  if (int l = DB::DashCate::Host.List(hosts); l != 0 && l != 2) {
    Say(why, "the hosts of the cluster cannot be read");
    return -EIO;
  }
  // A member that lost its lease stopped every guest another could start
  // (its fencer), and any domain left there is a leftover it destroys
  // when it is back: it is not asked. One that holds its lease (every one
  // when the leases cannot be read) must answer.
  std::set<std::string> alive;
  const bool leases_known = HostHeartbeatList(alive) == 0;
  const std::string self = DB::DBLocalhostID();
  for (const auto& h : hosts) {
    if (h == self || (leases_known && !alive.count(h))) continue;
    GuestInstanceHere on;
    if (GuestInstanceOnHost(guest_id, h, &on, why) != 0) {
      *host = h;
      return -EIO;
    }
    if (on.active && !on.paused) {
      *host = h;
      Say(why, "host [" + Utils::HostNameOrId(h) + "] runs it");
      return 1;
    }
  }
  return 0;
}

}  // namespace UlvoQXC
