// Replica send benchmark, on one host (a temporary root with a loop-mounted
// btrfs volume, the snapshot receiver on loopback):
//  (a) the baseline: snapship's SnapSender alone sends one snapshot of
//      MiB random data into a fresh folder (token from the receive-token map);
//  (b) the replica engine sends the same snapshot through SnapSendBegin and
//      SnapSendStart of a local replica, whose peer requests run in process;
// each the median of its rounds, printed with (b)/(a) as a speed ratio.
// Then the cost of begin+start for a small snapshot when the share holds
// 200 snapshots, against the sender alone for the same snapshot.
//
// Needs root and loop devices.
// Usage: bench_webreplica_send [MiB [rounds]]   (defaults 512 and 3)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_table.h"
#include "btrfsvol/btrfsvol.h"
#include "sitelink/dr_node.h"
#include "snapship/receive_token.h"
#include "snapship/snap_send.h"
#include "snapship/testing/receiver_server.h"
#include "talvenor/hostroot.h"
#include "testing/btrfs_image.h"
#include "webapi/registry.h"
#include "replica/snap_replica.h"

extern "C" APITableEntry* GetAPITable();

namespace {

namespace fs = std::filesystem;
using UlvoBtrfsReplica::SnapReplica;

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

void Sync() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// The sender alone: one snapshot into `dir`; seconds, or -1.
double SendAlone(const std::string& snap, const std::string& dir, int port) {
  fs::create_directories(dir);
  std::string token;
  if (UlvoBtrfsReplicaCore::RecvToken::genRecvToken(dir, token) != 0) return -1;
  double t0 = Now();
  UlvoBtrfsReplicaCore::SnapSender sender;
  if (sender.prepareToSend(token, "127.0.0.1", port, false) != 0) return -1;
  std::vector<std::string> list = {snap};
  if (sender.sendSnapshot(token, list, "", {}) != 0) return -1;
  return Now() - t0;
}

// The engine: begin and start of `name` for the replica; seconds, or -1.
double SendEngine(const std::string& id, const std::string& name, int port) {
  double t0 = Now();
  SnapReplica engine(id);
  if (engine.SnapSendBegin("127.0.0.1", static_cast<unsigned>(port), false) != 0) return -1;
  if (engine.SnapSendStart({name}, "", {}) != 0) return -1;
  return Now() - t0;
}

void Clear(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    ULVOBtrfsDeleteSubvolFaultTolerant(e.path().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_webreplica_send [MiB [rounds]]\n");
    return 2;
  }
  char tmpl[] = "/tmp/bench_webreplica_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  talvenor::SetHostRoot(root);
  WriteText(root + "/etc.defaults/VERSION", "buildnumber=\"24100\"\nsmallfixnumber=\"2\"\n");
  WriteText(root + "/var/packages/Talvenor/INFO", "version=\"1.0.0-0100\"\n");
  WriteText(root + "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config",
            "receive_token_timeout=600\n");
  ULVO::SetAdminResolver([](const std::string&) { return true; });
  ULVO::RegisterAPITable(GetAPITable());

  std::string error;
  std::string vol = root + "/volume1";
  auto img = talvenor::testing::BtrfsImage::Create(vol, (mib * 3 + 768) << 20, &error);
  if (!img) {
    std::fprintf(stderr, "volume: %s\n", error.c_str());
    return 1;
  }
  int port = 0;
  pid_t server = snapship_test::StartReceiverServer(
      [](const std::function<int()>& fn) {
        pid_t pid = fork();
        if (pid == 0) _exit(fn());
        return pid;
      },
      root, 0, &port);
  if (server <= 0) {
    std::fprintf(stderr, "receiver did not start\n");
    return 1;
  }
  int rc = 1;
  do {
    std::string share = vol + "/share", dst = vol + "/dst", base = vol + "/base";
    fs::create_directories(share);
    fs::create_directories(dst);
    if (!talvenor::testing::CreateSubvolume(vol + "/src", &error) ||
        !talvenor::testing::WriteRandomFile(vol + "/src/blob", mib << 20, 7) ||
        !talvenor::testing::TakeSnapshot(vol + "/src", share + "/s1", true, &error)) {
      std::fprintf(stderr, "data: %s\n", error.c_str());
      break;
    }
    std::string id;
    if (SnapReplica::Create(share, dst, UlvoDRNode::DRNode::getLocalNodeId(), Json::Value(),
                            Json::Value(), id, true) != 0) {
      std::fprintf(stderr, "replica create failed\n");
      break;
    }
    std::vector<double> alone, engine;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
      Sync();
      double a = SendAlone(share + "/s1", base, port);
      Clear(base);
      Sync();
      double e = SendEngine(id, "s1", port);
      Clear(dst);
      ok = a > 0 && e > 0;
      alone.push_back(a);
      engine.push_back(e);
    }
    if (!ok) {
      std::fprintf(stderr, "a send failed\n");
      break;
    }
    double a = Median(alone), e = Median(engine);
    std::printf("webreplica_send_mib: %llu\nrounds: %d\n", static_cast<unsigned long long>(mib),
                rounds);
    std::printf("sender_alone_s: %.3f\nsender_alone_mib_per_s: %.1f\n", a, mib / a);
    std::printf("engine_s: %.3f\nengine_mib_per_s: %.1f\n", e, mib / e);
    std::printf("engine_speed_ratio_to_sender: %.3f\n", a / e);

    // Begin+start overhead with 200 snapshots in the share.
    if (!talvenor::testing::CreateSubvolume(vol + "/small", &error)) break;
    for (int i = 0; i < 200; ++i)
      talvenor::testing::TakeSnapshot(vol + "/small", share + "/n" + std::to_string(i), true,
                                      &error);
    std::vector<double> small_alone, small_engine;
    for (int r = 0; r < rounds && ok; ++r) {
      double sa = SendAlone(share + "/n0", base, port);
      Clear(base);
      double se = SendEngine(id, "n0", port);
      Clear(dst);
      ok = sa > 0 && se > 0;
      small_alone.push_back(sa);
      small_engine.push_back(se);
    }
    if (!ok) {
      std::fprintf(stderr, "a small send failed\n");
      break;
    }
    double sa = Median(small_alone), se = Median(small_engine);
    std::printf("snapshots_in_share: 201\n");
    std::printf("small_sender_alone_ms: %.1f\nsmall_engine_ms: %.1f\n", sa * 1e3, se * 1e3);
    std::printf("begin_start_overhead_ms: %.1f\nsmall_engine_ratio_to_sender: %.2f\n",
                (se - sa) * 1e3, se / sa);
    rc = 0;
  } while (false);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  img.reset();
  fs::remove_all(root);
  return rc;
}
