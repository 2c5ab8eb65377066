// Cost of the front's "ULVO.Talvenor.Guest" list, which reads every Guest
// record and asks every host at once for its guests' usage, information and
// extra figures, as a ratio to one host's compound request of those three
// list methods, measured in the same run. Three hosts with 30 running
// guests each (bench/common/hosts_fixture.h); list runs in this process as
// host 0's front would run it, as the administrator.
//
//   bench_front_guest_list [--guests N] [--rounds R]   (defaults: 30, 5)
//
// Prints `name: value` lines (seconds, best of R) and the ratio (target: at
// most 1.5).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Guest/guest.h"
#include "common/hosts_fixture.h"
#include "webapi/webapi.h"

int main(int argc, char** argv) {
  int guests = 30, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--guests")) guests = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
  }
  const int kHosts = 3;
  bench::HostsFixture fx;
  if (!fx.Up(kHosts, guests)) return 2;
  Json::Value compound(Json::arrayValue);
  for (const char* m : {"get_usage_list", "get_info_list", "get_extra_list"}) {
    Json::Value e(Json::objectValue);
    e["api"] = "ULVO.QXC.Guest";
    e["version"] = 1;
    e["method"] = m;
    compound.append(e);
  }
  Json::Value params(Json::objectValue);
  params["compound"] = compound;
  params["mode"] = "parallel";
  double one = bench::Best(rounds, [&] {
    Json::Value a = fx.host(0).CallCluster("ULVO.Entry.Request", 1, "request", params);
    return talvenor::testing::AnswerCode(a) == 0 && a["data"]["result"].size() == 3;
  });
  const unsigned total = static_cast<unsigned>(guests * kHosts);
  double all = bench::Best(rounds, [&] {
    ULVO::APIRequest req("ULVO.Talvenor.Guest", 1, "list", Json::Value(Json::objectValue));
    req.SetUser("admin", true);
    ULVO::APIResponse resp;
    TalvenorWebAPI::GuestAPI::List(&req, &resp);
    const Json::Value& g = resp.GetBody()["guests"];
    // Every guest's memory figure came from its host.
    return resp.GetError() == 0 && g.size() == total &&
           std::all_of(g.begin(), g.end(),
                       [](const Json::Value& e) { return e["ram_used"].asInt64() > 0; });
  });
  if (one <= 0 || all <= 0) {
    fprintf(stderr, "a call failed\n");
    return 1;
  }
  printf("compound_three_lists_one_host_s: %.4f\n", one);
  printf("list_%d_hosts_%u_guests_s: %.4f\n", kHosts, total, all);
  printf("ratio_list_to_one_host: %.3f\n", all / one);
  return 0;
}
