#include "talvenor/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "talvenor/hostroot.h"

namespace talvenor {
namespace {

std::mutex g_mu;
bool g_loaded = false;
std::string g_file;

std::string ReadConfiguredFile() {
  if (const char* env = std::getenv("TALVENOR_LOG_FILE")) return env;
  std::ifstream in(RootPath("/etc/talvenor/host.conf"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("log_file=", 0) == 0) {
      std::string v = line.substr(9);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

}  // namespace

std::string LogFile() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_loaded) {
    g_file = ReadConfiguredFile();
    g_loaded = true;
  }
  return g_file;
}

void SetLogFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_file = path;
  g_loaded = true;
}

void LogLine(int priority, const std::string& line) {
  syslog(priority, "%s", line.c_str());
  std::string file = LogFile();
  if (file.empty()) return;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char head[48];
  snprintf(head, sizeof(head), "<%d> [%d] ", priority & LOG_PRIMASK, static_cast<int>(::getpid()));
  std::string out;
  out.reserve(sizeof(head) + line.size() + 1);
  out.append(head).append(line).append(1, '\n');
  ssize_t n = ::write(fd, out.data(), out.size());
  (void)n;
  ::close(fd);
}

void VLog(int priority, const char* fmt, va_list ap) {
  char buf[4096];
  va_list cp;
  va_copy(cp, ap);
  int n = vsnprintf(buf, sizeof(buf), fmt, cp);
  va_end(cp);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(buf)) {
    LogLine(priority, std::string(buf, n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(n);
  LogLine(priority, big);
}

void Log(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLog(priority, fmt, ap);
  va_end(ap);
}

}  // namespace talvenor
