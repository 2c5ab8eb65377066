// The front's host queries, add pre-checks and console sharing links on two
// harness hosts: H0 founds a one-host cluster through the front's "create";
// H1 stays a standalone NAS that H0 logs in to for the credential checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "qxc/state/stated.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "qxc/resources/reservation.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;

constexpr const char* kFront = "ULVO.Talvenor.Cluster";
constexpr const char* kHost = "ULVO.Talvenor.Host";
constexpr const char* kSharing = "ULVO.Talvenor.Sharing.VNC";
// UserSession hands this to apihost and then logs in with it, so both steps must use the same
// constant or the login is refused.
constexpr const char* kUserPassword = "Viewer-Pass-3";

// Fixture whose harness hosts are shared by the suite. What a test writes to the dashboard,
// host.conf or the link store stays for the tests after it, so tests put back what others rely on.
// The order of definition matters too: the ZZ_ tests turn H1 into a cluster member, and the tests
// before them need it standalone.
class FrontHost : public talvenor::test::FrontSuite<FrontHost> {
 protected:
  // Create runs only if Start succeeded, through the short circuit of &&, so Fail reports a
  // cluster error here and not a harness that did not come up.
  static void SetUpTestSuite() {
    if (Start(talvenor::test::StandaloneFrontOptions()) && !Create())
      Fail("cluster create: " + c_->error());
  }

  // Founds H0's cluster through the front and waits for the task.
  static bool Create() {
    Json::Value p;
    p["volume_paths"] = Json::Value(Json::arrayValue);
    auto started = c_->Call(0, kFront, 1, "create", p);
    if (!started.success()) return false;
    Json::Value q;
    q["task_id"] = started.data()["task_id"];
    // Polls for at most 600 x 300 ms, about three minutes of sleeping. A get_progress call that
    // fails is simply tried again; a task that finished returns its own success flag, and running
    // out of polls counts as failure.
    for (int i = 0; i < 600; ++i) {
      auto r = c_->Call(0, kFront, 1, "get_progress", q);
      if (r.success() && r.data()["finished"].asBool()) return r.data()["success"].asBool();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }

  static std::string LocalId() {
    // DBLocalhostID answers for the host it runs on, so it has to run inside H0. If nothing comes
    // back, id stays null and the result is an empty string.
    Json::Value id;
    c().RunInJson(0, [] { return Json::Value(DB::DBLocalhostID()); }, &id);
    return id.asString();
  }

  static bool Put(int i, const DB::DashCate& cate, const std::string& key, const std::string& part,
                  const Json::Value& v) {
    // Set's result is reduced to 0 or 1 before it leaves the host, and turned back into a bool
    // here. Callers assert on it, because a write that failed would make the later expectations
    // misleading.
    return c().RunIn(i, [&] { return DB::Dashboard(cate, key).Set(v, part) == 0 ? 0 : 1; }) == 0;
  }

  // Adds a user that is no administrator on host i and logs it in; its
  // session id ("" on failure).
  static std::string UserSession(int i, const std::string& name) {
    // apihost is looked up beside the test binary itself, so the two must be built into the same
    // directory. The link is read here, before RunIn, while /proc/self/exe still names the test.
    const std::string apihost =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "apihost").string();
    const std::string root = c().host(i).root;
    int rc = c().RunIn(i, [&] {
      // The password travels in the environment and not among the arguments. execl replaces the
      // process that runs this lambda, so nothing after it runs unless the exec failed.
      setenv("TALVENOR_USER_PASSWORD", kUserPassword, 1);
      execl(apihost.c_str(), apihost.c_str(), "--root", root.c_str(), "--set-user", name.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. The nonzero 127 becomes rc, and UserSession then returns an
      // empty session id instead of trying a login.
      return 127;
    });
    if (rc != 0) return "";
    return talvenor::test::Login(c(), i, name, kUserPassword).data().get("sid", "").asString();
  }

  static std::string Url(int i) { return talvenor::test::EntryUrl(c(), i); }

  // A call as the user of session `sid`.
  static CallResult CallAs(int i, const std::string& sid, const std::string& api,
                           const std::string& method, const Json::Value& params) {
    // Builds the request envelope by hand so that the session id in the header decides who is
    // calling; Cluster::Call is what the tests use for the administrator. Null params are sent as
    // an empty object, so "params" is an object even for a method without arguments.
    Json::Value req;
    req["api"] = api;
    req["version"] = 1;
    req["method"] = method;
    req["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
    std::string body = talvenor::JsonToString(req);
    return c().Http(i, Url(i), &body,
                    {"Content-Type: application/json", "X-Talvenor-Sid: " + sid});
  }

  // The parameters of a remote login to H1.
  static Json::Value LoginToH1() {
    // Returns a fresh value on each call, so a test can spoil one field and leave the others
    // valid. Port 5000 goes with http; the tests that switch to https must set port 5001 as well.
    Json::Value p;
    p["ip"] = c().host(1).addr;
    p["port"] = 5000;
    p["protocol"] = "http";
    p["username"] = "admin";
    p["password"] = c().admin_password();
    return p;
  }
};

TEST_F(FrontHost, GetShowsOneHostInDepth) {
  const std::string id = LocalId();
  // Without a known physical core count the page gets a dash.
  Json::Value obj;
  // The stored object is read whole and kept in obj, because the same copy is written back twice:
  // first without the core count, then with a count of 3.
  ASSERT_TRUE(c().RunInJson(
      0,
      [&] {
        Json::Value v;
        DB::Dashboard(DB::DashCate::Host, id).Get(v, DB::_k::object);
        return v;
      },
      &obj));
  obj.removeMember(DB::_k::physical_cpu_cores);
  ASSERT_TRUE(Put(0, DB::DashCate::Host, id, DB::_k::object, obj));

  Json::Value p;
  p["host_id"] = id;
  auto r = c().Call(0, kHost, 1, "get", p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  const Json::Value& d = r.data();
  EXPECT_EQ(d["name"].asString(), "h0") << r.raw;
  EXPECT_EQ(d["cpu_num_physical"], Json::Value("-")) << r.raw;
  // The total is expected to be four times cpu_num: a host with 2 CPUs must show 8.
  EXPECT_EQ(d["total_cpu_num"].asInt(), 4 * d["cpu_num"].asInt()) << r.raw;
  EXPECT_EQ(d["cpu_pin_num"], Json::Value(0)) << r.raw;
  EXPECT_GT(d["total_ram_size"].asInt64(), 0) << r.raw;
  EXPECT_TRUE(d["uptime"].isIntegral()) << r.raw;
  EXPECT_TRUE(d["nics"].isArray() && d["repos"].isArray() && d["guests"].isArray()) << r.raw;

  // A known physical core count is shown as it is stored.
  obj[DB::_k::physical_cpu_cores] = 3;
  ASSERT_TRUE(Put(0, DB::DashCate::Host, id, DB::_k::object, obj));
  EXPECT_EQ(c().Call(0, kHost, 1, "get", p).data()["cpu_num_physical"], Json::Value(3));

  // A repository on a volume of the host shows the volume's figures.
  std::filesystem::create_directories(c().host(0).root + "/volume1");
  const std::string repo = "6f1b0a52-0000-4000-8000-00000000a001";
  Json::Value robj;
  // The page finds a repository through two records: the repository's own object, which names its
  // volume and host, and an entry under the host's "repositories/" part. Both are written before
  // the next get.
  robj[DB::_k::name] = "repo-one";
  robj[DB::_k::location_volume] = "/volume1";
  robj[DB::_k::host_id] = id;
  ASSERT_TRUE(Put(0, DB::DashCate::Repository, repo, DB::_k::object, robj));
  ASSERT_TRUE(Put(0, DB::DashCate::Host, id, std::string(DB::_k::repositories) + "/" + repo,
                  Json::Value(true)));
  // Guests come sorted by id.
  for (const char* g : {"6f1b0a52-0000-4000-8000-00000000b002",
                        "6f1b0a52-0000-4000-8000-00000000b001"}) {
    Json::Value gobj;
    // Index 35 is the last character of a 36-character UUID, so the id ending in b002 gives
    // "guest-2" and the one ending in b001 gives "guest-1".
    gobj[DB::_k::name] = std::string("guest-") + g[35];
    gobj[DB::_k::host_id] = id;
    gobj[DB::_k::vram_size] = 512;
    ASSERT_TRUE(Put(0, DB::DashCate::Guest, g, DB::_k::object, gobj));
    ASSERT_TRUE(Put(0, DB::DashCate::Guest, g, DB::_k::state, Json::Value("off")));
  }
  r = c().Call(0, kHost, 1, "get", p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  ASSERT_EQ(r.data()["repos"].size(), 1u) << r.raw;
  const Json::Value& rep = r.data()["repos"][0];
  EXPECT_EQ(rep["name"].asString(), "repo-one");
  EXPECT_FALSE(rep["size"].isNull()) << r.raw;
  EXPECT_TRUE(rep["used"].isString()) << r.raw;
  ASSERT_EQ(r.data()["guests"].size(), 2u) << r.raw;
  EXPECT_EQ(r.data()["guests"][0]["name"].asString(), "guest-1");
  EXPECT_EQ(r.data()["guests"][1]["name"].asString(), "guest-2");
  // vram_size is stored in MiB and shown in KiB: 512 becomes 524288.
  EXPECT_EQ(r.data()["guests"][0]["ram_size"].asInt(), 512 * 1024);

  Json::Value bad;
  bad["host_id"] = "";
  // Two different refusals: an empty id is a bad parameter (401), while a well-formed id that no
  // host has passes that check and fails in the lookup (403).
  EXPECT_EQ(c().Call(0, kHost, 1, "get", bad).error_code(), 401);
  bad["host_id"] = "6f1b0a52-0000-4000-8000-0000000000ff";
  EXPECT_EQ(c().Call(0, kHost, 1, "get", bad).error_code(), 403);
}

}  // namespace

namespace {

TEST_F(FrontHost, GetSplitsReservedMemoryBetweenSystemAndGuests) {
  const std::string id = LocalId();
  const std::string conf = c().host(0).root + "/etc/talvenor/host.conf";
  std::string before;
  {
    // Keeps the whole original host.conf, since each case rewrites the file from this text plus
    // one line of its own and the end of the loop restores it.
    std::ifstream in(conf);
    before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string guest = "6f1b0a52-0000-4000-8000-00000000c001";
  Json::Value mem, cpu;
  mem["vram_size"] = 96;
  cpu["vcpu_num"] = 1;
  cpu["cpu_pin_num"] = 0;
  cpu["cpu_weight"] = 256;
  Json::Value p;
  p["host_id"] = id;
  // Guests may reserve 256 MiB of the machine; the system keeps the rest.
  // A guest holding 96 MiB of it is what "vm" shows.
  struct Case {
    const char* what;
    int64_t reserve_mib;
    int64_t held_mib;
  } cases[] = {{"setting, no reservation", 256, 0}, {"setting and a guest", 256, 96}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Truncating first keeps the reserve lines of the two cases from piling up. The temporary
    // stream is closed at the end of this statement, so the text is in the file before the call
    // below reads it.
    std::ofstream(conf, std::ios::trunc) << before << "\nreserve_memory_mib=" << k.reserve_mib << "\n";
    if (k.held_mib > 0) {
      ASSERT_EQ(c().RunIn(0, [&] { return UlvoQXC::Utils::ReservationManageAlloc(guest, 1, mem, cpu); }), 0);
    }
    auto r = c().Call(0, kHost, 1, "get", p);
    ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
    const int64_t total = r.data()["total_ram_size"].asInt64();
    // Guards the subtraction below: the machine must have more memory than the guests' share, or
    // the system's part would not be positive.
    ASSERT_GT(total, k.reserve_mib * 1024) << r.raw;
    EXPECT_EQ(r.data()["sys_reserved_ram_size"].asInt64(), total - k.reserve_mib * 1024) << r.raw;
    // Figures are in KiB. With 256 MiB reservable and 96 MiB held, "vm" shows 98304 and free shows
    // 160 x 1024 = 163840; with nothing held, "vm" shows -1 and free shows the full 262144.
    EXPECT_EQ(r.data()["vm_reserved_ram_size"].asInt64(), k.held_mib > 0 ? k.held_mib * 1024 : -1)
        << r.raw;
    EXPECT_EQ(r.data()["free_ram_size"].asInt64(), (k.reserve_mib - k.held_mib) * 1024) << r.raw;
  }
  // Gives back the guest's 96 MiB and then the original configuration, so that later tests see the
  // host as it was.
  ASSERT_EQ(c().RunIn(0, [&] { return UlvoQXC::Utils::ReservationManageFree(guest, 1); }), 0);
  std::ofstream(conf, std::ios::trunc) << before;

  // Without readable reservations the memory figures are unknown: 404.
  Json::Value unreadable;
  unreadable["reservation_read"] = 5;
  talvenor::test::WriteFaults(c(), 0, unreadable);
  auto r = c().Call(0, kHost, 1, "get", p);
  // The fault is cleared before the reply is judged, so a failed expectation cannot leave it in
  // place. The last call of the test shows that get works again once it is gone.
  talvenor::test::WriteFaults(c(), 0, Json::Value(Json::objectValue));
  EXPECT_EQ(r.error_code(), 404) << r.raw;
  EXPECT_TRUE(c().Call(0, kHost, 1, "get", p).success());
}

TEST_F(FrontHost, CheckCredentialAgainstAStandaloneHost) {
  Json::Value p = LoginToH1();
  auto r = c().Call(0, kHost, 1, "check_credential", p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  // The first compound's data: five answers, the cluster check among them.
  ASSERT_EQ(r.data()["result"].size(), 5u) << r.raw;
  EXPECT_FALSE(r.data()["result"][1]["data"]["exist"].asBool()) << r.raw;

  struct Case {
    const char* name;
    const char* key;
    Json::Value value;
    int code;
  };
  // Each case spoils one field of an otherwise valid login. The 401 cases are refused as bad
  // parameters, 70000 for instance being above the highest port, 65535; the wrong password is well
  // formed and gets 604, the code of a failed login.
  const std::vector<Case> cases = {
      {"wrong password", "password", "not-the-password", 604},
      {"empty one-time code", "otp_code", "", 401},
      {"file protocol", "protocol", "file", 401},
      {"name for an address", "ip", "h1.example", 401},
      {"port out of range", "port", 70000, 401},
  };
  for (const auto& k : cases) {
    Json::Value q = LoginToH1();
    q[k.key] = k.value;
    EXPECT_EQ(c().Call(0, kHost, 1, "check_credential", q).error_code(), k.code) << k.name;
  }
  // Over https H1's self-signed certificate is confirmed first: without a
  // fingerprint H1 is sent nothing and the refusal names the one it shows;
  // another certificate's fingerprint is refused in the handshake; H1's own
  // logs in.
  {
    const std::string h1_fp = c().HttpsFingerprint(1);
    ASSERT_FALSE(h1_fp.empty());
    Json::Value h = LoginToH1();
    h["protocol"] = "https";
    h["port"] = 5001;
    // H1's log already holds the plain http logins made above. Searching only from this offset
    // shows whether the calls below sent it a new one.
    const size_t seen_before = c().LogContents(1).size();
    auto unconfirmed = c().Call(0, kHost, 1, "check_credential", h);
    EXPECT_EQ(unconfirmed.error_code(), 630) << unconfirmed.raw;
    EXPECT_NE(unconfirmed.raw.find(h1_fp), std::string::npos) << unconfirmed.raw;
    EXPECT_EQ(c().LogContents(1).substr(seen_before).find("ULVO.API.Auth"), std::string::npos)
        << "H1 got a login";
    // H0's fingerprint is well formed and belongs to a real certificate, just not H1's. That
    // separates 631, a certificate that does not match, from 630, one nobody has confirmed.
    h["fingerprint"] = c().HttpsFingerprint(0);
    EXPECT_EQ(c().Call(0, kHost, 1, "check_credential", h).error_code(), 631);
    EXPECT_EQ(c().LogContents(1).substr(seen_before).find("ULVO.API.Auth"), std::string::npos)
        << "H1 got a login";
    h["fingerprint"] = h1_fp;
    auto confirmed = c().Call(0, kHost, 1, "check_credential", h);
    EXPECT_TRUE(confirmed.success()) << confirmed.raw;
  }
  // Neither the password nor a one-time code reaches the log.
  Json::Value q = LoginToH1();
  q["otp_code"] = "924117";
  // A protocol that is refused makes the call fail while it carries both secrets, so the check
  // covers the error path as well. The log is read after the calls above, which also covers the
  // wrong password sent earlier.
  q["protocol"] = "ftp";
  EXPECT_EQ(c().Call(0, kHost, 1, "check_credential", q).error_code(), 401);
  const std::string log = c().LogContents(0);
  EXPECT_EQ(log.find(c().admin_password()), std::string::npos);
  EXPECT_EQ(log.find("924117"), std::string::npos);
  EXPECT_EQ(log.find("not-the-password"), std::string::npos);
}

// The standalone host's package record decides whether it may join: its
// package older than what this host still works with, this host's package
// older than what it still works with, or a version that is no version.
TEST_F(FrontHost, CheckCredentialRefusesAnIncompatiblePackage) {
  // The record lies under H1's root, so H0 learns its content through the credential check and not
  // from its own files.
  const std::string record = c().host(1).root + "/etc/talvenor/package.json";
  // What the host had before, put back at the end.
  const bool had = std::filesystem::exists(record);
  std::string before;
  if (had) {
    std::ifstream in(record);
    before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    const char* name;
    const char* record;
    int code;
  };
  // A code of 0 stands for success. The three refusals share code 1303, so the case name in the
  // failure message is what tells them apart.
  const std::vector<Case> cases = {
      {"remote package too old", R"({"version": "0.9.0", "compatible": "0.9.0"})", 1303},
      {"local package too old", R"({"latest_compatible": "2.0.0"})", 1303},
      {"remote version not a version", R"({"version": "1.0.0", "latest_compatible": "x.y"})",
       1303},
      {"same package", R"({"version": "1.0.0"})", 0},
  };
  for (const auto& k : cases) {
    {
      // The inner scope closes the stream, and so writes the record out, before the call below
      // makes H1 read it.
      std::ofstream out(record, std::ios::trunc);
      out << k.record;
    }
    // Sets the mode explicitly, so whether the record can be read does not depend on the umask the
    // test was started with.
    chmod(record.c_str(), 0644);
    auto r = c().Call(0, kHost, 1, "check_credential", LoginToH1());
    if (k.code == 0) {
      EXPECT_TRUE(r.success()) << k.name << " " << r.raw;
      EXPECT_EQ(r.data()["result"].size(), 5u) << k.name << " " << r.raw;
    } else {
      EXPECT_EQ(r.error_code(), k.code) << k.name << " " << r.raw;
    }
  }
  // A record that existed gets its old text back; one that did not is removed, since an empty file
  // would not be the same as none. The final check matters to later tests, which log in to H1
  // again.
  if (had) {
    std::ofstream(record, std::ios::trunc) << before;
  } else {
    std::filesystem::remove(record);
  }
  EXPECT_TRUE(c().Call(0, kHost, 1, "check_credential", LoginToH1()).success());
}

// Discovery searches the local network: H1, a NAS outside any cluster on
// H0's bridge, answers through the responder its web API started; a NAS on
// another bridge is not found. Each answer is judged by the rules in order.
TEST_F(FrontHost, ListAvailServerJudgesEachDiscoveredHost) {
  // Lines are added and none is replaced. The steps below that append a second "hostname=" line
  // therefore rely on the last line for a key winning.
  auto append = [&](int i, const std::string& path, const std::string& text) {
    std::ofstream(c().host(i).root + path, std::ios::app) << text;
  };
  // Writes the NAS version file whose build number the first rule looks at: 999999 passes as new
  // enough, 0 fails as too old.
  auto version = [&](int build) {
    std::filesystem::create_directories(c().host(1).root + "/etc.defaults");
    std::ofstream(c().host(1).root + "/etc.defaults/VERSION", std::ios::trunc)
        << "majorversion=\"5\"\nminorversion=\"1\"\nbuildnumber=\"" << build << "\"\n";
  };
  append(0, "/etc/talvenor/host.conf", "serial=TVDISC0\n");
  append(1, "/etc/talvenor/host.conf", "serial=TVDISC1\nhttps_port=5001\n");
  version(999999);
  // A fresh NAS on a bridge of its own.
  ClusterOptions other;
  other.hosts = 1;
  other.standalone = true;
  other.modules = {"libnxofront.so"};
  // A separate Cluster object has a bridge of its own. It stays up until the end of the test, so
  // its absence from the results is not due to its being down.
  Cluster far(other);
  ASSERT_TRUE(far.Up()) << far.error();
  std::ofstream(far.host(0).root + "/etc/talvenor/host.conf", std::ios::app) << "serial=TVFAR\n";

  // The discovered servers by serial number.
  auto search = [&]() {
    // The servers are copied into the map, which therefore outlives the reply. Two answers with
    // the same serial number would collapse into one entry, hence the distinct serials appended
    // above.
    std::map<std::string, Json::Value> by_sn;
    auto r = c().Call(0, kHost, 1, "list_avail_server");
    EXPECT_TRUE(r.success()) << r.raw << c().LogContents(0);
    for (const auto& s : r.data()["servers"]) by_sn[s["sn"].asString()] = s;
    return by_sn;
  };
  auto found = search();
  EXPECT_EQ(found.count("TVFAR"), 0u);
  ASSERT_EQ(found.count("TVDISC1"), 1u);
  // A reference into found. It is valid only until found is assigned again below, so the later
  // checks look the entry up anew.
  const Json::Value& h1 = found["TVDISC1"];
  EXPECT_EQ(h1["status"].asString(), "");
  EXPECT_TRUE(h1["available"].asBool());
  EXPECT_EQ(h1["ip"].asString(), c().host(1).addr);
  EXPECT_EQ(h1["hostname"].asString(), "h1");
  EXPECT_FALSE(h1["dhcp"].asBool());
  // Joined from the three fields of the version file: major 5, minor 1 and build 999999.
  EXPECT_EQ(h1["version"].asString(), "5.1-999999");
  EXPECT_EQ(h1["protocol"].asString(), "https");
  EXPECT_EQ(h1["port"].asInt(), 5001);
  // H0 answers too; without a NAS OS version file its build reads 0, and
  // the build rule comes first.
  ASSERT_EQ(found.count("TVDISC0"), 1u);
  EXPECT_EQ(found["TVDISC0"]["ip"].asString(), c().host(0).addr);
  EXPECT_FALSE(found["TVDISC0"]["available"].asBool());
  EXPECT_EQ(found["TVDISC0"]["status"].asString(), "incompatible_version");
  EXPECT_EQ(found["TVDISC0"]["protocol"].asString(), "https");  // the suite serves https

  // A leased address and a member's name: the DHCP rule comes first; with
  // an old build too, the build rule comes first.
  ASSERT_EQ(c().ExecIn(1, {"ip", "addr", "change", c().host(1).addr + "/24", "dev", "eth0",
                           "valid_lft", "3600", "preferred_lft", "3600"}),
            0);
  // H1 now breaks two rules at once, the leased address and H0's name, and version(0) below adds a
  // third. One status is reported at a time, which shows the order: build, then DHCP, then host
  // name.
  append(1, "/etc/talvenor/host.conf", "hostname=h0\n");
  found = search();
  EXPECT_EQ(found["TVDISC1"]["status"].asString(), "not_static_ip") << found["TVDISC1"];
  EXPECT_TRUE(found["TVDISC1"]["dhcp"].asBool());
  version(0);
  found = search();
  EXPECT_EQ(found["TVDISC1"]["status"].asString(), "incompatible_version") << found["TVDISC1"];
  // Static again, the build new: the name conflicts.
  version(999999);
  ASSERT_EQ(c().ExecIn(1, {"ip", "addr", "change", c().host(1).addr + "/24", "dev", "eth0",
                           "valid_lft", "forever", "preferred_lft", "forever"}),
            0);
  found = search();
  EXPECT_EQ(found["TVDISC1"]["status"].asString(), "conflict_hostname") << found["TVDISC1"];
  // Gives H1 its own name back by appending once more, as later tests join it under the name h1.
  append(1, "/etc/talvenor/host.conf", "hostname=h1\n");
}

TEST_F(FrontHost, SetPreferConnectStoresTheAddress) {
  Json::Value p;
  p["host_id"] = "not-a-uuid";
  p["ip"] = "10.1.2.3";
  EXPECT_EQ(c().Call(0, kHost, 1, "set_prefer_connect", p).error_code(), 401);
  const std::string id = LocalId();
  p["host_id"] = id;
  ASSERT_TRUE(c().Call(0, kHost, 1, "set_prefer_connect", p).success());
  // Reads the stored host object directly, so the check covers what was written and not just what
  // the call answered.
  Json::Value obj;
  ASSERT_TRUE(c().RunInJson(
      0,
      [&] {
        Json::Value v;
        DB::Dashboard(DB::DashCate::Host, id).Get(v, DB::_k::object);
        return v;
      },
      &obj));
  EXPECT_EQ(obj["prefer_connect"].asString(), "10.1.2.3") << obj;
  // A valid UUID that belongs to no host gets past the format check that refused "not-a-uuid" with
  // 401, and fails with 624 instead.
  p["host_id"] = "6f1b0a52-0000-4000-8000-0000000000ee";
  EXPECT_EQ(c().Call(0, kHost, 1, "set_prefer_connect", p).error_code(), 624);
}

TEST_F(FrontHost, SharingLinksLimitOwnerAndPaging) {
  const std::string local = LocalId();
  auto make = [&](const std::string& sid) {
    Json::Value p;
    p["link_host_id"] = local;
    p["guest_id"] = "g";
    // An empty session id means the administrator's call; otherwise the link is made by, and
    // belongs to, the user of that session.
    return sid.empty() ? c().Call(0, kSharing, 1, "set", p) : CallAs(0, sid, kSharing, "set", p);
  };
  const std::string viewer = UserSession(0, "viewer");
  ASSERT_FALSE(viewer.empty()) << c().LogContents(0);

  // The viewer's own link; the rest are the administrator's.
  auto own = make(viewer);
  ASSERT_TRUE(own.success()) << own.raw << c().LogContents(0);
  const std::string own_id = own.data()["sharing_id"].asString();
  EXPECT_EQ(own.data()["owner_user"].asString(), "viewer");
  EXPECT_FALSE(own.data().isMember("link_host_id")) << own.raw;
  std::vector<std::string> admin_ids;
  // With the viewer's link this makes 15, one below the limit of 16, so can_create still agrees.
  // The link made after that check is the sixteenth.
  for (int i = 0; i < 14; ++i) {
    auto r = make("");
    ASSERT_TRUE(r.success()) << r.raw;
    admin_ids.push_back(r.data()["sharing_id"].asString());
  }
  EXPECT_TRUE(c().Call(0, kSharing, 1, "can_create").success());
  ASSERT_TRUE(make("").success());
  // 16 links: no more may be made, but they may be connected.
  auto full = c().Call(0, kSharing, 1, "can_create");
  EXPECT_EQ(full.error_code(), 2106) << full.raw;
  EXPECT_EQ(full.data()["max_sharing"], Json::Value(16)) << full.raw;
  auto conn = c().Call(0, kSharing, 1, "can_connect");
  EXPECT_TRUE(conn.data()["can_connect"].asBool()) << conn.raw;
  EXPECT_FALSE(conn.data().isMember("reasons")) << conn.raw;
  // The seventeenth link. Connecting was still allowed at exactly 16 and is refused above it, with
  // the reason given as a number: 1 for the links alone, 3 once a guest that is off is named too.
  ASSERT_TRUE(make("").success());
  conn = c().Call(0, kSharing, 1, "can_connect");
  EXPECT_FALSE(conn.data()["can_connect"].asBool()) << conn.raw;
  EXPECT_EQ(conn.data()["reasons"].asInt(), 1) << conn.raw;
  const std::string guest = "6f1b0a52-0000-4000-8000-00000000c001";
  ASSERT_TRUE(Put(0, DB::DashCate::Guest, guest, DB::_k::state, Json::Value("off")));
  Json::Value with_guest;
  with_guest["guest_id"] = guest;
  EXPECT_EQ(c().Call(0, kSharing, 1, "can_connect", with_guest).data()["reasons"].asInt(), 3);

  // The viewer reaches only its own link, and only on this host.
  Json::Value get;
  get["link_host_id"] = local;
  get["sharing_id"] = admin_ids[0];
  EXPECT_EQ(CallAs(0, viewer, kSharing, "get", get).error_code(), 409);
  EXPECT_EQ(CallAs(0, viewer, kSharing, "delete", get).error_code(), 409);
  // With a sharing_id and a label, "set" is an edit of an existing link and not a new one, and it
  // needs the same ownership as get and delete.
  get["label"] = "taken over";
  EXPECT_EQ(CallAs(0, viewer, kSharing, "set", get).error_code(), 409);
  get.removeMember("label");
  // The administrator still finds the link, so the viewer's refused delete did not remove it.
  EXPECT_TRUE(c().Call(0, kSharing, 1, "get", get).success());
  get["sharing_id"] = own_id;
  auto mine = CallAs(0, viewer, kSharing, "get", get);
  ASSERT_TRUE(mine.success()) << mine.raw;
  // The link id is the viewer's own, yet another host's id still gets 409. Leaving the host id out
  // altogether is a bad parameter, 401, even for the administrator.
  get["link_host_id"] = "6f1b0a52-0000-4000-8000-0000000000dd";
  EXPECT_EQ(CallAs(0, viewer, kSharing, "get", get).error_code(), 409);
  get.removeMember("link_host_id");
  EXPECT_EQ(c().Call(0, kSharing, 1, "get", get).error_code(), 401);

  // Paging over the administrator's view of all 17 links.
  Json::Value page;
  page["offset"] = 2;
  page["limit"] = 3;
  auto l = c().Call(0, kSharing, 1, "list", page);
  ASSERT_TRUE(l.success()) << l.raw;
  EXPECT_EQ(l.data()["total"].asInt(), 17);
  ASSERT_EQ(l.data()["sharings"].size(), 3u);
  // Links are listed in the order they were made. Index 0 is the viewer's link and index 1 is
  // admin_ids[0], so offset 2 starts at admin_ids[1].
  EXPECT_EQ(l.data()["sharings"][0]["sharing_id"].asString(), admin_ids[1]);
  EXPECT_EQ(l.data()["sharings"][0]["link_host_id"].asString(), local);
  // A limit of 0 is taken literally and gives an empty page, while total still counts the 17
  // links. For the viewer, total counts just the links it may see.
  page["limit"] = 0;
  l = c().Call(0, kSharing, 1, "list", page);
  EXPECT_EQ(l.data()["sharings"].size(), 0u);
  EXPECT_EQ(l.data()["total"].asInt(), 17);
  page["offset"] = 0;
  page["limit"] = 50;
  l = CallAs(0, viewer, kSharing, "list", page);
  ASSERT_TRUE(l.success()) << l.raw;
  EXPECT_EQ(l.data()["total"].asInt(), 1) << l.raw;
  EXPECT_EQ(l.data()["sharings"][0]["sharing_id"].asString(), own_id);

  // The owner may delete its link.
  get["link_host_id"] = local;
  EXPECT_TRUE(CallAs(0, viewer, kSharing, "delete", get).success());
  // Asked as the administrator, so 2100 means the link is gone and not that access was refused.
  EXPECT_EQ(c().Call(0, kSharing, 1, "get", get).error_code(), 2100);

  // The link store is the host's own, readable by root alone.
  struct stat st {};
  ASSERT_EQ(::stat((c().host(0).root + "/var/lib/talvenor/nxo/sharing.db").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FrontHost, ConnectedClaimsRunInParallelWithoutLoss) {
  // Reads the entry straight from the state daemon on H0. If the daemon cannot be reached or has
  // no such entry, the result is null, whose size is 0; the waiting loops below rely on that.
  auto stored = [] {
    Json::Value v;
    c().RunInJson(
        0,
        [] {
          UlvoQXC::State::StatedConnection conn;
          std::string text;
          Json::Value out;
          if (conn.Init(conn.Endpoint()) == 0 && conn.Get("connected_sharings", text) == 0)
            talvenor::JsonParse(text, &out);
          return out;
        },
        &v);
    return v;
  };
  auto claim_all = [](int from, int n) {
    // One thread per claim, so the calls overlap. Joining them before returning means that a
    // stored() after claim_all sees the outcome of each claim.
    std::vector<std::thread> threads;
    for (int i = from; i < from + n; ++i) {
      threads.emplace_back([i] {
        Json::Value p;
        p["sharing_id"] = "link-" + std::to_string(i);
        auto r = c().Call(0, kSharing, 1, "connected_claim", p);
        EXPECT_TRUE(r.success()) << r.raw;
      });
    }
    for (auto& t : threads) t.join();
  };
  claim_all(0, 20);
  Json::Value v = stored();
  ASSERT_TRUE(v.isObject()) << v << c().LogContents(0);
  // The ids are distinct, so 20 claims must leave 20 members. If two claims read the same old
  // entry and both wrote it back, one would be lost and the size would be smaller.
  EXPECT_EQ(v.size(), 20u) << v;
  for (const auto& k : v.getMemberNames()) EXPECT_EQ(v[k], Json::Value(2)) << k;

  // The entry outlives a restart of the state daemon, and new claims add.
  ASSERT_EQ(c().RunIn(0, [] {
              return UlvoQXC::QXCServiceManage("statekeeper", UlvoQXC::kServiceRestart) == 0 ? 0
                                                                                              : 1;
            }),
            0);
  bool answered = false;
  // The daemon may need a moment after its restart, so this tries for about ten seconds. Both
  // tests on stored() fail harmlessly while it is still null.
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = stored().isObject() && stored().size() == 20u;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered) << stored();
  claim_all(20, 20);
  EXPECT_EQ(stored().size(), 40u) << stored();

  // Without the daemon a claim fails and nothing stored is lost.
  ASSERT_EQ(c().RunIn(0, [] {
              return UlvoQXC::QXCServiceManage("statekeeper", UlvoQXC::kServiceStop) == 0 ? 0 : 1;
            }),
            0);
  Json::Value one;
  one["sharing_id"] = "link-late";
  EXPECT_EQ(c().Call(0, kSharing, 1, "connected_claim", one).error_code(), 413);
  ASSERT_EQ(c().RunIn(0, [] {
              return UlvoQXC::QXCServiceManage("statekeeper", UlvoQXC::kServiceStart) == 0 ? 0 : 1;
            }),
            0);
  answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    // A null or partly restored entry has another size, so the loop ends early only when the 40
    // claims from before the stop are back.
    answered = stored().size() == 40u;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered) << stored();
  // The claim refused with 413 was not kept for later: it does not turn up once the daemon runs
  // again.
  EXPECT_FALSE(stored().isMember("link-late"));

  Json::Value bad(Json::objectValue);
  EXPECT_EQ(c().Call(0, kSharing, 1, "connected_claim", bad).error_code(), 401);
}

TEST_F(FrontHost, OverviewHostsAndUploadRoom) {
  auto r = c().Call(0, kFront, 1, "get_host");
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  ASSERT_EQ(r.data()["hosts"].size(), 1u) << r.raw;
  const Json::Value& h = r.data()["hosts"][0];
  EXPECT_EQ(h["id"].asString(), LocalId());
  EXPECT_EQ(h["name"].asString(), "h0");
  EXPECT_EQ(h["type"].asString(), "healthy") << r.raw;
  EXPECT_GT(h["ram_usage"].asInt(), 0) << r.raw;
  EXPECT_LE(h["ram_usage"].asInt(), 100) << r.raw;
  bool has_card = false;
  for (const auto& n : h["nics"]) {
    // "total" would be the sum over the cards and not a card, so it must not be listed. At least
    // one entry has to carry a link status.
    EXPECT_NE(n["device"].asString(), "total");
    has_card = has_card || n.isMember("status");
  }
  EXPECT_TRUE(has_card) << r.raw;

  Json::Value p;
  p["file_size"] = "1024";
  r = c().Call(0, kFront, 1, "check_upload_tmp_dir", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["tmp_dir_type"].asInt(), 1) << r.raw;
  EXPECT_FALSE(r.data()["tmp_dir"].asString().empty());
  // The largest unsigned 64-bit number: it still parses, so the answer is a success with type 0,
  // no directory having room. "12x" does not parse and is an error, 413.
  p["file_size"] = "18446744073709551615";
  EXPECT_EQ(c().Call(0, kFront, 1, "check_upload_tmp_dir", p).data()["tmp_dir_type"].asInt(), 0);
  p["file_size"] = "12x";
  EXPECT_EQ(c().Call(0, kFront, 1, "check_upload_tmp_dir", p).error_code(), 413);

  // This host without asking; a host that cannot be reached by its name.
  const std::string gone = "6f1b0a52-0000-4000-8000-00000000d001";
  Json::Value gobj;
  gobj[DB::_k::hostname] = "gone-host";
  gobj["ip"] = "198.51.100.250";
  gobj["http_port"] = 5000;
  // The record alone makes this a host for H0. Its hostname matters, since the reply names
  // unreachable hosts by it.
  ASSERT_TRUE(Put(0, DB::DashCate::Host, gone, DB::_k::object, gobj));
  Json::Value m;
  m["file_size"] = "1024";
  m["host_ids"].append(LocalId());
  m["host_ids"].append(gone);
  r = c().Call(0, kFront, 1, "check_multi_host_upload", m);
  ASSERT_TRUE(r.success()) << r.raw;
  // The reply's keys are spelled "availabe_host_ids" and "unavailabe_hosts", and must be read that
  // way. The first lists ids, the second host names.
  ASSERT_EQ(r.data()["availabe_host_ids"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["availabe_host_ids"][0].asString(), LocalId());
  ASSERT_EQ(r.data()["unavailabe_hosts"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["unavailabe_hosts"][0].asString(), "gone-host");
  // Removes the made-up host again. Later tests count the hosts, one before the join and two after
  // it, and would otherwise find one too many.
  ASSERT_EQ(c().RunIn(0, [&] { return DB::Dashboard(DB::DashCate::Host, gone).RmDirForce(); }), 0);

  struct Case {
    const char* name;
    const char* size;
    const char* path;
    int code;
  };
  // A file is named by its volume path, in a shared folder, opened beneath
  // it: nothing else under the root is looked at.
  const std::string share = c().host(0).root + "/volume1/isos";
  std::filesystem::create_directories(share + "/sub");
  std::ofstream(share + "/empty.bin").flush();
  std::ofstream(share + "/some.bin") << "twelve bytes";
  // The target outside the share exists and is not empty, so the cases that lead to it are refused
  // for their path and not for a missing or empty file.
  std::ofstream(c().host(0).root + "/outside.bin") << "twelve bytes";
  std::filesystem::create_symlink(c().host(0).root + "/outside.bin", share + "/link.bin");
  // "up" points at the host's root, so sub/up/outside.bin would reach a real file if folder links
  // on the way were followed.
  std::filesystem::create_directory_symlink(c().host(0).root, share + "/sub/up");
  const std::vector<Case> cases = {
      {"size not a number", "1e3", nullptr, 413},
      {"neither size nor path", nullptr, nullptr, 401},
      {"empty file", nullptr, "/volume1/isos/empty.bin", 401},
      {"path climbing out", nullptr, "/volume1/isos/../../outside.bin", 401},
      {"not in a shared folder", nullptr, "/outside.bin", 401},
      {"a link to a file outside", nullptr, "/volume1/isos/link.bin", 401},
      {"a folder link on the way", nullptr, "/volume1/isos/sub/up/outside.bin", 401},
      {"a folder", nullptr, "/volume1/isos/sub", 401},
      {"missing", nullptr, "/volume1/isos/none.bin", 401},
      {"no room here", "18446744073709551615", nullptr, 505},
  };
  for (const auto& k : cases) {
    Json::Value q;
    q["host_ids"] = Json::Value(Json::arrayValue);
    // A null size or path leaves the parameter out altogether, which is what the "neither" case
    // needs. The empty host_ids keeps other hosts out of the outcome.
    if (k.size) q["file_size"] = k.size;
    if (k.path) q["file_path"] = k.path;
    EXPECT_EQ(c().Call(0, kFront, 1, "check_multi_host_upload", q).error_code(), k.code) << k.name;
  }
  // The counterpart to the refusals: an ordinary file of 12 bytes in the same shared folder is
  // accepted.
  Json::Value q;
  q["host_ids"].append(LocalId());
  q["file_path"] = "/volume1/isos/some.bin";
  EXPECT_TRUE(c().Call(0, kFront, 1, "check_multi_host_upload", q).success());
}

TEST_F(FrontHost, PackagesAndNetworkView) {
  auto r = c().Call(0, "ULVO.Talvenor.Package", 1, "list");
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  ASSERT_EQ(r.data()["hosts"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["hosts"][0]["host_id"].asString(), LocalId());
  ASSERT_EQ(r.data()["hosts"][0]["packages"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["hosts"][0]["packages"][0]["id"].asString(), "Talvenor");

  // A host the state keeper marks as network-warned whose every check
  // passes is shown running.
  const std::string id = LocalId();
  ASSERT_TRUE(Put(0, DB::DashCate::Host, id, DB::_k::state, Json::Value("network_warn")));
  Json::Value p;
  p["host_id"] = id;
  r = c().Call(0, kHost, 1, "net_analyze", p);
  // The state is put back before the reply is judged, so a failed assertion cannot leave H0 marked
  // as network-warned for the tests that follow.
  ASSERT_TRUE(Put(0, DB::DashCate::Host, id, DB::_k::state, Json::Value("running")));
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  ASSERT_EQ(r.data()["state"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["state"][0]["host_name"].asString(), "h0");
  EXPECT_EQ(r.data()["state"][0]["status_type"].asString(), "healthy") << r.raw;
  // The host's name is refused where its id is expected.
  p["host_id"] = "h0";
  EXPECT_EQ(c().Call(0, kHost, 1, "net_analyze", p).error_code(), 401);

  // Import data needs a whole login.
  Json::Value q = LoginToH1();
  q.removeMember("username");
  EXPECT_EQ(c().Call(0, kHost, 1, "list_import_data", q).error_code(), 401);
  q = LoginToH1();
  q["password"] = "not-the-password";
  EXPECT_EQ(c().Call(0, kHost, 1, "list_import_data", q).error_code(), 604);
}

// Last: H1 joins H0's cluster through the front.
TEST_F(FrontHost, ZZ_AddTheStandaloneHost) {
  Json::Value host = LoginToH1();
  host["name"] = "h1";
  host["volume_paths"] = Json::Value(Json::arrayValue);
  host["package_volume_path"] = "";
  Json::Value p;
  p["type"] = "add";
  p["addr"] = c().host(0).addr;
  p["hosts"].append(host);
  // The join hands H1 the cluster's secrets: plain http is refused at once,
  // whatever cred_plain_http says, and so is https without the fingerprint
  // of H1's certificate; nothing starts.
  auto refused = c().Call(0, kHost, 1, "add", p);
  EXPECT_EQ(refused.error_code(), 630) << refused.raw;
  EXPECT_EQ(refused.data()["hostname"].asString(), "h1") << refused.raw;
  p["hosts"][0]["port"] = 5001;
  p["hosts"][0]["protocol"] = "https";
  EXPECT_EQ(c().Call(0, kHost, 1, "add", p).error_code(), 630);
  p["hosts"][0]["fingerprint"] = "AB:CD";
  EXPECT_EQ(c().Call(0, kHost, 1, "add", p).error_code(), 630);
  p["hosts"][0]["fingerprint"] = c().HttpsFingerprint(1);
  // Waits for a join task, at most 1200 x 300 ms or six minutes of sleeping. On running out it
  // returns the last reply, so callers must look at "finished" or at the error themselves. end
  // starts as null, which reads as not finished.
  auto until_finished = [&](const CallResult& started) {
    Json::Value q;
    q["task_id"] = started.data()["task_id"];
    Json::Value end;
    for (int i = 0; i < 1200 && !end["finished"].asBool(); ++i) {
      end = c().Call(0, kFront, 1, "get_progress", q).data();
      if (!end["finished"].asBool()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return end;
  };
  // H1 serves no HTTPS on the port named: refused as a join without HTTPS,
  // with the reason in words, as a cluster create refuses it.
  p["hosts"][0]["port"] = 5002;
  auto off = c().Call(0, kHost, 1, "add", p);
  ASSERT_TRUE(off.success()) << off.raw;
  Json::Value refusal = until_finished(off);
  EXPECT_EQ(refusal["error"]["code"].asInt(), 630) << refusal << c().LogContents(0);
  EXPECT_EQ(refusal["error"]["errors"]["hostname"].asString(), "h1") << refusal;
  EXPECT_NE(refusal["error"]["errors"]["reason"].asString().find("serves no HTTPS on port 5002"),
            std::string::npos)
      << refusal;
  // The same request with the right port. It also shows that the failed attempt left nothing
  // behind that blocks a new join.
  p["hosts"][0]["port"] = 5001;
  auto started = c().Call(0, kHost, 1, "add", p);
  ASSERT_TRUE(started.success()) << started.raw;
  Json::Value end = until_finished(started);
  ASSERT_TRUE(end["finished"].asBool()) << end;
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);
  EXPECT_TRUE(end["data"].isNull()) << end;
  EXPECT_EQ(end.toStyledString().find(c().admin_password()), std::string::npos);

  Json::Value list;
  list["show_realtime_data"] = false;
  auto r = c().Call(0, kHost, 1, "list", list);
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["hosts"].size(), 2u) << r.raw;
  // The new member answers for itself in the overview and in depth.
  r = c().Call(0, kFront, 1, "get_host");
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["hosts"].size(), 2u) << r.raw;
  for (const auto& h : r.data()["hosts"]) {
    // Only the new member is looked at in depth; H0's own page is covered by the earlier tests.
    if (h["name"].asString() != "h1") continue;
    Json::Value g;
    g["host_id"] = h["id"];
    // Its figures come from what it publishes (every few seconds); until
    // then its memory figures are unknown (404).
    CallResult depth;
    for (int n = 0; n < 60; ++n) {
      depth = c().Call(0, kHost, 1, "get", g);
      // On success, a negative free_cpu_num means the figure is not there yet, so the loop goes
      // on. On failure it goes on only for 404; another error ends it at once and is reported by
      // the assertion below. The wait is at most about 30 seconds.
      if (depth.success() ? depth.data()["free_cpu_num"].asInt() >= 0 : depth.error_code() != 404) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(depth.success()) << depth.raw << c().LogContents(0);
    EXPECT_EQ(depth.data()["name"].asString(), "h1");
    EXPECT_GE(depth.data()["free_cpu_num"].asInt(), 1) << depth.raw;
  }
  EXPECT_EQ(c().LogContents(0).find(c().admin_password()), std::string::npos);
}

// After the join H1 answers the export that an import reads: its
// repositories and the guests they hold.
TEST_F(FrontHost, ZZ_ListImportDataOfAMember) {
  Json::Value id;
  c().RunInJson(1, [] { return Json::Value(DB::DBLocalhostID()); }, &id);
  // Needs the join of the test before: the id read on H1 is used as host_id in both records below,
  // so the test stops here if it is no UUID.
  ASSERT_TRUE(UlvoQXC::Utils::isUUID(id.asString())) << id;
  const std::string repo = "5e0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a0e";
  const std::string guest = "5e0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a0f";
  std::filesystem::create_directories(c().host(1).root + "/volume1");
  Json::Value r;
  r[DB::_k::repository_id] = repo;
  r[DB::_k::host_id] = id;
  r[DB::_k::location_volume] = "/volume1";
  r[DB::_k::name] = "r1";
  // Both records are written on H1, whose export is asked for below, and refer to each other: the
  // guest names its repository, and both name H1 as their host.
  ASSERT_TRUE(Put(1, DB::DashCate::Repository, repo, DB::_k::object, r));
  Json::Value g;
  g[DB::_k::guest_id] = guest;
  g[DB::_k::name] = "g1";
  g[DB::_k::host_id] = id;
  g[DB::_k::repository_id] = repo;
  g[DB::_k::is_general_vm] = true;
  g[DB::_k::state] = 0;
  g[DB::_k::vnics] = Json::Value(Json::arrayValue);
  g[DB::_k::vdisks] = Json::Value(Json::arrayValue);
  ASSERT_TRUE(Put(1, DB::DashCate::Guest, guest, DB::_k::object, g));

  // Asked through H0 with a login to H1. The exact counts also show that the repository and guests
  // which an earlier test stored for H0 are not part of H1's export.
  auto res = c().Call(0, kHost, 1, "list_import_data", LoginToH1());
  ASSERT_TRUE(res.success()) << res.raw << c().LogContents(1);
  ASSERT_EQ(res.data()["repos"].size(), 1u) << res.raw;
  EXPECT_EQ(res.data()["repos"][0][DB::_k::repository_id].asString(), repo) << res.raw;
  ASSERT_EQ(res.data()["guests"].size(), 1u) << res.raw;
  EXPECT_EQ(res.data()["guests"][0][DB::_k::guest_id].asString(), guest) << res.raw;
  EXPECT_EQ(c().LogContents(0).find(c().admin_password()), std::string::npos);
}

}  // namespace
