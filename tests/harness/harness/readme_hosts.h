// The hosts `tvhosts` starts for the README's "A cluster of three hosts on
// one machine": fresh NAS hosts outside any cluster, each in a network
// namespace of its own (198.51.100.<10+i>) with its own root, the web-API
// modules of a working host, HTTPS on 5001 and a 512 MiB btrfs "/volume1".
// Suites that follow the README's road start exactly these.
//
// Header only: a program that includes it links tvharness and btrfs_testing.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "testing/btrfs_image.h"

namespace talvenor::test {

// The options of `n` such hosts (the build folder from TALVENOR_BUILD_DIR).
inline ClusterOptions ReadmeHostsOptions(int n) {
  ClusterOptions o;
  o.hosts = n;
  o.standalone = true;
  o.modules = {"libwebfront.so",   "libwebcluster.so", "libnxoapi.so",   "libnxofront.so",
               "libwebreplica.so", "libdrnodeapi.so",  "libdrplanapi.so"};
  o.workers = 3;
  // HTTPS: a join hands the new host the cluster's secrets over https only,
  // to the certificate whose fingerprint the host shows.
  o.https_port = 5001;
  // Replication between the hosts: plain http between them, a serial
  // number for their DR nodes, the replica driver of this build.
  o.extra_settings = {"cred_plain_http=allow", "serial=TVHOSTS0001",
                      "tvreplica_bin=" + BuildDir() + "/bin/tvreplica"};
  return o;
}

// What a host needs beyond the cluster once its hosts are up: the NAS
// version files a snapshot send reads, and each host's "/volume1" (into
// `volumes`, host i's at i; unmount them before the hosts go). "" or what
// failed.
inline std::string ReadmeHostsPrepare(
    Cluster& c, std::vector<std::unique_ptr<talvenor::testing::BtrfsImage>>* volumes) {
  for (int i = 0; i < c.size(); ++i) {
    const std::string r = c.host(i).root;
    std::filesystem::create_directories(r + "/etc.defaults");
    std::filesystem::create_directories(r + "/var/packages/Talvenor");
    std::ofstream(r + "/etc.defaults/VERSION")
        << "majorversion=\"7\"\nminorversion=\"2\"\nbuildnumber=\"24100\"\n"
           "smallfixnumber=\"2\"\n";
    std::ofstream(r + "/var/packages/Talvenor/INFO") << "version=\"1.0.0-0100\"\n";
  }
  for (int i = 0; i < c.size(); ++i) {
    std::string err;
    auto v = talvenor::testing::BtrfsImage::Create(c.host(i).root + "/volume1", 512ull << 20, &err);
    if (!v) return "no btrfs volume for h" + std::to_string(i) + ": " + err;
    volumes->push_back(std::move(v));
  }
  return "";
}

}  // namespace talvenor::test
