// Viewer grants of the console relay against a real etcd member: each
// grant holds a viewer port of its own in the cluster store, its password
// opens it once (a wrong answer leaves it in place), and spending it frees
// the port.
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "guestlib/instance/console_relay.h"
#include "qxc/store/etcd_client.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

constexpr char kGuest[] = "0c7e2a31-5b6d-4e8f-9a1b-2c3d4e5f6a7b";

// The VNC authentication answer of a viewer typing `password`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Answer(const std::string& password, const unsigned char challenge[16], unsigned char out[16]) {
  DES_cblock key = {0};
  for (size_t i = 0; i < 8 && i < password.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(password[i]), r = 0;
    for (int k = 0; k < 8; ++k) r = static_cast<unsigned char>(r | ((b >> k) & 1) << (7 - k));
    key[i] = r;
  }
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  for (int b = 0; b < 2; ++b) {
    DES_cblock in;
    std::memcpy(in, challenge + 8 * b, 8);
    DES_ecb_encrypt(&in, reinterpret_cast<DES_cblock*>(out + 8 * b), &ks, DES_ENCRYPT);
  }
}
#pragma GCC diagnostic pop

class ViewerGrant : public Testing::EtcdSuiteTest {};

TEST_F(ViewerGrant, APortAndPasswordOpenTheConsoleOnce) {
  ASSERT_TRUE(etcd_->WriteHostConf("11111111-2222-3333-4444-555555555555",
                                   "vncrelay_port=6100\nvncrelay_viewer_ports=3\n"));
  std::string token[4];
  long long expires = 0;
  VncViewerGrant g[4];
  std::set<int> ports;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(VncRelayGrant(kGuest, &token[i], &expires, &g[i]), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(g[i].port, 6101);
    EXPECT_LE(g[i].port, 6103);
    EXPECT_EQ(g[i].secret.size(), 8u);
    ports.insert(g[i].port);
  }
  EXPECT_EQ(ports.size(), 3u);  // one grant per port
  EXPECT_EQ(g[3].port, 0);      // none left: the token alone
  EXPECT_EQ(VncRelayTakeGrant(kGuest, token[3]), 0);

  const unsigned char challenge[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char right[16], wrong[16];
  Answer(g[0].secret, challenge, right);
  Answer(g[1].secret, challenge, wrong);
  EtcdClient etcd;
  std::string owner;
  const std::string claim = "/talvenor/vncrelay/port/" + std::to_string(g[0].port);
  ASSERT_EQ(etcd.Get(claim, &owner), kEtcdOk);
  EXPECT_NE(owner.find(kGuest), std::string::npos) << owner;
  EXPECT_EQ(VncRelayTakeViewerGrant(g[0].port, kGuest, challenge, wrong), -EACCES);
  EXPECT_EQ(VncRelayTakeViewerGrant(g[1].port, kGuest, challenge, right), -EACCES);
  EXPECT_EQ(VncRelayTakeViewerGrant(g[0].port, "1d8f3b42-6c7e-4f9a-8b2c-3d4e5f6a7b8c", challenge,
                                    right),
            -EACCES);
  EXPECT_EQ(VncRelayTakeViewerGrant(g[0].port, kGuest, challenge, right), 0);
  EXPECT_EQ(VncRelayTakeViewerGrant(g[0].port, kGuest, challenge, right), -EACCES);
  EXPECT_EQ(etcd.Get(claim, &owner), kEtcdNotFound);
  // The token of a viewer grant is spent with it.
  EXPECT_EQ(VncRelayTakeGrant(kGuest, token[0]), -EACCES);
  // Its port is free for the next grant.
  std::string t;
  VncViewerGrant next;
  ASSERT_EQ(VncRelayGrant(kGuest, &t, &expires, &next), 0);
  EXPECT_EQ(next.port, g[0].port);
  // Spending a viewer grant by its token frees its port as well.
  EXPECT_EQ(VncRelayTakeGrant(kGuest, token[1]), 0);
  EXPECT_EQ(etcd.Get("/talvenor/vncrelay/port/" + std::to_string(g[1].port), &owner),
            kEtcdNotFound);
}

}  // namespace
}  // namespace UlvoQXC
