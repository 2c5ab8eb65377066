// The front's cluster, host and log methods on two standalone harness hosts:
// H0 founds its cluster through the front's "create"; H1's creation meets a
// repository failure. Overview counts, host add and removal refusals and the
// cluster log follow on H0's one-host cluster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "guestlib/records/guest.h"
#include "qxc/cluster/upgrade.h"
#include "qxc/store/dashboard.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;

constexpr const char* kFront = "ULVO.Talvenor.Cluster";
constexpr const char* kHost = "ULVO.Talvenor.Host";
constexpr const char* kLog = "ULVO.Talvenor.Log";

// The tests share two hosts and build on each other's records, tasks and logs, so they must run in
// the order they are defined, which is gtest's default. Shuffling them, or filtering one out,
// breaks those that follow: nearly all need the cluster that A_ founds on H0, and J_ looks for the
// task that I_ leaves behind.
class FrontCluster : public talvenor::test::FrontSuite<FrontCluster> {
 protected:
  // Runs once for the whole suite, not once per test, so whatever a test changes on a host stays
  // changed for the next one unless that test puts it back.
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.standalone = true;
    o.modules = {"libwebfront.so", "libwebcluster.so", "libnxoapi.so"};
    o.workers = 3;
    Start(o);
  }

  // Polls a task of host i until it ends; its final status view.
  static Json::Value Wait(int i, const std::string& task_id, int seconds = 300) {
    Json::Value p;
    p["task_id"] = task_id;
    // The steady clock keeps the deadline fixed even if the system time is changed during the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      // A failed call is treated like an unfinished task and retried, so a brief outage of the
      // front does not end the wait.
      auto r = c().Call(i, kFront, 1, "get_progress", p);
      if (r.success() && r.data()["finished"].asBool()) return r.data();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // A timeout gives null, which reads as false or 0 in the callers' checks. The test then fails
    // on its own expectation and prints the null view.
    return Json::Value();
  }

  // Entries come oldest first, so callers take the last index as the newest line. That holds only
  // while a host has at most 100 entries, because the page starts at offset 0. A failed call is
  // reported with EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  static Json::Value Logs(int i) {
    Json::Value p;
    p["offset"] = 0;
    p["limit"] = 100;
    p["loglevel"] = "";
    p["filter_content"] = "";
    p["sort_by"] = "time";
    p["sort_dir"] = "ASC";
    auto r = c().Call(i, kLog, 1, "list", p);
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data()["logs"];
  }

  // Writes a record part on host i.
  static bool Put(int i, const DB::DashCate& cate, const std::string& key, const std::string& part,
                  const Json::Value& v) {
    // The record is written straight into the host's store, bypassing the front's checks, which
    // lets tests plant states that no front call would produce here. The closure turns a Set
    // result of 0 into 0 and anything else into 1, so true means the part was stored.
    return c().RunIn(i, [&] { return DB::Dashboard(cate, key).Set(v, part) == 0 ? 0 : 1; }) == 0;
  }
};

TEST_F(FrontCluster, A_CreateThroughTheFront) {
  auto exist = c().Call(0, kFront, 1, "check_exist");
  ASSERT_TRUE(exist.success()) << exist.raw;
  EXPECT_TRUE(exist.data()["exist"].isBool()) << exist.raw;
  EXPECT_FALSE(exist.data()["exist"].asBool()) << exist.raw;
  auto status = c().Call(0, kFront, 1, "check_status");
  // The whole data object is compared, not just its status, so any extra member before the cluster
  // exists fails the test. After creation the same call also carries "show_beta_program".
  Json::Value not_exist;
  not_exist["status"].append("not_exist");
  EXPECT_EQ(status.data(), not_exist) << status.raw;

  // A name is not an address: refused before any task starts.
  Json::Value by_name;
  by_name["ip"] = "h0.example";
  by_name["volume_paths"] = Json::Value(Json::arrayValue);
  EXPECT_EQ(c().Call(0, kFront, 1, "create", by_name).error_code(), 401);
  // An empty object lacks "volume_paths". The member is required even though an empty list is
  // accepted, as the successful creation below shows.
  Json::Value no_volumes(Json::objectValue);
  EXPECT_EQ(c().Call(0, kFront, 1, "create", no_volumes).error_code(), 401);
  // Looking tasks up by prefix gives a list, and an empty one shows that neither refused call left
  // a task behind.
  Json::Value prefix;
  prefix["prefix"] = "talvenor_cluster_create";
  auto tasks = c().Call(0, kFront, 1, "get_progress", prefix);
  ASSERT_TRUE(tasks.success()) << tasks.raw;
  EXPECT_EQ(tasks.data().size(), 0u) << tasks.raw;

  Json::Value p;
  p["volume_paths"] = Json::Value(Json::arrayValue);
  auto started = c().Call(0, kFront, 1, "create", p);
  ASSERT_TRUE(started.success()) << started.raw;
  const std::string id = started.data()["task_id"].asString();
  // rfind with position 0 can only match at the start, so this is a "starts with" test: 0 on a
  // match, npos otherwise.
  EXPECT_EQ(id.rfind("talvenor_cluster_create", 0), 0u) << id;
  Json::Value end = Wait(0, id);
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);
  EXPECT_TRUE(end["data"].isNull());
  // Without "ip" the cluster was founded on the loopback address.
  Json::Value self;
  ASSERT_TRUE(c().RunInJson(
      0,
      [] {
        // This runs on the host, so DBLocalhostID() is H0's own id, and the record comes back to
        // the test through the last argument.
        Json::Value v;
        DB::Dashboard(DB::DashCate::Host, DB::DBLocalhostID()).Get(v, "object");
        return v;
      },
      &self));
  EXPECT_EQ(self["ip"].asString(), "127.0.0.1") << self;

  Json::Value logs = Logs(0);
  ASSERT_GE(logs.size(), 1u);
  bool found = false;
  // The line is searched for rather than expected at a fixed index, so other lines logged during
  // the creation do not matter.
  for (const auto& l : logs) {
    if (l["event"].asString() == "Cluster has been successfully created on the host [h0].") {
      found = true;
      EXPECT_EQ(l["user"].asString(), "admin");
      EXPECT_EQ(l["level"].asString(), "information");
    }
  }
  EXPECT_TRUE(found) << logs;

  exist = c().Call(0, kFront, 1, "check_exist");
  EXPECT_TRUE(exist.data()["exist"].asBool()) << exist.raw;
  status = c().Call(0, kFront, 1, "check_status");
  Json::Value normal(Json::arrayValue);
  normal.append("normal");
  EXPECT_EQ(status.data()["status"], normal) << status.raw;
  EXPECT_TRUE(status.data()["show_beta_program"].isBool()) << status.raw;
  prefix["prefix"] = "talvenor_cluster_create";
  tasks = c().Call(0, kFront, 1, "get_progress", prefix);
  // A finished task stays listed until it is cleared, so its result can still be fetched after the
  // end.
  ASSERT_EQ(tasks.data().size(), 1u) << tasks.raw;
  EXPECT_EQ(tasks.data()[0]["task_id"].asString(), id);
  // Once cleared, the task is gone.
  EXPECT_TRUE(c().Call(0, kFront, 1, "clear_poll_task", prefix).success());
  tasks = c().Call(0, kFront, 1, "get_progress", prefix);
  EXPECT_EQ(tasks.data().size(), 0u) << tasks.raw;
  // A host id alone does not say which task to clear, so it is refused just like a call with no
  // parameters at all.
  Json::Value host_only;
  host_only["host_id"] = "x";
  EXPECT_EQ(c().Call(0, kFront, 1, "clear_poll_task", host_only).error_code(), 401);
  EXPECT_EQ(c().Call(0, kFront, 1, "clear_poll_task").error_code(), 401);
}

TEST_F(FrontCluster, B_CreateWhoseStorageFailsLogsBothLines) {
  // The fault must be in place before "create" is called. The unnamed stream is destroyed at the
  // end of the statement, which flushes and closes the file before the next line runs.
  std::ofstream(c().host(1).root + "/etc/talvenor/faults.json") << "{\"repo_create\": 5}\n";
  std::filesystem::create_directories(c().host(1).root + "/volume1");
  Json::Value p;
  p["volume_paths"].append("/volume1");
  auto started = c().Call(1, kFront, 1, "create", p);
  ASSERT_TRUE(started.success()) << started.raw;
  Json::Value end = Wait(1, started.data()["task_id"].asString());
  // Founding the cluster and creating its storage are separate steps of one task. The task fails
  // with the storage error, yet the log keeps the success line of the first step, followed by the
  // failure of the second.
  EXPECT_FALSE(end["success"].asBool()) << end;
  EXPECT_EQ(end["error"]["code"].asInt(), 503) << end << c().LogContents(1);
  Json::Value logs = Logs(1);
  // The count is exact because this is the first test that makes H1 log anything. An earlier test
  // that logs on H1 would break it.
  ASSERT_EQ(logs.size(), 2u) << logs;
  EXPECT_EQ(logs[0]["event"].asString(), "Cluster has been successfully created on the host [h1].");
  EXPECT_EQ(logs[0]["level"].asString(), "information");
  EXPECT_EQ(logs[1]["event"].asString(),
            "Failed to create storage on the host [h1] because there is existing data of the "
            "virtual machine(s).");
  EXPECT_EQ(logs[1]["level"].asString(), "error");
}

TEST_F(FrontCluster, C_OverviewCounts) {
  auto r = c().Call(0, kFront, 1, "get");
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["cluster_status"].asString(), "normal") << r.raw;
  // A healthy cluster does not give an empty list of reasons but a single "normal" entry with a
  // count of 0.
  Json::Value normal;
  normal[0]["status"] = "normal";
  normal[0]["num"] = 0;
  EXPECT_EQ(r.data()["reasons"], normal);
  EXPECT_EQ(r.data()["host_summ"]["healthy"].asInt(), 1) << r.raw;

  // Two guests stopped for the same reason count as one reason of two; a
  // cleanly stopped guest is healthy.
  for (const char* g : {"6f1b0a52-0000-4000-8000-000000000001", "6f1b0a52-0000-4000-8000-000000000002",
                        "6f1b0a52-0000-4000-8000-000000000003"}) {
    Json::Value obj;
    obj["guest_id"] = g;
    obj["name"] = g;
    obj["state"] = 0;
    // The ids ending in 1 and 2 get reason 9 and the one ending in 3 gets 0. The overview below
    // must therefore show one reason with num 2, and guest counts of 2 in error and 1 healthy.
    obj["shutdownreasonvalue"] = std::string(g).back() == '3' ? 0 : 9;
    ASSERT_TRUE(Put(0, DB::DashCate::Guest, g, "object", obj));
    // A guest's state is a part of its own beside "object", so both must be written for the guest
    // to be seen as stopped.
    ASSERT_TRUE(Put(0, DB::DashCate::Guest, g, "state", "off"));
  }
  r = c().Call(0, kFront, 1, "get");
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["cluster_status"].asString(), "error") << r.raw;
  ASSERT_EQ(r.data()["reasons"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["reasons"][0]["num"].asInt(), 2) << r.raw;
  EXPECT_EQ(r.data()["reasons"][0]["status"].asString(), "guest_off_error");
  EXPECT_EQ(r.data()["guest_summ"]["healthy"].asInt(), 1);
  EXPECT_EQ(r.data()["guest_summ"]["error"].asInt(), 2);

  // An incompatible upgrade outweighs every count.
  ASSERT_EQ(c().RunIn(0, [] { return UlvoQXC::QXCSetIncompatibleUpgrading() == 0 ? 0 : 1; }), 0);
  // The two failed guests are still stored, yet the status drops from "error" to "warning" and
  // their reason gives way to the upgrade entry.
  r = c().Call(0, kFront, 1, "get");
  EXPECT_EQ(r.data()["cluster_status"].asString(), "warning") << r.raw;
  Json::Value upgrade;
  upgrade[0]["status"] = "incompatible_upgrade";
  upgrade[0]["num"] = 0;
  EXPECT_EQ(r.data()["reasons"], upgrade);
  // The mark must be taken off again, or the later overview check in C_RepositoryView would get
  // "warning" instead of "error".
  ASSERT_EQ(c().RunIn(0, [] { return UlvoQXC::QXCUnsetIncompatibleUpgrading() == 0 ? 0 : 1; }), 0);

  // The guest view: stopped guests with their reason, the cleanly stopped
  // one as "shutdown".
  r = c().Call(0, kFront, 1, "get_guest");
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["guests"].size(), 3u) << r.raw;
  for (const auto& g : r.data()["guests"]) {
    if (std::string(g["id"].asString()).back() == '3') {
      EXPECT_EQ(g["status"].asString(), "shutdown") << g;
    } else {
      EXPECT_EQ(g["status"].asString(), "error") << g;
      EXPECT_EQ(g["desc"].asString(), "host_offline") << g;
      // The planted guests name no repository, so only the presence of the member is checked, not
      // its value.
      EXPECT_TRUE(g.isMember("repo_name")) << g;
    }
    EXPECT_EQ(g["ram_usage"].asInt(), 0);
  }
}

TEST_F(FrontCluster, C_RepositoryView) {
  Json::Value id;
  ASSERT_TRUE(c().RunInJson(0, [] { return Json::Value(DB::DBLocalhostID()); }, &id));
  std::filesystem::create_directories(c().host(0).root + "/volume1");
  struct Repo {
    const char* id;
    const char* name;
    const char* state;
  } repos[] = {{"7a1b0a52-0000-4000-8000-000000000001", "r-ok", "online"},
               {"7a1b0a52-0000-4000-8000-000000000002", "r-bad", "crashed"}};
  for (const auto& r : repos) {
    Json::Value obj;
    obj["repository_id"] = r.id;
    obj["name"] = r.name;
    // The records carry H0's own id, which is what lets the view show "h0" as the host name.
    obj["host_id"] = id;
    obj["location_volume"] = "/volume1";
    ASSERT_TRUE(Put(0, DB::DashCate::Repository, r.id, "object", obj));
    ASSERT_TRUE(Put(0, DB::DashCate::Repository, r.id, "state", r.state));
  }
  auto r = c().Call(0, kFront, 1, "get_repo");
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["repos"].size(), 2u) << r.raw;
  // The view is read by index and expected in the order of the ids, which is also the order of
  // writing. It is not sorted by name, as "r-bad" would then come before "r-ok".
  const Json::Value ok = r.data()["repos"][0], bad = r.data()["repos"][1];
  EXPECT_EQ(ok["status"].asString(), "none") << ok;
  EXPECT_EQ(ok["type"].asString(), "healthy") << ok;
  EXPECT_EQ(ok["host_name"].asString(), "h0") << ok;
  ASSERT_TRUE(ok["size"].isString()) << ok;
  // Sizes travel as decimal strings and are parsed as 64-bit values. stoull throws on text without
  // leading digits, so a malformed size also fails the test.
  uint64_t size = std::stoull(ok["size"].asString()), used = std::stoull(ok["used"].asString());
  EXPECT_GT(size, 0u);
  EXPECT_LE(used, size);
  EXPECT_EQ(bad["status"].asString(), "error") << bad;
  EXPECT_EQ(bad["desc"].asString(), "crashed") << bad;

  // The volume API looks at /volumeN folders only.
  Json::Value vol;
  vol["volume_path"] = "/volume1";
  r = c().Call(0, "ULVO.Core.Storage.Volume", 1, "get", vol);
  ASSERT_TRUE(r.success()) << r.raw;
  // Only the total is compared between the two APIs, since the used space may change between the
  // calls.
  EXPECT_EQ(r.data()["volume"]["size_total_byte"], ok["size"]) << r.raw;
  // In turn: a path that leaves the volume through "..", a folder that is no volume, a path
  // without the leading slash, and a well-formed volume name for which this test made no folder.
  for (const char* bad : {"/volume1/../etc", "/etc", "volume1", "/volume2"}) {
    vol["volume_path"] = bad;
    EXPECT_FALSE(c().Call(0, "ULVO.Core.Storage.Volume", 1, "get", vol).success()) << bad;
  }

  // The crashed repository now makes the cluster an error.
  r = c().Call(0, kFront, 1, "get");
  EXPECT_EQ(r.data()["repo_summ"]["error"].asInt(), 1) << r.raw;
  EXPECT_EQ(r.data()["cluster_status"].asString(), "error") << r.raw;
}

TEST_F(FrontCluster, D_HostAddAndRemoveRefusals) {
  // The host is complete except for its fingerprint. It therefore passes the parameter checks once
  // "addr" is given, and is still refused at the end of this group.
  Json::Value host;
  host["name"] = "n1";
  host["ip"] = c().host(1).addr;
  host["port"] = 5001;
  host["protocol"] = "https";
  host["username"] = "admin";
  host["password"] = "Pa55-secret-add";
  host["otp_code"] = "918273";
  Json::Value p;
  p["type"] = "add";
  p["hosts"].append(host);
  // A one-host cluster moves to a real address first: "addr" is needed.
  EXPECT_EQ(c().Call(0, kHost, 1, "add", p).error_code(), 401);
  p["addr"] = c().host(0).addr;
  Json::Value bad_port = p;
  // The valid host stays at index 0 and the copy at index 1 gets the bad port, 70000 being above
  // the highest port 65535. The log line checked below must then name host[1], not host[0].
  bad_port["hosts"].append(host);
  bad_port["hosts"][1]["port"] = 70000;
  EXPECT_EQ(c().Call(0, kHost, 1, "add", bad_port).error_code(), 401);
  bad_port["hosts"][1]["port"] = -1;
  EXPECT_EQ(c().Call(0, kHost, 1, "add", bad_port).error_code(), 401);
  Json::Value bad_type = p;
  bad_type["type"] = "join";
  EXPECT_EQ(c().Call(0, kHost, 1, "add", bad_type).error_code(), 401);
  // The join hands the host the cluster's secrets: over plain http, or
  // without the fingerprint of the host's certificate, the add is refused
  // at once with a reason.
  Json::Value plain = p;
  plain["hosts"][0]["protocol"] = "http";
  // With a fingerprint given, the protocol is the only thing wrong here, so the reason has to
  // mention https.
  plain["hosts"][0]["fingerprint"] = std::string(64, 'a');
  auto refused = c().Call(0, kHost, 1, "add", plain);
  EXPECT_EQ(refused.error_code(), 630) << refused.raw;
  EXPECT_EQ(refused.data()["hostname"].asString(), "n1") << refused.raw;
  EXPECT_NE(refused.data()["reason"].asString().find("https"), std::string::npos) << refused.raw;
  // This is the opposite case: p uses https but has no fingerprint.
  EXPECT_EQ(c().Call(0, kHost, 1, "add", p).error_code(), 630);
  // The log is read after all the refused adds, so one look covers them together: the password and
  // the one-time code must not appear, even where a bad host was logged.
  std::string log = c().LogContents(0);
  EXPECT_NE(log.find("Bad parameters in host[1]"), std::string::npos);
  EXPECT_EQ(log.find("Pa55-secret-add"), std::string::npos);
  EXPECT_EQ(log.find("918273"), std::string::npos);

  // Removing the local host is refused, in both versions, before anything.
  Json::Value local_id;
  ASSERT_TRUE(c().RunInJson(0, [] { return Json::Value(DB::DBLocalhostID()); }, &local_id));
  Json::Value v1;
  v1["host_id"] = local_id.asString();
  auto r = c().Call(0, kHost, 1, "remove", v1);
  EXPECT_EQ(r.error_code(), 607) << r.raw;
  EXPECT_TRUE(r.body["error"]["errors"].isNull()) << r.raw;
  Json::Value v2;
  // The local host comes second, behind a host that could be tried. The call must be refused as a
  // whole before the first entry is worked on, and version 2 names the host that caused it.
  v2["hosts"][0]["host_id"] = "6f1b0a52-0000-4000-8000-0000000000aa";
  v2["hosts"][0]["name"] = "other";
  v2["hosts"][1]["host_id"] = local_id.asString();
  v2["hosts"][1]["name"] = "h0";
  r = c().Call(0, kHost, 2, "remove", v2);
  EXPECT_EQ(r.error_code(), 607) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"].asString(), "h0") << r.raw;
  v2["hosts"][1]["host_id"] = "not-a-uuid";
  EXPECT_EQ(c().Call(0, kHost, 2, "remove", v2).error_code(), 401);
  Json::Value prefix;
  prefix["prefix"] = "talvenor_host_remove";
  // No removal task exists after the four refusals, so each of them came before a task was
  // started.
  EXPECT_EQ(c().Call(0, kFront, 1, "get_progress", prefix).data().size(), 0u);

  // A host the cluster does not know: version 2 reports it in its list.
  v2["hosts"].resize(1);
  // An unknown host is not refused at once: the call starts a task, and the failure shows in the
  // task's final view, with "errors" as a list of hosts rather than a single name.
  auto started = c().Call(0, kHost, 2, "remove", v2);
  ASSERT_TRUE(started.success()) << started.raw;
  Json::Value end = Wait(0, started.data()["task_id"].asString());
  EXPECT_EQ(end["error"]["code"].asInt(), 408) << end;
  ASSERT_EQ(end["error"]["errors"].size(), 1u) << end;
  EXPECT_EQ(end["error"]["errors"][0]["name"].asString(), "other");
  Json::Value logs = Logs(0);
  EXPECT_EQ(logs[logs.size() - 1]["event"].asString(),
            "Failed to remove the host [other] from the cluster.")
      << logs;
}

TEST_F(FrontCluster, E_LogClearAndExport) {
  auto r = c().Call(0, kLog, 1, "clear");
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value logs = Logs(0);
  // Clearing is itself logged after the old lines are gone, so exactly one line remains rather
  // than none.
  ASSERT_EQ(logs.size(), 1u) << logs;
  EXPECT_EQ(logs[0]["event"].asString(), "Logs have been successfully cleared.");
  EXPECT_EQ(logs[0]["user"].asString(), "admin");

  Json::Value p;
  p["format"] = "csv";
  p["loglevel"] = "";
  p["filter_content"] = "";
  r = c().Call(0, kLog, 1, "export", p);
  // The export answers with the CSV text itself, so the raw body is searched instead of a JSON
  // result.
  EXPECT_EQ(r.http_status, 200);
  // The level is capitalised in the export, while "list" gives it in lower case. The next check
  // fixes user and event as the last columns and CRLF as the line end.
  EXPECT_NE(r.raw.find("Information,"), std::string::npos) << r.raw;
  EXPECT_NE(r.raw.find(",admin,Logs have been successfully cleared.\r\n"), std::string::npos)
      << r.raw;
}

TEST_F(FrontCluster, F_HostListAndSettings) {
  Json::Value basic;
  basic["show_realtime_data"] = false;
  auto r = c().Call(0, kHost, 1, "list", basic);
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["hosts"].size(), 1u) << r.raw;
  const Json::Value h = r.data()["hosts"][0];
  // Without realtime data a host has exactly five members, so adding a field to the short form
  // means changing this number.
  EXPECT_EQ(h.size(), 5u) << h;
  EXPECT_EQ(h["name"].asString(), "h0");
  EXPECT_GE(h["cpu_num"].asInt(), 1);
  EXPECT_EQ(h["cpu_pin_num"].asInt(), 0);
  EXPECT_FALSE(r.data()["is_freeze"].asBool());
  EXPECT_EQ(r.data()["max_host_num"].asInt(), 16) << r.raw;
  basic["show_realtime_data"] = "no";
  EXPECT_EQ(c().Call(0, kHost, 1, "list", basic).error_code(), 401);
  // Leaving the parameter out gives the full form, with members such as "status_type" and
  // "version".
  r = c().Call(0, kHost, 1, "list");
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["hosts"][0]["status_type"].asString(), "healthy") << r.raw;
  // "-" until the host's first figures are published, then its version.
  const std::string version = r.data()["hosts"][0]["version"].asString();
  // The cast is needed because isdigit is undefined for negative char values.
  EXPECT_TRUE(version == "-" || (!version.empty() && isdigit(static_cast<unsigned char>(version[0]))))
      << r.raw;

  const std::string id = h["host_id"].asString();
  Json::Value q;
  q["host_id"] = id;
  r = c().Call(0, kHost, 1, "get_setting", q);
  ASSERT_TRUE(r.success()) << r.raw;
  // A host without a setting has the member with a null value, while the short list above shows
  // the same state as 0.
  EXPECT_TRUE(r.data().isMember("cpu_pin_num"));
  EXPECT_TRUE(r.data()["cpu_pin_num"].isNull()) << r.raw;
  r = c().Call(0, kHost, 1, "get_resource", q);
  EXPECT_EQ(r.data()["cpu_num"].asInt(), h["cpu_num"].asInt()) << r.raw;
  q["host_id"] = "h0";
  EXPECT_EQ(c().Call(0, kHost, 1, "get_setting", q).error_code(), 401);

  // A host limit that is not a number shows as unknown.
  ASSERT_TRUE(Put(0, DB::DashCate::ClusterController, DB::kSkipPath, "max_size_cluster", "lots"));
  basic["show_realtime_data"] = false;
  EXPECT_EQ(c().Call(0, kHost, 1, "list", basic).data()["max_host_num"].asInt(), -1);
  // The numeric limit is put back because later tests add hosts to this cluster.
  ASSERT_TRUE(Put(0, DB::DashCate::ClusterController, DB::kSkipPath, "max_size_cluster", "16"));

  const char* kUI = "ULVO.Talvenor.Setting.UI";
  const char* kGeneral = "ULVO.Talvenor.Setting.General";
  Json::Value cols;
  cols["page_name"] = "Guests";
  cols["columns"].append("name");
  EXPECT_EQ(c().Call(0, kUI, 1, "set_column", cols).error_code(), 401);
  cols["page_name"] = "VM";
  EXPECT_TRUE(c().Call(0, kUI, 1, "set_column", cols).success());
  cols["columns"].append(3);
  // The list is now "name" and the number 3, and one entry of the wrong type refuses all of it.
  // The earlier list must survive, which the read below checks.
  EXPECT_EQ(c().Call(0, kUI, 1, "set_column", cols).error_code(), 401);
  r = c().Call(0, kUI, 1, "get_column");
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data().size(), 3u) << r.raw;
  EXPECT_EQ(r.data()["VM"][0].asString(), "name") << r.raw;
  EXPECT_EQ(r.data()["Plan"].asString(), "") << r.raw;

  // Every general setting is optional, so an empty object is a valid call.
  EXPECT_TRUE(c().Call(0, kGeneral, 1, "set", Json::Value(Json::objectValue)).success());
  Json::Value beta;
  beta["show_beta_program"] = true;
  beta["kb_layout"] = "de";
  EXPECT_TRUE(c().Call(0, kGeneral, 1, "set", beta).success());
  r = c().Call(0, kGeneral, 1, "get");
  EXPECT_EQ(r.data()["kb_layout"].asString(), "de") << r.raw;
  // The columns saved through the UI API also appear here, so both APIs must keep reading the same
  // setting.
  EXPECT_EQ(r.data()["ui_vm_columns"][0].asString(), "name") << r.raw;
  EXPECT_TRUE(c().Call(0, kFront, 1, "check_status").data()["show_beta_program"].asBool());
  beta["show_beta_program"] = "yes";
  EXPECT_EQ(c().Call(0, kGeneral, 1, "set", beta).error_code(), 401);

  const char* kNotify = "ULVO.Talvenor.Setting.Notify";
  Json::Value n;
  n["enable_mail"] = true;
  n["mail_recipient"].append("ops@example.com");
  n["subject_prefix"] = "[lab]";
  EXPECT_TRUE(c().Call(0, kNotify, 1, "set", n).success());
  r = c().Call(0, kNotify, 1, "get");
  EXPECT_EQ(r.data()["subject_prefix"].asString(), "[lab]") << r.raw;
  n.removeMember("enable_mail");
  EXPECT_EQ(c().Call(0, kNotify, 1, "set", n).error_code(), 401);

  // Without mail settings the host's answer fails: listed, not alive.
  r = c().Call(0, kNotify, 1, "get_smtp_status");
  // The call succeeds even though the host's part fails. The failure shows only in that host's
  // entry, which then leaves out the server.
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["smtp_info_list"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["smtp_info_list"][0]["host_name"].asString(), "h0") << r.raw;
  EXPECT_FALSE(r.data()["smtp_info_list"][0]["alive"].asBool()) << r.raw;
  EXPECT_FALSE(r.data()["smtp_info_list"][0].isMember("smtp_server")) << r.raw;
  {
    const std::string conf = c().host(0).root + "/etc/talvenor/mail.conf";
    std::ofstream(conf) << "smtp_server=mail.invalid\nsmtp_port=1\nsmtp_user=ops\n";
    // Limits the settings file to reading and writing by its owner.
    std::filesystem::permissions(conf, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  }
  r = c().Call(0, kNotify, 1, "get_smtp_status");
  // The name mail.invalid never resolves, yet the host counts as alive: the flag tells that the
  // host could answer with its settings, not that the mail server can be reached.
  EXPECT_TRUE(r.data()["smtp_info_list"][0]["alive"].asBool()) << r.raw;
  EXPECT_EQ(r.data()["smtp_info_list"][0]["smtp_server"].asString(), "mail.invalid") << r.raw;
  EXPECT_EQ(r.data()["smtp_info_list"][0]["smtp_account"].asString(), "ops") << r.raw;
  // No mail server here: the test mail fails.
  EXPECT_EQ(c().Call(0, kNotify, 1, "send_testmail").error_code(), 413);

  EXPECT_EQ(c().Call(0, "ULVO.Talvenor.User", 1, "get_login_info").error_code(), 1006);
}

TEST_F(FrontCluster, G_HostEditAndToken) {
  Json::Value id;
  ASSERT_TRUE(c().RunInJson(0, [] { return Json::Value(DB::DBLocalhostID()); }, &id));
  Json::Value p;
  p["host_id"] = id.asString();
  // Without a pin count nothing is forwarded and nothing changes.
  auto r = c().Call(0, kHost, 1, "set", p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  Json::Value logs = Logs(0);
  // An edit that changes nothing still logs its success line.
  EXPECT_EQ(logs[logs.size() - 1]["event"].asString(), "The host [h0] has been successfully edited.");
  EXPECT_TRUE(c().Call(0, kHost, 1, "get_setting", p).data()["cpu_pin_num"].isNull());

  // The count is far beyond the threads of a usual host, so reserving them fails with 623 and adds
  // exactly one error line to the log.
  p["cpu_pin_num"] = 100000;
  r = c().Call(0, kHost, 1, "set", p);
  EXPECT_EQ(r.error_code(), 623) << r.raw;
  Json::Value after = Logs(0);
  ASSERT_EQ(after.size(), logs.size() + 1) << after;
  EXPECT_EQ(after[after.size() - 1]["event"].asString(),
            "Failed to edit the host [h0] due to failure when reserving cpu threads.");
  EXPECT_EQ(after[after.size() - 1]["level"].asString(), "error");
  p["host_id"] = "6f1b0a52-0000-4000-8000-0000000000bb";
  EXPECT_EQ(c().Call(0, kHost, 1, "set", p).error_code(), 403);
  // An unknown host is refused without a log line, unlike the failed reservation above.
  EXPECT_EQ(Logs(0).size(), after.size());

  Json::Value t;
  t["host_id"] = id.asString();
  r = c().Call(0, kHost, 1, "get_tmp_token", t);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data()["access_token"].asString().empty()) << r.raw;
}

TEST_F(FrontCluster, H_CleanEnvRemovesOnlyStagedUploads) {
  // Puts a small file into H0's upload folder and registers it, as a finished upload would be.
  // Returns the id and path, or null if registering fails, which the check on the empty id then
  // catches.
  auto stage = [](const char* name) {
    Json::Value out;
    c().RunInJson(
        0,
        [name] {
          // The closure runs on the host, so the root comes from that host's environment. The
          // variable has to be set, as a std::string cannot be built from a null pointer.
          std::string dir = std::string(getenv("TALVENOR_ROOT")) + "/var/run/talvenor/upload/rq1";
          std::filesystem::create_directories(dir);
          std::string path = dir + "/" + name;
          std::ofstream(path) << "ova";
          std::string id;
          Json::Value v;
          if (UlvoQXC::Utils::UploadFileTaskIdGenerater(path, id) != 0) return v;
          v["id"] = id;
          v["path"] = path;
          return v;
        },
        &out);
    return out;
  };
  Json::Value up = stage("a.ova");
  ASSERT_FALSE(up["id"].asString().empty()) << up;
  Json::Value p;
  p["task_id"] = up["id"];
  p["get_ova_by"] = "upload";
  auto r = c().Call(0, kFront, 1, "clean_env", p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  EXPECT_FALSE(std::filesystem::exists(up["path"].asString()));
  // The id is forgotten.
  EXPECT_EQ(c().Call(0, kFront, 1, "clean_env", p).error_code(), 401);

  Json::Value kept = stage("b.ova");
  p["task_id"] = kept["id"];
  // The id is valid and the file is there, but only "upload" removes a file. With "url" the call
  // succeeds and leaves it alone.
  p["get_ova_by"] = "url";
  EXPECT_TRUE(c().Call(0, kFront, 1, "clean_env", p).success());
  EXPECT_TRUE(std::filesystem::exists(kept["path"].asString()));
  p["task_id"] = "";
  EXPECT_TRUE(c().Call(0, kFront, 1, "clean_env", p).success());
  p.removeMember("get_ova_by");
  EXPECT_EQ(c().Call(0, kFront, 1, "clean_env", p).error_code(), 401);
}

// Last: moves H0's cluster to its real address.
TEST_F(FrontCluster, I_HostAddMovesTheClusterThenStopsAtTheFirstRefusal) {
  Json::Value host;
  host["name"] = "n1";
  host["ip"] = "198.51.100.99";  // nobody answers there
  host["port"] = 5001;
  host["protocol"] = "https";
  // With the fingerprint present the host passes the checks that refused it in D_, so this add
  // starts a task and fails only when the host is contacted.
  host["fingerprint"] = std::string(64, 'a');
  host["username"] = "admin";
  host["password"] = "Pa55-secret-add";
  host["otp_code"] = "918273";
  host["model"] = "M1";
  Json::Value p;
  p["type"] = "add";
  p["addr"] = c().host(0).addr;
  p["hosts"].append(host);
  p["hosts"].append(host);
  // The two hosts differ only in name, so the error and the log naming n1, with no line for n2
  // after it, show that the task stops at the first failure.
  p["hosts"][1]["name"] = "n2";
  auto started = c().Call(0, kHost, 1, "add", p);
  ASSERT_TRUE(started.success()) << started.raw;
  // The wait is twice the usual one, as the task moves the cluster to a new address and then tries
  // a host that never answers.
  Json::Value end = Wait(0, started.data()["task_id"].asString(), 600);
  ASSERT_TRUE(end["finished"].asBool()) << end;
  EXPECT_EQ(end["error"]["code"].asInt(), 600) << end << c().LogContents(0);
  // The whole view is searched as text, so a password or code echoed back in any member would be
  // found.
  const std::string shown = end.toStyledString();
  EXPECT_EQ(shown.find("Pa55-secret-add"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("918273"), std::string::npos) << shown;
  EXPECT_EQ(end["error"]["errors"]["hostname"].asString(), "n1") << end;

  Json::Value logs = Logs(0);
  ASSERT_GE(logs.size(), 2u);
  // The address change comes before the first join and is not undone when the join fails, so its
  // line stands just before the failure.
  EXPECT_EQ(logs[logs.size() - 2]["event"].asString(),
            "Cluster IP is updated to [" + c().host(0).addr + "].")
      << logs;
  EXPECT_EQ(logs[logs.size() - 1]["event"].asString(), "Failed to add the host [n1] to the cluster.")
      << logs;
  std::string log = c().LogContents(0);
  EXPECT_EQ(log.find("Pa55-secret-add"), std::string::npos);
  EXPECT_EQ(log.find("918273"), std::string::npos);

  // Still one host: "addr" stays required.
  p.removeMember("addr");
  EXPECT_EQ(c().Call(0, kHost, 1, "add", p).error_code(), 401);
}

// Last: dissolves H0's cluster.
TEST_F(FrontCluster, J_TasksAcrossHostsAndClusterDelete) {
  Json::Value id;
  ASSERT_TRUE(c().RunInJson(0, [] { return Json::Value(DB::DBLocalhostID()); }, &id));
  const std::string self = id.asString();
  Json::Value q;
  q["prefix"] = "talvenor_host_add";
  auto r = c().Call(0, kFront, 1, "get_total_progress", q);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["local_host"].asString(), self);
  // The answer is keyed by host id, with the caller's own id under "local_host". The task found
  // here is the failed add from I_, so this test cannot run without it.
  ASSERT_GE(r.data()[self].size(), 1u) << r.raw;
  const std::string task = r.data()[self][0]["task_id"].asString();
  EXPECT_EQ(c().Call(0, kFront, 1, "get_total_progress").error_code(), 401);

  Json::Value clear;
  clear["host_id"] = self;
  clear["task_id"] = task;
  r = c().Call(0, kFront, 1, "clear_poll_task", clear);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value status;
  status["task_id"] = task;
  // Asking for a cleared task by id is an error, whereas asking by prefix merely gives an empty
  // list.
  EXPECT_EQ(c().Call(0, kFront, 1, "get_progress", status).error_code(), 402);

  // A running guest of this host keeps the cluster.
  const std::string g = "6f1b0a52-0000-4000-8000-0000000000cc";
  Json::Value obj;
  obj["guest_id"] = g;
  obj["name"] = "busy";
  // Ties the guest to this host, which is what makes it count against deleting the cluster.
  obj["host_id"] = self;
  obj["state"] = 1;
  ASSERT_TRUE(Put(0, DB::DashCate::Guest, g, "object", obj));
  ASSERT_TRUE(Put(0, DB::DashCate::Guest, g, "state", "running"));
  Json::Value check;
  check["hosts"][0]["host_id"] = self;
  check["type"] = "remove";
  EXPECT_EQ(c().Call(0, kHost, 1, "check_deletable", check).error_code(), 401);
  check["type"] = "delete_cluster";
  r = c().Call(0, kHost, 1, "check_deletable", check);
  EXPECT_EQ(r.error_code(), 504) << r.raw;
  EXPECT_NE(r.body["error"]["reason"].asString().find("guest [busy] runs"), std::string::npos)
      << r.raw;
  // The deletion makes the same check on its own, so it is refused with the same code even if the
  // caller skips "check_deletable".
  r = c().Call(0, kFront, 1, "delete");
  EXPECT_EQ(r.error_code(), 504) << r.raw;
  Json::Value logs = Logs(0);
  EXPECT_EQ(logs[logs.size() - 1]["event"].asString(),
            "Failed to delete the cluster because there are some operating virtual machines.");
  Json::Value bad;
  // The guest is still running here, yet the answer is 401 and not 504: parameters are checked
  // before guests.
  bad["reserve_repo_data"] = "no";
  EXPECT_EQ(c().Call(0, kFront, 1, "delete", bad).error_code(), 401);

  // Only the "state" part changes while the object still says state 1. The check passing now shows
  // that the separate part decides whether a guest is running.
  ASSERT_TRUE(Put(0, DB::DashCate::Guest, g, "state", "off"));
  r = c().Call(0, kHost, 1, "check_deletable", check);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull()) << r.raw;
  // Deletion answers directly instead of starting a task, so its result is read from the call
  // itself.
  r = c().Call(0, kFront, 1, "delete", Json::Value(Json::objectValue), Auth::kAdmin, 300);
  EXPECT_TRUE(r.success()) << r.raw << c().LogContents(0);
  EXPECT_TRUE(r.data().isNull());
  EXPECT_FALSE(c().Call(0, kFront, 1, "check_exist").data()["exist"].asBool());
}

}  // namespace
