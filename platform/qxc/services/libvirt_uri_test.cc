#include "qxc/services/libvirt_uri.h"

#include <gtest/gtest.h>

#include "qxc/ca/cluster_ca.h"
#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace {

TEST(LibvirtUri, HostPartOfAddresses) {
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {{"10.0.0.2", "10.0.0.2"},
               {"fd00::2", "[fd00::2]"},
               {"host.example", ""},
               {"10.0.0.2/system?x=", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(LibvirtUriHost(c.ip), c.want) << c.ip;
}

// The certificate folder is a query value: characters of a query's syntax
// in the host root are percent-encoded, plain ones kept.
TEST(LibvirtUri, PkiPathIsPercentEncoded) {
  talvenor::SetHostRoot("/tmp/a b&c=d%e");
  ASSERT_EQ(ClusterCaPkiDir(), "/tmp/a b&c=d%e/etc/libvirt/pki");
  EXPECT_EQ(LibvirtTlsUri("[fd00::2]"),
            "qemu+tls://[fd00::2]/system?pkipath=/tmp/a%20b%26c%3Dd%25e/etc/libvirt/pki");
  talvenor::SetHostRoot("/tmp/r-1_x.y~z");
  EXPECT_EQ(LibvirtTlsUri("10.0.0.2"),
            "qemu+tls://10.0.0.2/system?pkipath=/tmp/r-1_x.y~z/etc/libvirt/pki");
}

}  // namespace
}  // namespace UlvoQXC
