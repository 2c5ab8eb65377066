// State keys, the UDC gate and guest reservations answered by a harness
// host (its own namespace, etcd member, state daemon and apihost).
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <regex>
#include <string>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/peer/sender_tls.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/resources/reservation.h"
#include "qxc/services/service.h"
#include "qxc/state/stated.h"
#include "talvenor/json_util.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;

// Checks a single host's web APIs for state keys, the weekly UDC gate, guest reservations, the
// cluster log and notifications. The tests prepare data by running library code inside the host,
// call the API as a client would, and compare the answer with what the store, log files, a
// recorded command line or a small SMTP server then show. The fixtures for reservations and
// notifications build on the first one and inherit its host setup. Settings and records outlast a
// single test, so a test sets or clears the keys it relies on before it reads them.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
  return v;
}

// Base of the fixtures below. gtest runs the inherited SetUpTestSuite once for each fixture class
// that has tests, and all of them reach the host through the same static c_.
class ClusterServices : public talvenor::test::SuiteHosts<ClusterServices> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 1;
    o.modules = {"libwebcluster.so"};
    // A small, fixed capacity for the reservation manager.
    o.extra_settings = {"reserve_memory_mib=4096", "reserve_cpu_cores=8", "reserve_cpu_pins=2"};
    Start(o);
  }

  static CallResult Call(const std::string& api, const std::string& method, const Json::Value& p) {
    return c_->Call(0, api, 1, method, p);
  }
  static int Service(const char* name, int action) {
    // Any failure becomes 1, so callers need to compare with 0 only.
    return c_->RunIn(0, [=] { return UlvoQXC::QXCServiceManage(name, action) == 0 ? 0 : 1; });
  }
  // Stores the text as given, without checking that it is a number, so that a test can also plant
  // an unreadable time stamp.
  static int SetController(const std::string& text) {
    return c_->RunIn(0, [=] {
      return DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath).Set(text, DB::_k::udc_timestamp);
    });
  }
  static std::string GetController() {
    Json::Value out;
    c_->RunInJson(
        0,
        [] {
          std::string t;
          DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath).Get(t, DB::_k::udc_timestamp);
          return Json::Value(t);
        },
        &out);
    return out.asString();
  }
};

TEST_F(ClusterServices, StateGetReadsDaemonAndAnswers519WhenItIsDown) {
  ASSERT_EQ(Service("statekeeper", UlvoQXC::kServiceStart), 0) << c_->ServiceOutput(0);
  ASSERT_EQ(c_->RunIn(0,
                      [] {
                        // Writes through a direct connection and reads back at once. If this
                        // passes and the web call then fails, the fault lies between the worker
                        // and the daemon. Key "a" is never set.
                        UlvoQXC::State::StatedConnection conn;
                        std::string v;
                        return conn.Init() == 0 && conn.Set("b", "x") == 0 && conn.Get("b", v) == 0 &&
                                       v == "x"
                                   ? 0
                                   : 1;
                      }),
            0);

  // The workers run as "nobody": their answers show they reach the daemon.
  auto r = Call("ULVO.QXC.Cluster", "state_get", Parse(R"({"keys":["a","b"]})"));
  ASSERT_TRUE(r.success()) << r.raw;
  // A key without a value is left out of the answer rather than given as null.
  EXPECT_EQ(r.data(), Parse(R"({"b":"x"})"));
  r = Call("ULVO.QXC.Cluster", "state_get", Parse(R"({"keys":["a"]})"));
  ASSERT_TRUE(r.success()) << r.raw;
  // When none of the keys has a value the data as a whole is null, yet the call succeeds.
  EXPECT_TRUE(r.data().isNull()) << r.raw;
  EXPECT_EQ(Call("ULVO.QXC.Cluster", "state_get", Parse(R"({"keys":"a"})")).error_code(), 402);
  EXPECT_EQ(Call("ULVO.QXC.Cluster", "state_get", Parse("{}")).error_code(), 402);

  ASSERT_EQ(Service("statekeeper", UlvoQXC::kServiceStop), 0);
  r = Call("ULVO.QXC.Cluster", "state_get", Parse(R"({"keys":["b"]})"));
  // "b" had a value a moment ago, so 519 comes from the stopped daemon and not from a missing key.
  // The daemon stays down afterwards; a test that needs it has to start it, as this one does.
  EXPECT_EQ(r.error_code(), 519) << r.raw;
}

TEST_F(ClusterServices, UdcGateAllowsOncePerWeek) {
  // Clears the stamp so that the first check sees a cluster where UDC never ran.
  ASSERT_EQ(c_->RunIn(0,
                      [] {
                        return DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath)
                            .RmDirForce(DB::_k::udc_timestamp);
                      }),
            0);
  auto udc = [] { return Call("ULVO.QXC.Cluster", "udc_check", Json::Value(Json::objectValue)); };

  // Never run: allowed, and now is stored.
  long long before = static_cast<long long>(std::time(nullptr));
  auto r = udc();
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data(), Parse(R"({"allow_udc":1})"));
  // The stamp is in whole seconds and must lie between the clock readings taken before and after
  // the call.
  long long stored = std::stoll(GetController());
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, static_cast<long long>(std::time(nullptr)));
  // The first check used up this week's turn by storing its time, so a second one right after it
  // is refused.
  r = udc();
  EXPECT_EQ(r.data(), Parse(R"({"allow_udc":0})")) << r.raw;

  // 604800 is 7 * 86400 seconds. Exactly one week is still refused and one second more is allowed.
  // A stamp in the future is refused too, while text that is no number counts as never run.
  struct Case {
    long long age;  // seconds before now; negative: in the future
    const char* text;
    int allow;
  };
  // The age window is measured against the handler's clock: a boundary case
  // is only asserted when the second did not change around the call.
  for (const Case& k : {Case{604800, nullptr, 0}, Case{604801, nullptr, 1}, Case{-3600, nullptr, 0},
                        Case{0, "garbage", 1}}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      long long now = static_cast<long long>(std::time(nullptr));
      std::string text = k.text ? k.text : std::to_string(now - k.age);
      ASSERT_EQ(SetController(text), 0);
      r = udc();
      // If the second changed, an age of 604800 may have been seen as 604801 and the answer would
      // prove nothing, so the case is tried again. The garbage text does not depend on the clock
      // and needs no retry.
      if (static_cast<long long>(std::time(nullptr)) != now && k.text == nullptr) continue;
      ASSERT_TRUE(r.success()) << r.raw;
      EXPECT_EQ(r.data()["allow_udc"], k.allow) << text;
      // A granted check replaces the stamp with the present time. A refused one must leave it
      // alone, or repeated checks would keep pushing the next permitted run further away.
      if (k.allow == 1) {
        EXPECT_NE(GetController(), text) << "overwritten";
      } else {
        EXPECT_EQ(GetController(), text);
      }
      break;
    }
  }
  // The stamp one hour ahead gives a negative age, -3600, and the log reports it with its sign.
  EXPECT_TRUE(std::regex_search(c_->LogContents(0), std::regex(R"(-36\d\d secs since last UDC in cluster\.)")))
      << c_->LogContents(0);
}

class Reservations : public ClusterServices {
 protected:
  // Builds a guest id from a number, so 1 gives an id ending in 000000000001, and stores the
  // configuration under it. The same number again replaces the configuration. A null one is not
  // stored, which leaves an id without any record.
  static std::string StoreGuest(int n, const Json::Value& conf) {
    char id[64];
    std::snprintf(id, sizeof(id), "00000000-0000-4000-8000-%012d", n);
    std::string gid = id;
    if (!conf.isNull()) {
      EXPECT_EQ(c_->RunIn(0, [&] { return DB::Dashboard(DB::DashCate::Guest, gid).Set(conf, DB::_k::object); }),
                0);
    }
    return gid;
  }
  // As the tests use them, action 1 releases, 2 reserves, 3 changes to the stored configuration
  // and 4 queries.
  static CallResult Manip(const std::string& id, int action, int app = 1) {
    Json::Value p;
    p["guestid"] = id;
    p["action"] = action;
    p["app"] = app;
    return Call("ULVO.QXC.Resource", "manipulate", p);
  }
  // Takes JSON values rather than numbers so that a test can pass a wrong type, such as the string
  // "1".
  static Json::Value Conf(const Json::Value& vcpu, const Json::Value& vram, const Json::Value& pins,
                          const Json::Value& weight) {
    Json::Value c(Json::objectValue);
    c["vcpu_num"] = vcpu;
    c["vram_size"] = vram;
    c["cpu_pin_num"] = pins;
    c["cpu_weight"] = weight;
    return c;
  }
};

TEST_F(Reservations, BadConfigurationsAnswer500) {
  struct Case {
    Json::Value conf;
  };
  // One value is wrong in each row: weight just below 8 and just above 1024, a string for the
  // processor count, negative pins, no processor, no memory. The limits 8 and 1024 themselves are
  // accepted in the next test.
  const Json::Value bad[] = {Conf(1, 512, 0, 7),    Conf(1, 512, 0, 1025), Conf("1", 512, 0, 8),
                             Conf(1, 512, -1, 8),   Conf(0, 512, 0, 8),    Conf(1, 0, 0, 8),
                             Json::Value()};  // last: no configuration at all
  // Ids start at 101, clear of the guests 1 to 3 of the other tests. A fresh id for each row also
  // ties the log line checked below to that row.
  int n = 100;
  for (const Json::Value& conf : bad) {
    const std::string id = StoreGuest(++n, conf);
    // Reserving and changing both read the stored configuration, so both must refuse it.
    for (int action : {2, 3}) {
      auto r = Manip(id, action);
      EXPECT_EQ(r.error_code(), 500) << conf << r.raw;
      EXPECT_TRUE(r.data().isNull());
    }
    EXPECT_NE(c_->LogContents(0).find("Failed to get guest conf [" + id + "]"), std::string::npos);
  }
}

TEST_F(Reservations, ReserveQueryChangeRelease) {
  const std::string a = StoreGuest(1, Conf(2, 512, 0, 8));
  const std::string b = StoreGuest(2, Conf(1, 256, 1, 1024));

  auto r = Manip(a, 2);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  ASSERT_TRUE(Manip(b, 2).success());
  r = Manip(a, 4);
  ASSERT_TRUE(r.success()) << r.raw;
  // More memory is held than the guest was given. The figures fit 64 MiB plus 8 for each virtual
  // processor: 512 + 64 + 2 * 8 = 592 here, and 256 + 64 + 8 = 328 for b.
  EXPECT_EQ(r.data(), Parse(R"({"mem_reserved":592,"core_reserved":2,"pin_reserved":0,"weight_reserved":8})"));
  r = Manip(b, 4);
  EXPECT_EQ(r.data(), Parse(R"({"mem_reserved":328,"core_reserved":1,"pin_reserved":1,"weight_reserved":1024})"));

  // Two pins in all: a's ask for two more finds only one free. The other
  // items are granted; the pins keep what a held.
  StoreGuest(1, Conf(4, 1024, 2, 512));
  r = Manip(a, 3);
  EXPECT_EQ(r.error_code(), 2100) << r.raw;
  // 2100 means that at least one item was refused; the flags tell which. The call is not all or
  // nothing: items marked 1 are in force already, as the query after it shows.
  EXPECT_EQ(r.data(), Parse(R"({"cpu_manip":1,"cpu_pin_manip":0,"cpu_weight_manip":1,"memory_manip":1})"));
  r = Manip(a, 4);
  EXPECT_EQ(r.data(), Parse(R"({"mem_reserved":1120,"core_reserved":4,"pin_reserved":0,"weight_reserved":512})"));

  // Releasing b frees its pin; a's change then holds.
  ASSERT_TRUE(Manip(b, 1).success());
  EXPECT_EQ(Manip(b, 4).data(), Parse(R"({"mem_reserved":0,"core_reserved":0,"pin_reserved":0,"weight_reserved":0})"));
  // The stored configuration has not changed since the refused attempt. With b's pin back both
  // pins are free, and the same request now succeeds.
  EXPECT_TRUE(Manip(a, 3).success());
  EXPECT_TRUE(Manip(a, 1).success());
  EXPECT_TRUE(Manip(a, 1).success());  // nothing left to release

  // Memory beyond the host's 4096 MiB is not granted.
  const std::string big = StoreGuest(3, Conf(1, 5000, 0, 8));
  // The 5000 MiB exceed 4096 even before any overhead. The processor share is granted all the
  // same, so the release below is needed to give it back.
  r = Manip(big, 2);
  EXPECT_EQ(r.error_code(), 2100);
  EXPECT_EQ(r.data()["memory_manip"], 0);
  EXPECT_EQ(r.data()["cpu_manip"], 1);
  EXPECT_TRUE(Manip(big, 1).success());

  // The reservations are kept in the store under the host's id, where any
  // member reads them.
  ASSERT_TRUE(Manip(a, 2).success());
  const std::string host = c_->host(0).host_id;
  EXPECT_EQ(c_->RunIn(0,
                      [&] {
                        std::string v;
                        // Starts at -1 so that a total which was never filled in cannot pass.
                        int64_t held = -1;
                        return UlvoQXC::EtcdClient().Get("/talvenor/reservation/" + host + "/" + a + "/1", &v) ==
                                           UlvoQXC::kEtcdOk &&
                                       UlvoQXC::Utils::ReservationManageTotalMemMBOn(host, held) == 0 &&
                                       held == 1120
                                   ? 0
                                   : 1;
                      }),
            0);
  // Leaves the host with nothing reserved for the tests that follow.
  EXPECT_TRUE(Manip(a, 1).success());
}

TEST_F(Reservations, BadRequestsAnswer402) {
  const std::string a = StoreGuest(1, Conf(2, 512, 0, 8));
  // Values just outside the valid actions 1 to 4, and a negative one.
  for (int action : {0, 5, -1}) EXPECT_EQ(Manip(a, action).error_code(), 402) << action;
  EXPECT_NE(c_->LogContents(0).find("Bad parameter: 5"), std::string::npos);
  EXPECT_EQ(Manip("not-a-uuid", 4).error_code(), 402);
  EXPECT_EQ(Manip("'; DROP TABLE reservation; --", 4).error_code(), 402);
  // Id and action are valid here; the missing "app" is what makes the request bad.
  EXPECT_EQ(Call("ULVO.QXC.Resource", "manipulate", Parse(R"({"guestid":")" + a + R"(","action":4})"))
                .error_code(),
            402);
}

// Callback for libcurl, used for headers and body alike. It has to return the full number of bytes
// it was given, since any other count makes libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs inside the host: posts `body` to the local web API with the cluster
// credential; {"status","headers"} and the answer body written to `file`.
Json::Value PostInHost(const std::string& body, const std::string& key, const std::string& file) {
  // Stays an empty object when the request cannot be made or completed; the caller then reads a
  // status of 0 instead of 200.
  Json::Value out(Json::objectValue);
  CURL* c = curl_easy_init();
  if (!c) return out;
  std::string headers, answer;
  curl_slist* hl = curl_slist_append(nullptr, "Content-Type: application/json");
  hl = curl_slist_append(hl, ("X-Talvenor-Cluster: " + key).c_str());
  // The credential counts only over member TLS (this host's identity; its
  // certificate names its cluster address, any member's is taken here).
  UlvoQXC::MemberTlsClient tls;
  std::string why;
  curl_slist* connect_to = nullptr;
  if (!UlvoQXC::MemberTlsLoad(&tls, &why)) return out;
  const std::string url =
      UlvoQXC::MemberTlsSetup(c, &tls, "127.0.0.1", 5001, &connect_to) + "/webapi/entry.cgi";
  tls.peer_ip.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps a proxy set in the environment from taking the request, which is meant for the loopback
  // address.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  // libcurl keeps this pointer and does not copy the text, so body must stay alive until the
  // transfer is over.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  // An HTTP error status is also CURLE_OK, so the status is handed back for the caller to judge.
  if (curl_easy_perform(c) == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    out["status"] = static_cast<Json::Int64>(status);
    out["headers"] = headers;
    std::ofstream(file, std::ios::binary) << answer;
  }
  // The lists were in use by the handle during the transfer and are freed only after it.
  curl_slist_free_all(hl);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(c);
  return out;
}

TEST_F(ClusterServices, ClusterLogSequenceAndDownload) {
  auto r = Call("ULVO.QXC.CLog", "get_seq_num", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_TRUE(r.data()["add_seq_num"].isIntegral() && r.data()["del_seq_num"].isIntegral()) << r.raw;
  // Taken as a starting point because the log may already hold entries; the test then expects
  // exactly one more.
  const long long add_before = r.data()["add_seq_num"].asInt64();

  // The process id sets this run's entry apart from those of other runs.
  const std::string marker = "cluster-services-marker-" + std::to_string(::getpid());
  ASSERT_EQ(c_->RunIn(0, [&] { return UlvoQXC::ClusterLogAdd("admin", 3, "%s", marker.c_str()) == 0 ? 0 : 1; }),
            0);
  r = Call("ULVO.QXC.CLog", "get_seq_num", Json::Value(Json::objectValue));
  EXPECT_EQ(r.data()["add_seq_num"].asInt64(), add_before + 1) << r.raw;

  const std::string file = c_->host(0).root + "/../download.sql";
  const std::string body = R"({"api":"ULVO.QXC.CLog","version":1,"method":"download","params":{}})";
  for (int round = 0; round < 2; ++round) {  // each download makes and removes its own copy
    Json::Value got;
    const std::string key = c_->cluster_key();
    ASSERT_TRUE(c_->RunInJson(0, [&] { return PostInHost(body, key, file); }, &got));
    ASSERT_EQ(got["status"].asInt(), 200) << got;
    const std::string headers = got["headers"].asString();
    // HTTP header names may come in any case, hence the case-blind match.
    EXPECT_TRUE(std::regex_search(headers, std::regex("content-disposition: attachment; filename=log\\.sql",
                                                      std::regex::icase)))
        << headers;
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string db = ss.str();
    // An SQLite file begins with these 15 characters and a zero byte. The explicit length 16 keeps
    // the zero byte in the string.
    EXPECT_EQ(db.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
    // SQLite stores text as plain bytes, so the marker can be found without opening the database.
    EXPECT_NE(db.find(marker), std::string::npos);
    // The copy made for the download must be gone from the host's /tmp once the answer is
    // complete, in the second round as in the first.
    for (const auto& e : std::filesystem::directory_iterator(c_->host(0).root + "/tmp")) {
      EXPECT_EQ(e.path().filename().string().rfind("clusterlog-", 0), std::string::npos)
          << e.path() << c_->LogContents(0);
    }
  }
  std::filesystem::remove(file);
}

// A minimal SMTP server on 127.0.0.1 inside a host's network namespace:
// accepts every message and keeps the envelope and data of each.
class SmtpListener {
 public:
  struct Mail {
    std::vector<std::string> rcpt;
    std::string data;
  };
  // Returns only after the thread has its socket listening or has failed to get one, so port() is
  // settled when the constructor ends; 0 means failure.
  explicit SmtpListener(const std::string& netns) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, netns] {
      int nsfd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      // setns moves the calling thread alone, so the rest of the test stays in its own namespace.
      // The socket belongs to the namespace in which it is created, hence the work is done on this
      // thread.
      bool ok = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
      if (nsfd >= 0) ::close(nsfd);
      if (ok) fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(a);
      // The port in the address is 0, so the kernel picks a free one at bind, and getsockname
      // reads back which.
      if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port_ = ntohs(a.sin_port);
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        // Set on failure as well, or the constructor would wait for ever.
        ready = true;
      }
      cv.notify_one();
      if (port_ > 0) Serve();
    });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return ready; });
  }
  // An idle thread sees the flag within the 100 ms of its poll. The socket is closed after the
  // join because the thread uses it until then.
  ~SmtpListener() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<Mail> mails() {
    std::lock_guard<std::mutex> lk(mu_);
    return mails_;
  }
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counts connections even if no mail follows, so a test can show that nobody connected at
      // all.
      ++connections_;
      Session(c);
      ::close(c);
    }
  }
  // Takes one line off the front of buf, without its CR LF, and reads more only when no whole line
  // is there. Bytes past the line stay in buf for the next call, since one read may bring several
  // commands. Ten seconds of silence, an error or a closed connection gives false.
  static bool ReadLine(int c, std::string* buf, std::string* line) {
    for (;;) {
      size_t nl = buf->find("\r\n");
      if (nl != std::string::npos) {
        *line = buf->substr(0, nl);
        buf->erase(0, nl + 2);
        return true;
      }
      char tmp[4096];
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = ::read(c, tmp, sizeof(tmp));
      if (n <= 0) return false;
      buf->append(tmp, static_cast<size_t>(n));
    }
  }
  static void Say(int c, const std::string& s) {
    std::string t = s + "\r\n";
    (void)!::write(c, t.data(), t.size());
  }
  void Session(int c) {
    std::string buf, line;
    Mail m;
    Say(c, "220 test ESMTP");
    while (ReadLine(c, &buf, &line)) {
      std::string up = line.substr(0, 4);
      // SMTP commands may come in any case. The cast to unsigned char is needed because toupper is
      // undefined for negative values.
      for (char& ch : up) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      if (up == "EHLO" || up == "HELO") {
        Say(c, "250 test");
      } else if (up == "MAIL") {
        Say(c, "250 ok");
      } else if (up == "RCPT") {
        size_t b = line.find('<'), e = line.rfind('>');
        m.rcpt.push_back(b != std::string::npos && e > b ? line.substr(b + 1, e - b - 1) : line);
        Say(c, "250 ok");
      } else if (up == "DATA") {
        // A line with a single dot ends the message. The lines before it are stored as they came,
        // joined by plain newlines.
        Say(c, "354 go");
        while (ReadLine(c, &buf, &line) && line != ".") m.data += line + "\n";
        {
          std::lock_guard<std::mutex> lk(mu_);
          mails_.push_back(m);
        }
        // Starts afresh so that a second message on the same connection does not inherit the
        // recipients of the first.
        m = Mail();
        Say(c, "250 queued");
      } else if (up == "QUIT") {
        Say(c, "221 bye");
        return;
      } else {
        Say(c, "250 ok");
      }
    }
  }

  // Started in the constructor's body, when the members declared after it already have their
  // initial values.
  std::thread thread_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<Mail> mails_;
};

class Notifications : public ClusterServices {
 protected:
  static void WriteFile(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    const std::string path = c_->host(0).root + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  static void InstallTool() {
    // The tool is expected beside the test binary, wherever that was built, and is copied to the
    // place under the host's root where the test expects it to be run.
    const std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ulvonxonotify";
    const std::string dst = c_->host(0).root + "/usr/ulvo/bin/ulvonxonotify";
    std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
    std::filesystem::copy_file(bin, dst, std::filesystem::copy_options::overwrite_existing);
    ::chmod(dst.c_str(), 0755);
  }
  // The argument lists the tool recorded since `from` lines.
  static std::vector<Json::Value> ToolCalls() {
    // Each line is one call. All calls so far are returned, so a caller compares the count with an
    // earlier one; a log that does not exist yet gives an empty list.
    std::ifstream in(c_->host(0).root + "/var/log/talvenor/nxonotify.log");
    std::vector<Json::Value> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(Parse(line)["argv"]);
    return out;
  }
  static int SetNotify(const Json::Value& settings) {
    return c_->RunIn(0, [=] {
      return DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath).Set(settings, "notify_setting");
    });
  }
};

TEST_F(Notifications, DesktopNotificationArguments) {
  InstallTool();
  WriteFile("/var/packages/Talvenor/target/ui/texts/enu/strings", "vm_started=Guest %0 started on %2\n");
  WriteFile("/var/packages/Talvenor/target/ui/texts/ger/strings", "vm_started=Gast %0 gestartet\n");
  WriteFile("/etc/secret/strings", "x=never shown\n");
  const std::string tool = "/usr/ulvo/bin/ulvonxonotify";
  auto nxo = [](const std::string& msg, const Json::Value& hash) {
    Json::Value p;
    p["msg"] = msg;
    p["hash_param"] = hash;
    return Call("ULVO.QXC.Notify", "notify_nxo", p);
  };
  // The arguments expected before the positional values: the tool itself, four fixed ones and the
  // finished text.
  auto head = [&](const std::string& text) {
    Json::Value a(Json::arrayValue);
    for (const char* s : {"-c", "ULVO.UDX.Talvenor.Application", "@administrators", "app:displayname"}) a.append(s);
    Json::Value full(Json::arrayValue);
    full.append(tool);
    for (const auto& v : a) full.append(v);
    full.append(text);
    return full;
  };
  struct Case {
    std::string maillang;  // "" : no key
    std::string msg;
    std::string hash;
    std::vector<std::string> tail;  // text, then positional values
  };
  // A placeholder without a value stays in the text, like %2 in the second case. The positional
  // values run from %0 up to the first gap: with %0 and %2 given, just the first is passed. An
  // absent language or "def" uses the enu texts, and an unknown tag is shown as it stands.
  const std::vector<Case> cases = {
      {"maillang=def", "vm_started", R"({"%0":"vm1","%2":"x"})", {"Guest vm1 started on x", "vm1"}},
      {"", "vm_started", R"({"%0":"a","%1":"b","":"skipped"})", {"Guest a started on %2", "a", "b"}},
      {"maillang=ger", "vm_started", R"({"%0":"g"})", {"Gast g gestartet", "g"}},
      {"maillang=ger", "no_such_tag", R"({})", {"no_such_tag"}},
      // Tags and languages are keys only: no path reaches the file system.
      {"maillang=../../../etc/secret", "x", R"({})", {"x"}},
      {"maillang=enu", "../../../../../etc/secret/strings", R"({})", {"../../../../../etc/secret/strings"}},
  };
  size_t seen = ToolCalls().size();
  for (const Case& k : cases) {
    // Rewritten for each case while the host runs, so the language has to be read anew for each
    // notification.
    WriteFile("/etc/ulvoinfo.conf", k.maillang + "\n");
    auto r = nxo(k.msg, Parse(k.hash));
    ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
    auto calls = ToolCalls();
    ASSERT_EQ(calls.size(), seen + 1) << k.msg;
    Json::Value want = head(k.tail[0]);
    for (size_t i = 1; i < k.tail.size(); ++i) want.append(k.tail[i]);
    EXPECT_EQ(calls.back(), want) << k.maillang << " " << k.msg;
    seen = calls.size();
  }
  EXPECT_EQ(nxo("vm_started", Json::Value("x")).error_code(), 402);
  Json::Value p;
  p["hash_param"] = Json::Value(Json::objectValue);
  EXPECT_EQ(Call("ULVO.QXC.Notify", "notify_nxo", p).error_code(), 402);

  // Without the tool the notification fails.
  std::filesystem::remove(c_->host(0).root + tool);
  EXPECT_EQ(nxo("vm_started", Parse("{}")).error_code(), 1400);
}

TEST_F(Notifications, MailGoesToTheClusterRecipients) {
  SmtpListener smtp(c_->host(0).netns);
  ASSERT_GT(smtp.port(), 0);
  std::filesystem::remove(c_->host(0).root + "/etc/talvenor/mail.conf");
  Json::Value mp;
  mp["msg"] = "vm_started";
  mp["hash_param"] = Parse(R"({"%0":"vm9"})");
  // Without mail.conf both calls answer 1401, before any connection is tried.
  EXPECT_EQ(Call("ULVO.QXC.Notify", "notify_mail", mp).error_code(), 1401);
  EXPECT_EQ(Call("ULVO.QXC.Notify", "get_smtp_setting", Json::Value(Json::objectValue)).error_code(), 1401);

  // recipient1 is there to be ignored: the recipients asserted below come from the cluster's
  // notify_setting alone.
  WriteFile("/etc/talvenor/mail.conf",
            "smtp_server=127.0.0.1\nsmtp_port=" + std::to_string(smtp.port()) +
                "\nsmtp_user=mailer\nsender=nas@example.com\nrecipient1=old@example.com\n",
            0600);
  WriteFile("/var/packages/Talvenor/target/ui/texts/enu/strings", "vm_started=Guest %0 started\n");
  auto r = Call("ULVO.QXC.Notify", "get_smtp_setting", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data(), Parse(R"({"server":"127.0.0.1","user":"mailer"})"));

  // Disabled: nothing is sent.
  ASSERT_EQ(SetNotify(Parse(R"({"enable_mail":false,"mail_recipient":["a@example.com"]})")), 0);
  r = Call("ULVO.QXC.Notify", "notify_mail", mp);
  ASSERT_TRUE(r.success()) << r.raw;
  // The call succeeds although mail is turned off; the connection count proves that the server was
  // not even contacted.
  EXPECT_EQ(smtp.connections(), 0);

  const std::string longest(300, 'r');
  Json::Value settings = Parse(R"({"enable_mail":true,"subject_prefix":"[cl]"})");
  settings["mail_recipient"].append(longest);
  settings["mail_recipient"].append("b@example.com");
  settings["mail_recipient"].append("third@example.com");
  ASSERT_EQ(SetNotify(settings), 0);
  r = Call("ULVO.QXC.Notify", "notify_mail", mp);
  ASSERT_TRUE(r.success()) << r.raw;
  auto mails = smtp.mails();
  ASSERT_EQ(mails.size(), 1u) << c_->LogContents(0);
  // The 300 characters are cut to 255, and of three recipients the first two are addressed.
  EXPECT_EQ(mails[0].rcpt, (std::vector<std::string>{longest.substr(0, 255), "b@example.com"}));
  // The subject is the prefix, a space and the text with %0 replaced by vm9.
  EXPECT_NE(mails[0].data.find("Subject: [cl] Guest vm9 started"), std::string::npos) << mails[0].data;

  // One recipient: the second is empty and not addressed.
  ASSERT_EQ(SetNotify(Parse(R"({"enable_mail":true,"mail_recipient":["one@example.com"]})")), 0);
  ASSERT_TRUE(Call("ULVO.QXC.Notify", "notify_mail", mp).success());
  mails = smtp.mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].rcpt, (std::vector<std::string>{"one@example.com"}));

  ASSERT_TRUE(Call("ULVO.QXC.Notify", "send_testmail", Json::Value(Json::objectValue)).success());
  // The test mail goes out with the settings stored last and adds one message to the two already
  // received.
  EXPECT_EQ(smtp.mails().size(), 3u);
  mp["hash_param"] = Json::Value(Json::arrayValue);
  EXPECT_EQ(Call("ULVO.QXC.Notify", "notify_mail", mp).error_code(), 402);
}

}  // namespace
