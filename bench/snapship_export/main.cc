// Export and import of a chain of three btrfs snapshots through the export
// file, each as a ratio to the plain tool on the same chain in the same run:
// export against `btrfs send` of each snapshot (incremental against the one
// before) into plain files, import against `btrfs receive` of those files.
// Two loop-mounted images (source and destination); needs root.
//
// Usage: bench_snapship_export [MiB]   (data of the first snapshot; default 256)
#include <sys/wait.h>
#include <unistd.h>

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

double Seconds(const std::function<bool()>& fn, bool* ok) {
  auto t0 = std::chrono::steady_clock::now();
  *ok = fn() && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

  double best_send = 1e9, best_export = 1e9, best_receive = 1e9, best_import = 1e9;
  uint64_t file_bytes = 0, plain_bytes = 0;
  for (int round = 0; round < 2 && ok; ++round) {
    // Plain send of the chain into files.
    best_send =
        std::min(best_send, Seconds(
                                [&] {
                                  bool good = true;
                                  for (size_t i = 0; i < snaps.size(); ++i) {
                                    std::vector<std::string> args = {
                                        "send", "-q", "-f", out_dir + "/plain" + std::to_string(i)};
                                    if (i > 0) args.insert(args.end(), {"-p", snaps[i - 1]});
                                    args.push_back(snaps[i]);
                                    good = Tool(args) && good;
                                  }
                                  return good;
                                },
                                &ok));
    // The export job on the same chain.
    std::string token, file = out_dir + "/chain.exp";
    Utils::genToken(token);
    SnapExport prep;
    ok = prep.prepareToExport(token) == 0 && ok;
    best_export =
        std::min(best_export, Seconds(
                                  [&] {
                                    return RunInChild([&] {
                                             SnapExport job;
                                             return job.exportSnap(token, snaps, {}, "", "", file);
                                           }) == 0;
                                  },
                                  &ok));
    file_bytes = fs::file_size(file);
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
    // Parts of the export job's time, measured alone: the total-size
    // estimate it runs first and the MD5 pass over the written file.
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
    double digest = Seconds(
        [&] {
          SnapImportExportInstance inst(out_dir + "/chain.exp", "rb");
          std::string hex;
          return inst.OpenFile() &&
                 DigestFileRange(inst, fs::file_size(out_dir + "/chain.exp"), &hex);
        },
        &part_ok);
    printf("plain_send_seconds: %.3f\n", best_send);
    if (part_ok) {
      printf("export_part_size_estimate_seconds: %.3f\n", estimate);
      printf("export_part_md5_seconds: %.3f\n", digest);
    }
    printf("export_seconds: %.3f\n", best_export);
    printf("export_mib_per_s: %.1f\n", mb / best_export);
    printf("export_ratio_to_send: %.2f\n", best_export / best_send);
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
