// The cluster CA and host certificates: chain, names, refusals, files.
#include "qxc/cluster_ca.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace UlvoQXC {
namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ClusterCa, IssuesHostCertificatesOnlyItsOwnChainAccepts) {
  CertPair ca, other;
  ASSERT_TRUE(ClusterCaMake(&ca));
  // The second CA stands in for another cluster: its certificate must not accept the host
  // certificate, and its key later forms the mismatched pair.
  ASSERT_TRUE(ClusterCaMake(&other));
  const std::string org = ClusterCaOrganisation(ca.cert);
  EXPECT_EQ(org.rfind("talvenor-", 0), 0u) << org;
  EXPECT_NE(org, ClusterCaOrganisation(other.cert)) << "each cluster its own organisation";

  CertPair host;
  ASSERT_TRUE(ClusterCaIssue(ca, "10.1.2.3", &host));
  EXPECT_EQ(ClusterCaOrganisation(host.cert), org);
  EXPECT_NE(host.key, ca.key);
  EXPECT_TRUE(ClusterCaCertMatches(ca.cert, host.cert, "10.1.2.3"));
  EXPECT_FALSE(ClusterCaCertMatches(ca.cert, host.cert, "10.1.2.4")) << "another address";
  EXPECT_FALSE(ClusterCaCertMatches(other.cert, host.cert, "10.1.2.3")) << "another CA";
  EXPECT_FALSE(ClusterCaCertMatches(ca.cert, "garbage", "10.1.2.3"));

  CertPair v6;
  ASSERT_TRUE(ClusterCaIssue(ca, "fd00::7", &v6));
  EXPECT_TRUE(ClusterCaCertMatches(ca.cert, v6.cert, "fd00::7"));

  // Refusals: not an address, a CA key that does not match its certificate.
  CertPair out;
  // Each string breaks the bare-IP rule differently: empty, a host name, an address with a further
  // SAN entry appended, and an address with a trailing newline that a lenient parser might let
  // through.
  for (const char* bad : {"", "host.example", "10.1.2.3,DNS:x", "1.2.3.4\n"})
    EXPECT_FALSE(ClusterCaIssue(ca, bad, &out)) << bad;
  CertPair mixed{ca.cert, other.key};
  EXPECT_FALSE(ClusterCaIssue(mixed, "10.1.2.3", &out));
  EXPECT_FALSE(ClusterCaIssue(CertPair{}, "10.1.2.3", &out));
}

TEST(ClusterCa, WritesHostFilesWithKeysForRootOnly) {
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // mkdtemp has filled in the X's of tmpl by now; the pki folder below it does not exist yet, so
  // the call under test has to create it.
  const std::string dir = std::string(tmpl) + "/pki";
  CertPair ca;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_EQ(ClusterCaWriteHostFiles(dir, ca, "192.168.7.9"), 0);
  struct Want {
    const char* file;
    mode_t mode;
  };
  for (const Want& w : {Want{"cacert.pem", 0644}, Want{"servercert.pem", 0644},
                        Want{"clientcert.pem", 0644}, Want{"serverkey.pem", 0600},
                        Want{"clientkey.pem", 0600}}) {
    struct stat st {};
    ASSERT_EQ(stat((dir + "/" + w.file).c_str(), &st), 0) << w.file;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: a regular file's
    // 0100600 becomes 0600, and any extra bit fails the test.
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.file;
  }
  EXPECT_EQ(Read(dir + "/cacert.pem"), ca.cert);
  EXPECT_EQ(Read(dir + "/cacert.pem").find("PRIVATE"), std::string::npos);
  EXPECT_TRUE(ClusterCaCertMatches(ca.cert, Read(dir + "/servercert.pem"), "192.168.7.9"));
  EXPECT_EQ(Read(dir + "/servercert.pem"), Read(dir + "/clientcert.pem"));
  EXPECT_NE(Read(dir + "/serverkey.pem").find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ClusterCaWriteHostFiles(dir, ca, "not-an-ip"), 0);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace UlvoQXC
