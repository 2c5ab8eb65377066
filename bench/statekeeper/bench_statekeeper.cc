// Speed of the state daemon over its request socket: requests per second
// and 50th/99th-percentile latency of get, compare and set with 1, 4 and 16
// clients over stores of 10, 1,000 and 10,000 keys. Each figure is also
// printed as a ratio to an etcd member measured in the same run on the same
// machine (get and compare against etcd get, set against etcd put): for
// requests per second, above 1 means the daemon is faster; for latencies,
// below 1 means it answers sooner. Each etcd figure is the mean of one
// measurement before and one after the daemon's, so a machine whose load
// drifts during the run skews the ratios less. Set runs twice: with the
// daemon's files on a disk (each change flushed) and on a memory file system
// (no flush).
//
// Last, the "big16m" lines: a store of 10 small keys next to one 16 MiB
// value; sets and gets of the small keys, against etcd (10 keys) and
// against the daemon's own figures for the store of 10 keys alone. The
// first two sets after a start write the big value into the data file and
// its spare; they are timed apart ("first_sets_ms").
//
// Every measurement of the daemon follows its first two sets after a start,
// which create its files; the figures are those of a running daemon.
//
// Runs as root in a network namespace of its own, so the daemon's socket
// names and etcd's loopback ports collide with nothing else.
//
// Usage: bench_statekeeper [seconds per measurement, default 0.5]
// Environment: STATEKEEPER_BIN runs that daemon binary instead of the one
// built beside the benchmark (to compare two builds back to back);
// BENCH_STATEKEEPER_CELLS="KEYS:CLIENTS,..." measures only those cells (and
// no "big16m" lines unless "big" is listed).

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qxc/state/stated.h"
#include "talvenor/json_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using UlvoQXC::State::StatedConnection;

// ---------------------------------------------------------------------------
// Processes and environment

std::vector<pid_t> g_children;

void KillChildren() {
  for (pid_t p : g_children) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  g_children.clear();
}

// Starts `argv` with `extra_env` added, output to `log`; returns its pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argcopy = argv;
  for (auto& s : argcopy) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0) g_children.push_back(pid);
  return pid;
}

void StopChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
}

bool LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// ---------------------------------------------------------------------------
// etcd over its HTTP gateway

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

size_t Collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

class EtcdClient {
 public:
  explicit EtcdClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  }
  ~EtcdClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  bool Put(const std::string& k, const std::string& v) {
    return Post("/v3/kv/put", "{\"key\":\"" + Base64(k) + "\",\"value\":\"" + Base64(v) + "\"}");
  }
  bool Get(const std::string& k) {
    return Post("/v3/kv/range", "{\"key\":\"" + Base64(k) + "\"}") &&
           body_.find("\"kvs\"") != std::string::npos;
  }
  bool Healthy() {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, (base_ + "/health").c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 500L);
    return curl_easy_perform(curl_) == CURLE_OK && body_.find("true") != std::string::npos;
  }

 private:
  bool Post(const char* path, const std::string& data) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
    long code = 0;
    if (curl_easy_perform(curl_) != CURLE_OK) return false;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code == 200;
  }

  std::string base_;
  CURL* curl_;
  curl_slist* headers_;
  std::string body_;
};

// ---------------------------------------------------------------------------
// Measuring

struct Result {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  long errors = 0;
};

using Op = std::function<bool(std::mt19937&)>;
using MakeOp = std::function<Op()>;

// Runs `clients` threads, each with its own connection made by `make`, for
// `seconds`, timing every operation.
Result Measure(int clients, double seconds, const MakeOp& make) {
  std::vector<std::vector<double>> lat(clients);
  std::vector<long> errors(clients, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Op op = make();
      std::mt19937 rng(1234 + c);
      ++ready;
      while (!go) std::this_thread::yield();
      const auto stop = start + std::chrono::duration<double>(seconds);
      for (;;) {
        auto t0 = Clock::now();
        if (t0 >= stop) break;
        bool ok = op(rng);
        auto t1 = Clock::now();
        if (!ok) ++errors[c];
        lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  end = Clock::now();
  std::vector<double> all;
  Result r;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    r.errors += errors[c];
  }
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.rps = all.size() / std::chrono::duration<double>(end - start).count();
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The mean of two measurements of the same thing.
Result Mean(const Result& a, const Result& b) {
  Result r;
  r.rps = (a.rps + b.rps) / 2;
  r.p50_us = (a.p50_us + b.p50_us) / 2;
  r.p99_us = (a.p99_us + b.p99_us) / 2;
  r.errors = a.errors + b.errors;
  return r;
}

// Prints r's ratios to a baseline.
void PrintRatios(const std::string& name, const Result& r, const std::string& base_name,
                 const Result& base) {
  std::printf("%s_rps_vs_%s: %.3f\n", name.c_str(), base_name.c_str(), Ratio(r.rps, base.rps));
  std::printf("%s_p50_vs_%s: %.3f\n", name.c_str(), base_name.c_str(),
              Ratio(r.p50_us, base.p50_us));
  std::printf("%s_p99_vs_%s: %.3f\n", name.c_str(), base_name.c_str(),
              Ratio(r.p99_us, base.p99_us));
}

void Print(const std::string& name, const Result& r, const std::string& base_name,
           const Result& base) {
  std::printf("%s_rps: %.0f\n", name.c_str(), r.rps);
  std::printf("%s_p50_us: %.1f\n", name.c_str(), r.p50_us);
  std::printf("%s_p99_us: %.1f\n", name.c_str(), r.p99_us);
  if (!base_name.empty()) PrintRatios(name, r, base_name, base);
  if (r.errors) std::printf("%s_errors: %ld\n", name.c_str(), r.errors);
  std::fflush(stdout);
}

std::string KeyName(int i) { return "key" + std::to_string(i); }
const std::string kValue(64, 'v');

// ---------------------------------------------------------------------------
// The daemon

// Starts the daemon over a store of `keys` entries under `root`, plus an
// entry "big" of `big_bytes` bytes when not 0, and makes its first two sets
// (the first saves after a start create the data file and its spare), timed
// into *first_sets_ms when given; 0 when it did not come up.
pid_t StartDaemon(const std::string& root, int keys, size_t big_bytes = 0,
                  double* first_sets_ms = nullptr) {
  fs::create_directories(root + "/tmp");
  Json::Value store(Json::objectValue);
  for (int i = 0; i < keys; ++i) {
    Json::Value e(Json::objectValue);
    e["val"] = kValue;
    e["idx"] = Json::UInt64(i + 1);
    store[KeyName(i)] = e;
  }
  if (big_bytes > 0) {
    Json::Value e(Json::objectValue);
    e["val"] = std::string(big_bytes, 'b');
    e["idx"] = Json::UInt64(keys + 1);
    store["big"] = e;
  }
  if (!talvenor::JsonToFile(store, root + "/tmp/qxc.stated.data") ||
      !talvenor::JsonToFile(Json::Value(Json::UInt64(keys)), root + "/tmp/qxc.stated.index"))
    return 0;
  const char* bin = std::getenv("STATEKEEPER_BIN");
  pid_t pid = Spawn({bin && *bin ? bin : STATEKEEPER_BIN},
                    {"TALVENOR_ROOT=" + root, "TALVENOR_LOG_FILE=" + root + "/statekeeper.log"},
                    root + "/statekeeper.out");
  if (pid <= 0) return 0;
  for (int i = 0; i < 200; ++i) {
    StatedConnection c;
    c.SetTimeout(100);
    std::string v;
    if (c.Init(c.Endpoint()) == 0 && c.Get(KeyName(0), v) == 0) {
      c.SetTimeout(60000);
      auto t0 = Clock::now();
      if (c.Set(KeyName(0), kValue) != 0 || c.Set(KeyName(0), kValue) != 0) break;
      if (first_sets_ms)
        *first_sets_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      return pid;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    ::usleep(20000);  // not listening yet
  }
  StopChild(pid);
  return 0;
}

MakeOp StatedOp(int keys, int act) {
  return [keys, act]() -> Op {
    auto c = std::make_shared<StatedConnection>();
    c->Init(c->Endpoint());
    return [c, keys, act](std::mt19937& rng) {
      std::string key = KeyName(std::uniform_int_distribution<int>(0, keys - 1)(rng));
      if (act == UlvoQXC::State::kActSet) return c->Set(key, kValue) == 0;
      if (act == UlvoQXC::State::kActGet) {
        std::string v;
        return c->Get(key, v) == 0;
      }
      Json::Value req(Json::objectValue), reply;
      req["act"] = UlvoQXC::State::kActCompare;
      req["key"] = key;
      req["val"] = "";
      req["idx"] = Json::UInt64(1);
      return c->Call(req, &reply) == 0 && reply["retcode"].isInt();
    };
  };
}

MakeOp EtcdOp(int port, const std::string& prefix, int keys, bool put) {
  return [=]() -> Op {
    auto c = std::make_shared<EtcdClient>(port);
    return [c, prefix, keys, put](std::mt19937& rng) {
      std::string key = prefix + KeyName(std::uniform_int_distribution<int>(0, keys - 1)(rng));
      return put ? c->Put(key, kValue) : c->Get(key);
    };
  };
}

// True when the cell is to be measured (see BENCH_STATEKEEPER_CELLS).
bool Wanted(const std::string& cell) {
  const char* cells = std::getenv("BENCH_STATEKEEPER_CELLS");
  if (!cells || !*cells) return true;
  const std::string list = std::string(",") + cells + ",";
  return list.find("," + cell + ",") != std::string::npos;
}

int Main(double seconds) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_statekeeper: needs root (private network namespace)\n");
    return 1;
  }
  if (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
    std::perror("bench_statekeeper: network namespace");
    return 1;
  }
  char disk_tmpl[] = "/tmp/talvenor-bench-XXXXXX";
  char mem_tmpl[] = "/dev/shm/talvenor-bench-XXXXXX";
  if (!::mkdtemp(disk_tmpl) || !::mkdtemp(mem_tmpl)) {
    std::perror("bench_statekeeper: mkdtemp");
    return 1;
  }
  const std::string disk = disk_tmpl, mem = mem_tmpl;
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      KillChildren();
      std::error_code ec;
      fs::remove_all(a, ec);
      fs::remove_all(b, ec);
    }
  } cleanup{disk, mem};

  curl_global_init(CURL_GLOBAL_DEFAULT);
  int client_port = FreePort(), peer_port = FreePort();
  std::string curl_url = "http://127.0.0.1:" + std::to_string(client_port);
  std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port);
  Spawn({"etcd", "--name", "bench", "--data-dir", disk + "/etcd", "--listen-client-urls", curl_url,
         "--advertise-client-urls", curl_url, "--listen-peer-urls", peer_url,
         "--initial-advertise-peer-urls", peer_url, "--initial-cluster", "bench=" + peer_url,
         "--log-level", "error"},
        {}, disk + "/etcd.log");
  {
    EtcdClient probe(client_port);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = probe.Healthy();
      if (!up) ::usleep(50000);
    }
    if (!up) {
      std::fprintf(stderr, "bench_statekeeper: etcd did not start (see its log)\n");
      return 1;
    }
  }

  std::printf("seconds_per_measurement: %.2f\n", seconds);
  std::map<int, Result> small_set, small_get;  // the 10-key store, by clients
  std::map<int, Result> small_eput;
  for (int keys : {10, 1000, 10000}) {
    const std::string k = std::to_string(keys);
    if (!Wanted(k + ":1") && !Wanted(k + ":4") && !Wanted(k + ":16")) continue;
    const std::string prefix = "/bench/" + k + "/";
    // Same store size in etcd, loaded by 16 writers.
    {
      std::vector<std::thread> loaders;
      std::atomic<int> next{0}, failed{0};
      for (int t = 0; t < 16; ++t)
        loaders.emplace_back([&] {
          EtcdClient c(client_port);
          for (int i = next++; i < keys; i = next++)
            if (!c.Put(prefix + KeyName(i), kValue)) ++failed;
        });
      for (auto& t : loaders) t.join();
      if (failed) {
        std::fprintf(stderr, "bench_statekeeper: etcd load failed\n");
        return 1;
      }
    }
    const std::string disk_root = disk + "/k" + std::to_string(keys);
    const std::string mem_root = mem + "/k" + std::to_string(keys);
    for (int clients : {1, 4, 16}) {
      if (!Wanted(std::to_string(keys) + ":" + std::to_string(clients))) continue;
      const std::string cell =
          "keys_" + std::to_string(keys) + "_clients_" + std::to_string(clients) + "_";
      Result eget = Measure(clients, seconds, EtcdOp(client_port, prefix, keys, false));
      Result eput = Measure(clients, seconds, EtcdOp(client_port, prefix, keys, true));

      pid_t d = StartDaemon(disk_root, keys);
      if (!d) {
        std::fprintf(stderr, "bench_statekeeper: daemon did not start\n");
        return 1;
      }
      Result get = Measure(clients, seconds, StatedOp(keys, UlvoQXC::State::kActGet));
      Result cmp = Measure(clients, seconds, StatedOp(keys, UlvoQXC::State::kActCompare));
      Result set_flush = Measure(clients, seconds, StatedOp(keys, UlvoQXC::State::kActSet));
      StopChild(d);
      d = StartDaemon(mem_root, keys);
      if (!d) {
        std::fprintf(stderr, "bench_statekeeper: daemon did not start\n");
        return 1;
      }
      Result set_mem = Measure(clients, seconds, StatedOp(keys, UlvoQXC::State::kActSet));
      StopChild(d);
      eget = Mean(eget, Measure(clients, seconds, EtcdOp(client_port, prefix, keys, false)));
      eput = Mean(eput, Measure(clients, seconds, EtcdOp(client_port, prefix, keys, true)));
      if (keys == 10) {
        small_set[clients] = set_flush;
        small_get[clients] = get;
        small_eput[clients] = eput;
      }

      Print(cell + "etcd_get", eget, "", eget);
      Print(cell + "etcd_put", eput, "", eput);
      Print(cell + "stated_get", get, "etcd_get", eget);
      Print(cell + "stated_compare", cmp, "etcd_get", eget);
      Print(cell + "stated_set_flushed", set_flush, "etcd_put", eput);
      Print(cell + "stated_set_unflushed", set_mem, "etcd_put", eput);
      std::printf("%sstated_set_flush_cost_p50: %.3f\n", cell.c_str(),
                  Ratio(set_flush.p50_us, set_mem.p50_us));
      std::printf("%sstated_set_flush_cost_rps: %.3f\n", cell.c_str(),
                  Ratio(set_mem.rps, set_flush.rps));
      std::fflush(stdout);
    }
  }

  // One 16 MiB value beside 10 small keys; the small keys are read and set.
  const size_t kBig = size_t{16} << 20;
  for (int clients : {1, 16}) {
    if (!Wanted("big") && !Wanted("big:" + std::to_string(clients))) continue;
    const std::string cell = "big16m_clients_" + std::to_string(clients) + "_";
    double first_ms = 0;
    pid_t d = StartDaemon(disk + "/big", 10, kBig, &first_ms);
    if (!d) {
      std::fprintf(stderr, "bench_statekeeper: daemon did not start\n");
      return 1;
    }
    std::printf("%sfirst_sets_ms: %.1f\n", cell.c_str(), first_ms);
    Result get = Measure(clients, seconds, StatedOp(10, UlvoQXC::State::kActGet));
    Result set_flush = Measure(clients, seconds, StatedOp(10, UlvoQXC::State::kActSet));
    StopChild(d);
    d = StartDaemon(mem + "/big", 10, kBig);
    if (!d) {
      std::fprintf(stderr, "bench_statekeeper: daemon did not start\n");
      return 1;
    }
    Result set_mem = Measure(clients, seconds, StatedOp(10, UlvoQXC::State::kActSet));
    StopChild(d);
    Print(cell + "stated_get", get, "keys_10_stated_get", small_get[clients]);
    Print(cell + "stated_set_flushed", set_flush, "etcd_put", small_eput[clients]);
    PrintRatios(cell + "stated_set_flushed", set_flush, "keys_10_stated_set_flushed",
                small_set[clients]);
    Print(cell + "stated_set_unflushed", set_mem, "", set_mem);
    std::fflush(stdout);
  }
  curl_global_cleanup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  if (!(seconds > 0)) seconds = 0.5;
  return Main(seconds);
}
