// How the overview puts one host's usage reports into its guest items.
#include "Cluster/cluster.h"

#include <gtest/gtest.h>

#include "talvenor/json_util.h"

namespace TalvenorWebAPI {
namespace {

Json::Value Parse(const char* text) {
  Json::Value v;
  EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
  return v;
}

TEST(ClusterOverview, GuestFiguresUseWholeDeviceNumbersAndTheHostTotal) {
  Json::Value guests = Parse(R"([{"id":"g1","nics":[]},{"id":"g2","nics":[]}])");
  std::map<std::string, Json::ArrayIndex> index = {{"g1", 0}, {"g2", 1}};
  // g1: cards 2 and 12 connected; card 3 not.
  std::map<std::string, uint32_t> connected = {{"g1", (1u << 12) | (1u << 2)}};
  Json::Value usage = Parse(R"({"guests":[{"guest_id":"g1","vcpu_usage":7,"vmem_used":1024},
                                         {"guest_id":"gone","vcpu_usage":1,"vmem_used":1}]})");
  Json::Value net = Parse(R"({"guests":[{"guest_id":"g1","network":[
      {"device":"total","rx":1},{"device":"eth12","rx":2},{"device":"eth2","rx":3},
      {"device":"eth3","rx":4},{"device":"eth40","rx":5},{"device":"lo","rx":6}]},
      {"guest_id":"g2","network":[{"device":"eth0"}]}]})");
  ClusterAPI::ApplyGuestFigures(usage, net, 4096, connected, index, guests);
  EXPECT_EQ(guests[0]["cpu_usage"].asInt(), 7);
  EXPECT_EQ(guests[0]["ram_usage"].asUInt64(), 1024u * 10000 / 4096);
  const Json::Value& nics = guests[0]["nics"];
  ASSERT_EQ(nics.size(), 5u) << nics;
  EXPECT_EQ(nics[0]["device"].asString(), "eth12");
  EXPECT_EQ(nics[0]["status"].asString(), "connected");
  EXPECT_EQ(nics[1]["status"].asString(), "connected");     // eth2
  EXPECT_EQ(nics[2]["status"].asString(), "disconnected");  // eth3
  EXPECT_EQ(nics[3]["status"].asString(), "connected");     // beyond bit 31
  EXPECT_EQ(nics[4]["status"].asString(), "connected");     // no number
  // A guest without a connection value shows its cards connected.
  EXPECT_EQ(guests[1]["nics"][0]["status"].asString(), "connected");

  // An unknown total gives 0, not a division by zero.
  Json::Value again = Parse(R"([{"id":"g1","nics":[]}])");
  ClusterAPI::ApplyGuestFigures(usage, Json::Value(), 0, connected, {{"g1", 0}}, again);
  EXPECT_EQ(again[0]["ram_usage"].asInt(), 0);
}

TEST(ClusterOverview, HostFiguresRoundMemoryUpAndSkipWirelessCards) {
  Json::Value util = Parse(R"({"cpu":{"usage":12},"network":[{"device":"total","rx":9},
      {"device":"eth0","rx":1,"tx":2},{"device":"wlan0","rx":3},{"device":"eth1"}]})");
  Json::Value ifaces = Parse(R"([{"ifname":"ovs_eth0","status":"connected","type":"ethernet"},
      {"ifname":"wlan0","status":"connected","type":"wificlient"}])");
  Json::Value item = Parse(R"({"nics":[]})");
  ClusterAPI::ApplyHostFigures(util, ifaces, Parse(R"({"memory":{"memory_size":4096,
      "memory_free":1024}})"), item);
  EXPECT_EQ(item["cpu_usage"].asInt(), 12);
  EXPECT_EQ(item["ram_usage"].asInt(), 75);
  ASSERT_EQ(item["nics"].size(), 2u) << item;
  EXPECT_EQ(item["nics"][0]["device"].asString(), "eth0");
  EXPECT_EQ(item["nics"][0]["status"].asString(), "connected");
  EXPECT_EQ(item["nics"][0]["tx"].asInt(), 2);
  // A card no interface names keeps what the utilisation said.
  EXPECT_FALSE(item["nics"][1].isMember("status")) << item;

  // 1 KiB short of full still shows as a whole percent used.
  Json::Value up = Parse(R"({"nics":[]})");
  ClusterAPI::ApplyHostFigures(Json::Value(), Json::Value(),
                               Parse(R"({"memory":{"memory_size":1000,"memory_free":999}})"), up);
  EXPECT_EQ(up["ram_usage"].asInt(), 1);
  // Without a memory size: 0.
  Json::Value none = Parse(R"({"nics":[]})");
  ClusterAPI::ApplyHostFigures(util, ifaces, Parse(R"({"memory":{"memory_free":1}})"), none);
  EXPECT_EQ(none["ram_usage"].asInt(), 0);
}

}  // namespace
}  // namespace TalvenorWebAPI
