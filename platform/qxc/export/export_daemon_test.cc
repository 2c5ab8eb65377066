// The export daemons (qxc/export/export_daemon.h) on real qemu-storage-daemons
// with TLS: a new revocation list while a client is still in its handshake
// (QEMU 7.2's server then never stops) leaves the disk served on its port.
#include "qxc/export/export_daemon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qxc/export/export_account.h"
#include "qxc/services/cluster_ca.h"
#include "qxc/testing/etcd_fixture.h"
#include "talvenor/hostroot.h"

namespace {

namespace fs = std::filesystem;

// A TCP connection to 127.0.0.1:port (-1 when refused).
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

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
    UlvoQXC::CertPair ca, server, client;
    ASSERT_TRUE(UlvoQXC::ClusterCaMake(&ca));
    ASSERT_TRUE(UlvoQXC::ClusterCaIssueExportServer(ca, "127.0.0.1", &server));
    ASSERT_TRUE(UlvoQXC::ClusterCaIssueExportClient(ca, "127.0.0.1", &client));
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
    fs::create_directories(cli_);
    Write(cli_ + "/ca-cert.pem", ca.cert);
    Write(cli_ + "/client-cert.pem", client.cert);
    Write(cli_ + "/client-key.pem", client.key);
    // The host's CA, which names the admitted subject.
    ASSERT_EQ(UlvoQXC::ClusterCaWriteFiles(UlvoQXC::ClusterCaDir(), ca), 0);
    dn_ = UlvoQXC::ClusterCaExportClientDn("127.0.0.1");
    ASSERT_FALSE(dn_.empty());
    file_ = root_ + "/disk.raw";
    std::ofstream(file_).close();
    fs::resize_file(file_, 1 << 20);
  }
  void TearDown() override {
    if (held_ >= 0) close(held_);
    fs::remove_all(root_);
  }

  // Reads the export's first sector with the client identity: true when
  // the export answered.
  bool Reads(int port, const std::string& name) {
    const std::string image = "driver=nbd,server.type=inet,server.host=127.0.0.1,server.port=" +
                              std::to_string(port) + ",export=" + name + ",tls-creds=t0";
    const std::string object = "tls-creds-x509,id=t0,endpoint=client,dir=" + cli_;
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/bin/qemu-io", "qemu-io", "--object", object.c_str(), "--image-opts",
            image.c_str(), "-c", "read 0 512", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  std::string root_, tls_, cli_, dn_, file_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int held_ = -1;
};

// The revocation list is loaded again while a client sits in its handshake
// (connected, nothing sent): the disk stays exported on its port, under
// the same name, and a client of the admitted identity reads it after.
TEST_F(ExportDaemonsTest, AReloadWhileAClientIsInItsHandshakeKeepsTheExport) {
  const int base = UlvoQXC::Testing::FreeLoopbackPort();
  ASSERT_GT(base, 0);
  UlvoQXC::ExportDaemons daemons("127.0.0.1", base, root_ + "/run", tls_, uid_, gid_);
  daemons.Adopt("");
  const std::string disk = "6a1c1e52-7f3b-4c11-9b0e-3d2f8e4a9c01";
  UlvoQXC::ExportSpec spec;
  spec.file = file_;
  spec.format = "raw";
  spec.clients["h1"] = dn_;
  int port = 0;
  std::map<std::string, std::string> names;
  ASSERT_TRUE(daemons.Serve(disk, spec, &port, &names));
  ASSERT_EQ(names.count("h1"), 1u);
  ASSERT_TRUE(Reads(port, names["h1"]));

  held_ = Connect(port);
  ASSERT_GE(held_, 0);
  daemons.ReloadTls("next");
  ASSERT_EQ(daemons.Disks(), std::vector<std::string>{disk}) << "the export ended";
  close(held_);
  held_ = -1;
  int again = 0;
  std::map<std::string, std::string> names_again;
  ASSERT_TRUE(daemons.Serve(disk, spec, &again, &names_again));
  EXPECT_EQ(again, port);
  EXPECT_EQ(names_again, names);
  EXPECT_TRUE(Reads(port, names["h1"]));
  daemons.StopAll();
  EXPECT_LT(Connect(port), 0) << "the port still answers after the export ended";
}

}  // namespace
