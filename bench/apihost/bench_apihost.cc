// Requests per second and 99th-percentile latency of a trivial web-API method
// (front, session check, worker round trip, envelope) against the static
// route /healthz of the same server, each under the same number of
// concurrent keep-alive clients (16 and 64 unless --clients names one
// count), with the worker count of the host's default (the processors)
// unless --workers names one.
//
//   bench_apihost [--clients N] [--seconds S] [--workers W]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
};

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
  r.rps = static_cast<double>(all.size()) / seconds;
  r.p99_ms = all[std::min(all.size() - 1, static_cast<size_t>(all.size() * 0.99))];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 0, workers = 0;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::max(1, atoi(argv[i + 1]));
    if (a == "--seconds") seconds = std::max(0.5, atof(argv[i + 1]));
    if (a == "--workers") workers = std::max(1, atoi(argv[i + 1]));
  }
  std::vector<int> counts = clients > 0 ? std::vector<int>{clients} : std::vector<int>{16, 64};
  curl_global_init(CURL_GLOBAL_DEFAULT);
  talvenor::testing::ApiHost host;
  talvenor::testing::ApiHostOptions opt;
  opt.modules = {BENCH_MODULE};
  opt.workers = workers;  // 0: apihost's default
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
    Result st = Run(host.base_url() + "/healthz", "", host.admin_sid(), n, seconds);
    Result api = Run(host.base_url() + "/webapi/entry.cgi", body, host.admin_sid(), n, seconds);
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
    fflush(stdout);
    failures += st.failures + api.failures;
  }
  printf("failures: %ld\n", failures);
  host.Stop();
  curl_global_cleanup();
  return 0;
}
