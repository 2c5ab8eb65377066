// The stop flag of a daemon's main (talvenor/stop_signals.h).
#include "talvenor/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace talvenor {
namespace {

std::atomic<bool> g_stop{false};
// Readable once a stop was asked (never read: it stays so).
std::atomic<int> g_wake_fd{-1};
// The flags a stop signal sets (few: one or two per process).
constexpr int kMarked = 4;
std::atomic<const std::atomic<bool>*> g_marked[kMarked];

void OnSignal(int) {
  g_stop.store(true);
  StopWake();
}

bool Marked(const std::atomic<bool>* flag) {
  for (const auto& m : g_marked)
    if (m.load() == flag) return true;
  return false;
}

}  // namespace

void StopWakeOnSignal(const std::atomic<bool>* flag) {
  if (g_wake_fd.load() < 0) g_wake_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (Marked(flag)) return;
  for (auto& m : g_marked) {
    const std::atomic<bool>* none = nullptr;
    if (m.compare_exchange_strong(none, flag)) return;
  }
}

void StopWake() {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof(one));
  (void)n;
}

bool SleepUnlessStopped(const std::atomic<bool>& stop, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLook = std::chrono::milliseconds(100);
  const auto end = Clock::now() + wait;
  const int fd = g_wake_fd.load();
  // A wake for another marked flag leaves the descriptor readable: this
  // sleeper then looks at its flag every 100 ms.
  bool woken = fd >= 0 && Marked(&stop);
  while (!stop.load()) {
    // Rounded up: a wait never ends before its time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    if (woken) {
      pollfd p = {fd, POLLIN, 0};
      const int ms = static_cast<int>(std::min<int64_t>(left.count(), 3600 * 1000));
      if (poll(&p, 1, ms) > 0 && !stop.load()) woken = false;
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kLook));
    }
  }
  return true;
}

std::atomic<bool>& StopOnSignals() {
  StopWakeOnSignal(&g_stop);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return g_stop;
}

}  // namespace talvenor
