// One repository host exporting many disks to many client hosts: the
// export daemons (ExportDaemons, one qemu-storage-daemon per client host,
// each with its TLS server credentials and an authorisation admitting that
// host alone, on 127.0.0.1, as the export service runs them) serving N
// disks used by the guests of H hosts (N/H each), then each disk handed
// over to the next host (the old host's export removed the hard way and
// confirmed gone, the new host's added: what a move or an HA recovery asks
// of the export; the two daemons worked on at once by two threads, as the
// export loop's workers do), then one host removed (its daemon ended)
// while a client of another host reads its export again and again, and
// while a guest of another host reads its disk through its proxy (the
// proxy's layout, qxc/export/proxy_node.h: a storage daemon holding the
// TLS client, its raw node served on a Unix socket; the reads 64 KiB each,
// one after another on one connection, as a guest's).
//
// Printed: the daemons' memory (the sum of their proportional set sizes,
// so libraries they share count once), the descriptors they and the
// manager hold, the hand-over times (median and maximum), the time to
// export and to end them, and the longest read of another host's client
// (a new connection each) and of another host's guest (through its proxy)
// during a host's removal against the longest while nothing happens.
//
//   bench_export_scale [--disks N] [--hosts H]
//     disks exported at once (1000); client hosts they are spread over (50)
//
// Stops adding disks, and says so, when the machine's available memory
// falls under 2 GiB. Needs root (the daemons' account and TLS folder).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qxc/ca/cluster_ca.h"
#include "qxc/export/export_account.h"
#include "qxc/export/export_daemon.h"
#include "qxc/services/qemu_tls.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "testing/export_io.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kAddr[] = "127.0.0.1";
constexpr int kBasePort = 21000;
constexpr long kMinAvailableKib = 2L << 20;

struct Opts {
  int disks = 1000;
  int hosts = 50;
};

int Fail(const std::string& what) {
  fprintf(stderr, "bench_export_scale: %s\n", what.c_str());
  return 1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// A field of /proc/meminfo or of a smaps_rollup, in KiB; -1 when missing.
long KibField(const std::string& path, const std::string& field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

long Descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// A disk id of number `i`.
std::string DiskId(int i) {
  char buf[40];
  snprintf(buf, sizeof(buf), "%08x-0000-4000-8000-%012x", 0x5ca1e000 + i, i);
  return buf;
}

// The daemons' pids, from the descriptions the export leaves.
std::vector<pid_t> DaemonPids(const std::string& run) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(run, ec)) {
    if (e.path().extension() != ".json") continue;
    Json::Value v;
    if (talvenor::JsonFromFile(e.path().string(), &v) && v["pid"].isInt64())
      pids.push_back(static_cast<pid_t>(v["pid"].asInt64()));
  }
  return pids;
}

struct Figures {
  int disks = 0;
  double start_s = 0;       // exporting every disk
  double pss_mib = 0;       // the daemons' PSS, idle
  double pss_after_mib = 0; // after the hand-overs
  long daemon_fds = 0;
  long manager_fds = 0;     // the manager's descriptors for its exports
  std::vector<double> handover_ms;
  double stop_s = 0;
};

void DaemonFigures(const std::string& run, double* pss_mib, long* fds) {
  long pss = 0, n = 0;
  for (pid_t pid : DaemonPids(run)) {
    const long k = KibField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
    if (k > 0) pss += k;
    n += Descriptors(pid);
  }
  *pss_mib = pss / 1024.0;
  if (fds) *fds = n;
}

// A client host's id and subject (its address 10.0.x.y).
std::string HostId(int h) {
  char buf[40];
  snprintf(buf, sizeof(buf), "%08x-1111-4000-8000-%012x", 0x7e570000 + h, h);
  return buf;
}
std::string HostAddr(int h) { return "10.0." + std::to_string(h / 200) + "." + std::to_string(h % 200 + 1); }

// Reads the first sector of export `name` at `port` with the identity in
// `dir`: its time in ms (-1 when it failed).
double ReadMs(int port, const std::string& name, const std::string& dir) {
  const auto t0 = Clock::now();
  const bool ok = UlvoQXC::Testing::QemuIoRuns(UlvoQXC::Testing::ExportImageArgs(port, name, dir),
                                               {"read 0 512"});
  return ok ? Ms(Clock::now() - t0) : -1;
}

// A guest's proxy of export `name` at `port` with the identity in `dir`:
// the client node, the raw node over it, served on Unix socket `sock` as
// export "d" (as qxc/export/proxy_node.h lays it out). Its pid, -1 when
// its socket did not come.
pid_t ProxyStart(int port, const std::string& name, const std::string& dir,
                 const std::string& sock) {
  unlink(sock.c_str());
  const std::vector<std::string> args = {
      "qemu-storage-daemon",
      "--object",
      UlvoQXC::Testing::ExportClientObject(dir) + ",verify-peer=on",
      "--blockdev",
      UlvoQXC::Testing::ExportImageOpts(port, name) + ",node-name=c",
      "--blockdev",
      "driver=raw,node-name=n,file=c",
      "--nbd-server",
      "addr.type=unix,addr.path=" + sock,
      "--export",
      "type=nbd,id=e,node-name=n,name=d"};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    putenv(const_cast<char*>(UlvoQXC::kExportDaemonMalloc));
    execvp(argv[0], argv.data());
    _exit(127);
  }
  for (int i = 0; i < 200 && pid > 0; ++i) {
    if (access(sock.c_str(), F_OK) == 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

// A guest's reads through the proxy on `sock`: a qemu-io of `n` reads of
// 64 KiB over the disk's first MiB, 2 ms apart; its output in `out`.
pid_t GuestReads(const std::string& sock, int n, const std::string& out) {
  return UlvoQXC::Testing::QemuIoStart({"-r", "-f", "raw", "nbd+unix:///d?socket=" + sock},
                                       UlvoQXC::Testing::ReadsOf64k(n, -1, 2), out);
}

struct Removal {
  double ms = 0;              // the removal itself
  double read_idle = 0;       // another host's client, longest at rest
  double read_during = 0;     // and during the removal
  double guest_idle = 0;      // another host's guest through its proxy, at rest
  double guest_during = 0;    // and during the removal
  int guest_reads_during = 0;
};

int Measure(const std::string& tmp, const Opts& o, uid_t uid, gid_t gid, const std::string& tls,
            const std::string& cli, Figures* f, Removal* r) {
  const std::string run = tmp + "/run/talvenor/diskexport";
  std::error_code ec;
  fs::remove_all(run, ec);
  const long fds_before = Descriptors(getpid());
  UlvoQXC::ExportDaemons exports(kAddr, kBasePort, run, tls, uid, gid);
  exports.Adopt("");
  struct End {
    UlvoQXC::ExportDaemons* e;
    ~End() { e->StopAll(); }
  } end{&exports};
  std::vector<UlvoQXC::HostWant> wants(static_cast<size_t>(o.hosts));
  for (int h = 0; h < o.hosts; ++h)
    wants[static_cast<size_t>(h)].dn = UlvoQXC::ClusterCaExportClientDn(HostAddr(h));
  std::vector<int> owner;
  const auto t0 = Clock::now();
  for (int i = 0; i < o.disks; ++i) {
    if (i % 50 == 0 && KibField("/proc/meminfo", "MemAvailable") < kMinAvailableKib) {
      fprintf(stderr, "bench_export_scale: memory short, %d disks exported of %d\n", i, o.disks);
      break;
    }
    const std::string file = tmp + "/disks/" + std::to_string(i) + ".raw";
    if (!fs::exists(file)) {
      std::ofstream(file).close();
      fs::resize_file(file, 1 << 20, ec);
    }
    const int h = i % o.hosts;
    wants[static_cast<size_t>(h)].disks[DiskId(i)] = file;
    owner.push_back(h);
  }
  for (int h = 0; h < o.hosts; ++h) {
    UlvoQXC::HostServed served;
    if (!exports.Serve(HostId(h), wants[static_cast<size_t>(h)], &served))
      return Fail("host " + std::to_string(h) + "'s disks were not exported");
  }
  f->disks = static_cast<int>(owner.size());
  f->start_s = Ms(Clock::now() - t0) / 1000;
  f->manager_fds = Descriptors(getpid()) - fds_before;
  DaemonFigures(run, &f->pss_mib, &f->daemon_fds);
  // Each disk to the next host: the old host's part first, then the new
  // host's, each daemon by a thread of its own.
  for (size_t i = 0; i < owner.size(); ++i) {
    const int from = owner[i], to = (from + 1) % o.hosts;
    const std::string disk = DiskId(static_cast<int>(i));
    const std::string file = wants[static_cast<size_t>(from)].disks[disk];
    const auto h0 = Clock::now();
    wants[static_cast<size_t>(from)].disks.erase(disk);
    UlvoQXC::HostServed a, b;
    bool ok_a = false;
    std::thread ta([&] { ok_a = exports.Serve(HostId(from), wants[static_cast<size_t>(from)], &a); });
    ta.join();
    wants[static_cast<size_t>(to)].disks[disk] = file;
    const bool ok_b = exports.Serve(HostId(to), wants[static_cast<size_t>(to)], &b);
    f->handover_ms.push_back(Ms(Clock::now() - h0));
    if (!ok_a || !ok_b || a.names.count(disk) || !b.names.count(disk))
      return Fail("disk " + std::to_string(i) + " was not handed over");
    owner[i] = to;
  }
  DaemonFigures(run, &f->pss_after_mib, nullptr);
  // Host 0 is removed while host 1's client reads its export, and while
  // a guest of host 1 reads its disk through its proxy.
  UlvoQXC::HostServed one;
  exports.Served(HostId(1), &one);
  if (one.names.empty()) return Fail("host 1 serves nothing");
  const std::string name = one.names.begin()->second;
  const std::string sock = tmp + "/proxy.sock";
  const pid_t proxy = ProxyStart(one.port, name, cli, sock);
  if (proxy < 0) return Fail("host 1's guest proxy did not start");
  struct EndProxy {
    pid_t pid;
    ~EndProxy() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } end_proxy{proxy};
  r->read_idle = 0;
  for (int i = 0; i < 10; ++i) r->read_idle = std::max(r->read_idle, ReadMs(one.port, name, cli));
  {
    const std::string out = tmp + "/guest_idle.out";
    const pid_t g = GuestReads(sock, 1000, out);
    int st = 0;
    if (g < 0 || waitpid(g, &st, 0) != g ||
        UlvoQXC::Testing::GoodReads(out, &r->guest_idle) != 1000) {
      std::ifstream in(out);
      std::string first;
      std::getline(in, first);
      return Fail("host 1's guest could not read through its proxy: " + first);
    }
  }
  const std::string guest_out = tmp + "/guest_removal.out";
  const pid_t guest = GuestReads(sock, 20000, guest_out);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<bool> done{false};
  std::thread removal([&] {
    const auto r0 = Clock::now();
    exports.End(HostId(0));
    r->ms = Ms(Clock::now() - r0);
    done = true;
  });
  r->read_during = 0;
  int reads = 0;
  while (!done || reads < 3) {
    const double ms = ReadMs(one.port, name, cli);
    if (ms < 0) {
      removal.join();
      kill(guest, SIGKILL);
      waitpid(guest, nullptr, 0);
      return Fail("host 1's client could not read during host 0's removal");
    }
    r->read_during = std::max(r->read_during, ms);
    ++reads;
  }
  removal.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool ran = kill(guest, SIGKILL) == 0;
  waitpid(guest, nullptr, 0);
  r->guest_reads_during = UlvoQXC::Testing::GoodReads(guest_out, &r->guest_during);
  if (!ran || r->guest_reads_during <= 0)
    return Fail("host 1's guest's reads failed or ended during host 0's removal");
  const auto s0 = Clock::now();
  exports.StopAll();
  f->stop_s = Ms(Clock::now() - s0) / 1000;
  return 0;
}

int Main(const Opts& o, const std::string& tmp) {
  talvenor::SetHostRoot(tmp);
  fs::create_directories(tmp + "/disks");
  UlvoQXC::CertPair ca;
  if (!UlvoQXC::ClusterCaMake(&ca) || UlvoQXC::ClusterCaWriteFiles(UlvoQXC::ClusterCaDir(), ca) ||
      UlvoQXC::ClusterCaWriteHostFiles(UlvoQXC::ClusterCaPkiDir(), ca, kAddr))
    return Fail("cannot make the cluster CA");
  uid_t uid;
  gid_t gid;
  if (UlvoQXC::ExportAccount(&uid, &gid) != 0) return Fail("no export account");
  const std::string tls = tmp + "/etc/talvenor/nbd/server";
  UlvoQXC::CertPair server, client;
  if (!UlvoQXC::ClusterCaIssueExportServer(ca, kAddr, &server) ||
      !UlvoQXC::ClusterCaIssueExportClient(ca, HostAddr(1), &client))
    return Fail("cannot issue the export pairs");
  if (!UlvoQXC::QemuTlsSharedDirWrite(tls, gid, ca.cert, "",
                                      {{"server-key.pem", server.key},
                                       {"server-cert.pem", server.cert}}))
    return Fail("cannot write the TLS folder");
  const std::string cli = tmp + "/client";
  if (!UlvoQXC::Testing::WriteExportClientDir(cli, ca.cert, client))
    return Fail("cannot write the client identity");
  // As the export service does: a descriptor per daemon must fit.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
      lim.rlim_cur < UlvoQXC::ExportDaemons::DescriptorsNeeded(kBasePort)) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, UlvoQXC::ExportDaemons::DescriptorsNeeded(kBasePort));
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  Figures many;
  Removal r;
  if (int rc = Measure(tmp, o, uid, gid, tls, cli, &many, &r); rc != 0) return rc;
  const double n = many.disks;
  printf("disks: %d\n", many.disks);
  printf("hosts: %d\n", o.hosts);
  printf("export_s: %.1f\n", many.start_s);
  printf("daemons_pss_mib: %.0f\n", many.pss_mib);
  printf("daemons_pss_mib_after_handovers: %.0f\n", many.pss_after_mib);
  printf("daemon_pss_mib_per_disk: %.3f\n", many.pss_mib / n);
  printf("daemon_fds: %ld\n", many.daemon_fds);
  printf("manager_fds: %ld\n", many.manager_fds);
  printf("handover_ms_median: %.1f\n", Median(many.handover_ms));
  printf("handover_ms_max: %.1f\n", Max(many.handover_ms));
  printf("removal_ms: %.1f\n", r.ms);
  printf("other_host_read_ms_max_idle: %.1f\n", r.read_idle);
  printf("other_host_read_ms_max_during_removal: %.1f\n", r.read_during);
  printf("other_host_read_during_removal_ratio_to_idle: %.2f\n",
         r.read_idle > 0 ? r.read_during / r.read_idle : 0);
  printf("other_host_guest_read_ms_max_idle: %.1f\n", r.guest_idle);
  printf("other_host_guest_reads_during_removal: %d\n", r.guest_reads_during);
  printf("other_host_guest_read_ms_max_during_removal: %.1f\n", r.guest_during);
  printf("other_host_guest_read_during_removal_ratio_to_idle: %.2f\n",
         r.guest_idle > 0 ? r.guest_during / r.guest_idle : 0);
  printf("stop_s: %.1f\n", many.stop_s);
  return many.disks == o.disks ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Opts o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0 || v > 50000) return Fail("bad value for " + k);
    if (k == "--disks") o.disks = static_cast<int>(v);
    else if (k == "--hosts") o.hosts = static_cast<int>(v);
    else return Fail("unknown option " + k);
  }
  if (argc % 2 == 0) return Fail("usage: bench_export_scale [--disks N] [--hosts H]");
  if (o.hosts < 2) return Fail("at least two hosts");
  char tmpl[] = "/tmp/bench_export_scale.XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("no temporary folder");
  const std::string tmp = tmpl;
  const int rc = Main(o, tmp);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
