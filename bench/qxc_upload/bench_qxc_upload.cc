// Throughput of an upload with a progress file through the cluster module
// ("ULVO.QXC.Utils" upload: streamed receive, progress child, random rename,
// task id) against the same file sent to a plain upload method of a test
// module (the framework's receive alone), on one apihost over loopback.
//
//   bench_qxc_upload [--mib N] [--rounds R]   (defaults: 1024 MiB, 2 rounds)
//
// Prints `name: value` lines; the ratio is plain time / cluster time (1.0:
// the cluster upload costs nothing beyond the receive).
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "talvenor/json_util.h"
#include "testing/apihost_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Posts `file` as a multipart upload after `fields`; seconds taken, the
// answer in `answer` (null when none).
double Post(const std::string& url, const std::string& sid,
            const std::vector<std::pair<std::string, std::string>>& fields,
            const std::string& file, Json::Value* answer) {
  CURL* c = curl_easy_init();
  curl_mime* mime = curl_mime_init(c);
  for (const auto& [k, v] : fields) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, k.c_str());
    curl_mime_data(p, v.data(), v.size());
  }
  curl_mimepart* f = curl_mime_addpart(mime);
  curl_mime_name(f, "file");
  curl_mime_filedata(f, file.c_str());
  curl_mime_filename(f, "image.bin");
  curl_slist* h = curl_slist_append(nullptr, ("X-Talvenor-Sid: " + sid).c_str());
  h = curl_slist_append(h, "Expect:");
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  curl_slist_free_all(h);
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  *answer = Json::Value();
  if (rc == CURLE_OK) talvenor::JsonParse(body, answer);
  return secs;
}

bool Ok(const Json::Value& a) { return a.isObject() && a.get("success", false).asBool(); }

}  // namespace

int main(int argc, char** argv) {
  long mib = 1024;
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::max(1L, atol(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, atoi(argv[i + 1]));
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  talvenor::testing::ApiHost host;
  talvenor::testing::ApiHostOptions opt;
  opt.modules = {WEBCLUSTER_MODULE, BENCH_MODULE};
  // No cluster store here: the upgrade probe finds nothing at once.
  opt.settings = {{"etcd_client_url", "http://127.0.0.1:1"}};
  std::string err;
  if (!host.Start(opt, &err)) {
    fprintf(stderr, "bench_qxc_upload: %s\n", err.c_str());
    return 1;
  }
  // The file to send, written once (page-cached for every round).
  const std::string src = host.root() + "/bench-src.bin";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 977);
    for (long i = 0; i < mib; ++i)
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        fprintf(stderr, "bench_qxc_upload: cannot write %s\n", src.c_str());
        return 1;
      }
    ::close(fd);
  }
  const std::string size = std::to_string(mib << 20);
  const std::string base = host.base_url() + "/webapi/entry.cgi?version=1&method=upload&api=";
  double plain_best = 0, qxc_best = 0;
  long failures = 0;
  for (int r = 0; r < rounds; ++r) {
    Json::Value a;
    double t = Post(base + "ULVO.BenchUpload", host.admin_sid(), {}, src, &a);
    if (!Ok(a)) {
      ++failures;
      fprintf(stderr, "plain upload failed: %s\n", talvenor::JsonToString(a).c_str());
    } else if (plain_best == 0 || t < plain_best) {
      plain_best = t;
    }
    t = Post(base + "ULVO.QXC.Utils", host.admin_sid(),
             {{"file_size", size}, {"progress_path", "bench.json"}}, src, &a);
    if (!Ok(a)) {
      ++failures;
      fprintf(stderr, "cluster upload failed: %s\n", talvenor::JsonToString(a).c_str());
      continue;
    }
    if (qxc_best == 0 || t < qxc_best) qxc_best = t;
    Json::Value p(Json::objectValue);
    p["progress_path"] = "bench.json";
    host.Call("ULVO.QXC.Utils", 1, "upload_progress_get", p);
    Json::Value c(Json::objectValue);
    c["task_id"] = a["data"]["task_id"];
    if (!Ok(host.Call("ULVO.QXC.Utils", 1, "upload_clean", c))) ++failures;
  }
  double mb = static_cast<double>(mib);
  printf("upload_mib: %ld\n", mib);
  printf("plain_upload_mib_per_s: %.1f\n", plain_best > 0 ? mb / plain_best : 0.0);
  printf("qxc_upload_mib_per_s: %.1f\n", qxc_best > 0 ? mb / qxc_best : 0.0);
  printf("qxc_upload_ratio_to_plain: %.3f\n",
         plain_best > 0 && qxc_best > 0 ? plain_best / qxc_best : 0.0);
  printf("failures: %ld\n", failures);
  ::unlink(src.c_str());
  host.Stop();
  curl_global_cleanup();
  return failures == 0 ? 0 : 1;
}
