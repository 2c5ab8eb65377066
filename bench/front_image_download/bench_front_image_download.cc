// Cost of creating a guest image by download: the front's download of a
// 1 GiB ISO (the "label_agent_iso" route: the update query, the installer
// answer, then the file, through the download policy) into a volume's
// temporary folder, followed by the image creation that copies it into one
// repository. Baseline: `curl -o` of the same file URL into the same folder,
// followed by the same creation. Both run in this process's host root on a
// real etcd member; the update server is a loopback thread.
//
//   bench_front_image_download [--mib N] [--rounds R]   (defaults 1024, 3)
//
// Prints `name: value` lines (seconds, best of R) and the ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Guest/guest_image.h"
#include "guestlib/front/image_store.h"
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "testing/etcd_fixture.h"

namespace {

namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kRepo[] = "5a5a5a5a-1111-4222-8333-444444444444";

std::string g_file;  // the served ISO
int g_port = 0;

// Answers one request: the update query, the installer answer, the file.
void ServeOne(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  const bool head = req.compare(0, 5, "HEAD ") == 0;
  const std::string target = req.substr(req.find(' ') + 1, req.find(' ', req.find(' ') + 1) -
                                                               req.find(' ') - 1);
  auto put = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  std::string body;
  if (target.rfind("/files/", 0) == 0) {
    std::string hdr = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(fs::file_size(g_file)) + "\r\n\r\n";
    put(hdr.data(), hdr.size());
    if (head) return;
    std::ifstream in(g_file, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!put(chunk.data(), static_cast<size_t>(in.gcount()))) return;
    }
    return;
  }
  body = R"({"installer": {"url": "http://127.0.0.1:)" + std::to_string(g_port) +
         R"(/files/bench.iso"}})";
  std::string hdr = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  put(hdr.data(), hdr.size());
  if (!head) put(body.data(), body.size());
}

int Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

double Time(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  if (!fn()) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 1024, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--mib")) mib = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string host_id = "11111111-2222-3333-4444-555555555555";
  UlvoQXC::Testing::EtcdFixture etcd;
  if (!etcd.Start(host_id)) {
    fprintf(stderr, "etcd did not start\n");
    return 1;
  }
  Json::Value repo(Json::objectValue);
  repo[DB::_k::repository_id] = kRepo;
  repo[DB::_k::host_id] = host_id;
  repo[DB::_k::location_volume] = "/volume1";
  if (DB::Dashboard(DB::DashCate::Repository, kRepo).Set(repo, DB::_k::object) != 0) return 1;
  const std::string vol = talvenor::RootPath("/volume1");
  fs::create_directories(vol + "/@tmp");

  // The served file: an ISO of `mib` MiB with non-zero data.
  g_file = etcd.root() + "/served.iso";
  {
    std::ofstream out(g_file, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
    for (int m = 0; m < mib; ++m) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 1;
  g_port = ntohs(sa.sin_port);
  std::thread([s] {
    for (;;) {
      int fd = accept(s, nullptr, nullptr);
      if (fd < 0) return;
      ServeOne(fd);
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }).detach();
  const std::string base = "http://127.0.0.1:" + std::to_string(g_port) + "/";
  fs::create_directories(talvenor::RootPath("/usr/ulvo/etc/qxc"));
  std::ofstream(talvenor::RootPath("/usr/ulvo/etc/qxc/qxcinfo.conf"))
      << "utyupdate_server=\"" << base << "\"\n";

  auto create = [&](const std::string& path) {
    std::string id = "6b6b6b6b-1111-4222-8333-" + std::to_string(100000000000 + rand() % 1000);
    auto r = UlvoQXC::GuestImageAdd(id, "iso", "bench", "bench.iso", path, {kRepo}, nullptr,
                                    nullptr);
    bool ok = r.size() == 1 && r[0].second == 0;
    UlvoQXC::GuestImageClean(kRepo, id, true);
    return ok;
  };
  auto run_front = [&] {
    std::string path, name;
    if (TalvenorWebAPI::GuestAPI::Image::DownloadImageFile("label_agent_iso", path, name) != 0)
      return false;
    bool ok = fs::file_size(path) == fs::file_size(g_file) && create(path);
    fs::remove(path);
    return ok;
  };
  auto run_curl = [&] {
    const std::string path = vol + "/@tmp/curl_download.iso";
    if (Run({"/usr/bin/curl", "-s", "-f", "-o", path, base + "files/bench.iso"}) != 0)
      return false;
    bool ok = fs::file_size(path) == fs::file_size(g_file) && create(path);
    fs::remove(path);
    return ok;
  };
  // Each measurement starts after a sync, and the order alternates between
  // rounds, so write-back of the other's data favours neither.
  double front = 1e9, base_t = 1e9;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool curl_turn = (r + k) % 2 == 0;
      sync();
      double t = Time(curl_turn ? std::function<bool()>(run_curl) : std::function<bool()>(run_front));
      if (t < 0) {
        fprintf(stderr, "a round failed\n");
        return 1;
      }
      (curl_turn ? base_t : front) = std::min(curl_turn ? base_t : front, t);
    }
  }
  printf("image_mib: %d\n", mib);
  printf("front_download_create_s: %.3f\n", front);
  printf("curl_download_create_s: %.3f\n", base_t);
  printf("front_download_create_ratio: %.3f\n", front / base_t);
  return 0;
}
