// Replica export/import benchmark, on one host (a temporary root with a
// loop-mounted btrfs volume, a local replica whose peer requests run in
// process):
//  (a) the baseline: snapship's SnapExport and SnapImport jobs run directly
//      on one snapshot of MiB random data;
//  (b) the replica engine: SnapExportBegin/Start and SnapImportBegin/Start
//      of the same snapshot (each job in a forked child);
// each the median of its rounds (the two sides alternate which runs first),
// printed with (a)/(b) as speed ratios. The engine's import begin reads the
// file's snapshot names, which the job alone does not.
//
// Needs root and loop devices.
// Usage: bench_webreplica_export [MiB [rounds]]   (defaults 512 and 3)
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
#include "snapship/snap_export.h"
#include "snapship/snap_import.h"
#include "snapship/utils.h"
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

void Clear(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    ULVOBtrfsDeleteSubvolFaultTolerant(e.path().c_str());
}

// snapship's export job alone; seconds, or -1.
double ExportAlone(const std::string& snap, const std::string& file) {
  std::string token;
  if (!UlvoBtrfsReplicaCore::Utils::genToken(token)) return -1;
  double t0 = Now();
  UlvoBtrfsReplicaCore::SnapExport job;
  if (job.prepareToExport(token) != 0) return -1;
  if (job.exportSnap(token, {snap}, {}, "", "", file) != 0) return -1;
  return Now() - t0;
}

// snapship's import job alone into `dir`; seconds, or -1.
double ImportAlone(const std::string& file, const std::string& dir) {
  std::string token;
  if (UlvoBtrfsReplicaCore::RecvToken::genRecvToken(dir, token) != 0) return -1;
  double t0 = Now();
  UlvoBtrfsReplicaCore::SnapImport job;
  std::vector<std::string> got;
  if (job.prepareToImport(token, file, dir) != 0) return -1;
  if (job.importSnap(token, dir, dir, file, "", got) != 0) return -1;
  return Now() - t0;
}

double ExportEngine(const std::string& id, const std::string& name, const std::string& file) {
  double t0 = Now();
  SnapReplica engine(id);
  if (engine.SnapExportBegin() != 0) return -1;
  if (engine.SnapExportStart(file, "", {name}, "", {}) != 0) return -1;
  return Now() - t0;
}

// Seconds of the last engine import's begin.
double g_import_begin = 0;

double ImportEngine(const std::string& id, const std::string& file, const std::string& dir) {
  double t0 = Now();
  SnapReplica engine(id);
  std::vector<std::string> names, got;
  if (engine.SnapImportBegin(file, names) != 0) return -1;
  g_import_begin = Now() - t0;
  if (engine.SnapImportStart(file, "", dir, dir, got) != 0) return -1;
  return Now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_webreplica_export [MiB [rounds]]\n");
    return 2;
  }
  char tmpl[] = "/tmp/bench_webreplica_export_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  talvenor::SetHostRoot(root);
  WriteText(root + "/etc.defaults/VERSION", "buildnumber=\"24100\"\nsmallfixnumber=\"2\"\n");
  WriteText(root + "/var/packages/Talvenor/INFO", "version=\"1.0.0-0100\"\n");
  ULVO::SetAdminResolver([](const std::string&) { return true; });
  ULVO::RegisterAPITable(GetAPITable());

  std::string error;
  std::string vol = root + "/volume1";
  auto img = talvenor::testing::BtrfsImage::Create(vol, (mib * 4 + 768) << 20, &error);
  if (!img) {
    std::fprintf(stderr, "volume: %s\n", error.c_str());
    return 1;
  }
  int rc = 1;
  do {
    std::string share = vol + "/share", dst = vol + "/dst", base = vol + "/base";
    std::string files = vol + "/files";
    for (const std::string& d : {share, dst, base, files}) fs::create_directories(d);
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
    std::vector<double> ea, ee, ia, ie, ib;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
      std::string fa = files + "/alone.export", fe = files + "/engine.export";
      // Odd rounds run the engine first, so neither side gains from order.
      bool engine_first = r % 2 == 1;
      double a = 0, e = 0, b = 0, f = 0;
      for (int k = 0; k < 2; ++k) {
        Sync();
        if ((k == 0) != engine_first) a = ExportAlone(share + "/s1", fa);
        else e = ExportEngine(id, "s1", fe);
      }
      for (int k = 0; k < 2; ++k) {
        Sync();
        if ((k == 0) != engine_first) {
          b = ImportAlone(fa, base);
          Clear(base);
        } else {
          f = ImportEngine(id, fe, dst);  // into the replica's other folder
          Clear(dst);
        }
      }
      fs::remove(fa);
      fs::remove(fe);
      ok = a > 0 && e > 0 && b > 0 && f > 0;
      if (!ok)
        std::fprintf(stderr, "round %d: export %.3f/%.3f import %.3f/%.3f\n", r, a, e, b, f);
      ea.push_back(a);
      ee.push_back(e);
      ia.push_back(b);
      ie.push_back(f);
      ib.push_back(g_import_begin);
    }
    if (!ok) break;
    double a = Median(ea), e = Median(ee), b = Median(ia), f = Median(ie);
    std::printf("webreplica_export_mib: %llu\nrounds: %d\n", static_cast<unsigned long long>(mib),
                rounds);
    std::printf("export_alone_s: %.3f\nexport_engine_s: %.3f\n", a, e);
    std::printf("export_engine_speed_ratio_to_job: %.3f\n", a / e);
    std::printf("import_alone_s: %.3f\nimport_engine_s: %.3f\n", b, f);
    std::printf("import_engine_speed_ratio_to_job: %.3f\n", b / f);
    std::printf("import_engine_begin_s: %.3f\n", Median(ib));
    rc = 0;
  } while (false);
  img.reset();
  fs::remove_all(root);
  return rc;
}
