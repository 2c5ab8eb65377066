// Three real hosts (own network namespaces, own roots, one etcd cluster,
// apihost with a small test module) for the host-to-host senders, task
// polling, the cluster store and cluster-wide locks. One cluster serves
// every case of this binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "drcore/request.h"
#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"

namespace {

using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
using UlvoDRCore::Request;
using UlvoDRCore::Response;
namespace DB = UlvoQXC::DB;

constexpr const char* kApi = "ULVO.Test.Cluster";
// Indexes for c.host() and for the calls that pick a host; they stay within 0..2 because the suite
// starts three hosts.
constexpr int A = 0, B = 1, C = 2;

// The cluster is shared by the whole suite, so state outlives a test: logs keep growing, records
// and ack files stay, and a test that stops a host has to start it again.
class ClusterTest : public talvenor::test::SuiteHosts<ClusterTest> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 3;
    o.modules = {CLUSTER_TEST_MODULE};
    Start(o);
  }

  // Without params a null value goes through addParam, so the request still carries one parameter
  // entry.
  static Request MakeRequest(const std::string& method, const Json::Value& params = Json::Value()) {
    Request r;
    r.setAPI(kApi);
    r.setVersion(1);
    r.setMethod(method);
    r.addParam(params);
    return r;
  }

  // Sends `req` from host `from` to host id `to` ("" = localhost()).
  static Json::Value SendFrom(int from, const std::string& to, const Request& req) {
    Json::Value out;
    // The lambda runs in a child on the sending host, and only JSON comes back. The response is
    // therefore flattened with toJson() there and rebuilt as a Response by the caller.
    bool ok = cluster_->RunInJson(
        from,
        [&] {
          UlvoQXC::Sender s = to.empty() ? UlvoQXC::Sender::localhost() : UlvoQXC::Sender(to);
          return s.process(req).toJson();
        },
        &out);
    return ok ? out : Json::Value("child failed");
  }

  // The suite's hosts, as its tests name them.
  static inline Cluster*& cluster_ = c_;
};

TEST_F(ClusterTest, SenderReachesTheAimedHostWithTheClusterCredential) {
  Cluster& c = *cluster_;
  Json::Value params;
  params["x"] = 1;
  struct Case {
    int from;
    std::string to;
    int answering;
  } cases[] = {{A, c.host(B).host_id, B}, {B, c.host(C).host_id, C}, {A, "", A}};
  for (const auto& k : cases) {
    Response r(SendFrom(k.from, k.to, MakeRequest("echo", params)));
    ASSERT_TRUE(r.isSuccess()) << r.toStr();
    // The module reads host_id from the host.conf of the host it runs on, so this value shows
    // where the call really ran, not where it was aimed.
    EXPECT_EQ(r.getDataField("host_id").asString(), c.host(k.answering).host_id);
    EXPECT_EQ(r.getDataField("user").asString(), "admin");
    EXPECT_TRUE(r.getDataField("admin").asBool());
    EXPECT_EQ(r.getDataField("params")["x"].asInt(), 1);
  }

  // The functor: empty host is this host; the request is kept between calls.
  Json::Value out;
  ASSERT_TRUE(c.RunInJson(
      A,
      [&] {
        // One functor makes all three calls, with one Response reused for the answers. Each answer
        // is copied to JSON before the next call overwrites it.
        UlvoQXC::WebapiFunctor f(kApi, 1);
        Json::Value res(Json::arrayValue);
        Response r;
        Json::Value p1;
        p1["a"] = 1;
        f("echo", p1, r, c.host(C).host_id);
        res.append(r.toJson());
        Json::Value p2;
        p2["b"] = 2;
        f("echo", p2, r, "");
        res.append(r.toJson());
        // append() returns the element it added, so the parameter passed here is the number 1, not
        // an array. It is not an object, and the call has to end in kSenderBadRequest.
        f("echo", Json::Value(Json::arrayValue).append(1), r, "");
        res.append(r.toJson());
        return res;
      },
      &out));
  Response first(out[0]), second(out[1]), refused(out[2]);
  EXPECT_EQ(first.getDataField("host_id").asString(), c.host(C).host_id);
  EXPECT_EQ(second.getDataField("host_id").asString(), c.host(A).host_id);
  // Each call sends only its own parameters.
  EXPECT_FALSE(second.getDataField("params").isMember("a"));
  EXPECT_EQ(second.getDataField("params")["b"].asInt(), 2);
  EXPECT_EQ(refused.getErrCode(), UlvoQXC::kSenderBadRequest);
}

TEST_F(ClusterTest, HarnessCallsAsAdminWithTheClusterKeyOrAsNobody) {
  using talvenor::test::Auth;
  struct Case {
    Auth auth;
    int code;
  } cases[] = {{Auth::kAdmin, 0}, {Auth::kCluster, 0}, {Auth::kNone, 119}};
  for (const auto& k : cases) {
    Json::Value p;
    p["n"] = 7;
    talvenor::test::CallResult r = cluster_->Call(C, kApi, 1, "echo", p, k.auth);
    // A call without a credential is still delivered and answered, so the transport must succeed
    // even where code 119 is expected.
    ASSERT_TRUE(r.transport_ok);
    EXPECT_EQ(r.error_code(), k.code) << r.raw;
    if (k.code == 0) {
      EXPECT_EQ(r.data()["host_id"].asString(), cluster_->host(C).host_id);
      EXPECT_EQ(r.data()["user"].asString(), "admin");
      EXPECT_EQ(r.data()["params"]["n"].asInt(), 7);
    }
  }
}

TEST_F(ClusterTest, SenderFailuresAreResponsesWithClearCodes) {
  Cluster& c = *cluster_;
  Json::Value fail;
  // The module's fail method takes only codes above 0 and answers 402 otherwise, so 1234 has to be
  // positive to come back unchanged.
  fail["code"] = 1234;
  Json::Value secret;
  secret["passwd"] = "do-not-log-me";
  secret["seconds"] = 5;
  Request slow = MakeRequest("sleep", secret);
  // The module accepts 0 to 30 seconds and sleeps for 5, while the caller waits for 1. The answer
  // comes too late, and the sender has to make up code 500 itself.
  slow.setTimeout(1);
  struct Case {
    const char* name;
    std::string to;
    Request req;
    int code;
  } cases[] = {
      {"remote error passes through", c.host(B).host_id, MakeRequest("fail", fail), 1234},
      {"unknown method", c.host(B).host_id, MakeRequest("nothing"), 101},
      {"unknown host", talvenor::test::NewUuid(), MakeRequest("echo"), 404},
      {"answer slower than the time-out", c.host(B).host_id, slow, 500},
      {"invalid request", c.host(B).host_id, Request(), 401},
  };
  for (const auto& k : cases) {
    Response r(SendFrom(A, k.to, k.req));
    EXPECT_FALSE(r.isSuccess()) << k.name;
    EXPECT_EQ(r.getErrCode(), k.code) << k.name << ": " << r.toStr();
  }
  // Read after the loop, so the checks below cover what all five failures wrote. The password went
  // out with the slow request, which is one of those that fail.
  std::string log = c.LogContents(A);
  EXPECT_NE(log.find("] failed: "), std::string::npos);
  EXPECT_EQ(log.find("do-not-log-me"), std::string::npos);
  EXPECT_EQ(log.find(c.cluster_key()), std::string::npos);
}

// A call that fails on the host it was sent to: the caller logs the API,
// the host, the code and the reason it got with the request's id, and the
// called host logs the same id with its failure; neither logs the
// request's parameters.
TEST_F(ClusterTest, ARelayedFailureIsLoggedWithItsReasonAndOneIdOnBothHosts) {
  Cluster& c = *cluster_;
  Json::Value p;
  p["code"] = 1234;
  p["reason"] = "the disk is on fire";
  p["passwd"] = "never-in-a-log";
  Response r(SendFrom(A, c.host(B).host_id, MakeRequest("fail", p)));
  ASSERT_EQ(r.getErrCode(), 1234) << r.toStr();

  const std::string caller = c.LogContents(A);
  // The text stops right after "(request ", so the id starts at the position of the match plus
  // head.size().
  const std::string head = std::string(kApi) + ".fail on host [" + c.host(B).host_id +
                           "] failed: 1234 the disk is on fire (request ";
  // The log holds lines from earlier calls too; rfind picks the newest one that matches.
  const size_t at = caller.rfind(head);
  ASSERT_NE(at, std::string::npos) << caller;
  const size_t b = at + head.size();
  // Takes the characters up to the closing bracket: from "(request 0123456789abcdef)" it cuts the
  // 16 characters between the space and the bracket.
  const std::string id = caller.substr(b, caller.find(')', b) - b);
  EXPECT_EQ(id.size(), 16u) << id;
  const std::string called = c.LogContents(B);
  // The called host names its caller by address, while the caller names the called host by host
  // id. The request id is what ties the two lines together.
  EXPECT_NE(called.find(std::string(kApi) + ".fail from " + c.host(A).addr +
                        " failed: 1234 the disk is on fire (request " + id + ")"),
            std::string::npos)
      << called;
  for (const std::string* log : {&caller, &called})
    EXPECT_EQ(log->find("never-in-a-log"), std::string::npos);

  // Each request has an id of its own.
  Response again(SendFrom(A, c.host(B).host_id, MakeRequest("fail", p)));
  ASSERT_EQ(again.getErrCode(), 1234);
  const std::string later = c.LogContents(A);
  // If the second failure were not logged, rfind would find the first line again, the ids would be
  // equal and the check below would fail.
  const size_t at2 = later.rfind(head);
  ASSERT_NE(at2, std::string::npos);
  EXPECT_NE(later.substr(at2 + head.size(), 16), id);
}

TEST_F(ClusterTest, HostDownIsUnreachableForSenderAndMultiSender) {
  Cluster& c = *cluster_;
  ASSERT_TRUE(c.Stop(B));
  Response single(SendFrom(A, c.host(B).host_id, MakeRequest("echo")));
  EXPECT_EQ(single.getErrCode(), UlvoQXC::kSenderUnreachable) << single.toStr();

  Json::Value out;
  ASSERT_TRUE(c.RunInJson(
      A,
      [&] {
        Json::Value res(Json::objectValue);
        UlvoQXC::MultiResponse all;
        // The stopped host is asked as well. It must show up in the host list with an error of its
        // own, which also makes isSuccess() false for the whole set.
        all = UlvoQXC::MultiSender::allHosts().process(MakeRequest("echo"));
        res["all_success"] = all.isSuccess();
        for (const auto& h : all.getHostList()) res["hosts"][h] = all.getResponse(h).toJson();
        all.logBadResponse();
        // One request per host; a host without one is not contacted.
        UlvoQXC::MultiSender some;
        Json::Value p;
        p["n"] = 1;
        some.addHostRequest(c.host(A).host_id, MakeRequest("echo", p));
        p["n"] = 2;
        // Two requests for the same host: the later one replaces the earlier. The host appears
        // once in the list, and its answer must carry n = 2 from the second request.
        some.addHostRequest(c.host(C).host_id, MakeRequest("echo"));
        some.addHostRequest(c.host(C).host_id, MakeRequest("echo", p));
        UlvoQXC::MultiResponse two = some.process();
        res["two_success"] = two.isSuccess();
        for (const auto& h : two.getHostList()) res["two"][h] = two.getResponse(h).toJson();
        return res;
      },
      &out));
  EXPECT_FALSE(out["all_success"].asBool());
  ASSERT_EQ(out["hosts"].size(), 3u) << out;
  for (int i : {A, B, C}) {
    Response r(out["hosts"][c.host(i).host_id]);
    if (i == B) {
      EXPECT_EQ(r.getErrCode(), UlvoQXC::kSenderUnreachable);
    } else {
      EXPECT_EQ(r.getDataField("host_id").asString(), c.host(i).host_id);
    }
  }
  EXPECT_TRUE(out["two_success"].asBool());
  ASSERT_EQ(out["two"].size(), 2u);
  EXPECT_EQ(Response(out["two"][c.host(A).host_id]).getDataField("params")["n"].asInt(), 1);
  EXPECT_EQ(Response(out["two"][c.host(C).host_id]).getDataField("params")["n"].asInt(), 2);
  std::string log = c.LogContents(A);
  EXPECT_NE(log.find("host [" + c.host(B).host_id + "]"), std::string::npos);

  // The other tests use this host too, so it has to be running and answering again before this one
  // ends.
  ASSERT_TRUE(c.Start(B)) << c.error();
  Response back(SendFrom(A, c.host(B).host_id, MakeRequest("echo")));
  EXPECT_TRUE(back.isSuccess()) << back.toStr();
}

// Starts the stepping task on `host` and follows it from `from`; each
// progress call acknowledges its step in the task host's root.
Json::Value FollowTask(Cluster& c, int from, int host, const std::string& tag, int steps,
                       int fail_code, bool custom_map, bool stop_early = false) {
  Json::Value out;
  // The child runs on `from` but writes its ack files straight into the task host's root, so the
  // path is taken from `host`.
  std::string task_root = c.host(host).root;
  std::string host_id = c.host(host).host_id;
  bool ok = c.RunInJson(
      from,
      [&] {
        Json::Value res(Json::objectValue);
        Request start;
        start.setAPI(kApi);
        start.setVersion(1);
        start.setMethod("steps_start");
        start.addParam("steps", steps);
        start.addParam("tag", tag);
        start.addParam("fail_code", fail_code);
        Response r = UlvoQXC::Sender(host_id).process(start);
        // A task that did not start returns the plain response, without "rc" or "seen". Callers
        // print the value so that the reason can be read.
        if (!r.isSuccess()) return r.toJson();
        res["seen"] = Json::arrayValue;
        res["mapped"] = Json::arrayValue;
        auto progress = [&](Json::Value& st) {
          res["seen"].append(st);
          if (st.isMember("step")) {
            // The task publishes step i and then waits for /tmp/ack-<tag>-<i>; creating the file
            // lets it go on. A tag must not be used twice on one host, because a leftover file
            // would let a step pass before the poller has seen it. Tags are also limited to 32
            // letters and digits by the module.
            std::ofstream(task_root + "/tmp/ack-" + tag + "-" + st["step"].asString()) << "ok";
          }
          // A value other than 0 ends the polling and becomes its result. The first step is
          // acknowledged even then, but the later ones are not: the task waits up to 6000 times 20
          // ms, or 120 seconds, on each before it moves on.
          return stop_early ? UlvoQXC::Utils::kPollStopped : 0;
        };
        // Notes each code it is given and changes just one: 410 becomes 77, while 940 comes back
        // as 940.
        auto map = [&](int code) {
          res["mapped"].append(code);
          return code == 410 ? 77 : code;
        };
        Json::Value result;
        int rc = custom_map ? UlvoQXC::Utils::PollTaskWait(host_id, r.getDataFieldtoStr("task_id"),
                                                           &result, 1, progress, map)
                            : UlvoQXC::Utils::PollTaskWait(host_id, r.getDataFieldtoStr("task_id"),
                                                           &result, 1, progress,
                                                           UlvoQXC::Utils::PollTaskErrHandler);
        res["rc"] = rc;
        res["result"] = result;
        return res;
      },
      &out);
  return ok ? out : Json::Value("child failed");
}

TEST_F(ClusterTest, PollTaskWaitFollowsEveryStatusAndMapsErrors) {
  Cluster& c = *cluster_;
  Json::Value ok = FollowTask(c, A, B, "ok", 3, 0, false);
  ASSERT_EQ(ok["rc"].asInt(), 0) << ok;
  // Three steps and the final status make four calls of progress. No status is skipped, since the
  // task waits for the ack of each step before it publishes the next.
  ASSERT_EQ(ok["seen"].size(), 4u) << ok;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ok["seen"][i]["step"].asInt(), i + 1) << ok;
  EXPECT_TRUE(ok["seen"][3]["done"].asBool());
  EXPECT_TRUE(ok["result"]["done"].asBool());
  EXPECT_EQ(ok["result"]["host_id"].asString(), c.host(B).host_id);

  struct Case {
    const char* name;
    int fail_code;
    bool custom_map;
    int rc;
  } cases[] = {
      {"remote code passes the default map unchanged", 410, false, 410},
      {"remote code goes through a custom map", 410, true, 77},
      {"a code the map leaves alone", 940, true, 940},
  };
  for (const auto& k : cases) {
    // The tag is built from the expected rc, not from fail_code: 410 is used twice, and f410, f77
    // and f940 keep the ack files of the three runs apart.
    Json::Value r = FollowTask(c, C, B, "f" + std::to_string(k.rc), 2, k.fail_code, k.custom_map);
    EXPECT_EQ(r["rc"].asInt(), k.rc) << k.name << ": " << r;
    // The failing status is not handed to progress, so two steps give two entries. The error's own
    // data also carries step 2.
    EXPECT_EQ(r["seen"].size(), 2u) << k.name;
    EXPECT_EQ(r["result"]["step"].asInt(), 2) << k.name;
  }

  Json::Value stopped = FollowTask(c, A, C, "stop", 3, 0, false, true);
  EXPECT_EQ(stopped["rc"].asInt(), UlvoQXC::Utils::kPollStopped) << stopped;
  EXPECT_EQ(stopped["seen"].size(), 1u);

  // Status reads that fail: an unknown task, an unknown host.
  Json::Value out;
  ASSERT_TRUE(c.RunInJson(
      A,
      [&] {
        Json::Value res(Json::arrayValue);
        for (const std::string& host : {c.host(B).host_id, talvenor::test::NewUuid()}) {
          int seen = 0;
          // The map returns its code unchanged and keeps a copy, so rc equal to seen shows that
          // the failed read went through the map. No result is asked for here, hence the null
          // pointer.
          int rc = UlvoQXC::Utils::PollTaskWait(host, "no-such-task", nullptr, 1,
                                                UlvoQXC::Utils::PollTaskNoOp, [&](int code) {
                                                  seen = code;
                                                  return code;
                                                });
          Json::Value e;
          e["rc"] = rc;
          e["seen"] = seen;
          res.append(e);
        }
        return res;
      },
      &out));
  // Both reach the error map as a polling error (-1).
  EXPECT_EQ(out[0]["rc"].asInt(), UlvoQXC::Utils::kPollReadFailed) << out;
  EXPECT_EQ(out[0]["rc"], out[0]["seen"]);
  EXPECT_EQ(out[1]["rc"].asInt(), UlvoQXC::Utils::kPollReadFailed) << out;
  EXPECT_EQ(out[1]["rc"], out[1]["seen"]);
}

TEST_F(ClusterTest, DashboardRecordsAreSharedAcrossHosts) {
  Cluster& c = *cluster_;
  std::string id = talvenor::test::NewUuid();
  // Written by a child on one host and read by a child on another, so the record can only have
  // travelled through the store.
  ASSERT_EQ(c.RunIn(A,
                    [&] {
                      Json::Value obj;
                      obj["name"] = "g1";
                      obj["vcpu_num"] = 2;
                      return DB::Dashboard(DB::DashCate::Guest, id).Set(obj, DB::_k::object);
                    }),
            0);
  Json::Value out;
  ASSERT_TRUE(c.RunInJson(
      B,
      [&] {
        Json::Value obj;
        int rc = DB::Dashboard(DB::DashCate::Guest, id).Get(obj, DB::_k::object);
        Json::Value hosts;
        std::vector<std::string> ids;
        DB::DashCate::Host.List(ids);
        for (const auto& h : ids) hosts.append(h);
        Json::Value res;
        res["rc"] = rc;
        res["obj"] = obj;
        res["hosts"] = hosts;
        res["local"] = DB::DBLocalhostID();
        return res;
      },
      &out));
  EXPECT_EQ(out["rc"].asInt(), 0);
  EXPECT_EQ(out["obj"]["name"].asString(), "g1");
  EXPECT_EQ(out["obj"]["vcpu_num"].asInt(), 2);
  EXPECT_EQ(out["hosts"].size(), 3u);
  EXPECT_EQ(out["local"].asString(), c.host(B).host_id);
}

// A child on `host` that takes a lock and holds it until killed or told to
// let go (a byte on `release`); it writes a byte on `locked` once held.
pid_t HoldLock(Cluster& c, int host, const std::string& id, bool exclusive, int locked[2],
               int release[2]) {
  // Returns the child's pid without waiting for the lock. The array parameters are pointers, so
  // the capture copies only those; both pipes must be open before this call.
  return c.SpawnIn(host, [=] {
    DB::DashLockTable t(DB::Dashboard(DB::DashCate::Guest, id), DB::DASHBOARD_LOCK_TYPE);
    // The first table is taken shared and the second exclusive; `none` fills the place that is not
    // wanted. With a wait of 0 the lock is tried at once.
    DB::DashLock lock(0, exclusive ? DB::DashLockTable::none : t,
                      exclusive ? t : DB::DashLockTable::none);
    char b = lock.IsLocked() ? 'y' : 'n';
    // An 'n' is sent on failure too, otherwise the test would block in its read.
    if (::write(locked[1], &b, 1) != 1) return 2;
    if (::read(release[0], &b, 1) < 0) return 3;
    // The exit code tells which step failed: 2 for the report, 3 for the wait, 4 for the release.
    return lock.UnLock() == 0 ? 0 : 4;
  });
}

// The -9 stands for a child that gave no answer, so it cannot be mistaken for 0, lock taken, or 1,
// lock not obtained.
struct LockTry {
  int rc = -9;
  double seconds = 0;
};

LockTry TryLock(Cluster& c, int host, const std::string& id, bool exclusive, int wait) {
  Json::Value out;
  c.RunInJson(
      host,
      [&] {
        DB::DashLockTable t(DB::Dashboard(DB::DashCate::Guest, id), DB::DASHBOARD_LOCK_TYPE);
        DB::DashLock lock;
        auto t0 = std::chrono::steady_clock::now();
        int rc = lock.Lock(wait, exclusive ? DB::DashLockTable::none : t,
                           exclusive ? t : DB::DashLockTable::none);
        Json::Value r;
        r["rc"] = rc;
        r["s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A lock that was obtained is given back at once, so one try does not get in the way of
        // the next.
        lock.UnLock();
        return r;
      },
      &out);
  return {out.get("rc", -9).asInt(), out.get("s", 0).asDouble()};
}

TEST_F(ClusterTest, DashLockExcludesAcrossHostsAndDiesWithItsHolder) {
  Cluster& c = *cluster_;
  std::string id = talvenor::test::NewUuid();
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Blocks until the holder reports, and is true only if it has the lock. Without this a try could
  // run before the lock is taken.
  auto next_locked = [&] {
    char b = 0;
    return ::read(locked[0], &b, 1) == 1 && b == 'y';
  };

  // Exclusive on A: B waits its 3 seconds and gives up; shared fails too.
  pid_t holder = HoldLock(c, A, id, true, locked, release);
  ASSERT_TRUE(next_locked());
  LockTry t = TryLock(c, B, id, true, 3);
  EXPECT_EQ(t.rc, 1);
  // Slightly under the 3 seconds asked for, to allow for rounding in the wait; the upper bound is
  // wide so that a slow machine still passes.
  EXPECT_GE(t.seconds, 2.9);
  EXPECT_LT(t.seconds, 30.0);
  EXPECT_EQ(TryLock(c, C, id, false, 0).rc, 1);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  // Waiting for the holder's exit makes sure the release is complete before the next try, which
  // has a wait of 0. Exit code 0 also shows that UnLock() succeeded.
  EXPECT_EQ(c.WaitChild(holder), 0);
  EXPECT_EQ(TryLock(c, B, id, true, 0).rc, 0);

  // Shared holders coexist; an exclusive attempt does not get in.
  holder = HoldLock(c, A, id, false, locked, release);
  ASSERT_TRUE(next_locked());
  EXPECT_EQ(TryLock(c, B, id, false, 0).rc, 0);
  EXPECT_EQ(TryLock(c, C, id, true, 0).rc, 1);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  EXPECT_EQ(c.WaitChild(holder), 0);

  // A holder killed outright frees the lock once its lease runs out.
  holder = HoldLock(c, A, id, true, locked, release);
  ASSERT_TRUE(next_locked());
  ::kill(holder, SIGKILL);
  // A child ended by a signal has no exit code and is reported as -1, so its UnLock() never ran.
  EXPECT_EQ(c.WaitChild(holder), -1);
  // Nobody releases this lock, so the try has to outlast the lease; three times its length leaves
  // room for a late expiry.
  EXPECT_EQ(TryLock(c, B, id, true, 3 * DB::kDashLockTtlSec).rc, 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
