// Who may call the front's methods ("ULVO.Talvenor.*") on a harness host
// (real etcd, apihost, HTTP): every row of the front's method table, as a
// plain user ("joe") and as an advanced user ("adv") aimed at a guest adv
// holds no right on, is refused with 409 (a row that checks inside its
// task: the task ends with 409) unless the row is open to that kind of user,
// and nothing changes; administrators and advanced users with
// the guest's right still pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "guestlib/front/rights.h"
#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;

constexpr const char* kPassword = talvenor::test::kUserPassword;
constexpr int A = 0;

const std::string kRepo = "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a11";
const std::string kGuestAdv = "6f1c2a3b-1111-4a5b-8c9d-0e1f2a3b4c11";    // adv holds it
const std::string kGuestOther = "6f1c2a3b-1111-4a5b-8c9d-0e1f2a3b4c12";  // nobody's
const std::string kOtherHost = "0e5f6a7b-5555-4a5b-8c9d-0e1f2a3b4c19";   // not this host

// Every row of the front's method table.
struct Row {
  const char* api;
  int version;
  const char* method;
};
const Row kRows[] = {
#define ROW(flag, rights, api, version, method, handler) {api, version, method},
#include "rows.inc"
#undef ROW
};

std::string Key(const std::string& api, const std::string& method) {
  return api.substr(std::string("ULVO.Talvenor.").size()) + "/" + method;
}

// Rows a plain user reaches: reads the front opens to every user (they
// answer only what the caller may see) and the console-link rows, whose own
// rule keeps a user to the links of the local host the user owns.
const std::set<std::string> kPlainMay = {
    "Cluster/check_exist", "Cluster/check_status",   "Guest/list",
    "Guest/list_basic",    "Guest/check_local_mem",  "User/get_login_info",
    "Sharing.VNC/list",    "Sharing.VNC/can_create", "Sharing.VNC/can_connect",
    "Sharing.VNC/connected_claim", "Guest.P2V/repo_p2v_speed_get",
};

// Rows an advanced user reaches besides those: reads of the cluster's
// hosts, repositories, networks and settings, its own tasks, and what a
// guest holder needs to make guests and images (no guest of another user).
const std::set<std::string> kAdvancedMay = {
    "Cluster/get", "Cluster/get_host", "Cluster/get_repo", "Cluster/get_progress",
    "Cluster/get_total_progress", "Cluster/clear_poll_task", "Cluster/check_upload_tmp_dir",
    "Cluster/check_multi_host_upload", "Host/list", "Host/get", "Host/get_resource", "Repo/list",
    "Repo/get", "Network/list", "Network/get", "Guest/create", "Guest/import",
    "Guest/list_resource", "Guest/gen_mac", "Guest/check_availability",
    "Guest/check_stor_migrate", "Guest/read_ovf", "Guest/check_import", "Guest/usb_list",
    "Guest.Image/check_server", "Guest.Image/create", "Guest.Image/delete", "Guest.Image/edit",
    "Guest.Image/list", "Guest.Image/default_image_repo_get",
    "Guest.Image/default_image_repo_set", "Guest.Image/upload_and_create", "Guest.P2V/open_in_vm",
    "Setting.General/get", "Setting.UI/get_column", "HA/list_host", "Package/list",
};

class FrontRights : public talvenor::test::FrontSuite<FrontRights> {
 protected:
  static void SetUpTestSuite() {
    if (!Start(talvenor::test::FrontOptions(1))) return;
    if (!talvenor::test::SwitchHostOn(*c_, A)) return Fail("switching the host on");
    if (!talvenor::test::AddUsers(*c_, A, {"adv", "joe", "ann", "gus", "una", "ivy"}, kPassword,
                                  &error_))
      return;
    talvenor::test::WriteAdvancedUser(*c_, A, "adv");
    const std::string host = c_->host(A).host_id;
    if (!Put(DB::DashCate::Repository, kRepo, K::object,
             talvenor::test::RepoRecord(kRepo, host, "/volume1", "repo-a")) ||
        !Put(DB::DashCate::Repository, kRepo, K::state, Json::Value("online")))
      return Fail("repository record");
    for (const auto& [id, name] : {std::pair{kGuestAdv, "g-adv"}, {kGuestOther, "g-other"}}) {
      Json::Value g;
      g[K::guest_id] = id;
      g[K::name] = name;
      g[K::host_id] = host;
      g[K::repository_id] = kRepo;
      g[K::state] = 0;
      g[K::vcpu_num] = 1;
      g[K::vram_size] = 512;
      g[K::vnics] = Json::arrayValue;
      g[K::vdisks] = Json::arrayValue;
      if (!Put(DB::DashCate::Guest, id, K::object, g) ||
          !Put(DB::DashCate::Guest, id, K::state, Json::Value("off")))
        return Fail("guest record");
    }
    Json::Value adv;
    adv["type"] = "local";
    adv["authlevel"] = "advanced";
    adv["guests"].append(kGuestAdv);
    adv["resources"]["host"].append(host);
    adv["resources"]["repository"].append(kRepo);
    if (!Put(DB::DashCate::GuestAdmin, "adv", K::object, adv)) return Fail("adv's record");
  }
  static CallResult As(const std::string& user, const std::string& api, int version,
                       const std::string& method, const Json::Value& params) {
    return sessions_.Call(*c_, user, api, version, method, params);
  }
  static int Code(const CallResult& r) { return r.success() ? 0 : r.error_code(); }

  // Parameters that would let each row act on the other guest, the
  // repository, a new switch, the mail recipients, the log and a foreign
  // host's console links.
  static Json::Value Aimed() {
    Json::Value p;
    p["guest_id"] = kGuestOther;
    p["guest_ids"].append(kGuestOther);
    p["host_id"] = c_->host(A).host_id;
    p["repo_id"] = kRepo;
    p["name"] = "taken-over";
    p["action"] = "poweron";
    p["type"] = "host";
    p["taken_by"] = "intruder";
    p["deleted_by"] = "intruder";
    p["gsnap_ids"].append("1");
    p["gsnap_id"] = "1";
    p["cloned_guest_name"] = "taken-over";
    p["link_host_id"] = kOtherHost;
    p["sharing_id"] = "s1";
    p[K::enable_mail] = true;
    p[K::mail_recipient].append("intruder@example.com");
    p[K::subject_prefix] = "x";
    p["offset"] = 0;
    p["limit"] = 10;
    p["loglevel"] = "";
    p["filter_content"] = "";
    p["sort_by"] = "time";
    p["sort_dir"] = "desc";
    p["format"] = "csv";
    p["page_name"] = "guest";
    p["columns"].append("name");
    p["vdisk_struct"][0]["file_name"] = "/volume1/none.raw";
    return p;
  }
  // What a row needs besides Aimed() to reach its rights check, where the
  // row reads its parameters first.
  static Json::Value ParamsFor(const std::string& key) {
    Json::Value p = Aimed();
    if (key == "Guest/check_availability") {
      p["vcpu_num"] = 1;
      p["vram_size"] = 512;
    } else if (key == "Guest/get_privilege") {
      p["entrytype"] = "users";
      p["authtype"] = "local";
    } else if (key == "Guest.Action/export") {
      p["target_ova_path"] = "/share";
    } else if (key == "Guest.P2V/record_screen") {
      p["record_time_sec"] = 2;
      p["frame_interval_sec"] = 1;
      p["record_path"] = "/volume1/rec";
    }
    return p;
  }
  // The answer's code (0 on success); for a row that answers with a task,
  // the code the task ends with.
  static int Outcome(const std::string& user, const Row& row, const Json::Value& params) {
    CallResult r = As(user, row.api, row.version, row.method, params);
    if (!r.success() || !r.data()["task_id"].isString()) return Code(r);
    Json::Value t = talvenor::test::FollowTask(
        [&](const Json::Value& q) { return As(user, "ULVO.API.Task", 1, "status", q); },
        r.data()["task_id"].asString(), 3000);
    const Json::Value& last = t["last"];
    if (last["error"].isObject()) return last["error"]["code"].asInt();
    return last["finished"].asBool() && !last.isMember("error") ? 0 : -1;
  }
  static bool PutGuest(const std::string& id, const std::string& name) {
    Json::Value g;
    g[K::guest_id] = id;
    g[K::name] = name;
    g[K::host_id] = c_->host(A).host_id;
    g[K::repository_id] = kRepo;
    g[K::state] = 0;
    g[K::vcpu_num] = 1;
    g[K::vram_size] = 512;
    g[K::vnics] = Json::arrayValue;
    g[K::vdisks] = Json::arrayValue;
    return Put(DB::DashCate::Guest, id, K::object, g) &&
           Put(DB::DashCate::Guest, id, K::state, Json::Value("off"));
  }
  // Replaces a guest's rules through the cluster library; 0 on success.
  static int SetRules(const std::string& guest_id, const Json::Value& rules) {
    return c_->RunIn(A, [&] {
      std::vector<std::string> failed;
      return UlvoQXC::gaGuestSet(guest_id, UlvoTalvenor::Guest::jsObject2vcGaRuleList(rules),
                                 failed);
    });
  }
  static Json::Value Rule(const std::string& kind, const std::string& name, bool allow = true,
                          const std::string& auth = "local") {
    Json::Value r;
    r["entry_type"] = kind;
    r["authtype"] = auth;
    r["name"] = name;
    r["authlevel"] = "basic";
    r["allow"] = allow;
    return r;
  }
  // The guest ids of a list answer ("guests"), sorted; {"<code>"} for an
  // error answer.
  static std::set<std::string> Listed(const std::string& user, const std::string& method) {
    CallResult r = As(user, "ULVO.Talvenor.Guest", 1, method, Json::objectValue);
    if (!r.success()) return {"error " + std::to_string(Code(r))};
    std::set<std::string> ids;
    for (const auto& g : r.data()["guests"]) ids.insert(g["guest_id"].asString());
    return ids;
  }
  static void WriteHostFile(const std::string& path, const std::string& text) {
    const std::string file = c_->host(A).root + path;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << text;
    chmod(file.c_str(), 0644);
  }
  static Json::Value Notify() {
    CallResult r = As("admin", "ULVO.Talvenor.Setting.Notify", 1, "get", Json::objectValue);
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data()[K::mail_recipient];
  }
};

TEST_F(FrontRights, EveryRowRefusesPlainAndAdvancedUsersWithoutRightsAndChangesNothing) {
  // The administrator sets the mail recipients (an administrator row that
  // passes); what follows must leave them, the log, the repository, the
  // switches and the guests as they are.
  Json::Value notify;
  notify[K::enable_mail] = true;
  notify[K::mail_recipient].append("ops@example.com");
  notify[K::subject_prefix] = "talvenor";
  CallResult set = As("admin", "ULVO.Talvenor.Setting.Notify", 1, "set", notify);
  ASSERT_TRUE(set.success()) << set.raw;
  const Json::Value recipients = Notify();
  ASSERT_EQ(recipients, notify[K::mail_recipient]);
  const size_t log_lines = talvenor::test::ClusterLogLines(*c_, A).size();
  const size_t switches = talvenor::test::CountStoreRecords(*c_, A, DB::DashCate::NetworkGroup);

  ASSERT_EQ(std::size(kRows), 144u);
  std::vector<std::string> wrong;
  for (const Row& row : kRows) {
    const std::string key = Key(row.api, row.method);
    for (const std::string user : {"joe", "adv"}) {
      const bool may = kPlainMay.count(key) || (user == "adv" && kAdvancedMay.count(key));
      const int code = Outcome(user, row, ParamsFor(key));
      if (may ? code == 409 : code != 409)
        wrong.push_back(user + " " + key + " v" + std::to_string(row.version) + ": " +
                        std::to_string(code));
    }
  }
  EXPECT_TRUE(wrong.empty()) << [&] {
    std::string all;
    for (const auto& w : wrong) all += w + "\n";
    return all;
  }();

  // Nothing changed.
  EXPECT_EQ(Notify(), recipients);
  EXPECT_GE(talvenor::test::ClusterLogLines(*c_, A).size(), log_lines);
  EXPECT_EQ(talvenor::test::CountStoreRecords(*c_, A, DB::DashCate::NetworkGroup), switches);
  EXPECT_EQ(talvenor::test::GetRecord(*c_, A, DB::DashCate::Repository, kRepo)[K::name],
            "repo-a");
  EXPECT_EQ(talvenor::test::GetRecord(*c_, A, DB::DashCate::Guest, kGuestOther)[K::name],
            "g-other");
  EXPECT_FALSE(std::filesystem::exists(c_->host(A).root + "/volume1/@GuestSnap/" + kGuestOther));
  for (const auto& l : talvenor::test::ClusterLogLines(*c_, A))
    EXPECT_NE(l["user"].asString(), "joe") << l;  // no action of joe's was logged

  // The administrator still clears the log.
  CallResult clear = As("admin", "ULVO.Talvenor.Log", 1, "clear", Json::objectValue);
  EXPECT_TRUE(clear.success()) << clear.raw;
  EXPECT_TRUE(talvenor::test::LoggedBy(*c_, A, "admin", 3, "Logs have been successfully cleared."));
}

TEST_F(FrontRights, AdvancedUsersPassOnTheirOwnGuest) {
  Json::Value own;
  own["guest_id"] = kGuestAdv;
  CallResult setting = As("adv", "ULVO.Talvenor.Guest", 1, "get_setting", own);
  EXPECT_TRUE(setting.success()) << setting.raw;
  EXPECT_EQ(setting.data()["guest_id"].asString(), kGuestAdv);
  // Rows the dispatcher checks against the guest's right: the advanced user
  // reaches their handlers for its own guest, and is refused for the other.
  struct Case {
    const char* api;
    const char* method;
  } cases[] = {
      {"ULVO.Talvenor.GuestProtect.Snap", "list"},
      {"ULVO.Talvenor.GuestProtect.Snap", "get"},
      {"ULVO.Talvenor.Guest", "check_replica_state"},
      {"ULVO.Talvenor.Guest.Action", "check_host_resource"},
  };
  Json::Value other;
  other["guest_id"] = kGuestOther;
  for (const Case& c : cases) {
    EXPECT_NE(Code(As("adv", c.api, 1, c.method, own)), 409) << c.method;
    EXPECT_EQ(Code(As("adv", c.api, 1, c.method, other)), 409) << c.method;
    EXPECT_NE(Code(As("admin", c.api, 1, c.method, other)), 409) << c.method;
  }
  // The plain user learns its level; the administrator is no guest user.
  CallResult level = As("joe", "ULVO.Talvenor.User", 1, "get_login_info", Json::objectValue);
  ASSERT_TRUE(level.success()) << level.raw;
  EXPECT_EQ(level.data()["level"].asString(), "normal");
  EXPECT_EQ(As("adv", "ULVO.Talvenor.User", 1, "get_login_info", Json::objectValue)
                .data()["level"]
                .asString(),
            "advanced");
}

}  // namespace

namespace {

// A guest's rules give users and groups the right on it: they see it in
// the lists and may call its per-guest methods, and nothing of an advanced
// user's; the rules and the groups are read at every call.
TEST_F(FrontRights, GuestRulesGiveUsersAndGroupsTheirGuests) {
  const std::string g = "6f1c2a3b-2222-4a5b-8c9d-0e1f2a3b4c21";
  const std::string h = "6f1c2a3b-2222-4a5b-8c9d-0e1f2a3b4c22";
  ASSERT_TRUE(PutGuest(g, "g-ruled") && PutGuest(h, "h-ruled"));
  // gus is a listed member of "staff", una has it as its primary group.
  WriteHostFile("/etc/group", "root:x:0:\nstaff:x:1200:joe2,gus\nother:x:1300:ann\n");
  WriteHostFile("/etc/passwd",
                "root:x:0:0:root:/root:/bin/sh\nuna:x:1201:1200::/home/una:/bin/sh\n");
  Json::Value on_g(Json::arrayValue);
  on_g.append(Rule("user", "ann"));
  on_g.append(Rule("group", "staff"));
  on_g.append(Rule("user", "ivy", true, "domain"));  // a domain account, not the local ivy
  ASSERT_EQ(SetRules(g, on_g), 0);
  Json::Value on_h(Json::arrayValue);
  on_h.append(Rule("user", "bob"));
  on_h.append(Rule("group", "nobody-here"));
  ASSERT_EQ(SetRules(h, on_h), 0);

  auto params = [](const std::string& id) {
    Json::Value p;
    p["guest_id"] = id;
    p["entrytype"] = "users";
    p["authtype"] = "local";
    p["offset"] = 0;
    p["limit"] = 10;
    p["repo_id"] = kRepo;
    return p;
  };
  const std::string api = "ULVO.Talvenor.Guest";
  // The per-guest methods of the details and settings pages.
  const char* kPerGuest[] = {"get", "get_basic", "get_setting", "get_privilege", "get_user_count"};
  struct Case {
    const char* user;
    std::set<std::string> sees;
  } cases[] = {
      {"ann", {g}},          // a rule naming the user
      {"gus", {g}},          // a rule naming a group that lists the user
      {"una", {g}},          // ... the user's primary group
      {"joe", {}},           // no rule
      {"ivy", {}},           // a rule of another auth type
      {"adv", {kGuestAdv}},  // an advanced user: the guest it holds
      {"admin", {kGuestAdv, kGuestOther, g, h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string user = c.user;
    EXPECT_EQ(Listed(user, "list"), c.sees);
    EXPECT_EQ(Listed(user, "list_basic"), c.sees);
    for (const std::string& id : {g, h}) {
      const bool may = c.sees.count(id) > 0;
      for (const char* m : kPerGuest) {
        CallResult r = As(user, api, 1, m, params(id));
        if (may) {
          EXPECT_TRUE(r.success()) << m << " " << r.raw;
        } else {
          EXPECT_EQ(Code(r), 409) << m << " " << r.raw;
        }
      }
    }
    if (user == "admin" || user == "adv") continue;
    // Nothing of an advanced user's, not even on the guest the rule gives.
    EXPECT_EQ(Code(As(user, api, 1, "gen_mac", Json::objectValue)), 409);
    EXPECT_EQ(Code(As(user, api, 1, "check_stor_migrate", params(g))), 409);
    EXPECT_EQ(Code(As(user, api, 1, "check_replica_state", params(g))), 409);
    EXPECT_EQ(Code(As(user, "ULVO.Talvenor.GuestProtect.Snap", 1, "list", params(g))), 409);
  }
  CallResult detail = As("ann", api, 1, "get", params(g));
  ASSERT_TRUE(detail.success()) << detail.raw;
  EXPECT_EQ(detail.data()["name"], "g-ruled");
  EXPECT_EQ(detail.data()["guest_id"], g);

  // Changed rules hold at the next call: ann's rule goes, a refusal of gus
  // outweighs its group's allow, and una leaves the group.
  Json::Value changed(Json::arrayValue);
  changed.append(Rule("group", "staff"));
  changed.append(Rule("user", "gus", false));
  ASSERT_EQ(SetRules(g, changed), 0);
  WriteHostFile("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nuna:x:1201:1201::/:/bin/sh\n");
  WriteHostFile("/etc/group", "root:x:0:\nstaff:x:1200:joe\n");
  for (const std::string user : {"ann", "gus", "una"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(Listed(user, "list"), std::set<std::string>{});
    EXPECT_EQ(Listed(user, "list_basic"), std::set<std::string>{});
    EXPECT_EQ(Code(As(user, api, 1, "get", params(g))), 409);
  }
  // ... and a new member of the group gets the guest.
  EXPECT_EQ(Listed("joe", "list"), std::set<std::string>{g});
  EXPECT_TRUE(As("joe", api, 1, "get_setting", params(g)).success());
}

}  // namespace
