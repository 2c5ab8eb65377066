// Package API between two harness hosts (own namespaces, etcd members and
// apihost with the cluster module and nxoapi): versions, pushing the package
// from A to B, local installs and the package compatibility record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/cluster/upgrade.h"
#include "talvenor/json_util.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace fs = std::filesystem;

constexpr char kPackage[] = "ULVO.QXC.Package";

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
  return v;
}

// Host 0 is A, the sender in the pull tests, and host 1 is B, the receiver. Both run for the whole
// suite, so SetUp wipes the package files and volumes that a case before may have left.
class PackagePush : public talvenor::test::SuiteHosts<PackagePush> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.modules = {"libwebcluster.so", "libnxoapi.so"};
    Start(o);
  }
  void SetUp() override {
    SuiteHosts::SetUp();
    // A failed ASSERT inside the base SetUp returns from that function alone. Without this check
    // the code below would go on to use hosts that may not be up.
    if (HasFatalFailure()) return;
    // Each case starts from the build's own package on both hosts.
    for (int i = 0; i < 2; ++i) {
      fs::remove(Path(i, "/etc/talvenor/package.json"));
      // Tests remove their fault file themselves, but one that stops at an ASSERT before that
      // point would otherwise pass its fault on to the next test. Removing a file that is not
      // there is no error.
      fs::remove(Path(i, "/etc/talvenor/faults.json"));
      fs::remove_all(Path(i, "/var/packages"));
      fs::remove_all(Path(i, "/var/lib/talvenor/package"));
      for (const char* v : {"/volume1", "/volume2", "/volume7"}) fs::remove_all(Path(i, v));
    }
  }

  static std::string Path(int i, const std::string& rel) { return c_->host(i).root + rel; }
  static void WriteFile(int i, const std::string& rel, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(Path(i, rel)).parent_path());
    std::ofstream(Path(i, rel), std::ios::trunc) << text;
    chmod(Path(i, rel).c_str(), mode);
  }
  // The return value of JsonFromFile is not looked at. If v stays null, its "installed" reads as
  // false and its "version" as null, without an exception.
  static Json::Value ReadJson(int i, const std::string& rel) {
    Json::Value v;
    talvenor::JsonFromFile(Path(i, rel), &v);
    return v;
  }
  static std::string ReadText(int i, const std::string& rel) {
    std::ifstream in(Path(i, rel));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static CallResult Call(int i, const std::string& method, const Json::Value& p = Json::Value(Json::objectValue)) {
    return c_->Call(i, kPackage, 1, method, p);
  }
  // Files left in B's upload task store and upload folders.
  static int UploadLeftovers(int i) {
    // Counts regular files at any depth, not folders. The error_code overloads keep a folder that
    // does not exist from throwing: the loop is skipped and that folder adds 0.
    int n = 0;
    for (const char* rel : {"/var/lib/talvenor/qxc/uploads", "/var/run/talvenor/upload"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(Path(i, rel), ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        if (it->is_regular_file()) ++n;
      }
    }
    return n;
  }
  static Json::Value Pull(const std::string& host, const std::string& volume) {
    Json::Value p(Json::objectValue);
    p["host_id"] = host;
    p["volume_path"] = volume;
    return p;
  }
};

TEST_F(PackagePush, PullRequestInstallsOnTheOtherHostAndLeavesNothingUploaded) {
  WriteFile(0, "/etc/talvenor/package.json", R"({"version":"1.4.2"})");
  WriteFile(1, "/etc/talvenor/package.json", R"({"version":"1.0.0","installed":false})");
  fs::create_directories(Path(1, "/volume1"));
  const std::string b = c_->host(1).host_id;
  // The count is compared with this earlier one rather than with 0, so files lying there before
  // the request do not fail the test.
  const int before = UploadLeftovers(1);

  auto r = Call(0, "pull_request", Pull(b, "/volume1"));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0) << c_->LogContents(1);
  Json::Value state = ReadJson(1, "/etc/talvenor/package.json");
  EXPECT_TRUE(state["installed"].asBool());
  // B started with 1.0.0 and A with 1.4.2, so this value shows that the package installed on B is
  // the one A sent.
  EXPECT_EQ(state["version"], "1.4.2");
  EXPECT_EQ(state["volume"], "/volume1");
  EXPECT_NE(ReadText(1, "/var/packages/Talvenor/INFO").find("version=\"1.4.2\""), std::string::npos);
  EXPECT_EQ(UploadLeftovers(1), before) << "upload left on B";
  EXPECT_NE(c_->LogContents(0).find("Successfully install package on host " + b), std::string::npos);

  r = Call(1, "info_get");
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["version"], "1.4.2");
  EXPECT_EQ(r.data()["nxo_version"], "7.2");
}

TEST_F(PackagePush, PullRequestStopsAtTheFirstFailingStep) {
  WriteFile(1, "/etc/talvenor/package.json", R"({"version":"1.0.0","installed":false})");
  fs::create_directories(Path(1, "/volume1"));
  const std::string b = c_->host(1).host_id;

  // Bad parameters, and no package here.
  EXPECT_EQ(Call(0, "pull_request", Pull("", "/volume1")).error_code(), 402);
  EXPECT_EQ(Call(0, "pull_request", Parse(R"({"host_id":"x"})")).error_code(), 402);
  // The state of A matters here, not of B: with A's own package marked as not installed there is
  // nothing to send, which gives 1002. The file is removed again so that the next steps get past
  // this check.
  WriteFile(0, "/etc/talvenor/package.json", R"({"version":"1.0.0","installed":false})");
  EXPECT_EQ(Call(0, "pull_request", Pull(b, "/volume1")).error_code(), 1002);
  fs::remove(Path(0, "/etc/talvenor/package.json"));

  // The upload fails: nothing is installed on B.
  WriteFile(0, "/etc/talvenor/faults.json", R"({"TalvenorPkgPushUpload":{"after":0,"result":-1}})", 0600);
  auto r = Call(0, "pull_request", Pull(b, "/volume1"));
  EXPECT_EQ(r.error_code(), 1003) << r.raw;
  fs::remove(Path(0, "/etc/talvenor/faults.json"));
  EXPECT_FALSE(ReadJson(1, "/etc/talvenor/package.json")["installed"].asBool());
  EXPECT_NE(c_->LogContents(0).find("Failed to upload package to host " + b), std::string::npos);
  // This must be checked before the request for /volume7, because that one writes this very text
  // to the log.
  EXPECT_EQ(c_->LogContents(0).find("Failed to install package in host"), std::string::npos);

  // B has no such volume: the install fails, no clean is tried.
  r = Call(0, "pull_request", Pull(b, "/volume7"));
  EXPECT_EQ(r.error_code(), 1003) << r.raw;
  EXPECT_FALSE(ReadJson(1, "/etc/talvenor/package.json")["installed"].asBool());
  // The expected text ends before the task id, whose value the test does not know.
  EXPECT_NE(c_->LogContents(0).find("Failed to install package in host " + b + " volume /volume7 (task id:"),
            std::string::npos);
  EXPECT_EQ(c_->LogContents(0).find("Failed to clean ulp"), std::string::npos);
}

TEST_F(PackagePush, PushRequestAnswers1002WhileStillNotInstalled) {
  WriteFile(1, "/etc/talvenor/package.json", R"({"version":"1.0.0","installed":false})");
  fs::create_directories(Path(1, "/volume2"));
  EXPECT_EQ(Call(1, "info_get").error_code(), 1002);
  // Nothing to install from.
  auto r = Call(1, "push_request");
  EXPECT_EQ(r.error_code(), 1002) << r.raw;
  EXPECT_FALSE(ReadJson(1, "/etc/talvenor/package.json")["installed"].asBool());

  // With a kept package file it installs.
  WriteFile(1, "/var/lib/talvenor/package/Talvenor.tpkg", R"({"package":"Talvenor","version":"1.3.0"})");
  r = Call(1, "push_request");
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(1);
  Json::Value state = ReadJson(1, "/etc/talvenor/package.json");
  EXPECT_TRUE(state["installed"].asBool());
  // The request names no volume. SetUp removed the three volume folders and this test made just
  // /volume2, so that is the one the install finds.
  EXPECT_EQ(state["volume"], "/volume2");
  EXPECT_EQ(Call(1, "info_get").data()["version"], "1.3.0");
  // Installed already: success, nothing changes.
  EXPECT_TRUE(Call(1, "push_request").success());
}

TEST_F(PackagePush, CompatibilityRecordUpdateAndItsFailures) {
  WriteFile(0, "/etc/talvenor/package.json", R"({"version":"2.0.0","compatible":"1.5.0"})");
  auto get = [] { return Call(0, "pkg_comp_rec_get"); };
  auto r = get();
  ASSERT_TRUE(r.success()) << r.raw;
  // No latest values are stored yet, so the host's own 2.0.0 and 1.5.0 stand in for them.
  EXPECT_EQ(r.data(), Parse(R"({"pkg_version":"2.0.0","pkg_version_latest":"2.0.0",
                                 "pkg_compatible":"1.5.0","pkg_compatible_latest":"1.5.0"})"));

  // A null pointer leaves the field out of the request, while an empty string sends it empty. The
  // refused cases below need both forms.
  auto update = [](const char* latest, const char* compat, bool force) {
    Json::Value p(Json::objectValue);
    if (latest) p["pkg_version_latest"] = latest;
    if (compat) p["pkg_compatible_latest"] = compat;
    p["update_force"] = force;
    return Call(0, "pkg_comp_rec_update", p);
  };
  ASSERT_TRUE(update("2.1.0", "1.6.0", false).success());
  EXPECT_EQ(get().data()["pkg_version_latest"], "2.1.0");
  // Lower values stay out unless forced.
  ASSERT_TRUE(update("2.0.5", "1.5.0", false).success());
  // Offering 2.0.5 against the stored 2.1.0 is answered with success but not stored, so the record
  // has to be read back to see it.
  EXPECT_EQ(get().data()["pkg_version_latest"], "2.1.0");
  ASSERT_TRUE(update("2.0.5", "1.5.0", true).success());
  EXPECT_EQ(get().data()["pkg_version_latest"], "2.0.5");
  EXPECT_EQ(get().data()["pkg_compatible_latest"], "1.5.0");
  EXPECT_NE(c_->LogContents(0).find("Reset package compatibility record"), std::string::npos);

  // Texts the setters refuse: 1008, never 402, nothing changed.
  struct Case {
    const char* latest;
    const char* compat;
  };
  // These are sent with force, so they are refused for their text and not for being lower. In the
  // third, 2.2.0 is valid and just "x.y" is not; the 2.0.5 read afterwards shows that the valid
  // half was not stored alone.
  for (const Case& k : {Case{nullptr, "1.6.0"}, Case{"", "1.6.0"}, Case{"2.2.0", "x.y"}, Case{"abc", "1.6.0"}}) {
    EXPECT_EQ(update(k.latest, k.compat, true).error_code(), 1008);
  }
  EXPECT_EQ(get().data()["pkg_version_latest"], "2.0.5");

  // Storing fails: 1008 with the record in the log.
  WriteFile(0, "/etc/talvenor/faults.json", R"({"TalvenorPkgCompatRecordUpdate":{"after":0,"result":-5}})", 0600);
  r = update("2.3.0", "1.7.0", false);
  fs::remove(Path(0, "/etc/talvenor/faults.json"));
  EXPECT_EQ(r.error_code(), 1008) << r.raw;
  // The order in the brackets is own version, new latest version, own compatible version, new
  // latest compatible version: 2.0.0 and 1.5.0 come from package.json, 2.3.0 and 1.7.0 from the
  // request.
  EXPECT_NE(c_->LogContents(0).find("Failed to update package compatibility record by [2.0.0:2.3.0:1.5.0:1.7.0]"),
            std::string::npos);

  // An unreadable record.
  WriteFile(0, "/etc/talvenor/package.json", "{not json");
  // The same broken file gives a different code for each method: 1007 for reading the record, 1008
  // for updating it and 401 for info_get.
  EXPECT_EQ(get().error_code(), 1007);
  EXPECT_EQ(update("2.3.0", "1.7.0", false).error_code(), 1008);
  EXPECT_EQ(Call(0, "info_get").error_code(), 401);
}

TEST_F(PackagePush, DuringAnIncompatibleUpgradeOnlyTheRecordIsServed) {
  // The three answers are collected first and judged after the mark is cleared, so no check stands
  // between setting and clearing it. The info_get at the end succeeds, which ties the 507 before
  // it to the mark.
  ASSERT_EQ(c_->RunIn(0, [] { return UlvoQXC::QXCSetIncompatibleUpgrading(); }), 0);
  auto info = Call(0, "info_get");
  auto rec = Call(0, "pkg_comp_rec_get");
  auto pull = Call(0, "pull_request", Pull(c_->host(1).host_id, "/volume1"));
  ASSERT_EQ(c_->RunIn(0, [] { return UlvoQXC::QXCUnsetIncompatibleUpgrading(); }), 0);
  EXPECT_EQ(info.error_code(), 507) << info.raw;
  EXPECT_EQ(pull.error_code(), 507) << pull.raw;
  EXPECT_TRUE(rec.success()) << rec.raw;
  EXPECT_TRUE(Call(0, "info_get").success());
}

}  // namespace
