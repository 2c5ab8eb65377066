// One repository host exporting many disks: the export daemons
// (ExportDaemons, one qemu-storage-daemon per disk, each with its TLS
// server credentials and authorisation on 127.0.0.1, as the export
// service runs them) serving N disks, each admitting one host, then each
// disk handed over to another host (the authorisation changed, the first
// host's export removed the hard way and confirmed gone, the second's
// added: what a move or an HA recovery asks of the export).
//
// Printed: the daemons' memory (the sum of their proportional set sizes,
// so libraries they share count once), the descriptors they and the
// manager hold, the hand-over times (median and maximum), and the time to
// export and to end them. The baseline is the same host exporting a single
// disk in the same run; ratios are to it (per disk for memory and
// descriptors).
//
//   bench_export_scale [--disks N] [--handovers H]
//     disks exported at once (1000); hand-overs of the single disk for the
//     baseline's figures (20)
//
// Stops adding disks, and says so, when the machine's available memory
// falls under 2 GiB. Needs root (the daemons' account and TLS folder).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxc/export/export_account.h"
#include "qxc/export/export_daemon.h"
#include "qxc/services/cluster_ca.h"
#include "qxc/services/qemu_tls.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kAddr[] = "127.0.0.1";
constexpr int kBasePort = 21000;
constexpr long kMinAvailableKib = 2L << 20;

struct Opts {
  int disks = 1000;
  int handovers = 20;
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

// Exports `disks` disks to host A, hands each over to host B (and, for a
// single disk, back and forth `rounds` times), ends them all.
int Measure(const std::string& tmp, int disks, int rounds, uid_t uid, gid_t gid,
            const std::string& tls, const std::string& dn_a, const std::string& dn_b,
            Figures* f) {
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
  std::vector<UlvoQXC::ExportSpec> specs;
  const auto t0 = Clock::now();
  for (int i = 0; i < disks; ++i) {
    if (i % 50 == 0 && KibField("/proc/meminfo", "MemAvailable") < kMinAvailableKib) {
      fprintf(stderr, "bench_export_scale: memory short, %d disks exported of %d\n", i, disks);
      break;
    }
    UlvoQXC::ExportSpec spec;
    spec.file = tmp + "/disks/" + std::to_string(i) + ".raw";
    spec.format = "raw";
    if (!fs::exists(spec.file)) {
      std::ofstream(spec.file).close();
      fs::resize_file(spec.file, 1 << 20, ec);
    }
    spec.clients = {{"host-a", dn_a}};
    int port = 0;
    std::map<std::string, std::string> names;
    if (!exports.Serve(DiskId(i), spec, &port, &names))
      return Fail("disk " + std::to_string(i) + " was not exported");
    specs.push_back(spec);
  }
  f->disks = static_cast<int>(specs.size());
  f->start_s = Ms(Clock::now() - t0) / 1000;
  f->manager_fds = Descriptors(getpid()) - fds_before;
  DaemonFigures(run, &f->pss_mib, &f->daemon_fds);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < specs.size(); ++i) {
      auto& spec = specs[i];
      const bool to_b = spec.clients.count("host-a") > 0;
      spec.clients = to_b ? std::map<std::string, std::string>{{"host-b", dn_b}}
                          : std::map<std::string, std::string>{{"host-a", dn_a}};
      int port = 0;
      std::map<std::string, std::string> names;
      const auto h0 = Clock::now();
      const bool ok = exports.Serve(DiskId(static_cast<int>(i)), spec, &port, &names);
      f->handover_ms.push_back(Ms(Clock::now() - h0));
      if (!ok || names.size() != 1 || !names.count(to_b ? "host-b" : "host-a"))
        return Fail("disk " + std::to_string(i) + " was not handed over");
    }
  }
  DaemonFigures(run, &f->pss_after_mib, nullptr);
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
  if (!UlvoQXC::QemuTlsDirWrite(tls, "server", gid)) return Fail("cannot write the TLS folder");
  const std::string dn_a = UlvoQXC::ClusterCaExportClientDn("10.0.0.1");
  const std::string dn_b = UlvoQXC::ClusterCaExportClientDn("10.0.0.2");
  if (dn_a.empty() || dn_b.empty()) return Fail("no export-client subjects");
  // As the export service does: a descriptor per daemon must fit.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
      lim.rlim_cur < UlvoQXC::ExportDaemons::DescriptorsNeeded(kBasePort)) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, UlvoQXC::ExportDaemons::DescriptorsNeeded(kBasePort));
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  Figures one, many;
  if (int rc = Measure(tmp, 1, o.handovers, uid, gid, tls, dn_a, dn_b, &one); rc != 0) return rc;
  if (int rc = Measure(tmp, o.disks, 1, uid, gid, tls, dn_a, dn_b, &many); rc != 0) return rc;

  const double n = many.disks;
  printf("disks: %d\n", many.disks);
  printf("export_s: %.1f\n", many.start_s);
  printf("export_s_per_disk_ratio_to_one: %.2f\n", many.start_s / n / one.start_s);
  printf("daemons_pss_mib: %.0f\n", many.pss_mib);
  printf("daemons_pss_mib_after_handovers: %.0f\n", many.pss_after_mib);
  printf("daemon_pss_mib_per_disk: %.2f\n", many.pss_mib / n);
  printf("daemon_pss_mib_one_disk: %.2f\n", one.pss_mib);
  printf("daemon_pss_per_disk_ratio_to_one: %.2f\n", many.pss_mib / n / one.pss_mib);
  printf("daemon_fds: %ld\n", many.daemon_fds);
  printf("daemon_fds_per_disk_ratio_to_one: %.2f\n",
         static_cast<double>(many.daemon_fds) / n / static_cast<double>(one.daemon_fds));
  printf("manager_fds: %ld\n", many.manager_fds);
  printf("manager_fds_one_disk: %ld\n", one.manager_fds);
  printf("handover_ms_median: %.1f\n", Median(many.handover_ms));
  printf("handover_ms_max: %.1f\n", Max(many.handover_ms));
  printf("handover_ms_median_one_disk: %.1f\n", Median(one.handover_ms));
  printf("handover_ms_max_one_disk: %.1f\n", Max(one.handover_ms));
  printf("handover_median_ratio_to_one: %.2f\n", Median(many.handover_ms) / Median(one.handover_ms));
  printf("handover_max_ratio_to_one: %.2f\n", Max(many.handover_ms) / Max(one.handover_ms));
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
    else if (k == "--handovers") o.handovers = static_cast<int>(v);
    else return Fail("unknown option " + k);
  }
  if (argc % 2 == 0) return Fail("usage: bench_export_scale [--disks N] [--handovers H]");
  char tmpl[] = "/tmp/bench_export_scale.XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("no temporary folder");
  const std::string tmp = tmpl;
  const int rc = Main(o, tmp);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
