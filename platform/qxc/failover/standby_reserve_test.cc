// The standby room of an HA guest on the hosts of its group, against a real
// store: a host that cannot hold it keeps nothing and is named, and the
// request's reason tells for each such host what it lacks or why it could
// not be judged.
#include "qxc/failover/standby_reserve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qxc/resources/reservation.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/json_util.h"
#include "talvenor/reason.h"
#include "testing/etcd_suite.h"
#include "testing/store_seed.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;

constexpr char kGuest[] = "99999999-0000-4000-8000-0000000000aa";
constexpr char kRuns[] = "aaaaaaaa-0000-4000-8000-000000000001";  // runs the guest
constexpr char kRoomy[] = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr char kSmall[] = "aaaaaaaa-0000-4000-8000-000000000003";
constexpr char kFresh[] = "aaaaaaaa-0000-4000-8000-000000000004";  // no figures yet

class StandbyReserveTest : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Testing::StoreEmptied());
    // 1000 MiB and 2 vCPUs: 1000 + 64 + 2 x 8 = 1080 MiB of room.
    ASSERT_NO_FATAL_FAILURE(Testing::StoreGuest(kGuest, "vm-a", 1000, 2, kRuns));
    ASSERT_NO_FATAL_FAILURE(Testing::StoreMember(kRoomy, "roomy", 4096, 8));
    ASSERT_NO_FATAL_FAILURE(Testing::StoreMember(kSmall, "small", 512, 1));
    ASSERT_NO_FATAL_FAILURE(Testing::StoreMember(kFresh, "fresh", -1, -1));
  }
  void TearDown() override { std::filesystem::remove(FaultFilePath()); }

  static std::vector<std::string> Holders(const std::string& host) {
    std::vector<std::string> out;
    EXPECT_EQ(Utils::ReservationManageHolders(host, out), 0);
    return out;
  }

  // Reserves on `hosts`; the result, failures and the request's reason.
  static int Reserve(const std::vector<std::string>& hosts,
                     std::map<std::string, std::vector<int>>* failures, std::string* reason) {
    talvenor::ReasonScope scope;
    int rc = haStandbyReserve(kGuest, hosts, *failures);
    *reason = talvenor::CurrentReason();
    scope.Forget();
    return rc;
  }
};

TEST_F(StandbyReserveTest, EachHostThatCannotHoldItIsNamedWithItsCause) {
  const std::vector<int> none;
  const std::vector<int> both = {301, 302};
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::map<std::string, std::vector<int>> failures;
    std::vector<std::string> words;  // in the reason, in this order
  } cases[] = {
      {"the running host needs no room, a roomy host holds it", {kRuns, kRoomy}, {}, {}},
      {"a host too small for memory and processors",
       {kRuns, kSmall},
       {{kSmall, both}},
       {"the standby room of guest [vm-a] was not reserved on host [small]: memory asked 1080 MiB, "
        "free 512 MiB, processors asked 2 virtual cores and 0 pinned, free 1 and 0 pinned"}},
      {"a host that published no figures yet",
       {kRoomy, kFresh},
       {{kFresh, none}},
       {"host [fresh]: its capacity is not known: it has published no resource figures yet"}},
      {"both at once", {kSmall, kFresh}, {{kSmall, both}, {kFresh, none}},
       {"host [small]: memory asked 1080 MiB", "; host [fresh]: its capacity is not known"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<int>> failures;
    std::string reason;
    EXPECT_EQ(Reserve(c.hosts, &failures, &reason), c.failures.empty() ? 0 : -3);
    EXPECT_EQ(failures, c.failures);
    size_t at = 0;
    for (const auto& w : c.words) {
      size_t found = reason.find(w, at);
      EXPECT_NE(found, std::string::npos) << "\"" << w << "\" not in: " << reason;
      if (found != std::string::npos) at = found + w.size();
    }
    // Room is held exactly where it fits and the guest does not run.
    for (const char* h : {kRuns, kRoomy, kSmall, kFresh}) {
      const bool listed = std::find(c.hosts.begin(), c.hosts.end(), h) != c.hosts.end();
      const bool want = listed && h != std::string(kRuns) && !c.failures.count(h);
      EXPECT_EQ(Holders(h).size(), want ? 1u : 0u) << h;
    }
  }
  // Once the fresh host publishes its figures it holds the room too.
  ASSERT_NO_FATAL_FAILURE(Testing::StoreMember(kFresh, "fresh", 2048, 4));
  std::map<std::string, std::vector<int>> failures;
  std::string reason;
  EXPECT_EQ(Reserve({kRoomy, kFresh}, &failures, &reason), 0) << reason;
  EXPECT_EQ(Holders(kFresh), std::vector<std::string>{kGuest});
}

TEST_F(StandbyReserveTest, UnreadableReservationsAreTheCause) {
  {
    std::ofstream f(FaultFilePath());
    f << "{\"reservation_read\": 5}";
  }
  ASSERT_EQ(chmod(FaultFilePath().c_str(), 0600), 0);
  std::map<std::string, std::vector<int>> failures;
  std::string reason;
  EXPECT_EQ(Reserve({kRuns, kRoomy}, &failures, &reason), -3);
  EXPECT_EQ(failures, (std::map<std::string, std::vector<int>>{{kRoomy, {}}}));
  EXPECT_NE(reason.find("host [roomy]: its reservations could not be read or written"),
            std::string::npos)
      << reason;
}

}  // namespace
}  // namespace UlvoQXC
