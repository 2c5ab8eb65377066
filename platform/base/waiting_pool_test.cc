/*
 * Checks how addresses are split into address and network, then the admission policy, then its
 * effect over many renewals. The policy table fills a pool without bounds, sets the case's limits
 * and admits one newcomer, so each row tests a single decision. Eviction callbacks record who was
 * ended, which lets the tests see the victim and not just the count.
 */
#include "talvenor/waiting_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace talvenor {
namespace {

TEST(WaitingSource, AddressAndNetwork) {
  const struct {
    const char* addr;
    const char* want_addr;
    const char* want_net;
  } cases[] = {
      {"198.51.100.77", "198.51.100.77", "198.51.100.0/24"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.9", "192.0.2.9", "192.0.2.0/24"},  // mapped: as IPv4
      {"host.example", "", ""},
  };
  for (const auto& c : cases) {
    WaitingSource s = SourceOf(std::string(c.addr));
    EXPECT_EQ(s.addr, c.want_addr) << c.addr;
    EXPECT_EQ(s.net, c.want_net) << c.addr;
  }
  // The socket-address overload must treat a mapped address as IPv4 too, just as the text overload
  // does above.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:203.0.113.5", &sa.sin6_addr);
  WaitingSource s = SourceOf(reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  EXPECT_EQ(s.net, "203.0.113.0/24");
}

// Each case: the waiting connections in order of arrival (oldest first),
// then a newcomer; whether it gets a place and which one it pushes out.
TEST(WaitingPool, PolicyTable) {
  const std::vector<std::string> stranger64 = [] {
    std::vector<std::string> v;
    for (int a = 1; a <= 8; ++a)
      for (int i = 0; i < 8; ++i) v.push_back("198.51.100." + std::to_string(100 + a));
    return v;
  }();
  const struct Case {
    const char* name;
    // In the order total, per_addr, per_net: {16, 4, 3} allows 16 in all, 4 from an address and 3
    // from a network.
    WaitingLimits lim;
    std::vector<std::string> waiting;
    std::string newcomer;
    bool admitted;
    int evicted;  // index into `waiting`, -1 for none
    // The total argument of the newcomer's Admit; -1 leaves the limits' own total in force, 0
    // leaves no room.
    int total = -1;
  } cases[] = {
      {"room left", {4, 2, 4}, {"192.0.2.1"}, "192.0.2.2", true, -1},
      {"address at its share", {8, 2, 8}, {"192.0.2.1", "192.0.2.1"}, "192.0.2.1", false, -1},
      {"address share 0 is unbounded", {8, 0, 0}, {"192.0.2.1", "192.0.2.1"}, "192.0.2.1", true,
       -1},
      {"network full: its busiest address's oldest goes",
       {16, 4, 3},
       {"192.0.2.1", "192.0.2.2", "192.0.2.2"},
       "192.0.2.9",
       true,
       1},
      {"network full of equals: refused",
       {16, 4, 3},
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"},
       "192.0.2.1",
       false,
       -1},
      {"network full, newcomer's address as busy as any: refused",
       {16, 4, 4},
       {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.2"},
       "192.0.2.2",
       false,
       -1},
      {"another network untouched by a full one",
       {16, 4, 2},
       {"192.0.2.1", "192.0.2.2"},
       "198.51.100.1",
       true,
       -1},
      {"pool full: busiest network's busiest address loses its oldest",
       {5, 8, 8},
       {"192.0.2.1", "198.51.100.1", "198.51.100.2", "198.51.100.2", "192.0.2.1"},
       "203.0.113.1",
       true,
       2},
      {"pool full, newcomer's network the busiest: within it",
       {4, 8, 8},
       {"192.0.2.1", "198.51.100.1", "198.51.100.1", "198.51.100.2"},
       "198.51.100.3",
       true,
       1},
      {"pool full, newcomer's network busiest and its address busiest: refused",
       {3, 8, 8},
       {"198.51.100.1", "198.51.100.1", "192.0.2.1"},
       "198.51.100.1",
       false,
       -1},
      {"pool full of one connection per network: the oldest goes",
       {2, 8, 8},
       {"198.51.100.1", "192.0.2.1"},
       "203.0.113.1",
       true,
       0},
      {"pool full of equals, newcomer's address among them: refused",
       {2, 8, 8},
       {"192.0.2.1", "198.51.100.1"},
       "192.0.2.1",
       false,
       -1},
      {"pool full of IPv6 /64 neighbours",
       {2, 8, 8},
       {"2001:db8::1", "2001:db8::2"},
       "2001:db8:0:1::1",
       true,
       0},
      {"a stranger's 64 connections, viewer on the same link",
       {512, 8, 64},
       stranger64,
       "198.51.100.11",
       true,
       0},
      {"room given by the caller below the limits",
       {16, 8, 8},
       {"192.0.2.1", "192.0.2.1"},
       "198.51.100.1",
       true,
       0,
       2},
      {"no room at all", {16, 8, 8}, {}, "198.51.100.1", false, -1, 0},
  };
  for (const Case& c : cases) {
    // A bound of 0 is no bound, so every row's waiting connections get in, even where they already
    // reach the limits set afterwards.
    WaitingPool pool(WaitingLimits{1 << 20, 0, 0});
    std::vector<int> ended;
    std::vector<WaitingPool::Id> ids;
    for (size_t i = 0; i < c.waiting.size(); ++i) {
      // Each callback records its index in the row, which ties an eviction to one connection and
      // not merely to its address.
      auto o = pool.Admit(SourceOf(c.waiting[i]), [&ended, i] { ended.push_back(int(i)); });
      ASSERT_NE(o.id, 0u) << c.name;
      ids.push_back(o.id);
    }
    pool.SetLimits(c.lim);
    // The newcomer needs no callback: nobody is admitted after it, so it cannot be evicted.
    auto o = pool.Admit(SourceOf(c.newcomer), nullptr, c.total);
    EXPECT_EQ(o.id != 0, c.admitted) << c.name;
    EXPECT_EQ(o.evicted, c.evicted >= 0) << c.name;
    EXPECT_EQ(o.why.empty(), c.admitted) << c.name << ": " << o.why;
    if (c.evicted >= 0) {
      EXPECT_EQ(ended, std::vector<int>{c.evicted}) << c.name;
    } else {
      EXPECT_TRUE(ended.empty()) << c.name;
    }
    // An eviction swaps one for one: three waiting stay three. A plain admission adds one, a
    // refusal none.
    EXPECT_EQ(pool.size(), c.waiting.size() + (o.id != 0) - (o.evicted ? 1 : 0)) << c.name;
    // A place pushed out is gone: leaving it again changes nothing, and
    // its callback never runs twice.
    for (auto id : ids) pool.Leave(id);
    // After a refusal this id is 0, which Leave must ignore.
    pool.Leave(o.id);
    EXPECT_EQ(pool.size(), 0u) << c.name;
    EXPECT_LE(ended.size(), 1u) << c.name;
  }
}

// A stranger who renews its connections from two addresses as they are
// ended keeps no more than its network's share, and pushes out only its own:
// a client waiting beside it on the same link keeps its place.
TEST(WaitingPool, RenewalsPushOutOnlyTheirOwn) {
  WaitingPool pool(WaitingLimits{8, 3, 4});
  std::vector<std::string> ended;
  auto admit = [&](const std::string& a) {
    return pool.Admit(SourceOf(a), [&ended, a] { ended.push_back(a); }).id != 0;
  };
  ASSERT_TRUE(admit("192.0.2.200"));
  int held = 0;
  // The first three attempts fill the network beside the quiet client: .1 holds two, .2 one. The
  // next, from .2, finds .1 busier and ends its oldest; now .2 holds two, and .1 displaces it in
  // turn. The quiet client's single connection is never the busiest address's.
  for (int round = 0; round < 10; ++round)
    for (const char* a : {"192.0.2.1", "192.0.2.2"}) held += admit(a);
  EXPECT_EQ(pool.FromNet("192.0.2.0/24"), 4);
  EXPECT_EQ(pool.FromAddr("192.0.2.200"), 1);
  EXPECT_FALSE(ended.empty());
  for (const auto& e : ended) EXPECT_NE(e, "192.0.2.200");
  // Only three places were free beside the quiet client, so a fourth admission proves that
  // renewals went through by displacement.
  EXPECT_GT(held, 3);
}

}  // namespace
}  // namespace talvenor
