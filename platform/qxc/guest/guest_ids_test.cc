#include "qxc/guest/guest_ids.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qxc/store/dashboard.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

using GuestIdsTest = Testing::EtcdSuiteTest;

std::string GuestId(int n) {
  char buf[40];
  snprintf(buf, sizeof(buf), "6a1c0d2e-0000-4000-8000-%012d", n);
  return buf;
}

void MakeGuest(const std::string& id) {
  Json::Value o(Json::objectValue);
  o["name"] = id;
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Guest, id).Set(o, DB::_k::object), 0);
}

// Several members giving ids at the same moment (processes, each with its
// own store connection, asking for the same guests in different orders):
// each guest gets one id, every process sees that one, no two guests share.
TEST_F(GuestIdsTest, IdsGivenAtOnceOnSeveralMembersAreOnePerGuestAndNeverShared) {
  constexpr int kGuests = 12, kMembers = 4;
  for (int i = 0; i < kGuests; ++i) MakeGuest(GuestId(i));
  std::vector<std::pair<pid_t, int>> children;
  for (int m = 0; m < kMembers; ++m) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string out;
      for (int k = 0; k < kGuests; ++k) {
        const int i = (k * (m + 1) + m) % kGuests;  // an order of its own
        uid_t u = 0;
        gid_t g = 0;
        if (!GuestQemuIds(GuestId(i), &u, &g) || u != g) _exit(3);
        out += std::to_string(i) + " " + std::to_string(u) + "\n";
      }
      _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::map<int, std::set<unsigned long>> seen;
  for (auto& [pid, fd] : children) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream in(text);
    int i;
    unsigned long u;
    while (in >> i >> u) seen[i].insert(u);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kGuests));
  std::set<unsigned long> all;
  for (const auto& [i, ids] : seen) {
    EXPECT_EQ(ids.size(), 1u) << "guest " << i << " got several ids";
    all.insert(*ids.begin());
    EXPECT_GE(*ids.begin(), 1500000000ul);
    EXPECT_LT(*ids.begin(), 1501000000ul);
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kGuests)) << "two guests share an id";
  // Asked again, each keeps its id.
  uid_t u;
  gid_t g;
  ASSERT_TRUE(GuestQemuIds(GuestId(0), &u, &g));
  EXPECT_EQ(seen[0].count(u), 1u);
}

// A record copied whole from another guest's (its id part too) gets an id
// of its own; a guest with no record gets none.
TEST_F(GuestIdsTest, ACopiedRecordGetsAnIdOfItsOwnAndNoRecordNone) {
  const std::string a = GuestId(100), b = GuestId(101);
  MakeGuest(a);
  MakeGuest(b);
  uid_t ua, ub;
  gid_t ga, gb;
  ASSERT_TRUE(GuestQemuIds(a, &ua, &ga));
  Json::Value part;
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Guest, a).Get(part, "qemu_uid"), 0);
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Guest, b).Set(part, "qemu_uid"), 0);
  ASSERT_TRUE(GuestQemuIds(b, &ub, &gb));
  EXPECT_NE(ua, ub);
  ASSERT_TRUE(GuestQemuIds(a, &ub, &gb));
  EXPECT_EQ(ua, ub) << "the first keeps its own";
  EXPECT_FALSE(GuestQemuIds(GuestId(102), &ua, &ga));
  EXPECT_FALSE(GuestQemuIds("not-a-guest", &ua, &ga));
}

// The range of the host settings: refused, with a reason, when it is no
// number, leaves 32 bits or holds an account or a group of the host.
TEST_F(GuestIdsTest, ARangeHoldingAHostAccountOrBadNumbersIsRefused) {
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string nb = std::to_string(nobody->pw_uid);
  struct Case {
    std::string conf;
    bool ok;
    std::string reason;
  } cases[] = {
      {"", true, ""},
      {"guest_uid_base=2000000000\nguest_uid_count=10\n", true, ""},
      {"guest_uid_base=" + nb + "\nguest_uid_count=1\n", false, "account nobody"},
      {"guest_uid_base=0\n", false, "above 0"},
      {"guest_uid_base=4294967290\nguest_uid_count=100\n", false, "below"},
      {"guest_uid_base=12ab\n", false, "must give"},
      {"guest_uid_count=0\n", false, "must give"},
  };
  const std::string host = "11111111-2222-3333-4444-555555555555";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.conf);
    ASSERT_TRUE(etcd_->WriteHostConf(host, k.conf));
    uint64_t base = 0, count = 0;
    std::string error;
    EXPECT_EQ(GuestUidRange(&base, &count, &error), k.ok) << error;
    if (!k.ok) {
      EXPECT_NE(error.find(k.reason), std::string::npos) << error;
    }
  }
  // A guest's ids come only from a usable range.
  ASSERT_TRUE(etcd_->WriteHostConf(host, "guest_uid_base=" + nb + "\nguest_uid_count=1\n"));
  const std::string id = GuestId(200);
  MakeGuest(id);
  uid_t u;
  gid_t g;
  EXPECT_FALSE(GuestQemuIds(id, &u, &g));
  ASSERT_TRUE(etcd_->WriteHostConf(host, "guest_uid_base=2100000000\nguest_uid_count=5\n"));
  ASSERT_TRUE(GuestQemuIds(id, &u, &g));
  EXPECT_GE(u, 2100000000u);
  EXPECT_LT(u, 2100000004u) << "the range's last id is the accelerator probe's";
  ASSERT_TRUE(etcd_->WriteHostConf(host, ""));
}

// The domain's label: the guest's own ids, relabel off, any label it held
// before replaced.
TEST_F(GuestIdsTest, TheSeclabelNamesTheGuestsIdsOnce) {
  const std::string id = GuestId(300);
  MakeGuest(id);
  uid_t u;
  gid_t g;
  ASSERT_TRUE(GuestQemuIds(id, &u, &g));
  const std::string want = GuestSeclabelXml(u, g);
  EXPECT_NE(want.find("relabel='no'"), std::string::npos);
  EXPECT_NE(want.find("<label>+" + std::to_string(u) + ":+" + std::to_string(g) + "</label>"),
            std::string::npos);
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"<domain type='qemu'>\n  <name>x</name>\n</domain>\n", true},
      {"<domain><seclabel type='dynamic' model='dac' relabel='yes'/></domain>", true},
      {"<domain><seclabel type='static' model='dac' relabel='yes'><label>+0:+0</label>"
       "</seclabel><devices/></domain>",
       true},
      {"<domain><name>x</name>", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    std::string xml = k.in;
    EXPECT_EQ(GuestSeclabelSet(id, &xml), k.ok);
    if (!k.ok) continue;
    EXPECT_NE(xml.find(want), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<seclabel"), xml.rfind("<seclabel")) << "one label: " << xml;
    EXPECT_EQ(xml.find("+0:+0"), std::string::npos) << xml;
    EXPECT_LT(xml.find(want), xml.find("</domain>"));
  }
}

}  // namespace
}  // namespace UlvoQXC
