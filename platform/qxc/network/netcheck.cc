/*
 * Probes this host for obstacles to cluster traffic and turns the results into one JSON report. A
 * check object is called first, which replaces the result it kept from an earlier call, and is
 * then passed to the receiver's matching Hook, which reads that result through the accessors. The
 * receiver only appends, so findings of repeated calls add up in it. The firewall check parses the
 * JSON listing of the nft program, while the port and route checks ask the kernel through
 * short-lived sockets.
 */
#include "qxc/network/netcheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qxc/local/run.h"
#include "qxc/store/etcd_client.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

// Runs nft (argv, no shell) with root ids and gives its standard output;
// false when it cannot run or fails.
bool RunNft(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {HostSetting("nft_bin", "/usr/sbin/nft")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string text;
  const bool ok = QXCRunArgv(argv, &text) == 0;
  // Output is appended even when nft fails, so the return value, not the text, tells whether the
  // listing is usable.
  out->append(text);
  return ok;
}

// The ports a match's right side names (a number, a set, a range).
std::vector<int> PortsOf(const Json::Value& right) {
  // Sets and arrays recurse, so a set may itself hold ranges. A range is expanded only to the
  // cluster ports inside it: 2000-2400 gives 2379 and 2380, not 401 numbers.
  std::vector<int> out;
  if (right.isIntegral()) {
    out.push_back(right.asInt());
  } else if (right.isObject() && right.isMember("set")) {
    for (const auto& e : right["set"]) {
      auto sub = PortsOf(e);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  } else if (right.isObject() && right["range"].isArray() && right["range"].size() == 2) {
    for (int p : ClusterPorts()) {
      if (p >= right["range"][0].asInt() && p <= right["range"][1].asInt()) out.push_back(p);
    }
  } else if (right.isArray()) {
    for (const auto& e : right) {
      auto sub = PortsOf(e);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  return out;
}

}  // namespace

const std::vector<int>& ClusterPorts() {
  static const std::vector<int> ports = {2379, 2380, 2479, 2480};
  return ports;
}

void PortOccupiedChkImpl::operator()() {
  occupied_.clear();
  for (int port : ClusterPorts()) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be made tells nothing about the port, so the port is passed over and
    // not reported.
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Connections of a service that just stopped linger in TIME_WAIT; only a
    // socket that still listens makes the port occupied (as for the
    // services themselves, which bind with SO_REUSEADDR).
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Other bind errors do not show that somebody holds the port, so EADDRINUSE alone counts.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE) {
      occupied_.push_back(std::to_string(port));
    }
    close(fd);
  }
}

std::vector<std::string> FirewallChkImpl::DeniedPorts(const Json::Value& ruleset,
                                                      const std::string& ifname) {
  // Chains are gathered in a first pass because rules are separate items that only name their
  // chain. The key joins family, table and name, as in "inet/filter/input", since different tables
  // may use the same chain name.
  std::set<std::string> input_chains;  // family/table/chain
  std::vector<std::string> denied;
  const Json::Value& items = ruleset["nftables"];
  if (!items.isArray()) return denied;
  for (const auto& item : items) {
    const Json::Value& c = item["chain"];
    if (c.isObject() && c["hook"].asString() == "input") {
      input_chains.insert(c["family"].asString() + "/" + c["table"].asString() + "/" +
                          c["name"].asString());
    }
  }
  // Several rules that deny the same port give one entry, and the ports come out in ascending
  // order.
  std::set<int> found;
  for (const auto& item : items) {
    const Json::Value& r = item["rule"];
    if (!r.isObject()) continue;
    if (!input_chains.count(r["family"].asString() + "/" + r["table"].asString() + "/" +
                           r["chain"].asString())) {
      continue;
    }
    bool iface_ok = true;
    bool denies = false;
    std::vector<int> ports;
    // The parts of a rule are joined by "and", so they are collected before judging. For `iifname
    // "eth0" tcp dport {22, 2379} drop` and ifname "eth0", iface_ok stays true, ports becomes {22,
    // 2379}, denies turns true, and 2379 is reported.
    for (const auto& e : r["expr"]) {
      if (e.isMember("drop") || e.isMember("reject")) denies = true;
      const Json::Value& m = e["match"];
      if (!m.isObject()) continue;
      const Json::Value& left = m["left"];
      std::string op = m.get("op", "==").asString();
      if (left["meta"]["key"].asString() == "iifname" || left["meta"]["key"].asString() == "iif") {
        bool eq = m["right"].asString() == ifname;
        iface_ok = op == "!=" ? !eq : eq;
      } else if (left["payload"]["field"].asString() == "dport" && (op == "==" || op == "in")) {
        auto p = PortsOf(m["right"]);
        ports.insert(ports.end(), p.begin(), p.end());
      }
    }
    if (!denies || !iface_ok) continue;
    for (int p : ports) {
      if (std::find(ClusterPorts().begin(), ClusterPorts().end(), p) != ClusterPorts().end()) {
        found.insert(p);
      }
    }
  }
  for (int p : found) denied.push_back(std::to_string(p));
  return denied;
}

void FirewallChkImpl::operator()(const std::string& ifname) {
  denied_.clear();
  failed_ = false;
  std::string text;
  Json::Value ruleset;
  // Reading the ruleset needs the network administration right.
  ScopedRootPrivilege root;
  if (!RunNft({"-j", "list", "ruleset"}, &text) || !talvenor::JsonParse(text, &ruleset)) {
    // No firewall tool or ruleset: nothing can deny.
    failed_ = true;
    talvenor::Log(LOG_WARNING, "%s:%d Failed to read the firewall rules", __FILE__, __LINE__);
    return;
  }
  denied_ = DeniedPorts(ruleset, ifname);
}

void RouteChkImpl::operator()(const std::string& addr, int /*flags*/) {
  addr_ = addr;
  // Set before the early returns, so an address that is not dotted IPv4 text, or a failed socket,
  // counts as unavailable.
  unavailable_ = true;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2380);
  if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) return;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A UDP connect sends nothing: it only asks the kernel for the route.
  unavailable_ = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
  close(fd);
}

void ActiveChkReceiver::Hook(const PortOccupiedChkImpl& check) {
  for (const auto& p : check.occupied()) report_["occupied"].append(p);
}

void ActiveChkReceiver::Hook(const FirewallChkImpl& check) {
  for (const auto& p : check.denied()) report_["fw_deny"].append(p);
}

void ActiveChkReceiver::Hook(const RouteChkImpl& check) {
  if (!check.unavailable()) return;
  Json::Value entry(Json::arrayValue);
  entry.append(check.addr());
  report_["route_unavail"].append(entry);
}

}  // namespace UlvoQXC
