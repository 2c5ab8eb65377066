// What the suites with writing test guests look at from outside: the
// guest's QEMU processes (on the whole machine, and in which harness host
// each runs), the pids of a host's services, and the counter blocks the
// guest's init wrote into its disk.
//
// A counter block is 4 KiB at its own place: "TVCOUNT n=<index> boot=<16
// hex>\n", zero-padded, at byte index * 4096 of the disk (the inits
// tests/cluster_ha/counter_init.c and tests/guest_netdisk/disk_init.c).
//
// Header only: a test that includes it links tvharness, qxc and guestlib.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/services/service.h"

namespace talvenor::test {

// The whole of a /proc file ("" once the process is gone).
inline std::string ProcText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The QEMU processes of guest `guest` on this machine, whichever host's
// namespace they run in (zombies left out).
inline std::vector<pid_t> QemuPids(const std::string& guest) {
  namespace fs = std::filesystem;
  NoForkNow quiet;  // watch threads call it while the test forks
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = ProcText("/proc/" + pid + "/cmdline");
    if (line.find("qemu") == std::string::npos || line.find("guest=" + guest) == std::string::npos)
      continue;
    const std::string stat = ProcText("/proc/" + pid + "/stat");
    const size_t close_at = stat.rfind(')');
    if (stat.empty() ||
        (close_at != std::string::npos && close_at + 2 < stat.size() && stat[close_at + 2] == 'Z'))
      continue;
    pids.push_back(static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10)));
  }
  return pids;
}

inline int QemuCount(const std::string& guest) { return static_cast<int>(QemuPids(guest).size()); }

// The harness host whose network namespace process `pid` runs in; -1 for
// none, -2 for a process gone (or ending: its namespaces are let go first).
inline int HostOfProcess(const Cluster& c, pid_t pid) {
  struct stat own;
  if (stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &own) != 0) return -2;
  for (int i = 0; i < c.size(); ++i) {
    struct stat ns;
    if (stat(("/run/netns/" + c.host(i).netns).c_str(), &ns) == 0 && ns.st_ino == own.st_ino &&
        ns.st_dev == own.st_dev)
      return i;
  }
  return -1;
}

// The host of each running QEMU process of guest `guest` (-1 for one
// outside the harness hosts), in no particular order; one that ended
// between the listing and the look (a migration's source) is left out.
inline std::vector<int> QemuHosts(const Cluster& c, const std::string& guest) {
  std::vector<int> hosts;
  for (pid_t pid : QemuPids(guest))
    if (int h = HostOfProcess(c, pid); h != -2) hosts.push_back(h);
  return hosts;
}

// The pid of service `service` of host `host` (0 when it does not run).
inline int HostServicePid(Cluster& c, int host, const std::string& service) {
  Json::Value pid;
  c.RunInJson(host, [&] { return Json::Value(UlvoQXC::QXCServicePid(service)); }, &pid);
  return pid.isInt() ? pid.asInt() : 0;
}

// What one 4 KiB block of a disk holds.
struct CounterBlock {
  long n = -1;       // the counter it names; -1 zeros, -2 anything else
  std::string boot;  // the boot that wrote it
};

// The blocks of the qcow2 image `file` (a path of host `host`), read with
// qemu-img beside a running guest; empty when it could not be read.
inline std::vector<CounterBlock> CounterBlocks(Cluster& c, int host, const std::string& file) {
  const std::string out = c.host(host).root + "/tmp/counters.raw";
  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  std::filesystem::remove(out);
  std::string text;
  if (c.ExecIn(host, {"/usr/bin/qemu-img", "dd", "-U", "-f", "qcow2", "-O", "raw", "bs=4096",
                      "if=" + file, "of=" + out},
               &text) != 0)
    return {};
  const std::string disk = ReadFile(out);
  std::vector<CounterBlock> blocks;
  for (size_t at = 0; at + 4096 <= disk.size(); at += 4096) {
    CounterBlock b;
    if (disk.compare(at, 10, "TVCOUNT n=") == 0) {
      const std::string line = disk.substr(at, disk.find('\n', at) - at);
      b.n = std::strtol(line.c_str() + 10, nullptr, 10);
      const size_t k = line.find(" boot=");
      if (k != std::string::npos) b.boot = line.substr(k + 6);
    } else {
      // (One comparison of the whole block: the tests poll this on a
      // disk of thousands of blocks.)
      static const char kZeros[4096] = {};
      b.n = std::memcmp(disk.data() + at, kZeros, sizeof kZeros) == 0 ? -1 : -2;
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// How many blocks from block `first` on hold their own counter (and were
// written by boot `boot`, when given), up to the first that does not.
inline size_t CountersInPlace(const std::vector<CounterBlock>& blocks, size_t first = 0,
                              const std::string& boot = "") {
  size_t n = first;
  while (n < blocks.size() && blocks[n].n == static_cast<long>(n) &&
         (boot.empty() || blocks[n].boot == boot))
    ++n;
  return n - first;
}

}  // namespace talvenor::test
