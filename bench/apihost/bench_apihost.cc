// Requests per second and 99th-percentile latency of a trivial web-API method
// (front, session check, worker round trip, envelope) against the static
// route /healthz of the same server, each under the same number of
// concurrent keep-alive clients (16 and 64 unless --clients names one
// count), with the worker count of the host's default (the processors)
// unless --workers names one. Also the server's CPU time (front and
// workers) per answered request of each kind, which holds still under load.
//
//   bench_apihost [--clients N] [--seconds S] [--workers W] [--prefix CMD]
//
// --prefix runs apihost through CMD (CMD execs the program named by its
// first argument, or another build of it, in place): old and new builds
// compared back to back.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

#include "testing/apihost_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t Discard(char*, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(size * n, 'x');
  return size * n;
}

struct Result {
  double rps = 0;
  double p99_ms = 0;
  long failures = 0;
  long requests = 0;
};

// User and system CPU seconds used so far by process `pid` and its living
// children and grandchildren (apihost's front, the workers' template and the
// workers): a cost that, unlike requests per second, holds still while other
// work loads the machine.
double ServerCpuSeconds(pid_t pid) {
  auto ticks = [](const std::string& stat_path, pid_t* ppid) -> double {
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields after the name: state(3) ppid(4) ... utime(14) stime(15).
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 4 && ppid) *ppid = static_cast<pid_t>(atol(field.c_str()));
      if (i == 14) utime = atof(field.c_str());
      if (i == 15) stime = atof(field.c_str());
    }
    return utime + stime;
  };
  double total = ticks("/proc/" + std::to_string(pid) + "/stat", nullptr);
  std::map<pid_t, std::pair<pid_t, double>> procs;  // pid -> parent, ticks
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      pid_t parent = 0;
      double t = ticks(std::string("/proc/") + e->d_name + "/stat", &parent);
      procs[static_cast<pid_t>(atol(e->d_name))] = {parent, t};
    }
    closedir(d);
  }
  for (const auto& [p, pt] : procs) {
    if (pt.first == pid) {
      total += pt.second;
    } else {
      auto up = procs.find(pt.first);
      if (up != procs.end() && up->second.first == pid) total += pt.second;
    }
  }
  return total / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `clients` threads, each with one reused connection, for `seconds`.
Result Run(const std::string& url, const std::string& post_body, const std::string& sid,
           int clients, double seconds) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<long> failures{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      CURL* h = curl_easy_init();
      curl_slist* hdr = nullptr;
      hdr = curl_slist_append(hdr, ("X-Talvenor-Sid: " + sid).c_str());
      hdr = curl_slist_append(hdr, "Content-Type: application/json");
      std::string body;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
      if (!post_body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body.size()));
      }
      while (Clock::now() < end) {
        body.clear();
        auto t0 = Clock::now();
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200) {
          failures++;
          continue;
        }
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      curl_slist_free_all(hdr);
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Result r;
  r.failures = failures.load();
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.requests = static_cast<long>(all.size());
  r.rps = static_cast<double>(all.size()) / seconds;
  r.p99_ms = all[std::min(all.size() - 1, static_cast<size_t>(all.size() * 0.99))];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 0, workers = 0;
  std::string prefix;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::max(1, atoi(argv[i + 1]));
    if (a == "--seconds") seconds = std::max(0.5, atof(argv[i + 1]));
    if (a == "--workers") workers = std::max(1, atoi(argv[i + 1]));
    if (a == "--prefix") prefix = argv[i + 1];
  }
  std::vector<int> counts = clients > 0 ? std::vector<int>{clients} : std::vector<int>{16, 64};
  curl_global_init(CURL_GLOBAL_DEFAULT);
  talvenor::testing::ApiHost host;
  talvenor::testing::ApiHostOptions opt;
  opt.modules = {BENCH_MODULE};
  opt.workers = workers;  // 0: apihost's default
  if (!prefix.empty()) opt.command_prefix = {prefix};
  std::string err;
  if (!host.Start(opt, &err)) {
    fprintf(stderr, "bench_apihost: %s\n", err.c_str());
    return 1;
  }
  printf("workers: %s\n", workers > 0 ? std::to_string(workers).c_str() : "default");
  printf("processors: %u\n", std::thread::hardware_concurrency());
  const std::string body =
      "{\"api\":\"ULVO.Bench\",\"version\":1,\"method\":\"ping\",\"params\":{\"n\":1}}";
  long failures = 0;
  for (int n : counts) {
    // Warm the connections and workers.
    Run(host.base_url() + "/healthz", "", host.admin_sid(), n, 0.5);
    Run(host.base_url() + "/webapi/entry.cgi", body, host.admin_sid(), n, 0.5);
    double cpu0 = ServerCpuSeconds(host.pid());
    Result st = Run(host.base_url() + "/healthz", "", host.admin_sid(), n, seconds);
    double cpu1 = ServerCpuSeconds(host.pid());
    Result api = Run(host.base_url() + "/webapi/entry.cgi", body, host.admin_sid(), n, seconds);
    double cpu2 = ServerCpuSeconds(host.pid());
    auto per_request_us = [](double cpu, const Result& r) {
      return r.requests > 0 ? cpu * 1e6 / static_cast<double>(r.requests) : 0.0;
    };
    double st_cpu = per_request_us(cpu1 - cpu0, st);
    double api_cpu = per_request_us(cpu2 - cpu1, api);
    char c[16];
    snprintf(c, sizeof(c), "c%d_", n);
    printf("%sstatic_requests_per_s: %.0f\n", c, st.rps);
    printf("%sstatic_p99_ms: %.3f\n", c, st.p99_ms);
    printf("%sapi_requests_per_s: %.0f\n", c, api.rps);
    printf("%sapi_p99_ms: %.3f\n", c, api.p99_ms);
    printf("%sapi_requests_per_s_ratio_to_static: %.3f\n", c,
           st.rps > 0 ? api.rps / st.rps : 0.0);
    printf("%sapi_p99_ratio_to_static: %.3f\n", c,
           st.p99_ms > 0 ? api.p99_ms / st.p99_ms : 0.0);
    // Server CPU per answered request (front and workers, system time too).
    printf("%sstatic_server_cpu_us_per_request: %.1f\n", c, st_cpu);
    printf("%sapi_server_cpu_us_per_request: %.1f\n", c, api_cpu);
    printf("%sapi_server_cpu_ratio_to_static: %.3f\n", c, st_cpu > 0 ? api_cpu / st_cpu : 0.0);
    fflush(stdout);
    failures += st.failures + api.failures;
  }
  printf("failures: %ld\n", failures);
  host.Stop();
  curl_global_cleanup();
  return 0;
}
