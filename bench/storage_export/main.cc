// A guest disk reached through its host's disk export against the same
// file opened locally: sequential 1 MiB and scattered 4 KiB reads and
// writes with `qemu-img bench`, each printed as a speed ratio to the local
// run of the same round.
//
// The export is the one a host serves: ExportDaemons starts the client
// host's qemu-storage-daemon with its usual command (the host's TLS server
// credentials from a cluster CA made for the run, verify-peer, an authz-list
// admitting one export-client identity) on 127.0.0.1. The client side is
// QEMU's NBD client with that identity's certificate, as a guest's QEMU
// holds it, and the image format is read on the client exactly as a
// guest's QEMU does (qcow2 over the export's raw bytes; when the export
// serves the virtual disk itself, raw).
//
// The client side is what a guest has: its export proxy
// (qxc/export/export_proxy.h), a client-side qemu-storage-daemon that
// holds the TLS client (with the same options) and passes
// the export on over a Unix socket, where `qemu-img bench` reads it as the
// guest's QEMU does. The `export` row is therefore the guest's path; the
// `hop` row measures the local hop alone (the same Unix-socket daemon over
// the file) and `export_without_hop` takes its time off the export's (what
// a client holding the TLS itself would see).
// The client-side daemon runs with the export daemons' malloc settings
// (kExportDaemonMalloc), so that its buffers cost what a guest's QEMU pays
// for none.
//
// Diagnostic rows, each a daemon serving the export's block graph from its
// command line: `export_nodelay` with the export's TLS credentials and
// authorisation on a listening socket made with TCP_NODELAY (the storage
// daemon's NBD server leaves Nagle's algorithm on, so small replies would
// wait for the client's delayed acknowledgement; the export service sets
// the option on its daemons' sockets, so `export` should match this row);
// `plain_nodelay` the same
// without TLS (the TLS cost is export_nodelay against it);
// `plain_nodelay_malloc_default` that with glibc's default malloc settings
// (what the export daemons ran with before kExportDaemonMalloc).
//
// Scattered 4 KiB: `qemu-img bench` has no random mode; each request starts
// a fixed odd number of 4 KiB blocks (40503, about 158 MiB) after the last,
// modulo the disk, so consecutive requests never touch neighbouring blocks.
//
// Cache modes are the guests' (writeback on the client side, the page cache
// under the export daemon); every row of a round reads and writes the same
// file. Median of the rounds.
//
// The guest's path is also printed against plain NBD over TCP without TLS
// (`<op>_export_ratio_to_plain_nodelay`: the same client-side hop), with
// how busy the export daemon's and the proxy's main threads were during
// each timed run (processor seconds of that thread over the time
// `qemu-img bench` reports; 1.00 is one processor's worth, its open and
// close counted in as well), and the same with the time each waited for a
// processor while it could run (`_busy_or_waiting`: near 1.00, the thread
// is what the run waits on): TLS, copies and the NBD protocol
// of a connection all run there in QEMU 7.2 (qxc_storage_daemon_test).
//
// A guest on its repository's host reaches its disk through a loop device
// of its own with direct I/O (qxc/export/local_disk.h), without a host
// cache: the `loop` row is that path, `local_none` QEMU opening the file
// itself with the same cache mode (none, native I/O), and
// `<op>_loop_ratio_to_local_none` their ratio.
//
//   bench_storage_export [--mib N] [--rounds R] [--ops N] [--depth D]
//     disk size and sequential MiB per run (1024), rounds (3), scattered
//     requests per run (16384), requests in flight (16)
//
// Needs root (the export daemon's TLS folders are root's).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qxc/ca/cluster_ca.h"
#include "qxc/services/qemu_tls.h"
#include "qxc/export/export_account.h"
#include "qxc/export/export_daemon.h"
#include "qxc/export/local_disk.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAddr[] = "127.0.0.1";
constexpr char kDisk[] = "5e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b";
constexpr char kQemuImg[] = "/usr/bin/qemu-img";
constexpr char kQsd[] = "/usr/bin/qemu-storage-daemon";
constexpr long kScatterBlocks = 40503;

struct Opts {
  long mib = 1024;
  int rounds = 3;
  long ops = 16384;
  int depth = 16;
};

// Runs `argv` (no shell); its standard output and error into `out`. The
// exit code, -1 when it did not run or ended by a signal.
int Run(const std::vector<std::string>& argv, std::string* out) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  close(p[1]);
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A qemu-storage-daemon started for the run; ended when it goes.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  // Starts `args` and waits (up to 10 s) for the Unix socket `sock` to
  // appear. False when it ended first or the socket never came.
  // With `tuned`, it runs with the export daemons' malloc settings.
  // `listen_fd` (>= 0): a listening socket the daemon gets as descriptor 3.
  bool Start(const std::vector<std::string>& args, const std::string& sock, bool tuned = true,
             int listen_fd = -1) {
    unlink(sock.c_str());
    std::vector<std::string> argv = {kQsd};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    if (tuned) env.push_back(UlvoQXC::kExportDaemonMalloc);
    for (char** e = environ; *e; ++e)
      if (!tuned || std::string_view(*e).substr(0, 15) != "GLIBC_TUNABLES=") env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) dup2(null, 1);
      if (listen_fd == 3) fcntl(3, F_SETFD, 0);
      else if (listen_fd >= 0) dup2(listen_fd, 3);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execve(a[0], a.data(), envp.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (access(sock.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t pid() const { return pid_; }

  // Ends the daemon (SIGTERM, SIGKILL after 5 s) and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A TCP port nobody listens on now (the kernel's pick).
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A listening TCP socket on 127.0.0.1 with TCP_NODELAY, which the
// connections it accepts inherit; its port in `port`. -1 on failure.
int NoDelayListener(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// One `qemu-img bench` run: the seconds it reports (open and close not
// counted), or a negative value when it failed.
struct Op {
  const char* name;
  bool write;
  bool scattered;
};
constexpr Op kOps[] = {{"seq_read_1m", false, false},
                       {"seq_write_1m", true, false},
                       {"rand_read_4k", false, true},
                       {"rand_write_4k", true, true}};

double Bench(const Opts& o, const Op& op, const std::string& fmt, const std::string& target,
             std::string* err, bool no_cache = false) {
  std::vector<std::string> argv = {kQemuImg, "bench", "-f", fmt, "-d", std::to_string(o.depth),
                                   "-t", no_cache ? "none" : "writeback"};
  if (no_cache) argv.insert(argv.end(), {"-i", "native"});
  if (op.write) argv.push_back("-w");
  if (op.scattered) {
    argv.insert(argv.end(), {"-c", std::to_string(o.ops), "-s", "4096", "-S",
                             std::to_string(kScatterBlocks * 4096)});
  } else {
    argv.insert(argv.end(), {"-c", std::to_string(o.mib), "-s", "1M"});
  }
  argv.push_back(target);
  std::string out;
  int rc = Run(argv, &out);
  const std::string key = "Run completed in ";
  size_t at = out.find(key);
  if (rc != 0 || at == std::string::npos) {
    *err = out;
    return -1;
  }
  return std::strtod(out.c_str() + at + key.size(), nullptr);
}

// The format `qemu-img info` finds behind `target` (probed: the file is
// the run's own).
std::string ProbeFormat(const std::string& target) {
  std::string out;
  if (Run({kQemuImg, "info", "--output=json", target}, &out) != 0) return "";
  Json::Value v;
  if (!talvenor::JsonParse(out.substr(std::min(out.find('{'), out.size())), &v)) return "";
  return v["format"].asString();
}

// The export's block graph (ExportDaemons' nodes: the file, locking off,
// then `layer`) served on NBD at `server` (a QEMU SocketAddress in option
// form) as export `name`.
std::vector<std::string> ServeArgs(const std::string& file, const std::string& layer,
                                   const std::string& server, const std::string& name) {
  return {"--blockdev", "driver=file,node-name=file0,filename=" + file +
                            ",locking=off,discard=unmap",
          "--blockdev", "driver=" + layer + ",node-name=disk0,file=file0,discard=unmap",
          "--nbd-server", server,
          "--export", "type=nbd,id=exp0,node-name=disk0,name=" + name + ",writable=on"};
}

// The client side of a guest's disk reached over NBD at 127.0.0.1:`port`
// (with the client credentials in `tls_dir` unless empty), passed on as
// export "d" on the Unix socket `sock`.
std::vector<std::string> BridgeArgs(int port, const std::string& tls_dir,
                                    const std::string& sock, const std::string& name = kDisk) {
  std::vector<std::string> a;
  std::string nbd = std::string("driver=nbd,node-name=n0,server.type=inet,server.host=") + kAddr +
                    ",server.port=" + std::to_string(port) + ",export=" + name;
  if (!tls_dir.empty()) {
    a.insert(a.end(), {"--object", "tls-creds-x509,id=tls0,endpoint=client,dir=" + tls_dir});
    nbd += ",tls-creds=tls0";
  }
  a.insert(a.end(), {"--blockdev", nbd, "--nbd-server", "addr.type=unix,addr.path=" + sock,
                     "--export", "type=nbd,id=e0,node-name=n0,name=d,writable=on"});
  return a;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Processor seconds the main thread of `pid` has used (its utime and
// stime); -1 when it runs no more.
double MainThreadCpu(pid_t pid) {
  if (pid <= 0) return -1;
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return -1;
  char buf[1024];
  const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = 0;
  // The fields after the command's closing parenthesis: state is the 3rd
  // field, utime the 14th and stime the 15th.
  const char* p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long ut = 0, st = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
    return -1;
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Seconds the main thread of `pid` has waited for a processor while it
// could run (its run queue time, /proc/PID/task/PID/schedstat); -1 when
// it runs no more.
double MainThreadWaited(pid_t pid) {
  if (pid <= 0) return -1;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat")
                      .c_str(),
                  "re");
  if (!f) return -1;
  unsigned long long run = 0, wait = 0;
  const int n = fscanf(f, "%llu %llu", &run, &wait);
  fclose(f);
  return n == 2 ? static_cast<double>(wait) / 1e9 : -1;
}

// The pid of the export daemon the run folder `run` describes (-1: none).
pid_t ExportDaemonPid(const std::string& run) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(run, ec)) {
    if (e.path().extension() != ".json") continue;
    Json::Value v;
    if (talvenor::JsonFromFile(e.path().string(), &v) && v["pid"].isInt64())
      return static_cast<pid_t>(v["pid"].asInt64());
  }
  return -1;
}

bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  return talvenor::WriteFileAtomic(path, data, mode);
}

int Fail(const std::string& what) {
  fprintf(stderr, "bench_storage_export: %s\n", what.c_str());
  return 1;
}

int Main(const Opts& o, const std::string& tmp) {
  talvenor::SetHostRoot(tmp);
  // The host's cluster CA, its server certificate and the export daemon's
  // TLS folder, as a member has them.
  UlvoQXC::CertPair ca, client;
  if (!UlvoQXC::ClusterCaMake(&ca) || UlvoQXC::ClusterCaWriteFiles(UlvoQXC::ClusterCaDir(), ca) ||
      UlvoQXC::ClusterCaWriteHostFiles(UlvoQXC::ClusterCaPkiDir(), ca, kAddr))
    return Fail("cannot make the cluster CA");
  // The export daemon runs as the export account, which reads its TLS
  // folder through its group.
  uid_t export_uid;
  gid_t export_gid;
  if (UlvoQXC::ExportAccount(&export_uid, &export_gid) != 0) return Fail("no export account");
  const std::string server_tls = tmp + "/etc/talvenor/nbd/server";
  if (!UlvoQXC::QemuTlsDirWrite(server_tls, "server", export_gid))
    return Fail("cannot write the export's TLS folder");
  // The guest's host: its export-client identity.
  const std::string client_tls = tmp + "/etc/talvenor/nbd/client";
  std::error_code ec;
  fs::create_directories(client_tls, ec);
  if (!UlvoQXC::ClusterCaIssueExportClient(ca, kAddr, &client) ||
      !WriteFile(client_tls + "/ca-cert.pem", ca.cert, 0644) ||
      !WriteFile(client_tls + "/client-cert.pem", client.cert, 0644) ||
      !WriteFile(client_tls + "/client-key.pem", client.key, 0600))
    return Fail("cannot issue the export-client identity");
  const std::string dn = UlvoQXC::ClusterCaExportClientDn(kAddr);
  if (dn.empty()) return Fail("no export-client subject");

  // The disk: qcow2, every cluster written once.
  const std::string file = tmp + "/disk.qcow2";
  std::string out, err;
  if (Run({kQemuImg, "create", "-q", "-f", "qcow2", file, std::to_string(o.mib) + "M"}, &out) ||
      Run({kQemuImg, "bench", "-q", "-w", "-f", "qcow2", "-c", std::to_string(o.mib), "-s", "1M",
           "--pattern=165", file},
          &out))
    return Fail("cannot make the disk: " + out);
  sync();

  // Diagnostic daemons: with TLS (and the export's authorisation), with a
  // TCP_NODELAY listener, with the export daemons' malloc settings.
  struct Diag {
    bool tls, nodelay, tuned;
  };
  const std::map<std::string, Diag> diags = {
      {"export_nodelay", {true, true, true}},
      {"plain_nodelay", {false, true, true}},
      {"plain_nodelay_malloc_default", {false, true, false}}};
  const std::vector<std::string> rows = {"local", "export", "export_nodelay", "plain_nodelay",
                                         "plain_nodelay_malloc_default", "hop", "local_none",
                                         "loop"};
  // The repository host's own guest: its loop device (direct I/O) over the
  // file, opened without a host cache, against the file opened by QEMU
  // itself with the same cache mode (`local_none`).
  const auto no_cache = [](const std::string& row) { return row == "local_none" || row == "loop"; };
  std::map<std::string, std::map<std::string, std::vector<double>>> secs;
  // The guest's path: the share of each timed run that the export
  // daemon's and the proxy's main threads were busy (TLS, copies and the
  // NBD protocol all run there).
  std::map<std::string, std::vector<double>> export_busy, proxy_busy;
  // The same with the time each waited for a processor while it could
  // run (on a loaded machine: what it would have used).
  std::map<std::string, std::vector<double>> export_wanted, proxy_wanted;
  std::string client_fmt;  // the format the guest's QEMU reads over the export
  const std::string sock = tmp + "/bridge.sock";
  const std::string uri = "nbd+unix:///d?socket=" + sock;
  for (int round = 0; round < o.rounds; ++round) {
    for (const auto& row : rows) {
      // Only one opener of the file at a time: the export daemon may lock it.
      std::unique_ptr<UlvoQXC::ExportDaemons> exports;
      struct EndExports {
        std::unique_ptr<UlvoQXC::ExportDaemons>* e;
        ~EndExports() {
          if (*e) (*e)->StopAll();
        }
      } end_exports{&exports};
      // Declared after the export: the client side ends first.
      std::vector<std::unique_ptr<Daemon>> daemons;
      std::string target = file, fmt = "qcow2";
      struct EndLoop {
        std::string file;
        ~EndLoop() {
          if (!file.empty()) UlvoQXC::LocalDiskDetachAll(file, false);
        }
      } end_loop;
      if (row == "loop") {
        std::string dev;
        if (UlvoQXC::LocalDiskAttach(kDisk, file, 65534, 65534, &dev) != 0)
          return Fail("no loop device over the disk");
        end_loop.file = file;
        target = dev;
      } else if (row == "local_none") {
      } else if (row == "export") {
        exports = std::make_unique<UlvoQXC::ExportDaemons>(kAddr, FreePort(), tmp + "/run",
                                                           server_tls, export_uid, export_gid);
        exports->Adopt("");
        UlvoQXC::HostWant want;
        want.dn = dn;
        want.disks[kDisk] = file;
        UlvoQXC::HostServed served;
        if (!exports->Serve("bench", want, &served)) return Fail("the disk export did not start");
        daemons.push_back(std::make_unique<Daemon>());
        if (!daemons.back()->Start(BridgeArgs(served.port, client_tls, sock, served.names[kDisk]),
                                   sock))
          return Fail("the client side did not reach the export");
        target = uri;
        if (client_fmt.empty()) client_fmt = ProbeFormat(uri);
        if (client_fmt.empty()) return Fail("cannot read the export's format");
        fmt = client_fmt;
      } else if (row != "local") {
        // The export's graph with the layer the export uses.
        const std::string layer = client_fmt == "qcow2" ? "raw" : "qcow2";
        if (client_fmt.empty()) return Fail("the export row runs first");
        std::string serve_sock = tmp + "/plain.sock";
        daemons.push_back(std::make_unique<Daemon>());
        if (row != "hop") {
          const Diag& g = diags.at(row);
          int port = 0, fd = -1;
          std::string addr;
          if (g.nodelay) {
            fd = NoDelayListener(&port);
            if (fd < 0) return Fail("no listening socket");
            addr = "addr.type=fd,addr.str=3";
          } else {
            port = FreePort();
            addr = std::string("addr.type=inet,addr.host=") + kAddr + ",addr.port=" +
                   std::to_string(port);
          }
          std::vector<std::string> a;
          if (g.tls) {
            Json::Value authz;
            authz["qom-type"] = "authz-list";
            authz["id"] = "authz0";
            authz["policy"] = "deny";
            authz["rules"][0]["match"] = dn;
            authz["rules"][0]["policy"] = "allow";
            authz["rules"][0]["format"] = "exact";
            Json::StreamWriterBuilder b;
            b["indentation"] = "";
            a = {"--object",
                 "tls-creds-x509,id=tls0,endpoint=server,verify-peer=on,dir=" + server_tls,
                 "--object", Json::writeString(b, authz)};
            addr += ",tls-creds=tls0,tls-authz=authz0";
          }
          const std::vector<std::string> serve = ServeArgs(file, layer, addr, kDisk);
          a.insert(a.end(), serve.begin(), serve.end());
          // Readiness: a QMP socket of its own, made after the server.
          a.insert(a.end(), {"--chardev", "socket,id=m0,server=on,wait=off,path=" + serve_sock,
                             "--monitor", "chardev=m0"});
          const bool up = daemons.back()->Start(a, serve_sock, g.tuned, fd);
          if (fd >= 0) close(fd);
          if (!up) return Fail("the " + row + " daemon did not start");
          daemons.push_back(std::make_unique<Daemon>());
          if (!daemons.back()->Start(BridgeArgs(port, g.tls ? client_tls : "", sock), sock))
            return Fail("the client side did not reach the " + row + " daemon");
        } else {
          if (!daemons.back()->Start(ServeArgs(file, layer, "addr.type=unix,addr.path=" + sock, "d"),
                                     sock))
            return Fail("the hop daemon did not start");
        }
        target = uri;
        fmt = client_fmt;
      }
      // Untimed: the daemons' heaps grow to their working size first, as a
      // long-running export's have.
      Opts warm = o;
      warm.mib = std::min<long>(o.mib, 128);
      for (int k = 0; k < 2; ++k)
        if (Bench(warm, kOps[k], fmt, target, &err, no_cache(row)) <= 0)
          return Fail(row + " warm-up failed: " + err);
      const pid_t server_pid = row == "export" ? ExportDaemonPid(tmp + "/run") : -1;
      const pid_t proxy_pid = row == "export" ? daemons.back()->pid() : -1;
      for (const auto& op : kOps) {
        const double s0 = MainThreadCpu(server_pid), p0 = MainThreadCpu(proxy_pid);
        const double sw0 = MainThreadWaited(server_pid), pw0 = MainThreadWaited(proxy_pid);
        double s = Bench(o, op, fmt, target, &err, no_cache(row));
        if (s <= 0) return Fail(row + " " + op.name + " failed: " + err);
        secs[row][op.name].push_back(s);
        // Over the run's own time (the client's open and close, a few
        // requests' worth, counted in the processor time).
        const double s1 = MainThreadCpu(server_pid), p1 = MainThreadCpu(proxy_pid);
        if (s0 >= 0 && s1 >= 0) export_busy[op.name].push_back((s1 - s0) / s);
        if (p0 >= 0 && p1 >= 0) proxy_busy[op.name].push_back((p1 - p0) / s);
        const double sw1 = MainThreadWaited(server_pid), pw1 = MainThreadWaited(proxy_pid);
        if (sw0 >= 0 && sw1 >= 0 && s0 >= 0 && s1 >= 0)
          export_wanted[op.name].push_back((s1 - s0 + sw1 - sw0) / s);
        if (pw0 >= 0 && pw1 >= 0 && p0 >= 0 && p1 >= 0)
          proxy_wanted[op.name].push_back((p1 - p0 + pw1 - pw0) / s);
      }
      // The client side goes first, then the export.
      for (auto it = daemons.rbegin(); it != daemons.rend(); ++it) (*it)->Stop();
    }
  }

  printf("disk_mib: %ld\n", o.mib);
  printf("export_serves: %s\n", client_fmt == "qcow2" ? "file bytes (qcow2 read by the client)"
                                                      : "virtual disk");
  printf("rounds: %d\n", o.rounds);
  for (const auto& op : kOps) {
    const double bytes = op.scattered ? o.ops * 4096.0 : o.mib * 1048576.0;
    const double local = Median(secs["local"][op.name]);
    const double hop = Median(secs["hop"][op.name]);
    for (const auto& row : rows) {
      const double s = Median(secs[row][op.name]);
      printf("%s_%s_mib_per_s: %.1f\n", op.name, row.c_str(), bytes / s / 1048576.0);
      if (row != "local") printf("%s_%s_ratio_to_local: %.2f\n", op.name, row.c_str(), local / s);
    }
    // The export's time less what the extra hop adds to the local run.
    const double est = Median(secs["export"][op.name]) - (hop - local);
    if (est > 0) printf("%s_export_without_hop_ratio_to_local: %.2f\n", op.name, local / est);
    // The local guest's loop device against QEMU opening the file, both
    // without a host cache.
    printf("%s_loop_ratio_to_local_none: %.2f\n", op.name,
           Median(secs["local_none"][op.name]) / Median(secs["loop"][op.name]));
    // The guest's path against plain NBD over TCP (the same hop, no TLS).
    printf("%s_export_ratio_to_plain_nodelay: %.2f\n", op.name,
           Median(secs["plain_nodelay"][op.name]) / Median(secs["export"][op.name]));
    // How busy the two main threads of the guest's path were (1.00: one
    // processor's worth for the whole run).
    printf("%s_export_daemon_main_thread_busy: %.2f\n", op.name, Median(export_busy[op.name]));
    printf("%s_export_proxy_main_thread_busy: %.2f\n", op.name, Median(proxy_busy[op.name]));
    printf("%s_export_daemon_main_thread_busy_or_waiting: %.2f\n", op.name,
           Median(export_wanted[op.name]));
    printf("%s_export_proxy_main_thread_busy_or_waiting: %.2f\n", op.name,
           Median(proxy_wanted[op.name]));
    // TLS: the same daemon with and without it.
    printf("%s_export_nodelay_ratio_to_plain_nodelay: %.2f\n", op.name,
           Median(secs["plain_nodelay"][op.name]) / Median(secs["export_nodelay"][op.name]));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Opts o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) return Fail("bad value for " + k);
    if (k == "--mib") o.mib = v;
    else if (k == "--rounds") o.rounds = static_cast<int>(v);
    else if (k == "--ops") o.ops = v;
    else if (k == "--depth") o.depth = static_cast<int>(v);
    else return Fail("unknown option " + k);
  }
  if (argc % 2 == 0) return Fail("usage: bench_storage_export [--mib N] [--rounds R] [--ops N] [--depth D]");
  char tmpl[] = "/tmp/bench_storage_export.XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("no temporary folder");
  const std::string tmp = tmpl;
  int rc = Main(o, tmp);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
