/*
 * Keeps waiting connections in one map by id, with a count per address and per network beside it.
 * SourceOf turns a peer's address into those two keys; Admit weighs their counts against the
 * limits, may end a victim, then inserts the newcomer. Ids only grow, so the map's order is the
 * order of arrival. Evict and Leave both go through Remove, which keeps the counts in step with
 * the entries. Victim, Evict and Remove rely on the lock their caller took.
 */
#include "talvenor/waiting_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace talvenor {
namespace {

WaitingSource V4Source(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, text, sizeof(text));
  in_addr net = a;
  net.s_addr = htonl(ntohl(a.s_addr) & 0xFFFFFF00u);
  char net_text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &net, net_text, sizeof(net_text));
  return WaitingSource{text, std::string(net_text) + "/24"};
}

WaitingSource V6Source(const in6_addr& a) {
  // A dual-stack socket reports IPv4 peers in mapped form. Their last four bytes are the IPv4
  // address, already in network order, so the same client shares one count however it arrives.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return V4Source(v4);
  }
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET6, &a, text, sizeof(text));
  in6_addr net = a;
  std::memset(net.s6_addr + 8, 0, 8);
  char net_text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET6, &net, net_text, sizeof(net_text));
  return WaitingSource{text, std::string(net_text) + "/64"};
}

}  // namespace

WaitingSource SourceOf(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  // The length is checked before the cast, so a truncated address is never read past its end.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    return V4Source(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    return V6Source(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return {};
}

WaitingSource SourceOf(const std::string& numeric_addr) {
  in_addr v4;
  if (inet_pton(AF_INET, numeric_addr.c_str(), &v4) == 1) return V4Source(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, numeric_addr.c_str(), &v6) == 1) return V6Source(v6);
  return {};
}

void WaitingPool::SetLimits(WaitingLimits limits) {
  std::lock_guard<std::mutex> lk(mu_);
  lim_ = limits;
}

WaitingPool::Id WaitingPool::Victim(const std::string& net, int* count) const {
  Id best = 0;
  int most = 0;
  // Entries run oldest first, so an address's first entry is its oldest,
  // and among equally busy addresses the one waiting longest loses.
  for (const auto& [id, e] : entries_) {
    if (e.net != net) continue;
    auto it = by_addr_.find(e.addr);
    int n = it == by_addr_.end() ? 0 : it->second;
    if (n > most) {
      most = n;
      best = id;
    }
  }
  *count = most;
  return best;
}

// A count that reaches zero is erased, so the maps hold only sources that are waiting now and do
// not grow with every address ever seen.
void WaitingPool::Remove(std::map<Id, Entry>::iterator it) {
  auto a = by_addr_.find(it->second.addr);
  if (a != by_addr_.end() && --a->second <= 0) by_addr_.erase(a);
  auto n = by_net_.find(it->second.net);
  if (n != by_net_.end() && --n->second <= 0) by_net_.erase(n);
  entries_.erase(it);
}

void WaitingPool::Evict(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Remove destroys the entry, so its callback is moved out first; it runs once the counts no
  // longer include the connection.
  std::function<void()> evict = std::move(it->second.evict);
  Remove(it);
  if (evict) evict();
}

WaitingPool::Outcome WaitingPool::Admit(const WaitingSource& src, std::function<void()> evict,
                                        int total) {
  Outcome out;
  std::lock_guard<std::mutex> lk(mu_);
  const int mine = by_addr_.count(src.addr) ? by_addr_[src.addr] : 0;
  const int ours = by_net_.count(src.net) ? by_net_[src.net] : 0;
  // The caller's total can only lower the bound: with a limit of 16, 2 gives 2, while 20 or -1
  // gives 16.
  const int cap = total >= 0 && total < lim_.total ? total : lim_.total;
  Id victim = 0;
  if (lim_.per_addr > 0 && mine >= lim_.per_addr) {
    out.why = "too many waiting connections from " + src.addr;
    return out;
  }
  // A full network is settled within itself. One goes for one that comes, so the pool does not
  // grow and its total needs no check here.
  if (lim_.per_net > 0 && ours >= lim_.per_net) {
    int busiest = 0;
    victim = Victim(src.net, &busiest);
    if (busiest <= mine) {
      out.why = "too many waiting connections from network " + src.net;
      return out;
    }
  } else if (static_cast<int>(entries_.size()) >= cap) {
    // The busiest network's busiest address, its oldest connection (the
    // entries run oldest first); within our own network when it is among
    // the busiest.
    int net_most = 0, addr_most = 0;
    for (const auto& [id, e] : entries_) {
      const int n = by_net_.at(e.net), a = by_addr_.at(e.addr);
      if (n > net_most || (n == net_most && a > addr_most)) {
        net_most = n;
        addr_most = a;
        victim = id;
      }
    }
    // A tie counts as our own network being busiest. In an empty pool with cap 0 both sides are 0,
    // Victim finds nobody, and the newcomer is refused.
    if (net_most <= ours) {
      int busiest = 0;
      victim = Victim(src.net, &busiest);
      if (busiest <= mine) victim = 0;
    }
    if (victim == 0) {
      out.why = "every waiting place is taken";
      return out;
    }
  }
  if (victim != 0) {
    Evict(victim);
    out.evicted = true;
  }
  // Numbering starts at 1, which leaves 0 free to mean refused.
  out.id = next_++;
  entries_.emplace(out.id, Entry{src.addr, src.net, std::move(evict)});
  ++by_addr_[src.addr];
  ++by_net_[src.net];
  return out;
}

void WaitingPool::Leave(Id id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) Remove(it);
}

size_t WaitingPool::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

int WaitingPool::FromAddr(const std::string& addr) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = by_addr_.find(addr);
  return it == by_addr_.end() ? 0 : it->second;
}

int WaitingPool::FromNet(const std::string& net) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = by_net_.find(net);
  return it == by_net_.end() ? 0 : it->second;
}

}  // namespace talvenor
