// Cost of the front's "ULVO.Talvenor.Repo" list and check_deletable on a
// cluster store of 3 hosts, 50 repositories, 2,000 guests and 200 images,
// as ratios to one range read of all those records, measured in the same
// run on a real etcd member. The hosts' web ports refuse connections, so
// the volume figures come back at once as failures (what is timed is the
// handlers' own work on the store); the liveness probe of check_deletable
// meets a listening socket.
//
//   bench_webfront_repo [--rounds R]   (default 3)
//
// Prints `name: value` lines (seconds, best of R) and the two ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Repository/repository.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/cluster/membership.h"
#include "testing/etcd_fixture.h"
#include "webapi/webapi.h"

namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using Clock = std::chrono::steady_clock;

double Best(int rounds, const std::function<bool()>& fn) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    if (!fn()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// A listening loopback socket; its port (0 on failure).
int Listen(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(*fd, 64) != 0 || getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 0;
  }
  return ntohs(sa.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
  }
  int listen_fd = -1;
  const int alive_port = Listen(&listen_fd);
  // Takes each probe's connection and closes it, so the backlog never fills.
  std::thread([listen_fd] {
    for (;;) {
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      close(fd);
    }
  }).detach();
  const int dead_port = UlvoQXC::Testing::FreeLoopbackPort();
  const std::string local = "11111111-2222-3333-4444-555555555555";
  UlvoQXC::Testing::EtcdFixture etcd;
  if (alive_port == 0 || !etcd.Start(local, "http_port=" + std::to_string(alive_port))) {
    fprintf(stderr, "setup failed\n");
    return 1;
  }
  char id[64];
  std::vector<std::string> hosts = {local}, repos;
  for (int h = 1; h < 3; ++h) {
    snprintf(id, sizeof id, "22222222-0000-4000-8000-%012d", h);
    hosts.push_back(id);
  }
  for (size_t h = 0; h < hosts.size(); ++h) {
    Json::Value o;
    o[K::hostname] = "host" + std::to_string(h);
    o[K::ip] = "127.0.0.1";
    o[K::http_port] = dead_port;
    o[K::management_ip] = "127.0.0.1";
    DB::Dashboard(DB::DashCate::Host, hosts[h]).Set(o, K::object);
  }
  for (int r = 0; r < 50; ++r) {
    snprintf(id, sizeof id, "33333333-0000-4000-8000-%012d", r);
    repos.push_back(id);
    Json::Value o;
    o[K::name] = "repo" + std::to_string(r);
    o[K::host_id] = hosts[r % 3];
    o[K::location_volume] = "/volume" + std::to_string(r / 3 + 1);
    DB::Dashboard rec(DB::DashCate::Repository, id);
    rec.Set(o, K::object);
    rec.Set("online", K::state);
    DB::Dashboard(DB::DashCate::Host, hosts[r % 3]).Set(Json::Value(""), std::string(K::repositories) + "/" + id);
  }
  for (int g = 0; g < 2000; ++g) {
    snprintf(id, sizeof id, "44444444-0000-4000-8000-%012d", g);
    Json::Value o;
    o[K::name] = "guest" + std::to_string(g);
    o[K::repository_id] = repos[g % 50];
    o[K::statevalue] = 0;
    DB::Dashboard(DB::DashCate::Guest, id).Set(o, K::object);
  }
  for (int i = 0; i < 200; ++i) {
    snprintf(id, sizeof id, "55555555-0000-4000-8000-%012d", i);
    Json::Value o;
    o[K::name] = "image" + std::to_string(i);
    o[K::repos][hosts[i % 3]]["repo_id"] = repos[i % 50];
    DB::Dashboard(DB::DashCate::Image, id).Set(o, K::object);
  }

  const double range = Best(rounds, [] {
    std::vector<UlvoQXC::EtcdKv> kvs;
    return UlvoQXC::EtcdClient().GetPrefix(DB::kDashboardPrefix, &kvs) == 0 && kvs.size() > 2250;
  });
  const double list = Best(rounds, [] {
    ULVO::APIRequest req("ULVO.Talvenor.Repo", 1, "list", Json::Value(Json::objectValue));
    ULVO::APIResponse resp;
    TalvenorWebAPI::RepoAPI::List(&req, &resp);
    return resp.GetError() == 0 && resp.GetBody()["repos"].size() == 50;
  });
  Json::Value p;
  for (const auto& r : repos) {
    Json::Value e;
    e["repo_id"] = r;
    e["name"] = r;
    p["repos"].append(e);
  }
  const double check = Best(rounds, [&] {
    ULVO::APIRequest req("ULVO.Talvenor.Repo", 1, "check_deletable", p);
    ULVO::APIResponse resp;
    TalvenorWebAPI::RepoAPI::CheckDeletable(&req, &resp);
    return resp.GetError() == TalvenorWebAPI::kErrRepoInUse;
  });
  shutdown(listen_fd, SHUT_RDWR);
  if (range <= 0 || list <= 0 || check <= 0) {
    fprintf(stderr, "a call failed (range %.3f list %.3f check %.3f)\n", range, list, check);
    return 1;
  }
  printf("range_read_s: %.4f\n", range);
  printf("repo_list_s: %.4f\n", list);
  printf("repo_check_deletable_s: %.4f\n", check);
  printf("ratio_list_to_range_read: %.1f\n", list / range);
  printf("ratio_check_deletable_to_range_read: %.1f\n", check / range);
  return 0;
}
