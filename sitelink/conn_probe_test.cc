/*
 * Tests the reachability probe and its cache against real loopback sockets: a small server stands
 * for a reachable node and a released port for an unreachable one. The folder tests run in a
 * temporary root and need root rights, since the store accepts only a folder owned by root. Entry
 * opens the same cache files as the code under test, so the tests can inspect or alter what a
 * probe stored.
 */
#include "sitelink/conn_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "drcore/cache.h"
#include "sitelink/sender.h"
#include "talvenor/json_util.h"
#include "testing/temp_root.h"

namespace UlvoDRNode {
namespace {

// A loopback listener that answers every connection with a small HTTP reply
// until it is stopped.
class TinyHttpServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reports. If any step fails,
  // port_ stays 0 and no thread starts, which the test checks before using the server.
  TinyHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the socket down, and this ends the loop.
        if (c < 0) return;
        char buf[4096];
        // The request is read but not examined; each client gets the same answer.
        ssize_t n = ::read(c, buf, sizeof buf);
        (void)n;
        static const char kReply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
            "Connection: close\r\n\r\n{\"success\":true}";
        // The terminating zero of the array is left out. The body {"success":true} has 16
        // characters, matching Content-Length.
        n = ::write(c, kReply, sizeof kReply - 1);
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, join waits for the thread to leave, and
  // only then is the descriptor closed, so the thread never uses a closed or reused number.
  ~TinyHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port on which nothing listens.
int ClosedPort() {
  // The kernel assigns a free port, and closing the socket without listening leaves that port with
  // nobody to answer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Folder, key and numbers repeat those of the probe's own cache, so both work on the same entry.
// This plain Cache has no probe behind it.
UlvoDRCore::Cache Entry(const Conn& conn) {
  return UlvoDRCore::Cache(DRCacheStorePath("dr_node_conn_cache"), ConnCacheKey(conn), 5, false, 3);
}

TEST(ConnProbeTest, CacheKey) {
  EXPECT_EQ(ConnCacheKey(Conn::http("10.0.0.5", 5000)), "conn_http_5000_10.0.0.5");
  EXPECT_EQ(ConnCacheKey(Conn::https("192.0.2.7", 5001)), "conn_https_5001_192.0.2.7");
}

TEST(ConnProbeTest, StoreFolderIsPrivateToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  sitelink_test::TempRoot root;
  const std::string top = root.path() + "/tmp/.ulvodrcache";
  EXPECT_EQ(DRCacheStorePath("x"), root.path() + "/tmp/.ulvodrcache//x");
  EXPECT_EQ(sitelink_test::TempRoot::ModeOf(top), 0700u);

  // A folder left with a wider mode is narrowed.
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  EXPECT_FALSE(DRCacheStorePath("x").empty());
  EXPECT_EQ(sitelink_test::TempRoot::ModeOf(top), 0700u);

  // A link planted in its place is never followed, and caches then keep nothing.
  ASSERT_EQ(::rmdir(top.c_str()), 0);
  const std::string elsewhere = root.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), top.c_str()), 0);
  // The empty path is the sign of refusal; the probe below still has to return its verdict without
  // a store.
  EXPECT_EQ(DRCacheStorePath("x"), "");
  Conn conn = Conn::http("127.0.0.1", ClosedPort());
  EXPECT_FALSE(BaseSender::IsConnectable(conn));
  EXPECT_FALSE(BaseSender::GetCachedConnectable(conn));  // nothing stored: probes every time
  // rmdir fails because the subfolder was never created, which shows that nothing was written
  // through the link.
  EXPECT_EQ(::rmdir((elsewhere + "/dr_node_conn_cache").c_str()), -1);

  // A folder of another user is refused.
  ASSERT_EQ(::unlink(top.c_str()), 0);
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  // The mode is already 0700, so the foreign owner is the only reason left for refusing the
  // folder.
  ASSERT_EQ(::chown(top.c_str(), 65534, 65534), 0);
  EXPECT_EQ(DRCacheStorePath("x"), "");
}

TEST(ConnProbeTest, ProbeVerdictsAreCached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  sitelink_test::TempRoot root;
  TinyHttpServer server;
  ASSERT_NE(server.port(), 0);
  const Conn open_conn = Conn::http("127.0.0.1", server.port());
  const Conn closed_conn = Conn::http("127.0.0.1", ClosedPort());
  const std::string store = root.path() + "/tmp/.ulvodrcache/dr_node_conn_cache/";

  EXPECT_TRUE(BaseSender::IsConnectable(open_conn));
  EXPECT_TRUE(Entry(open_conn).GetCachedData().asBool());

  EXPECT_FALSE(BaseSender::IsConnectable(closed_conn));
  // A missing entry is null, which asBool would also turn into false, so the type is checked to
  // prove that a verdict was stored.
  EXPECT_TRUE(Entry(closed_conn).GetCachedData().isBool());
  EXPECT_FALSE(BaseSender::GetCachedConnectable(closed_conn));
  EXPECT_EQ(sitelink_test::TempRoot::ModeOf(store + ConnCacheKey(closed_conn)), 0600u);
  std::string log = root.Log();
  EXPECT_NE(log.find("is not connectable since cred error"), std::string::npos);
  EXPECT_NE(log.find("Update conn cache"), std::string::npos);

  // Probing again with the same verdict stores it but logs no change.
  root.ClearLog();
  // Old and new verdict are both false here, so no change message may appear.
  EXPECT_FALSE(BaseSender::IsConnectable(closed_conn));
  EXPECT_EQ(root.Log().find("Update conn cache"), std::string::npos);

  // A connection the probe cannot even address counts as unreachable.
  const Conn relay = Conn::farlynx("relay-x");
  EXPECT_FALSE(BaseSender::IsConnectable(relay));
  EXPECT_NE(root.Log().find("Failed to check connectable of conn["), std::string::npos);
  EXPECT_FALSE(Entry(relay).GetCachedData().asBool());

  // Anything but a stored boolean reads as reachable.
  EXPECT_TRUE(Entry(closed_conn).UpdateWithData(Json::Value("no")));
  EXPECT_TRUE(GetCachedConnVerdict(closed_conn));

  // Direct stores log only a change.
  root.ClearLog();
  // The earlier probe stored true, so the first call is a change and the second is not.
  EXPECT_TRUE(SetConnCacheVerdict(open_conn, false));
  EXPECT_TRUE(SetConnCacheVerdict(open_conn, false));
  log = root.Log();
  // The first and last match share one position, so the second call added no further message.
  EXPECT_EQ(log.find("Update conn cache"), log.rfind("Update conn cache"));
  EXPECT_FALSE(BaseSender::GetCachedConnectable(open_conn));
}

TEST(ConnProbeTest, StaleEntryIsRefreshedByProbe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  sitelink_test::TempRoot root;
  const Conn conn = Conn::http("127.0.0.1", ClosedPort());
  UlvoDRCore::Cache entry = Entry(conn);
  // The stored true contradicts the closed port on purpose: a cached read returning true cannot
  // have probed, and one returning false must have.
  ASSERT_TRUE(entry.UpdateWithData(Json::Value(true)));
  EXPECT_TRUE(BaseSender::GetCachedConnectable(conn));  // fresh: no probe

  // The same entry written long ago is stale: the cached read probes again.
  Json::Value doc;
  ASSERT_TRUE(talvenor::JsonFromFile(entry.GetFilePath(), &doc));
  // One second after the epoch is long past, so the entry counts as stale while its stored verdict
  // stays true.
  doc["update_time"] = 1;
  ASSERT_TRUE(talvenor::JsonToFile(doc, entry.GetFilePath(), 0600));
  EXPECT_FALSE(BaseSender::GetCachedConnectable(conn));
  // The new verdict must also have replaced the old one in the file, not just been returned.
  EXPECT_FALSE(entry.GetCachedData().asBool());
  EXPECT_NE(root.Log().find("from [true] to [false]"), std::string::npos);
}

}  // namespace
}  // namespace UlvoDRNode
