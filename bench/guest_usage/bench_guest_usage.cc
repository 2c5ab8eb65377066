// Cost of "ULVO.QXC.Guest" get_usage_list as the number of running guests
// grows: 50 running guests against one, measured in the same run. Each
// guest is a Guest record of this host in state running whose pid file
// names a live process (a stand-in for its QEMU process), so the handler
// reads the real /proc as it does for a guest.
//
//   bench_guest_usage [--guests N] [--rounds R]   (defaults: 50, 3)
//
// Prints `name: value` lines; the ratio is the N-guest time over the
// one-guest time (target: at most 1.2, one second however many guests).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Guest/guest.h"
#include "qxc/store/dashboard.h"
#include "qxc/cluster/membership.h"
#include "talvenor/hostroot.h"
#include "testing/etcd_fixture.h"
#include "webapi/webapi.h"

namespace {

namespace DB = UlvoQXC::DB;
using Clock = std::chrono::steady_clock;

struct Guests {
  std::vector<std::string> ids;
  std::vector<pid_t> pids;
};

// Makes `n` running guests of this host, each with a sleeping process.
bool MakeGuests(int n, const std::string& host_id, Guests* g) {
  std::string dir = talvenor::RootPath("/run/libvirt/qemu");
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      for (;;) pause();
    }
    std::string id = UlvoQXC::Utils::GenerateUUID();
    Json::Value o(Json::objectValue);
    o[DB::_k::guest_id] = id;
    o[DB::_k::host_id] = host_id;
    o[DB::_k::state] = 1;
    if (DB::Dashboard(DB::DashCate::Guest, id).Set(o, DB::_k::object) != 0) return false;
    std::ofstream(dir + "/" + id + ".pid") << pid << "\n";
    g->ids.push_back(id);
    g->pids.push_back(pid);
  }
  return true;
}

void DropGuests(Guests* g) {
  for (pid_t p : g->pids) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  for (const auto& id : g->ids) DB::Dashboard(DB::DashCate::Guest, id).RmDirForce();
  g->ids.clear();
  g->pids.clear();
}

// The best of `rounds` calls, in seconds; negative when a call failed or
// did not list `expect` guests.
double TimeCall(int rounds, unsigned expect) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    ULVO::APIRequest req("ULVO.QXC.Guest", 1, "get_usage_list", Json::Value(Json::objectValue));
    ULVO::APIResponse resp;
    auto t0 = Clock::now();
    UlvoQXCWebAPI::GuestAPI::GetUsageList(&req, &resp);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (resp.GetError() != 0 || resp.GetBody()["guests"].size() != expect) return -1;
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int guests = 50, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--guests")) guests = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
  }
  const std::string host_id = "11111111-2222-3333-4444-555555555555";
  UlvoQXC::Testing::EtcdFixture etcd;
  if (!etcd.Start(host_id)) {
    fprintf(stderr, "etcd did not start\n");
    return 1;
  }
  Guests g;
  if (!MakeGuests(1, host_id, &g)) return 1;
  double one = TimeCall(rounds, 1);
  DropGuests(&g);
  if (!MakeGuests(guests, host_id, &g)) return 1;
  double many = TimeCall(rounds, static_cast<unsigned>(guests));
  DropGuests(&g);
  if (one <= 0 || many <= 0) {
    fprintf(stderr, "get_usage_list failed\n");
    return 1;
  }
  printf("get_usage_list_1_guest_s: %.3f\n", one);
  printf("get_usage_list_%d_guests_s: %.3f\n", guests, many);
  printf("ratio_%d_to_1: %.3f\n", guests, many / one);
  return 0;
}
