// Snapshot transfer between two sites: the same read-only snapshot moved
//  (a) through a local `btrfs send | btrfs receive` pipe (the baseline),
//  (b) by the sender to the receiver server over plain TCP,
//  (c) the same over TLS,
// each into a fresh folder of the other site's volume, the destination
// synced and the page cache dropped before every run. The sites are two
// network namespaces joined by a veth pair, each with its own btrfs volume on
// a loop-mounted image. Times are printed as ratios to (a), with the CPU of
// the sending side (sender and its btrfs send) and of the receiving side
// (session and its btrfs receive). Finally the time one pause-and-resume
// cycle adds to a send, both with the receiver keeping a backup every 64 MiB.
//
// Needs root, loop devices and the ip tool.
// Usage: bench_snapship_transfer [MiB [rounds]]   (defaults 512 and 3; each
// figure of the transfers is the median of its rounds)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "btrfsvol/btrfsvol.h"
#include "snapship/receive_token.h"
#include "snapship/snap_receive.h"
#include "snapship/snap_send.h"
#include "snapship/ssl.h"
#include "snapship/sync_status.h"
#include "snapship/testing/netns_sites.h"
#include "snapship/testing/test_certs.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "testing/btrfs_image.h"
#include "snapship/testing/receiver_server.h"

namespace {

using namespace UlvoBtrfsReplicaCore;
using testing::NetnsSites;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char* kConfig = "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config";

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void DropCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

void SyncVolume(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

double TvSeconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

double ChildrenCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return TvSeconds(ru.ru_utime) + TvSeconds(ru.ru_stime);
}

// CPU of the reaped children of a process (fields cutime and cstime).
double ReapedChildrenCpu(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  double cu = 0, cs = 0;
  // Fields from 3 (state) on; cutime is field 16, cstime 17.
  for (int i = 3; i <= 17 && in >> f; ++i) {
    if (i == 16) cu = std::stod(f);
    if (i == 17) cs = std::stod(f);
  }
  return (cu + cs) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

template <typename Fn>
auto AtRoot(const std::string& root, Fn&& fn) {
  std::string saved = talvenor::HostRoot();
  talvenor::SetHostRoot(root);
  auto r = fn();
  talvenor::SetHostRoot(saved);
  return r;
}

struct Bench {
  std::unique_ptr<NetnsSites> net;
  std::unique_ptr<talvenor::testing::BtrfsImage> vol_a, vol_b;
  std::string dir, root_a, root_b;
  pid_t server = -1;
  int runs = 0;

  ~Bench() {
    if (server > 0 && net) {
      ::kill(server, SIGTERM);
      net->Wait(server);
    }
    net.reset();
    ::usleep(300000);
    vol_a.reset();
    vol_b.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::string Token(const std::string& folder) {
    fs::create_directories(folder);
    std::string token;
    AtRoot(root_b, [&] { return RecvToken::genRecvToken(folder, token); });
    return token;
  }

  pid_t StartSend(const std::string& token, const std::string& snap, bool tls) {
    const std::string ra = root_a, host = net->addr(NetnsSites::kB);
    return net->ForkIn(NetnsSites::kA, [=]() {
      talvenor::SetHostRoot(ra);
      SnapSender sender;
      std::vector<std::string> list = {snap};
      int rc = sender.prepareToSend(token, host, kReplicaDefaultPort, tls);
      if (rc == 0) rc = sender.sendSnapshot(token, list, "", {});
      return rc;
    });
  }

  // Waits until the receiving site let go of the token (bounded).
  void WaitReleased(const std::string& token, bool removed) {
    for (int i = 0; i < 400; ++i) {
      Json::Value attr;
      AtRoot(root_b, [&] { return RecvToken::getRecvTokenAttr(token, attr); });
      if (removed ? attr.isNull() : (attr.isObject() && attr["lock"].asString() == "no")) return;
      ::usleep(25000);
    }
  }

  // One send over the transport; wall time to a synced destination and the
  // two sides' CPU.
  bool Transfer(const std::string& snap, bool tls, double* secs, double* cpu_send,
                double* cpu_recv) {
    std::string dest = vol_b->Path("dest-" + std::to_string(++runs));
    std::string token = Token(dest);
    DropCaches();
    double c0 = ChildrenCpu(), r0 = ReapedChildrenCpu(server), t0 = Now();
    int rc = net->Wait(StartSend(token, snap, tls));
    SyncVolume(dest);
    *secs = Now() - t0;
    WaitReleased(token, true);
    ::usleep(200000);
    *cpu_send = ChildrenCpu() - c0;
    *cpu_recv = ReapedChildrenCpu(server) - r0;
    if (rc != 0) std::fprintf(stderr, "send failed: %d\n", rc);
    return rc == 0;
  }

  // Local pipe with the real btrfs tool; wall time and each side's CPU.
  bool Pipe(const std::string& snap, double* secs, double* cpu_send, double* cpu_recv) {
    std::string dest = vol_b->Path("dest-" + std::to_string(++runs));
    fs::create_directories(dest);
    std::string btrfs = talvenor::btrfs::RealBtrfsPath();
    DropCaches();
    double t0 = Now();
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_t send = ::fork();
    if (send == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 2);
      ::execl(btrfs.c_str(), "btrfs", "send", "-q", snap.c_str(), nullptr);
      _exit(127);
    }
    pid_t recv = ::fork();
    if (recv == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execl(btrfs.c_str(), "btrfs", "receive", dest.c_str(), nullptr);
      _exit(127);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    int st_s = 0, st_r = 0;
    rusage ru_s{}, ru_r{};
    ::wait4(send, &st_s, 0, &ru_s);
    ::wait4(recv, &st_r, 0, &ru_r);
    SyncVolume(dest);
    *secs = Now() - t0;
    *cpu_send = TvSeconds(ru_s.ru_utime) + TvSeconds(ru_s.ru_stime);
    *cpu_recv = TvSeconds(ru_r.ru_utime) + TvSeconds(ru_r.ru_stime);
    return WIFEXITED(st_s) && WEXITSTATUS(st_s) == 0 && WIFEXITED(st_r) && WEXITSTATUS(st_r) == 0;
  }

  // A send paused once the receiver recorded `at` bytes, then resumed with
  // the same token: total wall time to a synced destination.
  bool PauseResume(const std::string& snap, uint64_t at, double* secs) {
    std::string dest = vol_b->Path("dest-" + std::to_string(++runs));
    std::string token = Token(dest);
    DropCaches();
    double t0 = Now();
    pid_t job = StartSend(token, snap, false);
    bool paused = false;
    for (int i = 0; i < 40000 && !paused; ++i) {
      unsigned long long synced = 0;
      bool got = AtRoot(root_b, [&] {
        if (!fs::exists(SyncStatus::getFileName(token, "recv"))) return false;
        SyncStatus st;
        return st.init(token, "recv") && st.getSyncedSize(synced);
      });
      if (got && synced >= at) {
        paused = AtRoot(root_a, [&] { return SnapSender::pauseSend(token); }) == 0;
      } else if (::kill(job, 0) != 0) {
        break;
      } else {
        ::usleep(2000);
      }
    }
    int rc = net->Wait(job);
    if (!paused || rc != REPLICA_PAUSED) {
      std::fprintf(stderr, "pause missed (rc %d)\n", rc);
      return false;
    }
    WaitReleased(token, false);
    rc = net->Wait(StartSend(token, snap, false));
    SyncVolume(dest);
    *secs = Now() - t0;
    return rc == 0;
  }
};

int Run(uint64_t mib, int rounds) {
  Bench b;
  char tmpl[] = "/tmp/tv-bench-ship-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  b.dir = tmpl;
  talvenor::SetLogFile(b.dir + "/bench.log");
  std::string error;
  b.net = NetnsSites::Create(&error);
  if (!b.net) {
    std::fprintf(stderr, "sites: %s\n", error.c_str());
    return 1;
  }
  // Every run keeps its copy: three per round, two for the pause cycle, room.
  uint64_t image = (mib * (3 * static_cast<uint64_t>(rounds) + 4) + 1024) * kMiB;
  b.vol_a =
      talvenor::testing::BtrfsImage::Create(b.dir + "/a-vol", mib * kMiB * 2 + kMiB * 1024, &error);
  b.vol_b = talvenor::testing::BtrfsImage::Create(b.dir + "/b-vol", image, &error);
  if (!b.vol_a || !b.vol_b) {
    std::fprintf(stderr, "volumes: %s\n", error.c_str());
    return 1;
  }
  b.root_a = b.dir + "/a-root";
  b.root_b = b.dir + "/b-root";
  for (const auto& r : {b.root_a, b.root_b}) {
    WriteText(r + "/etc.defaults/VERSION", "buildnumber=\"24100\"\nsmallfixnumber=\"2\"\n");
    WriteText(r + "/var/packages/Talvenor/INFO", "version=\"1.0.0-0100\"\n");
  }
  testing::PemPair ca;
  std::string saved = talvenor::HostRoot();
  talvenor::SetHostRoot(b.root_b);
  std::string cert = SSLTransmission::ServerCertPath(), key = SSLTransmission::ServerKeyPath();
  talvenor::SetHostRoot(saved);
  fs::create_directories(fs::path(cert).parent_path());
  if (!testing::MakeCa(b.dir, "ca", &ca) ||
      !testing::MakeServerCert(&ca, b.net->addr(NetnsSites::kB), cert, key)) {
    std::fprintf(stderr, "certificates failed\n");
    return 1;
  }
  WriteText(b.root_a + "/etc/talvenor/receiver-ca.pem", ReadAll(ca.cert_file));
  WriteText(b.root_a + kConfig, "receiver_tls_ca_file=/etc/talvenor/receiver-ca.pem\n");

  // The snapshot: a few large incompressible files and many small ones.
  std::string src = b.vol_a->Path("src");
  if (!talvenor::testing::CreateSubvolume(src, &error)) return 1;
  uint64_t small = 2000, small_size = 4096;
  uint64_t large = mib * kMiB - small * small_size;
  for (int i = 0; i < 4; ++i) {
    talvenor::testing::WriteRandomFile(src + "/large" + std::to_string(i), large / 4, 40 + i);
  }
  for (uint64_t i = 0; i < small; ++i) {
    talvenor::testing::WriteRandomFile(
        src + "/small/" + std::to_string(i / 100) + "/f" + std::to_string(i), small_size,
        static_cast<uint32_t>(i));
  }
  std::string snap = b.vol_a->Path("snap");
  if (!talvenor::testing::TakeSnapshot(src, snap, true, &error)) return 1;

  // The receiver server at site B.
  b.server = snapship_test::StartReceiverServer(
      [&b](const std::function<int()>& fn) { return b.net->ForkIn(NetnsSites::kB, fn); }, b.root_b,
      kReplicaDefaultPort, nullptr);
  if (b.server <= 0) return 1;

  std::printf("snapship_transfer_mib: %llu\n", static_cast<unsigned long long>(mib));
  // Rounds of pipe, TCP and TLS in turn; each figure is the median of its
  // rounds, so that a burst of load on the machine skews no single ratio.
  struct Figures {
    std::vector<double> s, send_cpu, recv_cpu;
    double Median(std::vector<double> v) const {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    }
  } pipe, tcp, tls;
  for (int round = 0; round < rounds; ++round) {
    double s = 0, cs = 0, cr = 0;
    if (!b.Pipe(snap, &s, &cs, &cr)) return 1;
    pipe.s.push_back(s), pipe.send_cpu.push_back(cs), pipe.recv_cpu.push_back(cr);
    for (Figures* f : {&tcp, &tls}) {
      if (!b.Transfer(snap, f == &tls, &s, &cs, &cr)) return 1;
      f->s.push_back(s), f->send_cpu.push_back(cs), f->recv_cpu.push_back(cr);
    }
  }
  const double pipe_s = pipe.Median(pipe.s);
  std::printf("rounds: %d\n", rounds);
  std::printf("pipe_s: %.3f\npipe_send_cpu_s: %.3f\npipe_receive_cpu_s: %.3f\n", pipe_s,
              pipe.Median(pipe.send_cpu), pipe.Median(pipe.recv_cpu));
  std::printf("pipe_mib_per_s: %.1f\n", mib / pipe_s);
  for (const Figures* f : {&tcp, &tls}) {
    const char* n = f == &tls ? "tls" : "tcp";
    double s = f->Median(f->s);
    std::printf(
        "%s_s: %.3f\n%s_ratio_to_pipe: %.3f\n%s_sender_cpu_s: %.3f\n%s_receiver_cpu_s: %.3f\n", n,
        s, n, s / pipe_s, n, f->Median(f->send_cpu), n, f->Median(f->recv_cpu));
    std::printf("%s_mib_per_s: %.1f\n", n, mib / s);
  }

  // One pause-and-resume cycle, against an uninterrupted send with the same
  // backup interval.
  WriteText(b.root_b + kConfig, "backup_snap_trigger_size=67108864\n");
  double base_s = 0, cs = 0, cr = 0, cycle_s = 0;
  if (!b.Transfer(snap, false, &base_s, &cs, &cr)) return 1;
  if (!b.PauseResume(snap, mib * kMiB / 2, &cycle_s)) return 1;
  std::printf("backup64_tcp_s: %.3f\nbackup64_ratio_to_pipe: %.3f\n", base_s, base_s / pipe_s);
  std::printf("pause_resume_s: %.3f\npause_resume_ratio_to_pipe: %.3f\n", cycle_s,
              cycle_s / pipe_s);
  std::printf("pause_resume_lost_s: %.3f\n", cycle_s - base_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 512;
  int rounds = 3;
  if (argc > 1) mib = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) rounds = std::atoi(argv[2]);
  if (mib < 64) mib = 64;
  if (rounds < 1) rounds = 1;
  return Run(mib, rounds);
}
