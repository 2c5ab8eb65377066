// tvhosts: starts N harness hosts on this machine, each a fresh NAS outside
// any cluster in a network namespace of its own (198.51.100.<10+i>), with
// its own host root, and the web-API modules of a working host. It prints
// how to reach each one, then keeps them running until SIGINT, SIGTERM,
// SIGHUP (its terminal closed) or SIGQUIT, when it tears every one of them
// down (processes, namespaces, volumes, roots). A run killed outright
// leaves them to the next run, which removes them first.
//
// A host stopped with `tvhostctl stop` stays stopped: its web API (apihost,
// which this program runs for it) stops too, and starts again once
// `tvhostctl start` started the host again.
//
//   sudo env TALVENOR_BUILD_DIR=$PWD/build-test build-test/bin/tvhosts [N]
//
// Needs root (network namespaces) and a build of the modules it loads.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/readme_hosts.h"
#include "testing/btrfs_image.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  int n = 3;
  if (argc > 1) {
    char* end = nullptr;
    long v = std::strtol(argv[1], &end, 10);
    if (argc > 2 || end == argv[1] || *end != '\0' || v < 1 || v > 8) {
      std::fprintf(stderr, "usage: %s [number of hosts, 1 to 8; default 3]\n", argv[0]);
      return 2;
    }
    n = static_cast<int>(v);
  }
  if (std::getenv("TALVENOR_BUILD_DIR") == nullptr) {
    std::fprintf(stderr, "set TALVENOR_BUILD_DIR to the build folder (its bin/ and lib/)\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s needs root: it makes network namespaces\n", argv[0]);
    return 2;
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);

  talvenor::test::Cluster::CleanLeftovers();
  talvenor::test::Cluster c(talvenor::test::ReadmeHostsOptions(n));
  if (!c.Up()) {
    std::fprintf(stderr, "hosts did not start: %s\n", c.error().c_str());
    return 1;
  }
  // Each volume is unmounted before the cluster removes the host's root.
  std::vector<std::unique_ptr<talvenor::testing::BtrfsImage>> volumes;
  if (std::string err = talvenor::test::ReadmeHostsPrepare(c, &volumes); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;  // volumes first, then the cluster, as they are destroyed
  }
  std::printf("%d hosts up; administrator \"admin\", password %s\n\n", n,
              c.admin_password().c_str());
  std::printf("host  address          namespace            root\n");
  for (int i = 0; i < c.size(); ++i) {
    const auto& h = c.host(i);
    std::printf("h%-4d %-16s %-20s %s\n", i, h.addr.c_str(), h.netns.c_str(), h.root.c_str());
  }
  // What a host add passes as "fingerprint" (the host's own front shows the
  // same through ULVO.API.Info certificate, and apihost logs it at start).
  std::printf("\nHTTPS certificate SHA-256 fingerprints (host add's \"fingerprint\"):\n");
  for (int i = 0; i < c.size(); ++i)
    std::printf("h%-4d %s\n", i, c.HttpsFingerprint(i).c_str());
  std::printf("\nFront of host i: http://<address>:5000/webapi/entry.cgi, reached from its\n"
              "namespace, e.g.\n  ip netns exec %s curl -s http://%s:5000/webapi/entry.cgi "
              "-d '{...}'\nLog of host i: <root>/var/log/talvenor.log\n"
              "Stop all hosts: Ctrl-C here (or kill -TERM %d).\n",
              c.host(0).netns.c_str(), c.host(0).addr.c_str(), static_cast<int>(getpid()));
  std::fflush(stdout);
  // A host stop marks its root (qxc/services/service.h, HostStopped) until
  // the host's next start.
  std::vector<bool> stopped(c.size(), false);
  while (!g_stop) {
    for (int i = 0; i < c.size() && !g_stop; ++i) {
      const bool now = access((c.host(i).root + "/run/talvenor/host-stopped").c_str(), F_OK) == 0;
      if (now && c.ApiRuns(i)) {
        c.ApiStop(i);
        stopped[i] = true;
        std::printf("h%d stopped (tvhostctl stop): its web API stopped; `tvhostctl start` "
                    "starts it again\n",
                    i);
      } else if (!now && stopped[i]) {
        stopped[i] = false;
        if (c.ApiStart(i)) {
          std::printf("h%d started (tvhostctl start): its web API serves again\n", i);
        } else {
          std::printf("h%d started, but its web API did not: %s\n", i, c.error().c_str());
        }
      }
      std::fflush(stdout);
    }
    sleep(1);
  }
  std::printf("stopping...\n");
  std::fflush(stdout);
  volumes.clear();
  c.Teardown();
  return 0;
}
