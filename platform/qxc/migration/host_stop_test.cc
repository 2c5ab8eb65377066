#include "qxc/migration/host_stop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "qxc/store/dashboard.h"
#include "testing/etcd_suite.h"
#include "testing/process_stop.h"

namespace UlvoQXC {
namespace {

constexpr char kSelf[] = "11111111-2222-3333-4444-555555555555";  // this host

class HostMaintenanceTest : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    DB::Dashboard host(DB::DashCate::Host, kSelf);
    ASSERT_EQ(host.RmDirForce(), 0);
    Json::Value obj;
    obj["host_id"] = kSelf;
    ASSERT_EQ(host.Set(obj, DB::_k::object), 0);
    ASSERT_EQ(host.Set("running", DB::_k::state), 0);
  }

  static std::string State() {
    std::string s;
    DB::Dashboard(DB::DashCate::Host, kSelf).Get(s, DB::_k::state);
    return s;
  }
};

// A store that does not answer for longer than one call's time-out (its
// member paused, as one without a leader for a moment) is asked again: the
// maintenance is recorded once it answers.
TEST_F(HostMaintenanceTest, AStoreSilentForAMomentTakesTheWriteWhenItAnswers) {
  ASSERT_TRUE(Testing::StopProcess(etcd_->pid()));
  std::thread resume([] {
    std::this_thread::sleep_for(std::chrono::seconds(7));
    kill(etcd_->pid(), SIGCONT);
  });
  EXPECT_EQ(HostMaintenanceEnter(), 0);
  resume.join();
  EXPECT_EQ(State(), "maintenance");
}

// A store that stays silent is given up after a bound, nothing written:
// the stop goes on as for a store that does not answer.
TEST_F(HostMaintenanceTest, AStoreThatStaysSilentIsGivenUp) {
  ASSERT_TRUE(Testing::StopProcess(etcd_->pid()));
  const auto start = std::chrono::steady_clock::now();
  const int rc = HostMaintenanceEnter();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(kill(etcd_->pid(), SIGCONT), 0);
  EXPECT_EQ(rc, -EIO);
  // Fifteen seconds of asking again, and the last call's own time-out.
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(State(), "running");
}

}  // namespace
}  // namespace UlvoQXC
