// Benchmark fixture: several hosts of one cluster on this machine, sharing
// one etcd member. Each host is a real apihost process with the cluster
// module (WEBCLUSTER_MODULE) and the NAS system module (NXOAPI_MODULE, which
// serves compound requests), its own root and host id, a Host record
// pointing at its loopback port, and a number of running guests: Guest
// records in state running whose pid files name live sleeping processes, as
// a guest's QEMU process would be. This process plays host 0's front (the
// etcd member's root is its root, with host 0's id and the cluster key).
//
// Header only: each benchmark that includes it defines WEBCLUSTER_MODULE and
// NXOAPI_MODULE and links qxc_testing and webapi_testing.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/cluster/membership.h"
#include "testing/apihost_fixture.h"
#include "testing/etcd_fixture.h"

namespace bench {

// The best of `rounds` runs of fn, in seconds; negative when a run failed.
inline double Best(int rounds, const std::function<bool()>& fn) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (!fn()) return -1;
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

class HostsFixture {
 public:
  // Each Host record's memory (KiB): small, so that every running guest's
  // share of it is above zero and shows that its figures arrived.
  static constexpr int kRamSizeKiB = 64;

  ~HostsFixture() {
    for (pid_t p : pids_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    hosts_.clear();
  }

  // Starts `n_hosts` hosts with `guests` running guests each. False (with
  // a line on stderr) when anything fails.
  bool Up(int n_hosts, int guests) {
    for (int i = 0; i < n_hosts; ++i) ids_.push_back(UlvoQXC::Utils::GenerateUUID());
    if (!etcd_.Start(ids_[0])) {
      fprintf(stderr, "etcd did not start\n");
      return false;
    }
    const std::string key = UlvoQXC::Utils::GenerateUUID();
    const std::string key_file = etcd_.root() + "/etc/talvenor/cluster.key";
    std::ofstream(key_file) << key << "\n";
    std::filesystem::permissions(key_file, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
    for (int i = 0; i < n_hosts; ++i) {
      auto host = std::make_unique<talvenor::testing::ApiHost>();
      talvenor::testing::ApiHostOptions opt;
      opt.modules = {WEBCLUSTER_MODULE, NXOAPI_MODULE};
      opt.worker_user = "root";
      opt.workers = 4;
      opt.settings = {{"host_id", ids_[i]}, {"etcd_client_url", etcd_.client_url()}};
      std::string error;
      // One member identity of one test CA for every host (all are
      // 127.0.0.1), this process's own root included: members call each
      // other over member TLS.
      bool pki = host->Start(opt, &error) &&
                 (i == 0 || host->SetMemberFiles(hosts_[0]->member_ca(),
                                                 talvenor::testing::TestCrl(hosts_[0]->member_ca(), {}),
                                                 hosts_[0]->member()));
      if (!pki || !host->SetClusterKey(key) ||
          (i == 0 && !talvenor::testing::WriteMemberFiles(
                         etcd_.root(), host->member_ca(),
                         talvenor::testing::TestCrl(host->member_ca(), {}), host->member()))) {
        fprintf(stderr, "host %d did not start: %s\n", i, error.c_str());
        return false;
      }
      Json::Value rec(Json::objectValue);
      rec["ip"] = "127.0.0.1";
      rec["http_port"] = host->port();
      rec["https_port"] = host->https_port();
      rec["host_id"] = ids_[i];
      rec["hostname"] = "host" + std::to_string(i);
      rec["ram_size"] = kRamSizeKiB;
      namespace DB = UlvoQXC::DB;
      if (DB::Dashboard(DB::DashCate::Host, ids_[i]).Set(rec, DB::_k::object) != 0 ||
          !MakeGuests(guests, ids_[i], host->root())) {
        fprintf(stderr, "cannot write host %d's records\n", i);
        return false;
      }
      hosts_.push_back(std::move(host));
    }
    return true;
  }

  talvenor::testing::ApiHost& host(int i) { return *hosts_.at(i); }
  // Host i's id (host 0 is this process's own).
  const std::string& host_id(int i) const { return ids_.at(i); }

 private:
  bool MakeGuests(int n, const std::string& host_id, const std::string& root) {
    namespace DB = UlvoQXC::DB;
    const std::string dir = root + "/run/libvirt/qemu";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid < 0) return false;
      if (pid == 0) {
        for (;;) pause();
      }
      pids_.push_back(pid);
      const std::string id = UlvoQXC::Utils::GenerateUUID();
      Json::Value o(Json::objectValue);
      o[DB::_k::guest_id] = id;
      std::string name = "g";
      name += std::to_string(pids_.size());
      o[DB::_k::name] = name;
      o[DB::_k::host_id] = host_id;
      o[DB::_k::state] = 1;
      if (DB::Dashboard(DB::DashCate::Guest, id).Set(o, DB::_k::object) != 0) return false;
      std::ofstream(dir + "/" + id + ".pid") << pid << "\n";
    }
    return true;
  }

  UlvoQXC::Testing::EtcdFixture etcd_;
  std::vector<std::string> ids_;
  std::vector<std::unique_ptr<talvenor::testing::ApiHost>> hosts_;
  std::vector<pid_t> pids_;
};

}  // namespace bench
