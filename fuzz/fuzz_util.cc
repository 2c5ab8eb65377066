#include "fuzz_util.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "talvenor/hostroot.h"

// Fuzzing runs millions of inputs that each log their refusal: the lines go
// nowhere instead of the host's system log. The definitions take the place of
// the C library's for the whole process.
extern "C" void syslog(int, const char*, ...) {}
extern "C" void vsyslog(int, const char*, va_list) {}

namespace talvenor_fuzz {

namespace {
char g_root[] = "/tmp/talvenor_fuzz.XXXXXX";
void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}
}  // namespace

void UsePrivateRoot() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!mkdtemp(g_root)) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit(RemoveRoot);
    const char* tmpl = g_root;
    // Every copy of the base library reads the environment on first use.
    setenv("TALVENOR_ROOT", tmpl, 1);
    unsetenv("TALVENOR_LOG_FILE");
    talvenor::SetHostRoot(tmpl);
  });
}

FedSocket::FedSocket(const uint8_t* data, size_t size)
    : data_(reinterpret_cast<const char*>(data), size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  fd_ = sv[0];
  int peer = sv[1];
  writer_ = std::thread([this, peer] {
    size_t sent = 0;
    while (sent < data_.size()) {
      ssize_t n = send(peer, data_.data() + sent, data_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the reader is gone
      sent += static_cast<size_t>(n);
    }
    close(peer);
  });
}

FedSocket::~FedSocket() {
  if (owned_ && fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  if (writer_.joinable()) writer_.join();
}

int FedSocket::Release() {
  owned_ = false;
  return fd_;
}

MemFile::MemFile(const uint8_t* data, size_t size) {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    done += static_cast<size_t>(n);
  }
  lseek(fd_, 0, SEEK_SET);
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() {
  if (fd_ >= 0) close(fd_);
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace talvenor_fuzz
