// Export and import of a chain of three btrfs snapshots through the export
// file, each as a ratio to baselines measured on the same chain in the same
// run: export against `btrfs send` of each snapshot (incremental against the
// one before) into plain files and against one MD5 pass over the export
// file's bytes (the larger of the two is the bound an export that hashes
// while it writes can reach), import against `btrfs receive` of the plain
// files. Every timed write goes to a new file, so no round pays for
// replacing the last one. Best of three rounds; the CPU seconds of those
// runs are printed too (the export does the work of both baselines at once,
// so on a busy machine its time follows their sum). Two loop-mounted images
// (source and destination); needs root.
//
// Usage: bench_snapship_export [MiB]   (data of the first snapshot; default 256)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "btrfsvol/btrfsvol.h"
#include "btrfsvol/process.h"
#include "snapship/receive_token.h"
#include "snapship/snap_export.h"
#include "snapship/snap_import.h"
#include "snapship/sync_status.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "testing/btrfs_image.h"

namespace {

using namespace UlvoBtrfsReplicaCore;
namespace fs = std::filesystem;

// CPU seconds (user and system) of this process and its waited-for
// children so far.
double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru;
    getrusage(who, &ru);
    total +=
        ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Wall-clock seconds of `fn`; `cpu` (when given) receives the CPU seconds it
// took, its child processes included.
double Seconds(const std::function<bool()>& fn, bool* ok, double* cpu = nullptr) {
  double c0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  *ok = fn() && *ok;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (cpu != nullptr) *cpu = CpuSeconds() - c0;
  return wall;
}

// Keeps the best (shortest) wall time and the CPU time of that run.
void KeepBest(double wall, double cpu, double* best_wall, double* best_cpu) {
  if (wall < *best_wall) {
    *best_wall = wall;
    *best_cpu = cpu;
  }
}

int RunInChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {talvenor::btrfs::RealBtrfsPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  return talvenor::btrfs::RunCapture(argv, &out, &err) == 0;
}

bool DeleteAll(const std::string& dir) {
  bool ok = true;
  for (const char* s : {"s3", "s2", "s1"}) {
    std::string p = dir + "/" + s;
    if (fs::exists(p)) ok = ULVOBtrfsDeleteSubvolFaultTolerant(p.c_str()) == 0 && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned mib = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 256;
  if (mib < 8) mib = 8;
  char tmpl[] = "/tmp/tv-bench-export-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  talvenor::SetHostRoot(root);
  std::string err;
  uint64_t image = (static_cast<uint64_t>(mib) * 8 + 1024) << 20;
  auto src = talvenor::testing::BtrfsImage::Create(root + "/src", image, &err);
  auto dst = talvenor::testing::BtrfsImage::Create(root + "/dst", image, &err);
  if (!src || !dst) {
    fprintf(stderr, "cannot make images: %s\n", err.c_str());
    fs::remove_all(root);
    return 1;
  }
  bool ok = true;
  std::string data = src->Path("data");
  ok = talvenor::testing::CreateSubvolume(data, &err) && ok;
  ok = talvenor::testing::FillSampleTree(data, 3, 8, &err) && ok;
  ok = talvenor::testing::WriteRandomFile(data + "/a.img", static_cast<uint64_t>(mib) << 20, 1) &&
       ok;
  fs::create_directories(src->Path("snaps"));
  std::vector<std::string> snaps;
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) {
      ok = talvenor::testing::WriteRandomFile(data + "/b" + std::to_string(i) + ".img",
                                              static_cast<uint64_t>(mib / 4) << 20, 10 + i) &&
           ok;
    }
    std::string snap = src->Path("snaps/s" + std::to_string(i));
    ok = talvenor::testing::TakeSnapshot(data, snap, true, &err) && ok;
    snaps.push_back(snap);
  }
  if (!ok) {
    fprintf(stderr, "cannot build the snapshot chain: %s\n", err.c_str());
    return 1;
  }
  sync();
  std::string out_dir = root + "/out";
  fs::create_directories(out_dir);
  std::string plain_recv = dst->Path("plain");
  std::string job_recv = dst->Path("job");
  fs::create_directories(plain_recv);
  fs::create_directories(job_recv);

  double best_send = 1e9, best_export = 1e9, best_md5 = 1e9, best_receive = 1e9, best_import = 1e9;
  double send_cpu = 0, export_cpu = 0, md5_cpu = 0, cpu = 0, wall = 0;
  uint64_t file_bytes = 0, plain_bytes = 0;
  for (int round = 0; round < 3 && ok; ++round) {
    for (const auto& e : fs::directory_iterator(out_dir)) fs::remove(e.path());
    sync();
    // Plain send of the chain into files.
    wall = Seconds(
        [&] {
          bool good = true;
          for (size_t i = 0; i < snaps.size(); ++i) {
            std::vector<std::string> args = {"send", "-q", "-f",
                                             out_dir + "/plain" + std::to_string(i)};
            if (i > 0) args.insert(args.end(), {"-p", snaps[i - 1]});
            args.push_back(snaps[i]);
            good = Tool(args) && good;
          }
          return good;
        },
        &ok, &cpu);
    KeepBest(wall, cpu, &best_send, &send_cpu);
    // The export job on the same chain.
    std::string token, file = out_dir + "/chain.exp";
    Utils::genToken(token);
    SnapExport prep;
    ok = prep.prepareToExport(token) == 0 && ok;
    wall = Seconds(
        [&] {
          return RunInChild([&] {
                   SnapExport job;
                   return job.exportSnap(token, snaps, {}, "", "", file);
                 }) == 0;
        },
        &ok, &cpu);
    KeepBest(wall, cpu, &best_export, &export_cpu);
    file_bytes = fs::file_size(file);
    // One MD5 pass over the same bytes, as they sit in the page cache.
    wall = Seconds(
        [&] {
          SnapImportExportInstance inst(file, "rb");
          std::string hex;
          return inst.OpenFile() && DigestFileRange(inst, file_bytes, &hex);
        },
        &ok, &cpu);
    KeepBest(wall, cpu, &best_md5, &md5_cpu);
    plain_bytes = 0;
    for (int i = 0; i < 3; ++i)
      plain_bytes += fs::file_size(out_dir + "/plain" + std::to_string(i));
    // Plain receive from the files, then the import job.
    ok = DeleteAll(plain_recv) && DeleteAll(job_recv) && ok;
    ok = Tool({"subvolume", "sync", dst->mount_point()}) && ok;
    sync();
    best_receive = std::min(
        best_receive, Seconds(
                          [&] {
                            bool good = true;
                            for (int i = 0; i < 3; ++i)
                              good = Tool({"receive", "-q", "-f",
                                           out_dir + "/plain" + std::to_string(i), plain_recv}) &&
                                     good;
                            return good;
                          },
                          &ok));
    sync();
    std::string recv_token;
    ok = RecvToken::genRecvToken(job_recv, recv_token) == 0 && ok;
    SnapImport iprep;
    ok = iprep.prepareToImport(recv_token, file, job_recv) == 0 && ok;
    best_import =
        std::min(best_import, Seconds(
                                  [&] {
                                    return RunInChild([&] {
                                             SnapImport job;
                                             std::vector<std::string> imported;
                                             return job.importSnap(recv_token, job_recv, "", file,
                                                                   "", imported);
                                           }) == 0;
                                  },
                                  &ok));
    sync();
  }
  if (!ok) {
    fprintf(stderr, "a run failed\n");
  } else {
    double mb = static_cast<double>(plain_bytes) / (1 << 20);
    printf("stream_mib: %.1f\n", mb);
    printf("export_file_overhead_bytes: %lld\n",
           static_cast<long long>(file_bytes) - static_cast<long long>(plain_bytes));
    // Part of the export job's time, measured alone: the total-size
    // estimate it runs first.
    bool part_ok = true;
    double estimate = Seconds(
        [&] {
          FILE* stream = nullptr;
          unsigned long long size = 0;
          SyncStatus st;
          std::string t;
          Utils::genToken(t);
          bool good = SyncStatus::initSyncStatus(st, t) &&
                      SyncStatus::getTotalSize(snaps, "", {}, size, &stream) && stream != nullptr &&
                      st.setTotalSize(stream);
          if (stream != nullptr) fclose(stream);
          return good;
        },
        &part_ok);
    printf("plain_send_seconds: %.3f\n", best_send);
    printf("md5_seconds: %.3f\n", best_md5);
    if (part_ok) printf("export_part_size_estimate_seconds: %.3f\n", estimate);
    printf("export_seconds: %.3f\n", best_export);
    printf("export_mib_per_s: %.1f\n", mb / best_export);
    printf("export_ratio_to_send: %.2f\n", best_export / best_send);
    printf("export_ratio_to_md5: %.2f\n", best_export / best_md5);
    printf("export_ratio_to_max_send_md5: %.2f\n", best_export / std::max(best_send, best_md5));
    // CPU time of the same runs: the export does the work of both baselines
    // at once, so on a busy machine its time follows the sum.
    printf("plain_send_cpu_seconds: %.3f\n", send_cpu);
    printf("md5_cpu_seconds: %.3f\n", md5_cpu);
    printf("export_cpu_seconds: %.3f\n", export_cpu);
    printf("export_cpu_ratio_to_send_plus_md5: %.2f\n", export_cpu / (send_cpu + md5_cpu));
    printf("plain_receive_seconds: %.3f\n", best_receive);
    printf("import_seconds: %.3f\n", best_import);
    printf("import_mib_per_s: %.1f\n", mb / best_import);
    printf("import_ratio_to_receive: %.2f\n", best_import / best_receive);
  }
  src.reset();
  dst.reset();
  fs::remove_all(root);
  return ok ? 0 : 1;
}
