// Runs one call with the effective user and group raised to root, then puts
// the ids found before the call back, on every path.
//
// Thread safety: effective ids belong to the whole process, so calls are
// serialised by one process-wide mutex, and each call counts as one of the
// process's root scopes (talvenor::ScopedRootIds): a scope that another
// thread opens or ends meanwhile (a library's own root files) neither
// drops the ids under the call nor takes them back as its own. Other
// threads run with the raised ids for the duration of the call.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace Utils {
namespace detail {

inline std::recursive_mutex& PrivilegeMutex() {
  static std::recursive_mutex mu;
  return mu;
}

inline void PrivWarn(int line, const char* which, int a, int b, int c) {
  talvenor::Log(LOG_AUTH | LOG_INFO, "%s:%d WARNING: set%s(%d, %d, %d)", "grant_privileges.h",
                line, which, a, b, c);
}

inline void PrivErr(int line, const char* which, int a, int b, int c, int err) {
  char buf[1024];
  const char* text = strerror_r(err, buf, sizeof(buf));
  talvenor::Log(LOG_AUTH | LOG_ERR, "%s:%d ERROR: set%s(%d, %d, %d) [%s]", "grant_privileges.h",
                line, which, a, b, c, text);
}

inline void PrivSection(int line, const char* section) {
  talvenor::Log(LOG_AUTH | LOG_ERR, "%s:%d ERROR: %s", "grant_privileges.h", line, section);
}

// One call's root scope, one of the process's counted root scopes: the
// last scope to end puts back the ids found before the first, also when the
// call changed the ids itself.
class RootCall {
 public:
  explicit RootCall(bool* left) : uid_(geteuid()), gid_(getegid()), left_(left) {
    if (gid_ != 0) PrivWarn(__LINE__, "resgid", -1, 0, -1);
    if (uid_ != 0) PrivWarn(__LINE__, "resuid", -1, 0, -1);
    if (!root_.ok()) {
      PrivErr(__LINE__, "resuid", -1, 0, -1, EPERM);
      PrivSection(__LINE__, "ENTERCriticalSection");
      errno = EPERM;
      return;
    }
    errno = 0;
  }
  ~RootCall() {
    *left_ = root_.Leave();
    if (!*left_) {
      // The call gave up root for good: the ids stay as it left them (a
      // worker's check after its handler finds that and retires it).
      PrivErr(__LINE__, "resuid", -1, static_cast<int>(uid_), -1, errno);
      PrivSection(__LINE__, "LEAVECriticalSection");
    }
  }
  RootCall(const RootCall&) = delete;
  RootCall& operator=(const RootCall&) = delete;

 private:
  uid_t uid_;
  gid_t gid_;
  bool* left_;
  talvenor::ScopedRootIds root_;
};

}  // namespace detail

template <typename Fn, typename... Args>
decltype(auto) GrantPrivileges(Fn&& fn, Args&&... args) {
  std::lock_guard<std::recursive_mutex> lock(detail::PrivilegeMutex());
  if constexpr (std::is_void_v<std::invoke_result_t<Fn, Args...>>) {
    bool left = true;
    {
      detail::RootCall call(&left);
      std::forward<Fn>(fn)(std::forward<Args>(args)...);
    }
    errno = left ? 0 : EPERM;
  } else {
    bool left = true;
    auto result = [&] {
      detail::RootCall call(&left);
      return std::forward<Fn>(fn)(std::forward<Args>(args)...);
    }();
    errno = left ? 0 : EPERM;
    return result;
  }
}

}  // namespace Utils
}  // namespace UlvoQXC
