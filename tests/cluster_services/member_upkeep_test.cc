// Member upkeep answered by a harness host (its own namespace, etcd member
// and apihost): compatibility records, the upgrade mark, the storage key,
// temporary tokens, utilization, readiness and ARP renewal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/store/dashboard.h"
#include "qxc/resources/reservation.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
using talvenor::test::PutRecord;
using talvenor::test::RemoveRecord;
namespace DB = UlvoQXC::DB;

// The fixture's Call sends to this API. The token test spells the same name out inside a raw HTTP
// body, so a change here has to be made there as well.
constexpr char kMember[] = "ULVO.QXC.Cluster.Member";

// EXPECT_TRUE is used because gtest's ASSERT macros need a function returning void. Malformed text
// therefore fails the test with the text shown, while the caller carries on with whatever v holds.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
  return v;
}

// One host is started for the suite and reached through c_ by static helpers, so what a test
// writes can outlive it. Tests therefore undo what would disturb others: the upgrade mark is
// cleared, host.conf is put back, the fault file is removed and the host is switched on again.
class MemberUpkeep : public talvenor::test::SuiteHosts<MemberUpkeep> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 1;
    o.modules = {"libwebcluster.so"};
    // The utilization test reserves 2 + 3 vCPUs and 1 + 2 pins, which stay below the 8 and 4 given
    // here. Larger guests there would need larger numbers here.
    o.extra_settings = {"reserve_memory_mib=4096", "reserve_cpu_cores=8", "reserve_cpu_pins=4"};
    Start(o);
  }

  // The default is an empty object rather than null, so a call without parameters still sends an
  // object whose fields are all absent. Several tests use that to probe a missing field.
  static CallResult Call(const std::string& method, const Json::Value& p = Json::Value(Json::objectValue)) {
    return c_->Call(0, kMember, 1, method, p);
  }
  // Parent folders are made first because ofstream does not create them. The stream is a
  // temporary, closed at the end of its statement, so the text is written out before chmod runs.
  // The chmod sets the mode exactly, whatever the umask made of the new file.
  static void WriteRootFile(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    const std::string path = c_->host(0).root + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
  }
  // A file that cannot be opened reads as an empty string and raises no failure here.
  static std::string ReadRootFile(const std::string& rel) {
    std::ifstream in(c_->host(0).root + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Removes `part` of a vDisk record (absent counts as removed).
  static bool RemoveRecordPart(const std::string& disk, const std::string& part) {
    // The lambda folds the removal code to 0 or 1 and the comparison turns that into a bool: codes
    // 0 and 2 give true, any other code gives false.
    return c_->RunIn(0, [=] {
             const int rc = DB::Dashboard(DB::DashCate::vDisk, disk).RmDirForce(part);
             return rc == 0 || rc == 2 ? 0 : 1;
           }) == 0;
  }
  // A part of the ClusterController record (null when absent).
  static Json::Value Controller(const std::string& part) {
    Json::Value out;
    c_->RunInJson(
        0,
        [part] {
          Json::Value v;
          DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath).Get(v, part);
          return v;
        },
        &out);
    return out;
  }
  static int SetController(const std::string& part, const Json::Value& v) {
    // A null v means remove the part, any other value is stored under it. Callers look for 0 in
    // both cases.
    return c_->RunIn(0, [=] {
      DB::Dashboard d(DB::DashCate::ClusterController, DB::kSkipPath);
      return v.isNull() ? (d.RmDirForce(part) == 0 ? 0 : 1) : d.Set(v, part);
    });
  }
};

// The steps share one stored record and depend on their order. Its vernum goes from absent to
// 5100, up to 5200, stays there when 5000 is offered, drops to 5000 by force, and is still 5000
// after the refused updates.
TEST_F(MemberUpkeep, CompatibilityRecordGetAndUpdate) {
  WriteRootFile("/etc/talvenor/version.json",
                R"({"vernum":5100,"critnum":2,"compatible_vernum":5000,"compatible_critnum":0,"ver":"NXO 7.2"})");
  ASSERT_EQ(SetController("compatibility_record", Json::Value()), 0);

  // No cluster record yet: this host's is stored and answered.
  auto r = Call("comp_rec_get", Parse(R"({"nxinfo_get":false})"));
  ASSERT_TRUE(r.success()) << r.raw;
  // The whole answer is compared, so an extra field fails too. Note that "ver" from the file does
  // not appear itself, just the firmware_ver derived from it.
  EXPECT_EQ(r.data(), Parse(R"({"vernum":5100,"critnum":2,"compatible_vernum":5000,"compatible_critnum":0,
                                 "firmware_ver":"7.2"})"));
  EXPECT_EQ(Controller("compatibility_record")["vernum"], 5100);

  // A newer record is stored and logged; the own numbers stay on request.
  r = Call("comp_rec_update", Parse(R"({"vernum":5200,"critnum":0,"compatible_vernum":5100,
                                         "compatible_critnum":1,"update_force":false})"));
  ASSERT_TRUE(r.success()) << r.raw;
  // The match is literal: the latest pair is joined by a dash and the compatible pair by a colon,
  // so 5200 and 0 read 5200-0 while 5100 and 1 read 5100:1.
  EXPECT_NE(c_->LogContents(0).find("Updated compatibility record: latest:[5200-0], compatible:[5100:1]"),
            std::string::npos);
  EXPECT_EQ(Call("comp_rec_get", Parse(R"({"nxinfo_get":false})")).data()["vernum"], 5200);
  EXPECT_EQ(Call("comp_rec_get", Parse(R"({"nxinfo_get":true})")).data()["vernum"], 5100);

  // An older one is kept out, unless forced (reset first).
  ASSERT_TRUE(Call("comp_rec_update", Parse(R"({"vernum":5000,"critnum":0,"compatible_vernum":4000,
                                                 "compatible_critnum":0,"update_force":false})"))
                  .success());
  // The call with 5000 was answered with success, so the answer alone does not tell that the
  // record was dropped. The stored 5200 does.
  EXPECT_EQ(Controller("compatibility_record")["vernum"], 5200);
  r = Call("comp_rec_update", Parse(R"({"vernum":5000,"critnum":0,"compatible_vernum":4000,
                                         "compatible_critnum":0,"update_force":true})"));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_NE(c_->LogContents(0).find("Reset compatibility record"), std::string::npos);
  EXPECT_EQ(Controller("compatibility_record")["vernum"], 5000);

  // Records that are no real version, and missing flags: 402, nothing stored.
  for (const char* bad :
       {R"({"vernum":0,"critnum":0,"compatible_vernum":4000,"compatible_critnum":0,"update_force":true})",
        R"({"vernum":5000,"critnum":0,"compatible_vernum":6000,"compatible_critnum":0,"update_force":false})",
        R"({"vernum":5000,"critnum":-1,"compatible_vernum":4000,"compatible_critnum":0,"update_force":false})",
        R"({"vernum":5300,"critnum":0,"compatible_vernum":4000,"compatible_critnum":0})"}) {
    // The four fail for a zero vernum, a compatible version (6000) above the version itself
    // (5000), a negative critnum and an absent update_force. The first sends force as true, so
    // forcing does not get round the check. The last offers 5300, which would replace the stored
    // 5000 if it were let through.
    EXPECT_EQ(Call("comp_rec_update", Parse(bad)).error_code(), 402) << bad;
  }
  EXPECT_EQ(Controller("compatibility_record")["vernum"], 5000);
  EXPECT_EQ(Call("comp_rec_get").error_code(), 402);

  // The firmware version is the version text after "NXO ".
  struct Case {
    const char* ver;
    const char* firmware;
  };
  for (const Case& k : {Case{"NXO 7.2", "7.2"}, Case{"NXO 7.3.1", "7.3.1"}, Case{"7.2", ""},
                        Case{"NXO7.2", ""}}) {
    Json::Value v = Parse(R"({"vernum":5100,"critnum":2,"compatible_vernum":5000,"compatible_critnum":0})");
    v["ver"] = k.ver;
    // The file changes while the host keeps running, so each answer has to follow the current
    // file. A prefix without its space, or no prefix, still gives success, with an empty
    // firmware_ver.
    WriteRootFile("/etc/talvenor/version.json", talvenor::JsonToString(v));
    r = Call("comp_rec_get", Parse(R"({"nxinfo_get":true})"));
    ASSERT_TRUE(r.success()) << r.raw;
    EXPECT_EQ(r.data()["firmware_ver"], k.firmware) << k.ver;
  }
}

// The mark is the number 1 while set, and clearing removes it instead of storing 0, hence the null
// check. It must be gone before the test ends, because update_storage_key, which the next test
// calls, answers 507 as long as it is there.
TEST_F(MemberUpkeep, IncompatibleUpgradeGatesOtherMethods) {
  ASSERT_TRUE(Call("incompatible_upg", Parse(R"({"incompatible_upg_set":true})")).success());
  EXPECT_EQ(Controller("incompatible_upgrading"), 1);
  // update_storage_key may not run during the upgrade; comp_rec_get may.
  EXPECT_EQ(Call("update_storage_key").error_code(), 507);
  EXPECT_TRUE(Call("comp_rec_get", Parse(R"({"nxinfo_get":true})")).success());
  ASSERT_TRUE(Call("incompatible_upg", Parse(R"({"incompatible_upg_set":false})")).success());
  EXPECT_TRUE(Controller("incompatible_upgrading").isNull());
  EXPECT_EQ(Call("incompatible_upg", Parse(R"({"incompatible_upg_set":"yes"})")).error_code(), 402);
}

// The storage key update checks that this host reaches the disks it asked
// the repository hosts for: each request (vDisk part "export_want" naming
// this host) admitted by its export or withdrawn.
TEST_F(MemberUpkeep, StorageKeyIsRewrittenAndItsFailureAnswered) {
  // With no export request recorded yet the update has nothing to wait for. This plain success is
  // the baseline for the 604 answers below.
  auto r = Call("update_storage_key");
  ASSERT_TRUE(r.success()) << r.raw;

  const std::string self = c_->host(0).host_id;
  const std::string disk = "5d1c0a2e-7b3f-4c8d-9e0a-1b2c3d4e5f61";
  const std::string other = "0f0e0d0c-0000-4000-8000-000000000002";
  const std::string conf = c_->host(0).root + "/etc/talvenor/host.conf";
  const std::string conf_before = ReadRootFile("/etc/talvenor/host.conf");
  // The leading newline keeps the setting on a line of its own even if host.conf does not end with
  // one. The old contents were read just before, so that they can be written back afterwards.
  std::ofstream(conf, std::ios::app) << "\ndiskexport_wait=1\n";
  Json::Value obj;
  obj["repository_id"] = "6e2d1b3f-8c4a-4d9e-8f1b-2c3d4e5f6a72";
  ASSERT_TRUE(PutRecord(*c_, 0, UlvoQXC::DB::DashCate::vDisk, disk, UlvoQXC::DB::_k::object, obj));
  Json::Value want;
  want["host"] = self;
  ASSERT_TRUE(PutRecord(*c_, 0, UlvoQXC::DB::DashCate::vDisk, disk, "export_want", want));
  struct Case {
    const char* what;
    std::vector<std::string> clients;  // of the export's announcement; "-" for none
    int code;                          // 0: success
  };
  // The "-" entry means that no export_ready part is written at all. A client list must hold at
  // least one entry, since the loop reads clients[0] without asking for the size.
  const Case cases[] = {
      {"no announcement", {"-"}, 604},
      {"admits another host only", {other}, 604},
      {"admits this host", {self}, 0},
      {"admits this host among others", {other, self}, 0},
  };
  for (const Case& k : cases) {
    // Without this the announcement of the round before would still stand, and a case could pass
    // or fail on old data. In the first round there is nothing to remove, which the helper
    // accepts.
    ASSERT_TRUE(RemoveRecordPart(disk, "export_ready"));
    if (k.clients[0] != "-") {
      Json::Value ready;
      ready["host"] = other;
      ready["clients"] = Json::Value(Json::arrayValue);
      for (const auto& c : k.clients) ready["clients"].append(c);
      ASSERT_TRUE(PutRecord(*c_, 0, UlvoQXC::DB::DashCate::vDisk, disk, "export_ready", ready));
    }
    r = Call("update_storage_key");
    if (k.code == 0)
      EXPECT_TRUE(r.success()) << k.what << " " << r.raw;
    else
      EXPECT_EQ(r.error_code(), k.code) << k.what << " " << r.raw;
  }
  // Another host's request, or none, asks nothing of this host.
  ASSERT_TRUE(RemoveRecordPart(disk, "export_ready"));
  // There is again no announcement, as in the first case that gave 604. Now that the request names
  // another host the same state gives success, so it is the host field that decides.
  want["host"] = other;
  ASSERT_TRUE(PutRecord(*c_, 0, UlvoQXC::DB::DashCate::vDisk, disk, "export_want", want));
  EXPECT_TRUE(Call("update_storage_key").success());
  ASSERT_TRUE(RemoveRecord(*c_, 0, UlvoQXC::DB::DashCate::vDisk, disk));
  EXPECT_TRUE(Call("update_storage_key").success());
  WriteRootFile("/etc/talvenor/host.conf", conf_before);

  // The disk record is gone by now, so this 604 can come from the injected fault alone and not
  // from an export that is missing. The fault file is taken away right after the one call, before
  // later calls can meet it.
  WriteRootFile("/etc/talvenor/faults.json", R"({"QXCLocalStorageKeyUpdate":{"after":0,"result":604}})", 0600);
  r = Call("update_storage_key");
  std::filesystem::remove(c_->host(0).root + "/etc/talvenor/faults.json");
  EXPECT_EQ(r.error_code(), 604) << r.raw;
  EXPECT_NE(c_->LogContents(0).find("Failed to update storage key"), std::string::npos);
}

TEST_F(MemberUpkeep, TemporaryTokensAreLiveSessionsNeverLogged) {
  const std::regex kToken("[0-9a-f]{32}");
  const std::string own = c_->host(0).addr;  // where the requests below come from
  struct Case {
    std::string method;
    std::string params;
    bool works;  // the token opens a session for a request from `own`
  } cases[] = {
      {"create_pkg_user_tmp_token", "{}", true},
      {"create_user_tmp_token", R"({"remote_user_ip":")" + own + R"("})", true},
      // A token made for another address serves that address only.
      {"create_user_tmp_token", R"({"remote_user_ip":"198.51.100.7"})", false},
      {"create_user_tmp_token", R"({"remote_user_ip":"2001:db8::7"})", false},
  };
  for (const Case& k : cases) {
    auto r = Call(k.method, Parse(k.params));
    ASSERT_TRUE(r.success()) << k.method << r.raw;
    const std::string token = r.data()["access_token"].asString();
    // This has to stop the test: an empty token would be "found" at position 0 of the log, and the
    // search below would report a leak that did not happen.
    ASSERT_TRUE(std::regex_match(token, kToken)) << r.raw;
    EXPECT_EQ(c_->LogContents(0).find(token), std::string::npos) << "token logged";
    std::string body = R"({"api":"ULVO.QXC.Cluster.Member","version":1,"method":"comp_rec_get",)"
                       R"("params":{"nxinfo_get":true}})";
    // The request goes to the host's address directly instead of through Call, with the token in
    // the session header, so the answer depends on the token.
    auto via = c_->Http(0, "http://" + own + ":5000/webapi/entry.cgi", &body,
                        {"Content-Type: application/json", "X-Talvenor-Sid: " + token});
    if (k.works) {
      EXPECT_TRUE(via.success()) << k.params << via.raw;
    } else {
      // Making a token for a foreign address succeeds, for IPv4 and IPv6 alike. The refusal comes
      // when it is used from here, as 106.
      EXPECT_EQ(via.error_code(), 106) << k.params << via.raw;
    }
  }
  // The address must be a string holding a complete numeric address. "1.2.3" is worth keeping in
  // the list because inet_aton accepts such short forms.
  for (const char* bad : {R"({})", R"({"remote_user_ip":"host.example"})", R"({"remote_user_ip":"1.2.3"})",
                          R"({"remote_user_ip":7})"}) {
    EXPECT_EQ(Call("create_user_tmp_token", Parse(bad)).error_code(), 402) << bad;
  }
}

TEST_F(MemberUpkeep, UtilizationReportsTheAskedParts) {
  // The two results are joined with a bitwise or, which runs both reservations whatever the first
  // returns and gives 0 just when both gave 0.
  ASSERT_EQ(c_->RunIn(0,
                      [] {
                        Json::Value mem = Parse(R"({"vram_size":512})");
                        return UlvoQXC::Utils::ReservationManageAlloc("g-a", 1, mem,
                                                                      Parse(R"({"vcpu_num":2,"cpu_pin_num":1,"cpu_weight":100})")) |
                               UlvoQXC::Utils::ReservationManageAlloc("g-b", 1, mem,
                                                                      Parse(R"({"vcpu_num":3,"cpu_pin_num":2,"cpu_weight":100})"));
                      }),
            0);
  auto r = Call("utilization_get", Parse(R"({"resource":["cpu"]})"));
  ASSERT_TRUE(r.success()) << r.raw;
  // The sums over both guests: 2 + 3 = 5 cores and 1 + 2 = 3 pins. Comparing the whole object also
  // shows that memory, which was not asked for, is left out.
  EXPECT_EQ(r.data(), Parse(R"({"cpu":{"used_cores":5,"used_pins":3}})"));

  // An empty list asks for no part and gets an empty object, whereas leaving "resource" out, as
  // further down, gets both memory and cpu.
  r = Call("utilization_get", Parse(R"({"resource":[]})"));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data(), Json::Value(Json::objectValue));

  // The number 3 names no part. It does not fail the call, and memory is still answered.
  r = Call("utilization_get", Parse(R"({"resource":["memory", 3]})"));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data().isMember("cpu"));
  EXPECT_GT(r.data()["memory"]["memory_size"].asInt64(), 0) << r.raw;

  r = Call("utilization_get");
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data()["memory"]["memory_size"].isIntegral()) << r.raw;
  EXPECT_EQ(r.data()["cpu"]["used_cores"], 5);

  // A value that is present but no array is refused, null included, although an absent field is
  // fine. The log line quotes the value as JSON text, so the string case shows up with its quotes.
  for (const char* bad : {R"({"resource":"cpu"})", R"({"resource":{"cpu":1}})", R"({"resource":null})"}) {
    EXPECT_EQ(Call("utilization_get", Parse(bad)).error_code(), 402) << bad;
  }
  EXPECT_NE(c_->LogContents(0).find("Invalid parameter \"cpu\""), std::string::npos);
}

TEST_F(MemberUpkeep, WaitHostReadyAndArpRenewal) {
  const std::string id = c_->host(0).host_id;
  // A member host: switched on, its id set, its Host record readable.
  ASSERT_EQ(c_->RunIn(0, [] { return UlvoQXC::QXCEnable(); }), 0);
  // A timeout of 0 is valid and still looks at the host once, so a ready host gives success
  // without waiting. Negative numbers and numbers sent as text are refused.
  auto ready = Call("wait_host_ready", Parse(R"({"timeout":0})"));
  EXPECT_TRUE(ready.success()) << ready.raw << c_->LogContents(0);
  for (const char* bad : {R"({})", R"({"timeout":"5"})", R"({"timeout":-1})"}) {
    EXPECT_EQ(Call("wait_host_ready", Parse(bad)).error_code(), 402) << bad;
  }

  // Own Host record: the ARP entry of its address is renewed.
  Json::Value p;
  p["host_id"] = id;
  auto r = Call("renew_arp_table", p);
  EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  // A well-formed id without a Host record gets as far as the lookup and gives 411, while a text
  // that is no UUID is refused as a parameter with 402.
  p["host_id"] = "0f0e0d0c-0000-4000-8000-000000000001";
  EXPECT_EQ(Call("renew_arp_table", p).error_code(), 411);
  EXPECT_NE(c_->LogContents(0).find("Failed to renew arp table about host [0f0e0d0c-0000-4000-8000-000000000001]."),
            std::string::npos);
  p["host_id"] = "not-a-uuid";
  EXPECT_EQ(Call("renew_arp_table", p).error_code(), 402);

  // Switched off, the host is not ready: 412 after one poll.
  ASSERT_EQ(c_->RunIn(0, [] { return UlvoQXC::QXCDisable(); }), 0);
  r = Call("wait_host_ready", Parse(R"({"timeout":0})"));
  EXPECT_EQ(r.error_code(), 412) << r.raw;
  // Switching on again shows that the 412 came from the disabled state, and leaves the host as the
  // test had set it at its start.
  ASSERT_EQ(c_->RunIn(0, [] { return UlvoQXC::QXCEnable(); }), 0);
  EXPECT_TRUE(Call("wait_host_ready", Parse(R"({"timeout":1})")).success());
}

}  // namespace
