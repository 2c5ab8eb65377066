// Checks of this host's network for cluster traffic, and the listener
// pools and report collector that gather their findings.
//
// - PortOccupiedChkImpl: are the cluster ports (2379, 2380 and the
//   temporary member's 2479, 2480) taken here (a TCP bind test).
// - FirewallChkImpl: does the host's nftables input ruleset drop or reject
//   a cluster port on an interface (a rule without an interface match
//   counts for every interface).
// - RouteChkImpl: can an address be reached by route (a kernel route
//   lookup through a connected UDP socket).
// ActiveChkReceiver records "occupied" (port texts), "fw_deny" (port
// texts) and "route_unavail" (lists of [address]); an empty report means
// that nothing was found.
//
// Thread safety: objects belong to one request's thread.
#pragma once

#include <json/json.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace UlvoQXC {

// The ports cluster services listen on.
const std::vector<int>& ClusterPorts();

class PortOccupiedChkImpl {
 public:
  void operator()();
  const std::vector<std::string>& occupied() const { return occupied_; }

 private:
  std::vector<std::string> occupied_;
};

class FirewallChkImpl {
 public:
  void operator()(const std::string& ifname);
  const std::vector<std::string>& denied() const { return denied_; }
  // True when the ruleset could not be read (nft missing or failing).
  bool failed() const { return failed_; }
  // The ports a ruleset (nft's JSON form) denies on `ifname`.
  static std::vector<std::string> DeniedPorts(const Json::Value& ruleset, const std::string& ifname);

 private:
  std::vector<std::string> denied_;
  bool failed_ = false;
};

class RouteChkImpl {
 public:
  void operator()(const std::string& addr, int flags);
  bool unavailable() const { return unavailable_; }
  const std::string& addr() const { return addr_; }

 private:
  std::string addr_;
  bool unavailable_ = false;
};

template <typename Chk>
class EventPool {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void Hook(const Chk& /*check*/) {}
  };
  void Add(const std::shared_ptr<Listener>& l) { listeners_.insert(l); }
  void Clear() { listeners_.clear(); }
  void Notify(const Chk& check) const {
    for (const auto& l : listeners_) l->Hook(check);
  }

 private:
  std::set<std::shared_ptr<Listener>> listeners_;
};

class ActiveChkReceiver : public EventPool<PortOccupiedChkImpl>::Listener,
                          public EventPool<FirewallChkImpl>::Listener,
                          public EventPool<RouteChkImpl>::Listener {
 public:
  void Hook(const PortOccupiedChkImpl& check) override;
  void Hook(const FirewallChkImpl& check) override;
  void Hook(const RouteChkImpl& check) override;
  const Json::Value& report() const { return report_; }

 private:
  Json::Value report_{Json::objectValue};
};

}  // namespace UlvoQXC
