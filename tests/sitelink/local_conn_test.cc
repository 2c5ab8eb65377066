// This host's own connections, listed in process from the NAS settings and
// the interfaces the nxoapi module reports.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "cred/cred.h"
#include "sitelink/conn.h"
#include "testing.h"

namespace {

std::vector<std::string> Listed() {
  std::vector<std::string> out;
  for (const UlvoDRNode::Conn& c : UlvoDRNode::Conn::listLocal())
    out.push_back(c.protocol + "://" + c.addr + ":" + std::to_string(c.port));
  return out;
}

class LocalConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/sitelink-local.XXXXXX";
    root_ = mkdtemp(tmpl);
    sitelink_testing::ActAs(root_);
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }
  // Replaces both files whole, since ofstream truncates by default. Each temporary stream closes
  // at the end of its statement, so a listing right after this call reads the complete text. The
  // directory has to exist, as a stream that cannot open drops the text silently.
  static void Configure(const std::string& nxo, const std::string& host_conf) {
    std::ofstream(root_ + "/etc/talvenor/nxo.json") << nxo;
    std::ofstream(root_ + "/etc/talvenor/host.conf") << host_conf;
  }
  static std::string root_;
};

std::string LocalConnTest::root_;

TEST_F(LocalConnTest, OrderAndSources) {
  const std::string ports = "http_port=5000\nhttps_port=5001\n";
  const std::string eth = R"({"id":"eth0","ip":"198.51.100.21","status":"connected","type":"lan"})";
  struct Case {
    const char* name;
    std::string nxo;
    std::string conf;
    std::vector<std::string> want;
  };
  // Each address gives https before http. In the vpn case the pptp address equals that of eth0 and
  // stays twice, the empty, numeric and absent virtual_ip are dropped, and the l2tp entry counts
  // although its status is "stopped": three addresses with two ports give six connections. The
  // relay gets port 443 from no setting shown here.
  const Case cases[] = {
      {"one interface",
       R"({"interfaces":[)" + eth + "]}",
       ports,
       {"https://198.51.100.21:5001", "http://198.51.100.21:5000"}},
      {"relay last",
       R"({"farlynx":{"enabled":true,"server_alias":"nas-a"},"interfaces":[)" + eth + "]}",
       ports,
       {"https://198.51.100.21:5001", "http://198.51.100.21:5000", "flx://nas-a:443"}},
      {"relay disabled",
       R"({"farlynx":{"enabled":false,"server_alias":"nas-a"},"interfaces":[)" + eth + "]}",
       ports,
       {"https://198.51.100.21:5001", "http://198.51.100.21:5000"}},
      {"vpn first, bad entries and a failed list skipped, duplicates kept",
       R"({"vpn":{"pptp":[{"virtual_ip":"198.51.100.21"}],"openvpn":[{"virtual_ip":""},)"
       R"({"virtual_ip":5},{"name":"x"}],"openvpnwithconf":"broken",)"
       R"("l2tp":[{"virtual_ip":"10.9.0.1","status":"stopped"}]},"interfaces":[)" +
           eth + "]}",
       ports,
       {"https://198.51.100.21:5001", "http://198.51.100.21:5000", "https://10.9.0.1:5001",
        "http://10.9.0.1:5000", "https://198.51.100.21:5001", "http://198.51.100.21:5000"}},
      {"interface not connected, pppoe after interfaces",
       R"({"pppoe":{"enabled":true,"ip":"203.0.113.7"},"interfaces":[)"
       R"({"id":"eth1","ip":"198.51.100.22","status":"disconnected","type":"lan"},)" +
           eth + "]}",
       ports,
       {"https://198.51.100.21:5001", "http://198.51.100.21:5000", "https://203.0.113.7:5001",
        "http://203.0.113.7:5000"}},
      {"no interface: no pppoe either, vpn and relay stay",
       R"({"vpn":{"pptp":[{"virtual_ip":"10.8.0.1"}]},"pppoe":{"enabled":true,"ip":"203.0.113.7"},)"
       R"("farlynx":{"enabled":true,"server_alias":"nas-a"},"interfaces":[]})",
       ports,
       {"https://10.8.0.1:5001", "http://10.8.0.1:5000", "flx://nas-a:443"}},
      {"https off drops https everywhere",
       R"({"interfaces":[)" + eth + "]}",
       "http_port=5000\nhttps_port=0\n",
       {"http://198.51.100.21:5000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.nxo, c.conf);
    EXPECT_EQ(c.want, Listed());
  }
  // Read once after the loop because the log gathers over the cases. The lists alone would show
  // that bad input was skipped, not that it was reported.
  std::string log = sitelink_testing::ClientLog(root_);
  EXPECT_NE(std::string::npos, log.find("Invalid response ["));
  EXPECT_NE(std::string::npos, log.find("No interface is existed"));
}

TEST_F(LocalConnTest, RealInterfacesSkipLoopback) {
  Configure("{}", "http_port=5000\nhttps_port=5001\n");
  // What is listed here depends on the machine, so only properties that hold for any entry are
  // checked; an empty list passes too.
  for (const UlvoDRNode::Conn& c : UlvoDRNode::Conn::listLocal()) {
    EXPECT_TRUE(c.isValid());
    EXPECT_NE(0u, c.addr.rfind("127.", 0)) << c.addr;
  }
  EXPECT_EQ(UlvoDRNode::Conn::http("198.51.100.9", 5000),
            UlvoDRNode::Conn::localHttp("198.51.100.9"));
  EXPECT_EQ(UlvoDRNode::Conn::https("198.51.100.9", 5001),
            UlvoDRNode::Conn::localHttps("198.51.100.9"))
      << "no certificate made yet: nothing to pin";

  // With the HTTPS certificate apihost made, this host's https connections
  // carry its fingerprint, for a node told of them to pin.
  std::string ssl = root_ + "/etc/talvenor/ssl";
  std::string cmd = "mkdir -p '" + ssl +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-subj /CN=nas-a -days 1 -keyout '" + ssl + "/host.key' -out '" + ssl +
                    "/host.crt' >/dev/null 2>&1";
  ASSERT_EQ(0, system(cmd.c_str()));
  UlvoDRNode::Conn own = UlvoDRNode::Conn::localHttps("198.51.100.9");
  EXPECT_EQ(ULVO::FingerprintOfPemFile(ssl + "/host.crt"), own.fingerprint);
  // The comparison above would also hold for two empty strings; the length rules that out.
  EXPECT_EQ(95u, own.fingerprint.size());
  EXPECT_EQ(own, UlvoDRNode::Conn::fromJson(own.toJson()));
  EXPECT_TRUE(UlvoDRNode::Conn::localHttp("198.51.100.9").fingerprint.empty());
}

}  // namespace
