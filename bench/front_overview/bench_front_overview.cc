// Cost of the front's "ULVO.Talvenor.Cluster" get_guest, which reads every
// Guest record and asks every host at once for its running guests' figures,
// as a ratio to one host's own get_usage_list, measured in the same run.
// Three hosts with 20 running guests each (bench/common/hosts_fixture.h);
// get_guest runs in this process as host 0's front would run it; the
// baseline is host 0's get_usage_list over HTTP with the cluster
// credential, the way get_guest's own requests arrive.
//
//   bench_front_overview [--guests N] [--rounds R]   (defaults: 20, 5)
//
// Prints `name: value` lines (seconds, best of R) and the ratio (target: at
// most 1.3: the hosts answer in parallel).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Cluster/cluster.h"
#include "common/hosts_fixture.h"
#include "webapi/webapi.h"

int main(int argc, char** argv) {
  int guests = 20, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--guests")) guests = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
  }
  const int kHosts = 3;
  bench::HostsFixture fx;
  if (!fx.Up(kHosts, guests)) return 2;
  const unsigned total = static_cast<unsigned>(guests * kHosts);
  double one = bench::Best(rounds, [&] {
    Json::Value a = fx.host(0).CallCluster("ULVO.QXC.Guest", 1, "get_usage_list");
    return talvenor::testing::AnswerCode(a) == 0 &&
           a["data"]["guests"].size() == static_cast<unsigned>(guests);
  });
  double all = bench::Best(rounds, [&] {
    ULVO::APIRequest req("ULVO.Talvenor.Cluster", 1, "get_guest", Json::Value(Json::objectValue));
    ULVO::APIResponse resp;
    TalvenorWebAPI::ClusterAPI::GetGuest(&req, &resp);
    const Json::Value& g = resp.GetBody()["guests"];
    // Every guest's share of its host's memory came from its host.
    return resp.GetError() == 0 && g.size() == total &&
           std::all_of(g.begin(), g.end(),
                       [](const Json::Value& e) { return e["ram_usage"].asUInt64() > 0; });
  });
  if (one <= 0 || all <= 0) {
    fprintf(stderr, "a call failed\n");
    return 1;
  }
  printf("get_usage_list_one_host_s: %.4f\n", one);
  printf("get_guest_%d_hosts_%u_guests_s: %.4f\n", kHosts, total, all);
  printf("ratio_get_guest_to_one_host: %.3f\n", all / one);
  return 0;
}
