// The shared entry of the two-host replication benchmarks: arguments
// [MiB [rounds]], the build directory the harness runs apihost and the
// modules from (this program's own build when TALVENOR_BUILD_DIR is unset),
// then Bench::Up, Bench::Run and Bench::Down.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

template <typename Bench, typename Cluster>
int ReplicaBenchMain(int argc, char** argv, const char* name, uint64_t default_mib) {
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : default_mib;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  if (mib == 0 || rounds <= 0) {
    fprintf(stderr, "usage: %s [MiB [rounds]]\n", name);
    return 2;
  }
  if (!getenv("TALVENOR_BUILD_DIR")) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
      perror("readlink");
      return 1;
    }
    self[n] = '\0';
    setenv("TALVENOR_BUILD_DIR",
           std::filesystem::path(self).parent_path().parent_path().c_str(), 1);
  }
  Cluster::CleanLeftovers();
  if (!Bench::Up(mib, rounds)) {
    Bench::Down();
    return 1;
  }
  int rc = Bench::Run(mib, rounds);
  Bench::Down();
  return rc;
}
