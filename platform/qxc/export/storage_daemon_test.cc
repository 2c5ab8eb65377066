// A storage daemon's life (qxc/export/storage_daemon.h) on a real
// qemu-storage-daemon run as the export account, and the limits of this
// QEMU's daemon that make the host run one daemon per client host, each
// serving its exports on the daemon's main thread, and that bound one
// remote disk's sequential speed by that thread's TLS work.
#include "qxc/export/storage_daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "qxc/export/export_account.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace {

namespace fs = std::filesystem;

class StorageDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/storage_daemon_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    fs::create_directories(root_ + "/etc/talvenor");
    ASSERT_EQ(UlvoQXC::ExportAccount(&uid_, &gid_), 0);
    // The daemon's own folder, the account's (as the export service makes it).
    dir_ = root_ + "/run/d0";
    fs::create_directories(dir_);
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir_.c_str(), uid_, gid_), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    sd_.Stop();
    fs::remove_all(root_);
  }

  // Starts the daemon with `args` and reaches its monitor.
  void Start(const std::vector<std::string>& args = {}) {
    UlvoQXC::StorageDaemonArgs a;
    a.monitor = dir_ + "/qmp.sock";
    a.args = args;
    a.uid = uid_;
    a.gid = gid_;
    ASSERT_TRUE(sd_.Spawn(a));
    ASSERT_TRUE(sd_.Connect());
  }

  // Runs `command` on the daemon: its error text, "" when it succeeded.
  std::string Call(const std::string& command, const Json::Value& args = Json::Value()) {
    Json::Value ret;
    std::string err;
    return sd_.qmp()->Call(command, args, &ret, &err) ? "" : err;
  }

  // A disk node of 1 MiB that stores nothing, and an export of it.
  Json::Value NullNode() {
    Json::Value b;
    b["driver"] = "null-co";
    b["node-name"] = "n0";
    b["size"] = 1 << 20;
    return b;
  }
  Json::Value Export(const std::string& id, const std::string& name) {
    Json::Value e;
    e["type"] = "nbd";
    e["id"] = id;
    e["node-name"] = "n0";
    e["name"] = name;
    e["writable"] = true;
    return e;
  }
  Json::Value UnixServer(const std::string& path) {
    Json::Value s;
    s["addr"]["type"] = "unix";
    s["addr"]["data"]["path"] = path;
    return s;
  }

  std::string root_, dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  UlvoQXC::StorageDaemon sd_;
};

// Started, described, taken over by a second manager (as after a restart),
// stopped by it; a monitor that does not answer holds its caller only as
// long as the bound it was given; a pid that is no daemon of the account
// is never taken over nor signalled.
TEST_F(StorageDaemonTest, StartsIsAdoptedAndStops) {
  Start();
  const pid_t pid = sd_.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(UlvoQXC::StorageDaemon::Runs(pid, uid_));
  EXPECT_FALSE(UlvoQXC::StorageDaemon::Runs(pid, uid_ + 1));
  Json::Value fields;
  fields["disk"] = "d0";
  ASSERT_TRUE(sd_.Describe(root_ + "/run/d0.json", fields));
  Json::Value described;
  ASSERT_TRUE(talvenor::JsonFromFile(root_ + "/run/d0.json", &described));
  EXPECT_EQ(described["pid"].asInt64(), pid);
  EXPECT_EQ(described["disk"].asString(), "d0");

  // The monitor greets one client at a time: while this one holds it, a
  // second connection waits for no more than it was given.
  UlvoQXC::Qmp waiting;
  EXPECT_FALSE(waiting.Connect(dir_ + "/qmp.sock", 300));
  sd_.Disconnect();

  // A manager that starts again takes it over from its description.
  UlvoQXC::StorageDaemon later;
  ASSERT_TRUE(later.Adopt(static_cast<pid_t>(described["pid"].asInt64()), uid_,
                          dir_ + "/qmp.sock", 0));
  EXPECT_FALSE(later.child());
  Json::Value ret;
  std::string err;
  EXPECT_TRUE(later.qmp()->Call("query-version", Json::Value(), &ret, &err)) << err;

  // Nothing else is taken over: this test's own pid, another account's
  // daemon, a monitor path that is no socket of the account.
  UlvoQXC::StorageDaemon other;
  EXPECT_FALSE(other.Adopt(getpid(), uid_, dir_ + "/qmp.sock", 0));
  other.Stop();
  EXPECT_EQ(kill(getpid(), 0), 0);
  UlvoQXC::StorageDaemon wrong_account;
  EXPECT_FALSE(wrong_account.Adopt(pid, uid_ + 1, dir_ + "/qmp.sock", 0));
  UlvoQXC::StorageDaemon wrong_socket;
  EXPECT_FALSE(wrong_socket.Adopt(pid, uid_, dir_ + "/daemon.pid", 0));

  later.Stop();
  EXPECT_EQ(later.pid(), -1);
  // The starter reaps its child: nothing is left of it. (The adopter stops
  // waiting once the pid runs the daemon no more, which may come just
  // before the exit has made it a child to reap.)
  bool ended = sd_.Ended();
  for (int i = 0; i < 100 && !ended; ++i) {
    usleep(20 * 1000);
    ended = sd_.Ended();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(kill(pid, 0), -1);
}

// A daemon that stops answering (stopped by a signal) is ended all the
// same, within the stop's bound.
TEST_F(StorageDaemonTest, StopEndsADaemonThatDoesNotAnswer) {
  Start();
  const pid_t pid = sd_.pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  sd_.Disconnect();
  sd_.Stop();
  EXPECT_EQ(sd_.pid(), -1);
  EXPECT_EQ(kill(pid, 0), -1);
}

// What this QEMU's storage daemon cannot do, each of which one daemon
// serving every client host would need:
// - one NBD server per daemon: a second (another address, other
//   credentials) is refused;
// - one TLS authorisation per server: an export takes none of its own, so
//   every host the server admits could open every export it serves;
// - an admitted client lists every export's name;
// - a listening socket can be handed to it only on its command line (no
//   descriptor passing on its monitor), and stopping the server (the only
//   way to load new credentials) closes that socket and drops every
//   export.
TEST_F(StorageDaemonTest, OneServerOneAuthorisationAndAListingForAll) {
  Start();
  ASSERT_EQ(Call("blockdev-add", NullNode()), "");
  const std::string nbd = dir_ + "/nbd.sock";
  ASSERT_EQ(Call("nbd-server-start", UnixServer(nbd)), "");
  EXPECT_EQ(Call("nbd-server-start", UnixServer(dir_ + "/second.sock")),
            "NBD server already running");

  ASSERT_EQ(Call("block-export-add", Export("e1", "host-a")), "");
  Json::Value own_authz = Export("e2", "host-b");
  own_authz["tls-authz"] = "authz-b";
  EXPECT_EQ(Call("block-export-add", own_authz), "Parameter 'tls-authz' is unexpected");
  ASSERT_EQ(Call("block-export-add", Export("e2", "host-b")), "");

  // A client of the server (this one connects without TLS; with TLS, any
  // the server's authorisation admits) reads both names.
  std::string listing;
  {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(p[1], 1);
      close(p[0]);
      execl("/usr/bin/qemu-nbd", "qemu-nbd", "--list", "-k", nbd.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) listing.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
  }
  EXPECT_NE(listing.find("'host-a'"), std::string::npos) << listing;
  EXPECT_NE(listing.find("'host-b'"), std::string::npos) << listing;

  // No descriptor reaches a running daemon: a server on a handed socket
  // can only be started from the command line.
  EXPECT_EQ(Call("getfd", [] {
              Json::Value a;
              a["fdname"] = "nbd";
              return a;
            }()),
            "The command getfd has not been found");
  EXPECT_EQ(Call("add-fd"), "The command add-fd has not been found");
  ASSERT_EQ(Call("nbd-server-stop"), "");
  Json::Value fd_server;
  fd_server["addr"]["type"] = "fd";
  fd_server["addr"]["data"]["str"] = "3";
  EXPECT_EQ(Call("nbd-server-start", fd_server), "only QEMU supports file descriptor passing");
  // The stop took every export with it, and the socket is gone.
  Json::Value ret;
  std::string err;
  ASSERT_TRUE(sd_.qmp()->Call("query-block-exports", Json::Value(), &ret, &err)) << err;
  EXPECT_EQ(ret.size(), 0u);
  EXPECT_FALSE(fs::exists(nbd));
}

// An export in an I/O thread of its own (block-export-add "iothread"):
// the first client that leaves ends the whole daemon (QEMU 7.2 asserts
// that the NBD server's client-closed hook runs on the main thread, and
// it runs on the I/O thread), with every other export and client of it.
// The export daemons and the guests' proxies therefore serve on the main
// thread.
TEST_F(StorageDaemonTest, AnExportInAnIoThreadEndsTheDaemonWhenAClientLeaves) {
  Start({"--object", "iothread,id=io0"});
  ASSERT_EQ(Call("blockdev-add", NullNode()), "");
  const std::string nbd = dir_ + "/nbd.sock";
  ASSERT_EQ(Call("nbd-server-start", UnixServer(nbd)), "");
  Json::Value e = Export("e1", "d");
  e["iothread"] = "io0";
  ASSERT_EQ(Call("block-export-add", e), "");
  // A client reads once and leaves.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string image = "nbd+unix:///d?socket=" + nbd;
    freopen("/dev/null", "w", stderr);
    freopen("/dev/null", "w", stdout);
    execl("/usr/bin/qemu-io", "qemu-io", "-f", "raw", "-c", "read 0 512", image.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client read nothing";
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = sd_.Ended();
    if (!ended) usleep(50000);
  }
  EXPECT_TRUE(ended) << "the daemon outlived its client's leaving: an I/O thread could serve";
}


// One remote disk is one NBD connection, served on one thread at each end.
// Its TLS work and copies run on the export daemon's main thread (an I/O
// thread ends the daemon, above), and on the proxy's: what would spread
// one disk's transfer over more threads or connections is not in this
// QEMU's options. Its NBD client (the proxy's node) takes a server, an
// export name, credentials and timeouts (no second connection, no
// transfer size, no thread); its NBD export takes no multi-connection
// flag, and its generic export options add only the I/O thread. The
// options are read from the daemon's own schema, so a QEMU that gains one
// fails here and the layout is worth measuring again (bench/storage_export
// prints how busy both main threads are).
TEST_F(StorageDaemonTest, OneDiskIsOneConnectionServedOnOneThreadAtEachEnd) {
  Start();
  Json::Value ret;
  std::string err;
  ASSERT_TRUE(sd_.qmp()->Call("query-qmp-schema", Json::Value(), &ret, &err)) << err;
  ASSERT_TRUE(ret.isArray());
  // The members of the schema's object types, each type as a set of names.
  std::vector<std::set<std::string>> objects;
  for (const auto& t : ret) {
    if (t["meta-type"].asString() != "object") continue;
    std::set<std::string> names;
    for (const auto& m : t["members"]) names.insert(m["name"].asString());
    objects.push_back(names);
  }
  auto with = [&](const std::string& member) {
    std::vector<std::set<std::string>> out;
    for (const auto& o : objects)
      if (o.count(member)) out.push_back(o);
    return out;
  };
  const auto client = with("reconnect-delay");
  ASSERT_EQ(client.size(), 1u) << "no single NBD client type in the schema";
  EXPECT_EQ(client[0], (std::set<std::string>{"server", "export", "tls-creds", "tls-hostname",
                                              "x-dirty-bitmap", "reconnect-delay",
                                              "open-timeout"}))
      << "the NBD client's options changed: one disk may take more than one connection";
  const auto nbd_export = with("allocation-depth");
  ASSERT_EQ(nbd_export.size(), 1u) << "no single NBD export type in the schema";
  EXPECT_EQ(nbd_export[0], (std::set<std::string>{"name", "description", "bitmaps",
                                                  "allocation-depth"}))
      << "the NBD export's options changed: it may take several connections of one client";
  const auto any_export = with("fixed-iothread");
  ASSERT_FALSE(any_export.empty());
  for (const auto& o : any_export)
    for (const auto& m : o)
      EXPECT_TRUE(m == "type" || m == "id" || m == "node-name" || m == "writable" ||
                  m == "writethrough" || m == "iothread" || m == "fixed-iothread")
          << "an export option this QEMU did not have: " << m;
  // The same seen from the command line: a multi-connection export is refused.
  ASSERT_EQ(Call("blockdev-add", NullNode()), "");
  ASSERT_EQ(Call("nbd-server-start", UnixServer(dir_ + "/nbd.sock")), "");
  Json::Value e = Export("e1", "d");
  e["multi-conn"] = "on";
  EXPECT_NE(Call("block-export-add", e).find("multi-conn"), std::string::npos);
}

}  // namespace
