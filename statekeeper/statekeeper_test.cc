// Runs the real daemon as a child process in a network namespace of its own
// (so its abstract socket names are private to the test) with a temporary
// host root, and talks to it over its sockets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <zmq.hpp>

#include "qxc/state/stated.h"
#include "talvenor/json_util.h"

// Checks a key-value daemon from the outside: its JSON replies, its broadcasts, the two files it
// saves and what it recovers from them. A test starts the daemon through the fixture's Start,
// sends requests with Send or a StatedConnection, or with raw ZeroMQ sockets where framing or
// pipelining matters, and compares replies, files and log with what it expects. Most expectations
// hang on one counter, which rises by one with each applied change, is read from a dump as a base
// and must carry on across restarts. Restart tests call Stop and Start again on the same temporary
// root, so the files left by one daemon are the next one's input.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using UlvoQXC::State::StatedConnection;

// Gives an empty string when the file can't be opened, so a missing file shows up as a failed
// comparison or parse in the caller, not as an error here.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Uses EXPECT because ASSERT needs a function returning void. Bad text is recorded as a failure,
// but the caller still gets a value and runs on.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
  return v;
}

// Owns one daemon process, one client connection and one temporary folder per test. Helpers that
// can fail fatally only end themselves, so tests wrap Start in ASSERT_NO_FATAL_FAILURE to stop
// with it.
class StatekeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that a skipped test has neither a folder nor a daemon. TearDown still runs
    // then and copes with both being unset.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    // Only this thread (and the daemon and sockets it starts) moves.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    // Must be a writable array: mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/statekeeper-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    // The state files go into this folder, which has to exist before the daemon starts; one test
    // removes it to make saving fail.
    fs::create_directories(root_ + "/tmp");
    ::chmod((root_ + "/tmp").c_str(), 01777);
    log_ = dir_ + "/log";
  }

  void TearDown() override {
    conn_.reset();
    // Stop also waits for the process to end, so the daemon can no longer write into the folder
    // when it is removed next.
    Stop(SIGKILL);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string DataPath() const { return root_ + "/tmp/qxc.stated.data"; }
  std::string IndexPath() const { return root_ + "/tmp/qxc.stated.index"; }

  // Starts a daemon; returns its pid.
  pid_t Spawn() {
    // The environment and argument arrays are built before the fork. The test process may have
    // messaging threads, and a child forked from it could hang on a lock one of them held if it
    // allocated memory before execve.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      // rfind with position 0 gives 0 for a string that starts with the prefix and npos otherwise,
      // so a variable is copied only when it matches neither prefix. The inherited settings are
      // thus replaced instead of appearing twice.
      if (s.rfind("TALVENOR_ROOT=", 0) && s.rfind("TALVENOR_LOG_FILE=", 0)) env.push_back(s);
    }
    env.push_back("TALVENOR_ROOT=" + root_);
    env.push_back("TALVENOR_LOG_FILE=" + log_);
    std::vector<char*> envp;
    // The pointers are taken only once env is complete, since a later push_back could move the
    // strings and leave these dangling. The array ends with a null pointer because execve finds
    // its end that way.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(STATEKEEPER_BIN), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(STATEKEEPER_BIN, argv, envp.data());
      ::_exit(127);
    }
    // A failed fork comes back as -1, which Start rejects. A failed execve shows up later as a
    // child that exited with 127.
    return pid;
  }

  // Starts the daemon and waits (bounded) until it answers.
  void Start() {
    // The pid is stored before anything is checked, so that TearDown can end the process even when
    // the rest of Start fails.
    pid_ = Spawn();
    ASSERT_GT(pid_, 0);
    // A daemon that loads a large store on a busy machine may take a while:
    // the bound is on time, not on tries.
    // Each try waits twice as long as the one before (up to 3 s): a daemon
    // that answers more slowly than a try waits would otherwise get a new
    // request on every try and never catch up with them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int wait_ms = 100;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      // With WNOHANG, 0 means the child is still running. A daemon that dies during startup ends
      // the wait at once, with its log in the message, instead of using up the two minutes.
      ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "daemon exited: " << status << "\n"
                                                      << ReadText(log_);
      // Each try gets a new connection, which replaces the one of the try before.
      conn_ = std::make_unique<StatedConnection>();
      conn_->SetTimeout(wait_ms);
      Json::Value reply;
      // Connecting may fail while the daemon is not listening yet.
      if (conn_->Init(conn_->Endpoint()) != 0) {
        ::usleep(20000);
        // A refused connection keeps wait_ms as it is: only tries that reached the daemon and got
        // no answer lengthen the wait.
        continue;
      }
      // A dump is used as the probe because it changes nothing: neither the store nor the counter
      // moves, whatever the number of tries.
      if (conn_->Call(Dump(), &reply) == 0) {
        conn_->SetTimeout(3000);
        return;
      }
      // The waits run 100, 200, 400, 800, 1600 and then 3000 ms, as 3200 is cut to the cap.
      wait_ms = std::min(wait_ms * 2, 3000);
    }
    FAIL() << "daemon never answered";
  }

  // Stops the daemon; returns its wait status.
  int Stop(int sig = SIGTERM) {
    // Stays 0 when no daemon is running, so calling Stop a second time does no harm.
    int status = 0;
    // The guard matters beyond tidiness: kill with pid -1 signals every process the caller may
    // signal, and these tests run as root.
    if (pid_ > 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, &status, 0);
      // Once waited for, the pid may be given to another process, so it is forgotten here.
      pid_ = -1;
    }
    return status;
  }

  static Json::Value Dump() { return Parse(R"({"act":1,"key":"","val":""})"); }

  // Sends raw text; the reply object, or null when none came.
  Json::Value Send(const std::string& text, int timeout_ms = 3000) {
    // The timeout holds for this one request and is then set back to 3000 ms, the value Start
    // leaves behind. Tests that expect silence pass a short one, because they always wait it out
    // in full.
    conn_->SetTimeout(timeout_ms);
    std::string reply;
    Json::Value out;
    if (conn_->Request(text, &reply) == 0) out = Parse(reply);
    conn_->SetTimeout(3000);
    return out;
  }

  std::string dir_, root_, log_;
  pid_t pid_ = -1;
  std::unique_ptr<StatedConnection> conn_;
};

// Replaces each "N+d" by base + d.
std::string WithBase(const std::string& text, uint64_t base) {
  // With a base of 10, "retidx":N+3 becomes "retidx":13. The tables can so be written without
  // knowing how many changes came before them. Text without such a mark passes through unchanged.
  static const std::regex re("N\\+([0-9]+)");
  std::string out;
  auto it = std::sregex_iterator(text.begin(), text.end(), re);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    // Copies the stretch between the previous match and this one; what follows the last match is
    // added at the return.
    out += text.substr(last, it->position() - last);
    out += std::to_string(base + std::stoull((*it)[1].str()));
    last = it->position() + it->length();
  }
  return out + text.substr(last);
}

// Runs one table of requests in order against one daemon, then checks the same history three more
// ways: in the broadcasts, in the files and in the log. The steps build on each other, so
// inserting a change shifts the N values after it and the totals at the end.
TEST_F(StatekeeperTest, ActionsRepliesAndBroadcasts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Send(R"({"act":1,"key":"","val":""})"),
            Parse(R"({"retcode":0,"retval":{},"retidx":0})"));

  // Subscribe, and wait (bounded) until the subscription is in effect.
  zmq::context_t ctx(1);
  zmq::socket_t sub(ctx, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(UlvoQXC::State::kStatedBroadcastEndpoint);
  bool synced = false;
  // A subscriber misses what was published before its subscription reached the publisher, so
  // "sync" is set again and again until one broadcast arrives, for at most 100 waits of 100 ms.
  for (int i = 0; i < 100 && !synced; ++i) {
    ASSERT_EQ(conn_->Set("sync", "x"), 0);
    zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
    synced = zmq::poll(&item, 1, std::chrono::milliseconds(100)) > 0;
  }
  ASSERT_TRUE(synced);
  // Read only after the last "sync", because each of those sets moved the counter too.
  uint64_t base = Send(R"({"act":1,"key":"","val":""})")["retidx"].asUInt64();

  // Some rules the table fixes: setting the same value again still counts (N+1, then N+2); a read
  // gives the entry's own counter, not the latest one; action 5 answers 2 when the given idx is
  // below the entry's, as N+1 is below N+2, and 0 when it is equal or higher; a delete answers
  // with retidx 0 although it uses up a number.
  struct Step {
    const char* request;
    const char* reply;  // nullptr: no reply at all
  } steps[] = {
      {R"({"act":3,"key":"k","val":"a"})", R"({"retcode":0,"retval":"a","retidx":N+1})"},
      {R"({"act":3,"key":"k","val":"a"})", R"({"retcode":0,"retval":"a","retidx":N+2})"},
      {R"({"act":2,"key":"k","val":""})", R"({"retcode":0,"retval":"a","retidx":N+2})"},
      {R"({"act":2,"key":"none","val":""})", R"({"retcode":1,"retval":"","retidx":0})"},
      {R"({"act":6,"key":"k","val":"v","objkey":"m"})", R"({"retcode":3,"retval":"","retidx":0})"},
      {R"({"act":5,"key":"k","val":"","idx":N+1})", R"({"retcode":2,"retval":"","retidx":N+2})"},
      {R"({"act":5,"key":"k","val":"","idx":N+2})", R"({"retcode":0,"retval":"","retidx":N+2})"},
      {R"({"act":5,"key":"k","val":"","idx":N+3})", R"({"retcode":0,"retval":"","retidx":N+2})"},
      {R"({"act":5,"key":"none","val":"","idx":1})", R"({"retcode":1,"retval":"","retidx":0})"},
      {R"({"act":5,"key":"k","val":""})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":5,"key":"k","val":"","idx":"5"})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":5,"key":"k","val":"","idx":-1})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":4,"key":"none","val":""})", R"({"retcode":1,"retval":"","retidx":0})"},
      {R"({"act":0,"key":"k","val":""})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":7,"key":"k","val":""})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":-1,"key":"k","val":""})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":"3","key":"k","val":"b"})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":3,"key":"k","val":{"x":"b"}})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":3,"key":7,"val":"b"})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":6,"key":"k","val":"b"})", R"({"retcode":-1,"retval":"","retidx":0})"},
      {R"({"act":2,"key":"k"})", nullptr},
      {R"({"act":2,"val":""})", nullptr},
      {R"({{not json)", nullptr},
      {R"([1,2])", nullptr},
      {"", nullptr},
      {R"({"act":6,"key":"o","val":"v","objkey":"m"})",
       R"({"retcode":0,"retval":"v","retidx":N+3})"},
      {R"({"act":6,"key":"o","val":"w","objkey":"n"})",
       R"({"retcode":0,"retval":"w","retidx":N+4})"},
      {R"({"act":2,"key":"o","val":""})",
       R"({"retcode":0,"retval":{"m":"v","n":"w"},"retidx":N+4})"},
      {R"({"act":2,"key":"k","val":""})", R"({"retcode":0,"retval":"a","retidx":N+2})"},
      {R"({"act":4,"key":"k","val":""})", R"({"retcode":0,"retval":"","retidx":0})"},
      {R"({"act":2,"key":"k","val":""})", R"({"retcode":1,"retval":"","retidx":0})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.request);
    // Silence can only be judged by waiting, hence the short timeout. The next step then also
    // shows that the dropped message did not stop the daemon from answering.
    if (s.reply == nullptr) {
      EXPECT_TRUE(Send(s.request, 300).isNull());
    } else {
      // Both sides are compared as parsed JSON, so spacing and member order in the reply don't
      // matter.
      EXPECT_EQ(Send(WithBase(s.request, base)), Parse(WithBase(s.reply, base)));
    }
  }

  // Every change, and nothing else, was broadcast in order.
  ASSERT_EQ(conn_->Set("end", "x"), 0);
  std::vector<std::pair<std::string, std::string>> seen;
  for (;;) {
    std::vector<zmq::message_t> parts;
    zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
    // The limit turns a lost broadcast into a failure instead of a recv that blocks for good.
    ASSERT_GT(zmq::poll(&item, 1, std::chrono::seconds(10)), 0);
    zmq::message_t key, num;
    ASSERT_TRUE(sub.recv(key));
    // A broadcast is exactly two parts, the key and the counter as decimal text.
    ASSERT_TRUE(key.more());
    ASSERT_TRUE(sub.recv(num));
    ASSERT_FALSE(num.more());
    // Several "sync" sets may have been broadcast before the first was noticed, so leftovers can
    // still be queued here.
    if (key.to_string() == "sync") continue;
    if (key.to_string() == "end") break;
    seen.emplace_back(key.to_string(), num.to_string());
  }
  // Five changes: two sets of "k", two members put into "o" and the delete of "k", which is
  // broadcast like a set with its own number, N+5. Refused requests and the failed delete of
  // "none" leave no trace.
  std::vector<std::pair<std::string, std::string>> want = {{"k", std::to_string(base + 1)},
                                                           {"k", std::to_string(base + 2)},
                                                           {"o", std::to_string(base + 3)},
                                                           {"o", std::to_string(base + 4)},
                                                           {"k", std::to_string(base + 5)}};
  EXPECT_EQ(seen, want);

  // Both files hold the last state, readable by the daemon's user only.
  Json::Value dump = Send(R"({"act":1,"key":"","val":""})");
  EXPECT_EQ(Parse(ReadText(DataPath())), dump["retval"]);
  // N+5 was the delete and N+6 the "end" set above.
  EXPECT_EQ(Parse(ReadText(IndexPath())).asUInt64(), base + 6);
  struct stat st;
  ASSERT_EQ(::stat(DataPath().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string log = ReadText(log_);
  EXPECT_NE(log.find("Bad format: "), std::string::npos);
  EXPECT_NE(log.find("Failed action: 7"), std::string::npos);
  EXPECT_NE(log.find("Failed to parse msg: "), std::string::npos);
}

// Sends messages that are wrong in size or framing and not in content: the two small ones carry a
// valid set of "p", so a daemon that ignored the framing would store it.
TEST_F(StatekeeperTest, OversizedAndOddMessagesAreDropped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Larger than any accepted request: the sender is cut off, no reply.
  EXPECT_TRUE(Send(std::string(17 * 1024 * 1024, 'x'), 1000).isNull());

  zmq::context_t ctx(1);
  // A request in two parts.
  zmq::socket_t req(ctx, zmq::socket_type::req);
  // Without linger 0, closing the context could block on messages that were never delivered.
  req.set(zmq::sockopt::linger, 0);
  req.set(zmq::sockopt::rcvtimeo, 300);
  req.connect(UlvoQXC::State::kStatedEndpoint);
  req.send(zmq::str_buffer(R"({"act":3,"key":"p","val":"a"})"), zmq::send_flags::sndmore);
  req.send(zmq::str_buffer("tail"), zmq::send_flags::none);
  zmq::message_t m;
  // With a receive timeout set, recv gives an empty result when nothing came in time.
  EXPECT_FALSE(req.recv(m));
  // A message without request framing.
  zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvtimeo, 300);
  dealer.connect(UlvoQXC::State::kStatedEndpoint);
  // A REQ socket puts an empty part before the request by itself; a DEALER socket does not, so
  // this arrives without it.
  dealer.send(zmq::str_buffer(R"({"act":3,"key":"p","val":"a"})"), zmq::send_flags::none);
  EXPECT_FALSE(dealer.recv(m));

  // The daemon still serves, and none of the above changed anything.
  conn_->Init(conn_->Endpoint());
  std::string v;
  // Get passes on the reply code: 1 means the key does not exist, whereas a missing reply would
  // give -1. This shows both that the daemon answers and that "p" was not stored.
  EXPECT_EQ(conn_->Get("p", v), 1);
  EXPECT_EQ(conn_->Set("p", "b"), 0);
  EXPECT_EQ(conn_->Get("p", v), 0);
  EXPECT_EQ(v, "b");
}

// Deeply nested messages are dropped without a reply; the daemon goes on
// serving and keeps its store. Nesting up to the parser's bound is served.
TEST_F(StatekeeperTest, DeepMessagesAreDroppedAndServingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(conn_->Set("k", "a"), 0);
  // nested(2, "[", "]") gives [[1]].
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // A set request whose extra member "x" nests `depth` levels (the request
  // object itself is one more).
  auto deep_set = [&](int depth) {
    return R"({"act":3,"key":"deep","val":"d","x":)" + nested(depth, "[", "]") + "}";
  };
  // The pair of set requests pins the bound exactly: the object adds one level, so limit - 1
  // arrays make a depth of limit, which is served, and limit arrays make one more, which is
  // dropped. Taking the constant from the parser's header keeps the pair right if the bound
  // changes.
  const int limit = talvenor::kJsonMaxDepth;
  struct Case {
    const char* name;
    std::string text;
    bool replied;
  } cases[] = {
      {"1001 open brackets", std::string(1001, '['), false},
      {"100000 open brackets", std::string(100000, '['), false},
      {"closed array of 1001", nested(1001, "[", "]"), false},
      {"objects of 5000", nested(5000, "{\"a\":", "}"), false},
      {"request above the bound", deep_set(limit), false},
      {"request at the bound", deep_set(limit - 1), true},
      {"brackets inside a text",
       R"({"act":3,"key":"deep","val":")" + std::string(5000, '[') + "\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case is served although it has 5000 brackets, because brackets inside a text open
    // no level.
    Json::Value reply = Send(c.text, c.replied ? 3000 : 300);
    EXPECT_EQ(reply.isNull(), !c.replied);
    if (c.replied) {
      EXPECT_EQ(reply["retcode"], 0);
    }
    int status = 0;
    // Checked after each case, so a crash is pinned on the message that caused it.
    ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "daemon ended: " << status;
    std::string v;
    // Reads the key set before the first case, to see that the store outlived the message.
    EXPECT_EQ(conn_->Get("k", v), 0);
    EXPECT_EQ(v, "a");
  }
  EXPECT_NE(ReadText(log_).find("Failed to parse msg: "), std::string::npos);
}

// A child process gives up root and tries to set a key. The connection itself succeeds; the
// refusal only shows as a request that fails.
TEST_F(StatekeeperTest, OnlyOwnUserAndRootAreServed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  conn_.reset();  // no messaging threads across fork
  pid_t child = ::fork();
  if (child == 0) {
    // The group has to go first: after setuid the process no longer has the right to change it.
    // Exit code 2 keeps a failure to drop rights apart from a daemon that served the child, which
    // gives 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    StatedConnection c;
    c.SetTimeout(500);
    std::string v;
    ::_exit(c.Init(c.Endpoint()) == 0 && c.Set("intruder", "x") == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  conn_ = std::make_unique<StatedConnection>();
  ASSERT_EQ(conn_->Init(conn_->Endpoint()), 0);
  std::string v;
  // Looks from the daemon's side as well: a set that was applied but not answered would also have
  // looked refused to the child.
  EXPECT_EQ(conn_->Get("intruder", v), 1);
}

TEST_F(StatekeeperTest, ClientReadsValuesBackAndFailsWithoutDaemon) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Refers to the object conn_ holds, so conn_ must not be replaced while c is in use.
  StatedConnection& c = *conn_;
  uint64_t idx = 0;
  ASSERT_EQ(c.Set("connected_sharings", R"({"s1":2})", &idx), 0);
  std::string v = "unchanged";
  uint64_t got = 0;
  EXPECT_EQ(c.Get("connected_sharings", v, &got), 0);
  EXPECT_EQ(v, R"({"s1":2})");
  EXPECT_EQ(got, idx);
  // A marker value, to show that a failed Get leaves the output text alone.
  v = "unchanged";
  EXPECT_EQ(c.Get("missing", v), 1);
  EXPECT_EQ(v, "unchanged");
  // An object value comes back as its JSON text.
  EXPECT_EQ(Send(R"({"act":6,"key":"obj","val":"v","objkey":"m"})")["retcode"], 0);
  EXPECT_EQ(c.Get("obj", v), 0);
  EXPECT_EQ(Parse(v), Parse(R"({"m":"v"})"));

  // The connection stays open while the daemon goes away, so both calls below must fail with -1,
  // not with a reply code, after a short wait.
  Stop();
  c.SetTimeout(300);
  EXPECT_EQ(c.Get("connected_sharings", v), -1);
  EXPECT_EQ(c.Set("connected_sharings", "{}"), -1);
}

// Each case lays out the two files, starts a daemon on them and checks the mode it logs, the store
// and the counter. The counter resumes at the larger of the index file and the highest entry: 9
// and 12 give 12. With an unusable index the entries alone decide, with unusable data the index
// alone.
TEST_F(StatekeeperTest, StartModes) {
  const std::string good5 = R"({"k":{"val":"a","idx":5}})";
  const std::string kept5 = good5;
  struct Case {
    const char* name;
    std::string data;   // "<absent>", "<link>", "<foreign>" or the content
    std::string index;  // "<absent>" or the content
    const char* mode;
    uint64_t counter;
    // In the "odd entries" case "bad", "noval" and "num" vanish, as they have no value that is a
    // text or an object, while "o" stays and its unusable idx is replaced by 6, the counter from
    // the index file.
    std::string store;
  } cases[] = {
      {"nothing", "<absent>", "<absent>", "start with empty data", 0, "{}"},
      {"index only", "<absent>", "7", "start with empty data", 7, "{}"},
      {"both", good5, "9", "start with data", 9, kept5},
      {"index behind entries", R"({"k":{"val":"a","idx":12}})", "9", "start with data", 12,
       R"({"k":{"val":"a","idx":12}})"},
      {"no index", good5, "<absent>", "start with corrupted index", 5, kept5},
      {"garbage index", good5, "xyz", "start with corrupted index", 5, kept5},
      {"negative index", good5, "-3", "start with corrupted index", 5, kept5},
      {"truncated data", R"({"k":{"val":"a","id)", "9", "start with corrupted data", 9, "{}"},
      {"empty data", "", "3", "start with corrupted data", 3, "{}"},
      {"array data", "[1,2]", "4", "start with corrupted data", 4, "{}"},
      {"linked data", "<link>", "9", "start with corrupted data", 9, "{}"},
      {"foreign data", "<foreign>", "9", "start with corrupted data", 9, "{}"},
      {"odd entries",
       R"({"k":{"val":"a","idx":5},"bad":3,"noval":{"idx":2},"num":{"val":1,"idx":1},)"
       R"("o":{"val":{"m":"v"},"idx":"x"}})",
       "6", "start with data", 6, R"({"k":{"val":"a","idx":5},"o":{"val":{"m":"v"},"idx":6}})"},
  };
  const std::string target = dir_ + "/elsewhere";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left files and a log behind. Without removing them this start would load
    // old state, and the search for the mode could find an older line. For a link, remove takes
    // away the link and not its target.
    fs::remove(DataPath());
    fs::remove(IndexPath());
    fs::remove(log_);
    if (c.data == "<link>") {
      // The idx of 50 gives a followed link away: the counter would then be 50 and not 9.
      WriteText(target, R"({"k":{"val":"a","idx":50}})");
      fs::create_symlink(target, DataPath());
    } else if (c.data == "<foreign>") {
      // The content is valid, so only the owner can be the reason for rejecting it.
      WriteText(DataPath(), good5);
      ASSERT_EQ(::chown(DataPath().c_str(), 65534, 65534), 0);
    } else if (c.data != "<absent>") {
      WriteText(DataPath(), c.data);
    }
    if (c.index != "<absent>") WriteText(IndexPath(), c.index);

    ASSERT_NO_FATAL_FAILURE(Start());
    std::string log = ReadText(log_);
    // The space before and the line end after make the mode match as the whole end of a log line.
    EXPECT_NE(log.find(std::string(" ") + c.mode + "\n"), std::string::npos) << log;
    Json::Value dump = Send(R"({"act":1,"key":"","val":""})");
    EXPECT_EQ(dump["retcode"], 0);
    EXPECT_EQ(dump["retidx"].asUInt64(), c.counter);
    EXPECT_EQ(dump["retval"], Parse(c.store));
    uint64_t idx = 0;
    EXPECT_EQ(conn_->Set("x", "y", &idx), 0);
    // The first change after a start takes the next number, so numbers used before the restart are
    // not given out again.
    EXPECT_EQ(idx, c.counter + 1);
    Stop();

    // The saved files now hold what the daemon had, as regular files.
    EXPECT_EQ(Parse(ReadText(IndexPath())).asUInt64(), c.counter + 1);
    Json::Value saved = Parse(ReadText(DataPath()));
    EXPECT_EQ(saved["x"]["val"], "y");
    // symlink_status looks at the name itself, so a link still standing there would fail the check
    // even if it led to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(DataPath())));
    if (c.data == "<link>") {
      EXPECT_EQ(ReadText(target), R"({"k":{"val":"a","idx":50}})");
    }
  }
}

// Kills the daemon at 12 random moments during a run of sets, and after each restart checks what
// had been acknowledged. The seed fixes the delays, but which set the kill hits still depends on
// timing.
TEST_F(StatekeeperTest, KilledMidStreamLosesNoAcknowledgedSet) {
  std::mt19937 rng(20261212);
  std::map<std::string, std::string> acked;
  uint64_t last_idx = 0;
  const int kRounds = 12;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Start());
    // Everything acknowledged so far survived the kills.
    Json::Value dump = Send(R"({"act":1,"key":"","val":""})");
    ASSERT_EQ(dump["retcode"], 0);
    // Not an exact match: the set in flight at the kill may have been counted and saved although
    // its reply never arrived.
    EXPECT_GE(dump["retidx"].asUInt64(), last_idx);
    for (const auto& [k, v] : acked) EXPECT_EQ(dump["retval"][k]["val"], v) << k;
    // The extra last round only verifies what the twelfth kill left.
    if (round == kRounds) break;

    int delay_us = std::uniform_int_distribution<int>(0, 60000)(rng);
    pid_t victim = pid_;
    std::thread killer([victim, delay_us] {
      ::usleep(delay_us);
      ::kill(victim, SIGKILL);
    });
    conn_->SetTimeout(1000);
    // Normally ends through the break, when the kill makes a Set fail. That last key is not
    // recorded, as its fate is unknown; keys are unique by round and number, so it can't clash
    // with a recorded one.
    for (int i = 0; i < 100000; ++i) {
      char key_buf[64];
      char val_buf[32];
      snprintf(key_buf, sizeof(key_buf), "r%d-%d", static_cast<int>(round), i);
      snprintf(val_buf, sizeof(val_buf), "v%llu", static_cast<unsigned long long>(rng()));
      std::string key = key_buf;
      std::string val = val_buf;
      uint64_t idx = 0;
      if (conn_->Set(key, val, &idx) != 0) break;
      acked[key] = val;
      EXPECT_GT(idx, last_idx);
      last_idx = idx;
    }
    // Joined before Stop, because only Stop's wait frees the pid. Until then the killer's signal
    // can't reach an unrelated process that got the same number.
    killer.join();
    int status = Stop(SIGKILL);
    // A daemon that had exited on its own before the kill would fail here.
    EXPECT_TRUE(WIFSIGNALED(status));
  }
}

// Requests sent back to back (several waiting on the socket at once) are
// applied in order and answered in order, each change broadcast in order.
TEST_F(StatekeeperTest, PipelinedRequestsAreAppliedAndAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  zmq::context_t ctx(1);
  zmq::socket_t sub(ctx, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(UlvoQXC::State::kStatedBroadcastEndpoint);
  bool synced = false;
  for (int i = 0; i < 100 && !synced; ++i) {
    ASSERT_EQ(conn_->Set("sync", "x"), 0);
    zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
    synced = zmq::poll(&item, 1, std::chrono::milliseconds(100)) > 0;
  }
  ASSERT_TRUE(synced);
  uint64_t base = Send(R"({"act":1,"key":"","val":""})")["retidx"].asUInt64();

  // A null reply does not mean silence in this table: it marks the dump, whose reply is checked by
  // hand below.
  struct Step {
    const char* request;
    const char* reply;
  } steps[] = {
      {R"({"act":3,"key":"p","val":"a"})", R"({"retcode":0,"retval":"a","retidx":N+1})"},
      {R"({"act":2,"key":"p","val":""})", R"({"retcode":0,"retval":"a","retidx":N+1})"},
      {R"({"act":3,"key":"p","val":"b"})", R"({"retcode":0,"retval":"b","retidx":N+2})"},
      {R"({"act":5,"key":"p","val":"","idx":N+1})", R"({"retcode":2,"retval":"","retidx":N+2})"},
      {R"({"act":6,"key":"o","val":"v","objkey":"m"})",
       R"({"retcode":0,"retval":"v","retidx":N+3})"},
      {R"({"act":4,"key":"p","val":""})", R"({"retcode":0,"retval":"","retidx":0})"},
      {R"({"act":2,"key":"p","val":""})", R"({"retcode":1,"retval":"","retidx":0})"},
      {R"({"act":1,"key":"","val":""})", nullptr},  // checked below
      {R"({"act":4,"key":"p","val":""})", R"({"retcode":1,"retval":"","retidx":0})"},
  };
  zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvtimeo, 5000);
  dealer.connect(UlvoQXC::State::kStatedEndpoint);
  // The whole table is sent before any reply is read. A REQ socket would insist on a reply after
  // each request, so a DEALER is used, with the empty part that REQ would add sent by hand.
  for (const auto& s : steps) {
    dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(WithBase(s.request, base)), zmq::send_flags::none);
  }
  for (const auto& s : steps) {
    SCOPED_TRACE(s.request);
    zmq::message_t empty, body;
    ASSERT_TRUE(dealer.recv(empty));
    ASSERT_TRUE(dealer.recv(body));
    Json::Value reply = Parse(body.to_string());
    if (s.reply) {
      EXPECT_EQ(reply, Parse(WithBase(s.reply, base)));
    } else {
      // The dump sits between changes, so it must show exactly those before it: three sets and the
      // delete of "p" give N+4, with "o" present and "p" gone.
      EXPECT_EQ(reply["retidx"].asUInt64(), base + 4);
      EXPECT_FALSE(reply["retval"].isMember("p"));
      EXPECT_EQ(reply["retval"]["o"], Parse(WithBase(R"({"val":{"m":"v"},"idx":N+3})", base)));
    }
  }

  ASSERT_EQ(conn_->Set("end", "x"), 0);
  std::vector<std::pair<std::string, std::string>> seen;
  for (;;) {
    zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_GT(zmq::poll(&item, 1, std::chrono::seconds(10)), 0);
    zmq::message_t key, num;
    ASSERT_TRUE(sub.recv(key));
    ASSERT_TRUE(sub.recv(num));
    if (key.to_string() == "sync") continue;
    if (key.to_string() == "end") break;
    seen.emplace_back(key.to_string(), num.to_string());
  }
  // The second delete of "p" finds nothing, so it gets neither a number nor a broadcast.
  std::vector<std::pair<std::string, std::string>> want = {{"p", std::to_string(base + 1)},
                                                           {"p", std::to_string(base + 2)},
                                                           {"o", std::to_string(base + 3)},
                                                           {"p", std::to_string(base + 4)}};
  EXPECT_EQ(seen, want);
}

// Far more requests than one group takes, from two pipelining senders: every
// one is answered once, in order, with counters that leave no gap, and the
// files hold all of them.
TEST_F(StatekeeperTest, FloodOfPipelinedSetsIsAnsweredAndSaved) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint64_t base = Send(R"({"act":1,"key":"","val":""})")["retidx"].asUInt64();
  // Replies pile up while the sends go on. 700 per socket stays below ZeroMQ's default limit of
  // 1000 queued messages, beyond which a DEALER blocks when sending and a ROUTER drops.
  const int kPerSender = 700;
  zmq::context_t ctx(1);
  std::vector<zmq::socket_t> dealers;
  for (int d = 0; d < 2; ++d) {
    dealers.emplace_back(ctx, zmq::socket_type::dealer);
    dealers.back().set(zmq::sockopt::linger, 0);
    dealers.back().set(zmq::sockopt::rcvtimeo, 20000);
    dealers.back().connect(UlvoQXC::State::kStatedEndpoint);
  }
  for (int i = 0; i < kPerSender; ++i) {
    for (int d = 0; d < 2; ++d) {
      Json::Value req(Json::objectValue);
      req["act"] = 3;
      req["key"] = "f" + std::to_string(d) + "-" + std::to_string(i);
      req["val"] = "v" + std::to_string(i);
      dealers[d].send(zmq::message_t(), zmq::send_flags::sndmore);
      dealers[d].send(zmq::buffer(talvenor::JsonToString(req)), zmq::send_flags::none);
    }
  }
  std::vector<uint64_t> all;
  for (int d = 0; d < 2; ++d) {
    uint64_t last = 0;
    for (int i = 0; i < kPerSender; ++i) {
      zmq::message_t empty, body;
      ASSERT_TRUE(dealers[d].recv(empty)) << d << " " << i;
      ASSERT_TRUE(dealers[d].recv(body));
      Json::Value reply = Parse(body.to_string());
      ASSERT_EQ(reply["retcode"], 0);
      // The value carries the request's number, so a reply that is lost, doubled or out of order
      // shows up at its position.
      ASSERT_EQ(reply["retval"], "v" + std::to_string(i));
      uint64_t idx = reply["retidx"].asUInt64();
      // Gaps are fine within one sender, since the other's sets take numbers in between; only the
      // merged list has to be gapless.
      EXPECT_GT(idx, last);
      last = idx;
      all.push_back(idx);
    }
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2u * kPerSender);
  // After sorting, the numbers must run from base + 1 to base + 1400, which rules out both a
  // skipped and a repeated one.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], base + 1 + i);

  Json::Value dump = Send(R"({"act":1,"key":"","val":""})");
  EXPECT_EQ(dump["retidx"].asUInt64(), base + 2 * kPerSender);
  EXPECT_EQ(Parse(ReadText(DataPath())), dump["retval"]);
  EXPECT_EQ(Parse(ReadText(IndexPath())).asUInt64(), base + 2 * kPerSender);
}

// Keys and values keep every byte through a reply, the data file and a
// restart: escapes, control characters, a zero byte, UTF-8 and bytes that
// are not UTF-8, and a value large enough to be written where it lies.
TEST_F(StatekeeperTest, ValuesKeepEveryByteAcrossRestart) {
  // Texts with a zero byte are built with an explicit length, as the constructor from a plain
  // literal would stop at that byte. The UTF-8 literal is split in two because the "e" after \x9f
  // would otherwise be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"quote \" and \\ backslash", "a\"b\\c/d"},
      {"controls", std::string("\x01\x1f\n\t\r\b\f\x7f", 8)},
      {std::string("zero\0key", 8), std::string("a\0b", 3)},
      {"utf-8", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93"},
      {"not utf-8", "\xff\xfe\xc3"},
      {"large", std::string(1 << 20, 'x') + "\"end\n"},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const auto& [k, v] : cases) ASSERT_EQ(conn_->Set(k, v), 0) << k;
  // Member names and values inside an object entry take a different request, action 6, so they get
  // their own odd bytes.
  Json::Value obj(Json::objectValue);
  obj["act"] = 6;
  obj["key"] = "obj";
  obj["objkey"] = "m\"\n\xff";
  obj["val"] = std::string("w\0\x01", 3);
  ASSERT_EQ(Send(talvenor::JsonToString(obj))["retcode"], 0);

  // The first pass reads from the daemon that took the values, the second from one that loaded
  // them from the file.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "served" : "after restart");
    for (const auto& [k, v] : cases) {
      std::string got;
      EXPECT_EQ(conn_->Get(k, got), 0) << k;
      // Compares with == so that a mismatch prints the key and not a megabyte of text.
      EXPECT_TRUE(got == v) << k;
    }
    Json::Value dump = Send(R"({"act":1,"key":"","val":""})");
    EXPECT_EQ(dump["retval"]["obj"]["val"]["m\"\n\xff"], std::string("w\0\x01", 3));
    EXPECT_EQ(Parse(ReadText(DataPath())), dump["retval"]);
    Stop();
    ASSERT_NO_FATAL_FAILURE(Start());
  }
}

// Links and odd entries at the names beside the files are never followed
// or written through; changes are still saved.
TEST_F(StatekeeperTest, LinksBesideTheFilesAreNotFollowed) {
  const std::string outside = dir_ + "/outside";
  const std::string spare = DataPath() + ".spare";
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"spare links outside", [&] { fs::create_symlink(outside, spare); }},
      {"spare is a folder", [&] { fs::create_directory(spare); }},
      {"index links outside", [&] { fs::create_symlink(outside, IndexPath()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because one case leaves a folder at the spare name. On a link it removes just
    // the link, so "outside" is not deleted through it.
    for (const auto& p : {DataPath(), IndexPath(), spare}) fs::remove_all(p);
    WriteText(outside, "keep");
    c.prepare();
    ASSERT_NO_FATAL_FAILURE(Start());
    uint64_t idx = 0;
    // Several sets, so that more than one save passes the prepared entry; idx ends up as the
    // counter of the last one.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(conn_->Set("k" + std::to_string(i), "v", &idx), 0);
    Stop();
    EXPECT_EQ(ReadText(outside), "keep");
    // Whatever stood at these names before, real files must be there now; a link left in place
    // would fail.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(DataPath())));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(IndexPath())));
    EXPECT_EQ(Parse(ReadText(IndexPath())).asUInt64(), idx);
    ASSERT_NO_FATAL_FAILURE(Start());
    Json::Value dump = Send(R"({"act":1,"key":"","val":""})");
    EXPECT_EQ(dump["retidx"].asUInt64(), idx);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dump["retval"]["k" + std::to_string(i)]["val"], "v");
    Stop();
  }
}

// Several clients change and read their own keys while the daemon is killed
// at random moments: after each restart every acknowledged change is there
// (or the one change in flight at the kill has also landed), and the counter
// is not below any counter a reply carried.
TEST_F(StatekeeperTest, KilledAmidConcurrentClientsLosesNoAcknowledgedChange) {
  const int kClients = 4;
  const int kRounds = 8;
  const int kKeysPerClient = 6;
  // What one client knows for certain, kept across rounds. While the workers run, each touches
  // only its own element, and the main thread reads them after joining, so no lock is needed.
  struct ClientState {
    std::map<std::string, std::optional<std::string>> acked;  // nullopt: deleted
    bool in_flight = false;  // a change sent but not acknowledged
    std::string flight_key;
    std::optional<std::string> flight_val;
    uint64_t seen = 0;  // largest counter a reply carried
  };
  std::vector<ClientState> clients(kClients);
  std::mt19937 rng(20261213);
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Start());
    Json::Value dump = Send(R"({"act":1,"key":"","val":""})");
    ASSERT_EQ(dump["retcode"], 0);
    const Json::Value& store = dump["retval"];
    for (auto& c : clients) {
      EXPECT_GE(dump["retidx"].asUInt64(), c.seen);
      for (auto& [key, want] : c.acked) {
        std::optional<std::string> have;
        if (store.isMember(key)) have = store[key]["val"].asString();
        // Accepts one other outcome: with "v1" acknowledged and a set to "v2" cut off, the store
        // may hold either. For a delete in flight both sides are empty, which counts as landed
        // too.
        bool landed = c.in_flight && c.flight_key == key && have == c.flight_val;
        EXPECT_TRUE(have == want || landed) << key;
        // Settles the doubt, so that a later round can't accept the other outcome for this key
        // again.
        want = have;  // the next round starts from what is stored
      }
      c.in_flight = false;
    }
    if (round == kRounds) break;

    int delay_us = std::uniform_int_distribution<int>(5000, 80000)(rng);
    pid_t victim = pid_;
    std::thread killer([victim, delay_us] {
      ::usleep(delay_us);
      ::kill(victim, SIGKILL);
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kClients; ++w) {
      // The seed is drawn while the lambda is created, on the main thread, so the shared generator
      // is never used by two threads. The index w is copied because the loop variable goes on
      // changing.
      workers.emplace_back([&, w, seed = rng()] {
        ClientState& c = clients[w];
        std::mt19937 r(seed);
        StatedConnection conn;
        conn.SetTimeout(1000);
        if (conn.Init(conn.Endpoint()) != 0) return;
        // Ends only when a call fails, which the kill brings about. Returning there leaves
        // in_flight and the flight fields as the record of the unanswered change.
        for (int i = 0;; ++i) {
          int k = std::uniform_int_distribution<int>(0, kKeysPerClient - 1)(r);
          std::string key = "c" + std::to_string(w) + "-" + std::to_string(k);
          // Of ten equally likely values, 0 to 5 set, 6 and 7 delete, and 8 and 9 dump.
          int op = std::uniform_int_distribution<int>(0, 9)(r);
          Json::Value req(Json::objectValue), reply;
          req["key"] = key;
          req["val"] = "v" + std::to_string(r());
          if (op < 6) {
            req["act"] = 3;
            // Noted before the call, since the daemon may apply the change even if the reply is
            // lost.
            c.in_flight = true;
            c.flight_key = key;
            c.flight_val = req["val"].asString();
          } else if (op < 8) {
            req["act"] = 4;
            c.in_flight = true;
            c.flight_key = key;
            c.flight_val.reset();
          } else {
            req["act"] = 1;
          }
          if (conn.Call(req, &reply) != 0) return;
          uint64_t idx = reply["retidx"].asUInt64();
          if (op < 6) {
            EXPECT_EQ(reply["retcode"], 0);
            EXPECT_GT(idx, c.seen);
            c.acked[key] = req["val"].asString();
          } else if (op < 8) {
            // Deleting a key that isn't there is answered with 1 and changes nothing, so the
            // record stays too.
            if (reply["retcode"] == 0) c.acked[key].reset();
          } else {
            EXPECT_GE(idx, c.seen);
          }
          // A delete reply carries 0 as its counter; taking the maximum keeps that from lowering
          // the mark.
          c.seen = std::max(c.seen, idx);
          c.in_flight = false;
        }
      });
    }
    for (auto& t : workers) t.join();
    killer.join();
    int status = Stop(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
}

// Saves write into the spare file only the entries it does not already hold
// at their place; the data file is still the whole store whatever changes
// around its entries: same length new content, large values coming, going
// and changing length, small entries growing, shrinking and moving.
TEST_F(StatekeeperTest, SavedFileIsTheStoreWhateverMovesAround) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Step {
    const char* key;
    char fill;   // 0: delete
    size_t len;
  } steps[] = {
      {"big1", 'a', 100000}, {"small", 's', 3},     {"small", 't', 3},    {"small", 'u', 4},
      {"big1", 'b', 100000}, {"small", 'v', 4},     {"big0", 'c', 70000}, {"small", 'w', 5},
      {"small", 'x', 5},     {"big1", 0, 0},        {"small", 'y', 5},    {"big1", 'd', 90000},
      {"small", 'z', 6},     {"big0", 'e', 70000},  {"small", 'a', 6},    {"small", 'b', 6},
      {"big0", 0, 0},        {"small", 'c', 70000}, {"small", 'd', 2},    {"big1", 'f', 90000},
  };
  // Compares file and store after each step, so a stale or misplaced piece is caught at the change
  // that caused it, before a later save could cover it.
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.key) + " " + (st.fill ? std::string(1, st.fill) : "deleted"));
    Json::Value req(Json::objectValue);
    req["act"] = st.fill ? 3 : 4;
    req["key"] = st.key;
    req["val"] = std::string(st.len, st.fill);
    ASSERT_EQ(Send(talvenor::JsonToString(req))["retcode"], 0);
    // Acknowledged, so saved: the file is the store.
    Json::Value dump = Send(R"({"act":1,"key":"","val":""})");
    ASSERT_EQ(Parse(ReadText(DataPath())), dump["retval"]);
  }

  // Many small entries whose texts grow, shrink, go and come back, so the
  // places of the ones after them move.
  std::mt19937 rng(7);
  std::map<std::string, std::string> want;
  // Lengths run from 0 to 40 and 0 stands for a delete, so about one step in 41 removes a key.
  for (int i = 0; i < 400; ++i) {
    std::string key = "s" + std::to_string(std::uniform_int_distribution<int>(0, 59)(rng));
    int len = std::uniform_int_distribution<int>(0, 40)(rng);
    Json::Value req(Json::objectValue);
    req["key"] = key;
    if (len == 0) {
      req["act"] = 4;
      req["val"] = "";
      want.erase(key);
    } else {
      req["act"] = 3;
      req["val"] = std::string(len, static_cast<char>('a' + i % 26));
      want[key] = req["val"].asString();
    }
    // Asks only for some reply: a delete may hit a key that isn't there and get code 1.
    ASSERT_TRUE(Send(talvenor::JsonToString(req)).isObject());
    // Checks at steps 9, 19, 29 and so on, which leaves runs of ten saves between looks at the
    // file.
    if (i % 10 == 9) {
      Json::Value saved = Parse(ReadText(DataPath()));
      ASSERT_EQ(saved, Send(R"({"act":1,"key":"","val":""})")["retval"]) << i;
      // Compares with the test's own record as well, since file and dump could agree and both be
      // wrong.
      for (const auto& [k, v] : want) ASSERT_EQ(saved[k]["val"], v) << k;
    }
  }

  // Shows that the file can also be loaded: "big1" and "small" must hold what their last steps in
  // the table set, 90000 times 'f' and "dd".
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string v;
  ASSERT_EQ(conn_->Get("big1", v), 0);
  EXPECT_EQ(v, std::string(90000, 'f'));
  ASSERT_EQ(conn_->Get("small", v), 0);
  EXPECT_EQ(v, "dd");
  Json::Value dump = Send(R"({"act":1,"key":"","val":""})");
  for (const auto& [k, val] : want) EXPECT_EQ(dump["retval"][k]["val"], val) << k;
}

// The second daemon shares the namespace, and so the socket names, with the first one, which is
// still running.
TEST_F(StatekeeperTest, StartupFailureExits255) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Kept out of pid_, which still belongs to the first daemon, so this process has to be waited
  // for here.
  pid_t second = Spawn();
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(ReadText(log_).find("Failed to init"), std::string::npos);
}

// An acknowledged set does not prove a saved one: with nowhere to write, the daemon still answers
// 0 and serves the value from memory, and only the log tells of the failure.
TEST_F(StatekeeperTest, UnwritableFilesKeepChangesInMemory) {
  // Has to happen before Start, so that the daemon never gets to create its files.
  fs::remove_all(root_ + "/tmp");
  ASSERT_NO_FATAL_FAILURE(Start());
  uint64_t idx = 0;
  EXPECT_EQ(conn_->Set("k", "a", &idx), 0);
  EXPECT_EQ(idx, 1u);
  std::string v;
  EXPECT_EQ(conn_->Get("k", v), 0);
  EXPECT_EQ(v, "a");
  EXPECT_NE(ReadText(log_).find("Failed to save state"), std::string::npos);
}

}  // namespace
