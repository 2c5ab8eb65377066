// The export daemons (qxc/export/export_daemon.h) on real qemu-storage-daemons
// with TLS: one daemon per client host, which admits that host's identity
// alone; a hand-over between two hosts, before, during and after it; a new
// CA while a client is still in its handshake (QEMU 7.2's server then never
// stops) leaves the disks served on their port; a new CA taken over by
// successor daemons while a reader goes through a guest's proxy: not one
// read fails; a grown export served anew by a guest's proxy at its new
// size.
#include "qxc/export/export_daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qxc/ca/cluster_ca.h"
#include "qxc/export/export_account.h"
#include "qxc/export/proxy_node.h"
#include "qxc/export/storage_daemon.h"
#include "qxc/testing/etcd_fixture.h"
#include "qxc/testing/export_io.h"
#include "talvenor/hostroot.h"

namespace {

namespace fs = std::filesystem;

using UlvoQXC::Testing::ConnectLoopback;
using UlvoQXC::Testing::ExportImageArgs;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

constexpr char kDisk[] = "6a1c1e52-7f3b-4c11-9b0e-3d2f8e4a9c01";
constexpr char kDisk2[] = "7b2d1e52-7f3b-4c11-9b0e-3d2f8e4a9c02";
constexpr char kHostA[] = "1b1c1e52-7f3b-4c11-9b0e-3d2f8e4a9ca1";
constexpr char kHostB[] = "2c2d1e52-7f3b-4c11-9b0e-3d2f8e4a9cb2";

class ExportDaemonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/export_daemons_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    talvenor::SetHostRoot(root_);
    fs::create_directories(root_ + "/etc/talvenor");
    ASSERT_EQ(UlvoQXC::ExportAccount(&uid_, &gid_), 0);
    // The server's folder as the service writes it: the account's group
    // reads the key.
    UlvoQXC::CertPair ca, server, client, client_b;
    ASSERT_TRUE(UlvoQXC::ClusterCaMake(&ca));
    ASSERT_TRUE(UlvoQXC::ClusterCaIssueExportServer(ca, "127.0.0.1", &server));
    ASSERT_TRUE(UlvoQXC::ClusterCaIssueExportClient(ca, "127.0.0.1", &client));
    ASSERT_TRUE(UlvoQXC::ClusterCaIssueExportClient(ca, "127.0.0.2", &client_b));
    tls_ = root_ + "/tls";
    fs::create_directories(tls_);
    Write(tls_ + "/ca-cert.pem", ca.cert);
    Write(tls_ + "/server-cert.pem", server.cert);
    Write(tls_ + "/server-key.pem", server.key);
    for (const char* f : {"", "/ca-cert.pem", "/server-cert.pem", "/server-key.pem"}) {
      ASSERT_EQ(chown((tls_ + f).c_str(), 0, gid_), 0);
      ASSERT_EQ(chmod((tls_ + f).c_str(), *f ? 0640 : 0750), 0);
    }
    cli_ = root_ + "/client";
    ASSERT_TRUE(UlvoQXC::Testing::WriteExportClientDir(cli_, ca.cert, client));
    // A second host's identity (its own address in its certificate).
    cli_b_ = root_ + "/client_b";
    ASSERT_TRUE(UlvoQXC::Testing::WriteExportClientDir(cli_b_, ca.cert, client_b));
    // The host's CA, which names the admitted subject.
    ASSERT_EQ(UlvoQXC::ClusterCaWriteFiles(UlvoQXC::ClusterCaDir(), ca), 0);
    dn_ = UlvoQXC::ClusterCaExportClientDn("127.0.0.1");
    dn_b_ = UlvoQXC::ClusterCaExportClientDn("127.0.0.2");
    ASSERT_FALSE(dn_.empty());
    ASSERT_FALSE(dn_b_.empty());
    file_ = root_ + "/disk.raw";
    std::ofstream(file_).close();
    fs::resize_file(file_, 1 << 20);
    file2_ = root_ + "/disk2.raw";
    std::ofstream(file2_).close();
    fs::resize_file(file2_, 1 << 20);
  }
  void TearDown() override {
    if (held_ >= 0) close(held_);
    fs::remove_all(root_);
  }

  // Runs qemu-io on the export `name` at `port` with the identity in
  // `dir` (the first host's by default): true when `cmd` succeeded.
  bool Io(int port, const std::string& name, const std::string& cmd, const std::string& dir = "") {
    return UlvoQXC::Testing::QemuIoRuns(ExportImageArgs(port, name, dir.empty() ? cli_ : dir),
                                        {cmd});
  }
  // Reads the export's first sector: true when the export answered.
  bool Reads(int port, const std::string& name, const std::string& dir = "") {
    return Io(port, name, "read 0 512", dir);
  }
  // The export names the server at `port` lists to the identity in `dir`
  // ("" when the listing failed).
  std::string Lists(int port, const std::string& dir) {
    const std::string cmd =
        "qemu-nbd --list --object " + UlvoQXC::Testing::ExportClientObject(dir) +
        " --tls-creds t0 -b 127.0.0.1 -p " + std::to_string(port) + " 2>/dev/null";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof(buf), f)) out += buf;
      if (pclose(f) != 0) return "";
    }
    return out.empty() ? "" : out;
  }
  // A qemu-io that keeps a connection to the export open (reading it in a
  // loop) until killed; its pid.
  pid_t Holds(int port, const std::string& name, const std::string& dir) {
    std::vector<std::string> cmds;
    for (int i = 0; i < 3000; ++i) {
      cmds.push_back("sleep 10");
      cmds.push_back("read 0 512");
    }
    return UlvoQXC::Testing::QemuIoStart(ExportImageArgs(port, name, dir), cmds);
  }
  // Connections the server on `port` holds open (its side, established),
  // counted once they settle for `ms`.
  static int ServerConns(int port, int ms = 15000) {
    char want[8];
    snprintf(want, sizeof(want), ":%04X", port);
    int n = -1, last = -2;
    for (int i = 0; i < ms / 100; ++i) {
      std::ifstream in("/proc/net/tcp");
      std::string line;
      n = 0;
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st;
        f >> sl >> local >> remote >> st;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && st == "01") ++n;
      }
      if (n == last) break;
      last = n;
      usleep(100000);
    }
    return n;
  }
  // True when `pid` ended within `ms` (reaped), with a failure or not.
  static bool EndsWithin(pid_t pid, int ms) {
    for (int i = 0; i < ms / 20; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return true;
      usleep(20000);
    }
    return false;
  }

  // Export daemons on free loopback ports (`*daemons`) serving the test
  // disk to host `host` with this fixture's identity; `want` what was asked.
  void ServeTheDisk(const char* host, std::unique_ptr<UlvoQXC::ExportDaemons>* daemons,
                    UlvoQXC::HostWant* want, UlvoQXC::HostServed* served) {
    const int base = UlvoQXC::Testing::FreeLoopbackPort();
    ASSERT_GT(base, 0);
    *daemons = std::make_unique<UlvoQXC::ExportDaemons>("127.0.0.1", base, root_ + "/run", tls_,
                                                        uid_, gid_);
    (*daemons)->Adopt("");
    want->dn = dn_;
    want->disks[kDisk] = file_;
    ASSERT_TRUE((*daemons)->Serve(host, *want, served));
  }

  std::string root_, tls_, cli_, cli_b_, dn_, dn_b_, file_, file2_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int held_ = -1;
};

// A new CA is loaded while a client sits in its handshake (connected,
// nothing sent): the disk stays exported on its port, under the same name,
// and a client of the admitted identity reads it after.
TEST_F(ExportDaemonsTest, ANewCaWhileAClientIsInItsHandshakeKeepsTheExport) {
  std::unique_ptr<UlvoQXC::ExportDaemons> own;
  UlvoQXC::HostWant want;
  UlvoQXC::HostServed served;
  ASSERT_NO_FATAL_FAILURE(ServeTheDisk(kHostA, &own, &want, &served));
  UlvoQXC::ExportDaemons& daemons = *own;
  ASSERT_EQ(served.names.count(kDisk), 1u);
  const int port = served.port;
  ASSERT_TRUE(Reads(port, served.names[kDisk]));

  held_ = ConnectLoopback(port);
  ASSERT_GE(held_, 0);
  daemons.ReloadTls("next");
  ASSERT_EQ(daemons.Hosts(), std::vector<std::string>{kHostA}) << "the exports ended";
  close(held_);
  held_ = -1;
  UlvoQXC::HostServed again;
  ASSERT_TRUE(daemons.Serve(kHostA, want, &again));
  EXPECT_EQ(again.port, port);
  EXPECT_EQ(again.names, served.names);
  EXPECT_TRUE(Reads(port, served.names[kDisk]));
  daemons.StopAll();
  EXPECT_LT(ConnectLoopback(port), 0) << "the port still answers after the export ended";
}

// Two client hosts, a daemon each. Before a hand-over: a host lists and
// opens only its own daemon's disks; the other host's identity opens
// nothing there, even by the right name. During a live move (both hosts
// serve the disk): the source opens, lists and reaches nothing of the
// destination's daemon. After it (the source's part removed): the source's
// open connection is cut, its name opens nothing any more, and its other
// disk and the destination's connections are untouched. Ending one host's
// daemon leaves the other's clients running.
TEST_F(ExportDaemonsTest, AClientHostReachesOnlyTheDisksRecordedOnIt) {
  const int base = UlvoQXC::Testing::FreeLoopbackPort();
  ASSERT_GT(base, 0);
  UlvoQXC::ExportDaemons daemons("127.0.0.1", base, root_ + "/run", tls_, uid_, gid_);
  daemons.Adopt("");
  UlvoQXC::HostWant a, b;
  a.dn = dn_;
  a.disks = {{kDisk, file_}, {kDisk2, file2_}};
  b.dn = dn_b_;
  UlvoQXC::HostServed sa, sb;
  ASSERT_TRUE(daemons.Serve(kHostA, a, &sa));
  ASSERT_EQ(sa.names.size(), 2u);
  const std::string a_name = sa.names[kDisk];

  // Before: B's identity neither lists nor opens A's daemon's exports.
  EXPECT_TRUE(Reads(sa.port, a_name));
  EXPECT_NE(Lists(sa.port, cli_).find(a_name), std::string::npos);
  EXPECT_EQ(Lists(sa.port, cli_b_), "") << "B listed A's exports";
  EXPECT_FALSE(Reads(sa.port, a_name, cli_b_)) << "B opened A's export";

  // During: the disk is served to both (a live move from A to B).
  b.disks = {{kDisk, file_}};
  ASSERT_TRUE(daemons.Serve(kHostB, b, &sb));
  ASSERT_NE(sb.port, sa.port);
  const std::string b_name = sb.names[kDisk];
  ASSERT_NE(b_name, a_name);
  EXPECT_TRUE(Reads(sb.port, b_name, cli_b_));
  EXPECT_TRUE(Io(sb.port, b_name, "write -P 0x5b 0 4096", cli_b_));
  EXPECT_FALSE(Reads(sb.port, b_name)) << "A opened B's export";
  EXPECT_FALSE(Reads(sa.port, b_name)) << "A's daemon serves B's export name";
  EXPECT_EQ(Lists(sb.port, cli_), "") << "A listed B's exports";
  const std::string b_list = Lists(sb.port, cli_b_);
  EXPECT_NE(b_list.find(b_name), std::string::npos);
  EXPECT_EQ(b_list.find(kDisk2), std::string::npos) << "B's daemon lists a disk of A alone";
  const std::set<std::string> both = {kHostA, kHostB};
  EXPECT_EQ(daemons.Placement()[kDisk], both);

  // After: A's part goes, with A's connection to it.
  const pid_t a_holds = Holds(sa.port, a_name, cli_);
  const pid_t a_other = Holds(sa.port, sa.names[kDisk2], cli_);
  const pid_t b_holds = Holds(sb.port, b_name, cli_b_);
  for (int i = 0; i < 100 && (ServerConns(sa.port, 0) < 2 || ServerConns(sb.port, 0) < 1); ++i)
    usleep(100000);
  ASSERT_EQ(ServerConns(sa.port), 2);
  ASSERT_EQ(ServerConns(sb.port), 1);
  a.disks.erase(kDisk);
  ASSERT_TRUE(daemons.Serve(kHostA, a, &sa));
  EXPECT_EQ(sa.names.count(kDisk), 0u);
  EXPECT_EQ(ServerConns(sa.port), 1) << "A kept its connection to the disk it lost";
  EXPECT_FALSE(Reads(sa.port, a_name)) << "A opened the disk it lost";
  EXPECT_FALSE(Reads(sb.port, b_name)) << "A opened B's export";
  EXPECT_TRUE(Io(sb.port, b_name, "read -P 0x5b 0 4096", cli_b_));
  EXPECT_EQ(daemons.Placement()[kDisk], std::set<std::string>{kHostB});
  EXPECT_EQ(ServerConns(sb.port), 1) << "B's connection was cut";

  // A host that leaves: its daemon ends, B's client runs on.
  daemons.End(kHostA);
  EXPECT_LT(ConnectLoopback(sa.port), 0) << "A's port still answers";
  EXPECT_EQ(ServerConns(sb.port), 1) << "B's connection was cut by A's end";
  EXPECT_TRUE(Reads(sb.port, b_name, cli_b_));
  for (pid_t pid : {a_holds, a_other}) {
    kill(pid, SIGKILL);
    EndsWithin(pid, 5000);
  }
  kill(b_holds, SIGKILL);
  EndsWithin(b_holds, 5000);
  daemons.StopAll();
}

// A reader through a guest's proxy (the proxy's layout, qxc/export/
// proxy_node.h) while the repository host's daemon for its host is taken
// over on a new CA: a client in its handshake on the old daemon holds
// nothing up; the successor serves the same export name on another port,
// trusts the new CA alone; the proxy moves the disk to it under the
// reader; the old daemon ends once its last client moved. Every read
// answers, with the right bytes. The longest read before and during the
// change is printed (docs/performance.md, "CA re-key").
TEST_F(ExportDaemonsTest, ANewCaMovesEachDiskToASuccessorUnderItsReader) {
  std::unique_ptr<UlvoQXC::ExportDaemons> own;
  UlvoQXC::HostWant want;
  UlvoQXC::HostServed served;
  ASSERT_NO_FATAL_FAILURE(ServeTheDisk(kHostA, &own, &want, &served));
  UlvoQXC::ExportDaemons& daemons = *own;
  const int port = served.port;
  const std::string name = served.names[kDisk];
  ASSERT_TRUE(Io(port, name, "write -P 0x5c 0 1M"));

  // The guest's proxy: client credentials tls0, the guest's socket.
  const std::string px = root_ + "/px";
  fs::create_directories(px);
  ASSERT_EQ(chown(px.c_str(), uid_, gid_), 0);
  UlvoQXC::StorageDaemon proxy;
  UlvoQXC::StorageDaemonArgs pa;
  pa.monitor = px + "/qmp.sock";
  pa.args = {"--object", "tls-creds-x509,id=tls0,endpoint=client,verify-peer=on,dir=" + cli_,
             "--nbd-server", "addr.type=unix,addr.path=" + px + "/nbd.sock"};
  pa.uid = uid_;
  pa.gid = gid_;
  ASSERT_TRUE(proxy.Spawn(pa));
  // Nothing outlives the test, whatever fails.
  struct Ends {
    UlvoQXC::StorageDaemon* proxy;
    UlvoQXC::ExportDaemons* daemons;
    ~Ends() {
      proxy->Stop();
      daemons->StopAll();
    }
  } ends{&proxy, &daemons};
  ASSERT_TRUE(proxy.Connect());
  std::string up;
  ASSERT_TRUE(UlvoQXC::ProxyNodeOpen(proxy.qmp(), {kDisk, "127.0.0.1", port, name}, "tls0", &up));

  // The guest's reads: one qemu-io of `n` reads of 64 KiB, each of bytes
  // 0x5c, over the proxy's socket (no TLS, as a guest's QEMU); its output
  // in `out`.
  auto reader = [&](int n, const std::string& out) {
    return UlvoQXC::Testing::QemuIoStart(
        {"-f", "raw", "nbd+unix:///" + std::string(kDisk) + "?socket=" + px + "/nbd.sock"},
        UlvoQXC::Testing::ReadsOf64k(n, 0x5c, 0), out);
  };
  auto waited = [](pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  constexpr int kReads = 600;
  double before = 0, during = 0;
  {
    const pid_t r = reader(kReads, root_ + "/before.out");
    ASSERT_TRUE(waited(r));
    ASSERT_EQ(UlvoQXC::Testing::GoodReads(root_ + "/before.out", &before), kReads);
  }

  // The new CA: the server's folder and the client's identity of it.
  UlvoQXC::CertPair was, ca, server, client;
  ASSERT_TRUE(UlvoQXC::ClusterCaLoad(&was));
  ASSERT_TRUE(UlvoQXC::ClusterCaMakeNext(was, &ca));
  ASSERT_TRUE(UlvoQXC::ClusterCaIssueExportServer(ca, "127.0.0.1", &server));
  ASSERT_TRUE(UlvoQXC::ClusterCaIssueExportClient(ca, "127.0.0.1", &client));
  Write(tls_ + "/ca-cert.pem", ca.cert);
  Write(tls_ + "/server-cert.pem", server.cert);
  Write(tls_ + "/server-key.pem", server.key);
  const std::string cli2 = root_ + "/client2";
  ASSERT_TRUE(UlvoQXC::Testing::WriteExportClientDir(cli2, ca.cert, client));
  {
    Json::Value o, ret;
    std::string err;
    o["qom-type"] = "tls-creds-x509";
    o["id"] = "tls1";
    o["endpoint"] = "client";
    o["verify-peer"] = true;
    o["dir"] = cli2;
    ASSERT_TRUE(proxy.qmp()->Call("object-add", o, &ret, &err)) << err;
  }

  // Reads for as long as the change takes (ended below).
  const pid_t r = reader(10000, root_ + "/during.out");
  usleep(300000);
  held_ = ConnectLoopback(port);
  ASSERT_GE(held_, 0);
  daemons.Renew("next");
  close(held_);
  held_ = -1;
  UlvoQXC::HostServed now;
  ASSERT_TRUE(daemons.Served(kHostA, &now));
  ASSERT_NE(now.port, port);
  EXPECT_EQ(now.names, served.names);
  EXPECT_EQ(daemons.Placement()[kDisk], std::set<std::string>{kHostA});
  // The successor admits the new CA's identity alone.
  EXPECT_FALSE(Reads(now.port, name)) << "the former CA's identity opened the successor";
  EXPECT_TRUE(Reads(now.port, name, cli2));
  // The old daemon keeps the proxy's connection until it moved.
  daemons.Reap();
  EXPECT_GE(ConnectLoopback(port), 0) << "the old daemon ended under its client";
  ASSERT_TRUE(
      UlvoQXC::ProxyNodeMove(proxy.qmp(), {kDisk, "127.0.0.1", now.port, name}, "tls1", &up));
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    daemons.Reap();
    const int fd = ConnectLoopback(port);
    ended = fd < 0;
    if (fd >= 0) close(fd);
    if (!ended) usleep(100000);
  }
  EXPECT_TRUE(ended) << "the old daemon stayed after its client moved";
  usleep(300000);
  ASSERT_EQ(kill(r, SIGKILL), 0) << "the reader ended before the change did";
  ASSERT_TRUE(EndsWithin(r, 5000));
  EXPECT_GT(UlvoQXC::Testing::GoodReads(root_ + "/during.out", &during), 0);
  std::cout << "[ measure ] longest read through the proxy: " << before << " ms before, " << during
            << " ms across the new CA\n";
  EXPECT_TRUE(Io(now.port, name, "read -P 0x5c 0 1M", cli2));
  EXPECT_TRUE(UlvoQXC::ProxyNodeClose(proxy.qmp(), kDisk, up));
  proxy.Stop();
  daemons.StopAll();
  EXPECT_LT(ConnectLoopback(now.port), 0);
}

// A disk grown at the repository host while its guest reaches it through
// its proxy: the proxy serves the size it opened the export at until it
// serves the disk anew; then it reaches the grown export over a new client
// node (the former one, whose connection the growth cut, closed), its
// guest's clients see the new size, and writes past the old end reach the
// file.
TEST_F(ExportDaemonsTest, AGrownExportIsServedAnewThroughTheProxy) {
  std::unique_ptr<UlvoQXC::ExportDaemons> own;
  UlvoQXC::HostWant want;
  UlvoQXC::HostServed served;
  ASSERT_NO_FATAL_FAILURE(ServeTheDisk(kHostA, &own, &want, &served));
  UlvoQXC::ExportDaemons& daemons = *own;
  const UlvoQXC::ProxyDisk d{kDisk, "127.0.0.1", served.port, served.names[kDisk]};

  const std::string px = root_ + "/px";
  fs::create_directories(px);
  ASSERT_EQ(chown(px.c_str(), uid_, gid_), 0);
  UlvoQXC::StorageDaemon proxy;
  struct Ends {
    UlvoQXC::StorageDaemon* proxy;
    UlvoQXC::ExportDaemons* daemons;
    ~Ends() {
      proxy->Stop();
      daemons->StopAll();
    }
  } ends{&proxy, &daemons};
  UlvoQXC::StorageDaemonArgs pa;
  pa.monitor = px + "/qmp.sock";
  pa.args = {"--object", "tls-creds-x509,id=tls0,endpoint=client,verify-peer=on,dir=" + cli_,
             "--nbd-server", "addr.type=unix,addr.path=" + px + "/nbd.sock"};
  pa.uid = uid_;
  pa.gid = gid_;
  ASSERT_TRUE(proxy.Spawn(pa));
  ASSERT_TRUE(proxy.Connect());
  std::string up;
  ASSERT_TRUE(UlvoQXC::ProxyNodeOpen(proxy.qmp(), d, "tls0", &up));
  const std::string first_up = up;
  // What a client of the proxy's socket (no TLS, as the guest's QEMU)
  // answers to qemu-io command `cmd`.
  auto guest_io = [&](const std::string& cmd) {
    const std::string line = "qemu-io -f raw 'nbd+unix:///" + std::string(kDisk) + "?socket=" + px +
                             "/nbd.sock' -c '" + cmd + "' 2>&1";
    std::string text;
    if (FILE* f = popen(line.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof(buf), f)) text += buf;
      pclose(f);
    }
    return text;
  };
  EXPECT_EQ(guest_io("length"), "1 MiB\n");

  // The repository host grows the file and its export.
  fs::resize_file(file_, 2 << 20);
  ASSERT_TRUE(daemons.Serve(kHostA, want, &served));
  EXPECT_EQ(guest_io("length"), "1 MiB\n") << "the proxy's export changed size while it served";

  ASSERT_TRUE(UlvoQXC::ProxyNodeRenew(proxy.qmp(), d, "tls0", &up));
  EXPECT_NE(up, first_up);
  Json::Value nodes, none;
  std::string err;
  ASSERT_TRUE(proxy.qmp()->Call("query-named-block-nodes", none, &nodes, &err)) << err;
  for (const auto& n : nodes)
    EXPECT_NE(n["node-name"].asString(), first_up) << "the former client node stayed";
  EXPECT_EQ(guest_io("length"), "2 MiB\n");
  EXPECT_NE(guest_io("write -P 0x6e 1536k 64k").find("wrote 65536/65536"), std::string::npos);
  std::ifstream in(file_, std::ios::binary);
  in.seekg(1536 << 10);
  std::string bytes(65536, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(bytes == std::string(65536, '\x6e')) << "the write past the old end was lost";
  EXPECT_TRUE(UlvoQXC::ProxyNodeClose(proxy.qmp(), kDisk, up));
}
}  // namespace
