// Runs one call with the effective user and group raised to root, then puts
// the ids found before the call back, on every path.
//
// Thread safety: effective ids belong to the whole process, so calls are
// serialised by one process-wide mutex; other threads still run with the
// raised ids for the duration of the call (worker processes are
// single-threaded, which is where privileged calls are made).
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

// Restores the ids found before the call; false when a step failed.
inline bool PrivLeave(uid_t saved_uid, gid_t saved_gid) {
  uid_t cur_uid = geteuid();
  gid_t cur_gid = getegid();
  if (cur_uid != saved_uid) {
    if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
      PrivWarn(__LINE__, "resuid", -1, 0, -1);
    } else {
      PrivErr(__LINE__, "resuid", -1, 0, -1, errno);
      errno = EPERM;
      PrivSection(__LINE__, "LEAVECriticalSection");
      return false;
    }
  }
  if (cur_gid != saved_gid) {
    if (setresgid(static_cast<gid_t>(-1), saved_gid, static_cast<gid_t>(-1)) != 0) {
      PrivErr(__LINE__, "resgid", -1, static_cast<int>(saved_gid), -1, errno);
      errno = EPERM;
      PrivSection(__LINE__, "LEAVECriticalSection");
      return false;
    }
    if (saved_gid == 0) PrivWarn(__LINE__, "resgid", -1, 0, -1);
  }
  if (cur_uid != saved_uid) {
    if (setresuid(static_cast<uid_t>(-1), saved_uid, static_cast<uid_t>(-1)) != 0) {
      PrivErr(__LINE__, "resuid", -1, static_cast<int>(saved_uid), -1, errno);
      errno = EPERM;
      PrivSection(__LINE__, "LEAVECriticalSection");
      return false;
    }
    if (saved_uid == 0) PrivWarn(__LINE__, "resuid", -1, 0, -1);
  }
  errno = 0;
  return true;
}

// Raises group then user to 0; errno is 0 on success, EPERM on failure.
inline void PrivEnter(uid_t saved_uid, gid_t saved_gid) {
  if (saved_gid != 0) {
    if (setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) == 0) {
      PrivWarn(__LINE__, "resgid", -1, 0, -1);
    } else {
      PrivErr(__LINE__, "resgid", -1, 0, -1, errno);
      errno = EPERM;
      PrivSection(__LINE__, "ENTERCriticalSection");
      return;
    }
  }
  if (saved_uid != 0) {
    if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
      PrivWarn(__LINE__, "resuid", -1, 0, -1);
    } else {
      PrivErr(__LINE__, "resuid", -1, 0, -1, errno);
      errno = EPERM;
      PrivSection(__LINE__, "ENTERCriticalSection");
      return;
    }
  }
  errno = 0;
}

// Puts the ids back even when the call returns through an unusual path.
struct PrivGuard {
  uid_t uid;
  gid_t gid;
  bool done = false;
  ~PrivGuard() {
    if (!done) PrivLeave(uid, gid);
  }
};

}  // namespace detail

template <typename Fn, typename... Args>
decltype(auto) GrantPrivileges(Fn&& fn, Args&&... args) {
  std::lock_guard<std::recursive_mutex> lock(detail::PrivilegeMutex());
  detail::PrivGuard guard{geteuid(), getegid()};
  detail::PrivEnter(guard.uid, guard.gid);
  if constexpr (std::is_void_v<std::invoke_result_t<Fn, Args...>>) {
    std::forward<Fn>(fn)(std::forward<Args>(args)...);
    guard.done = true;
    detail::PrivLeave(guard.uid, guard.gid);
  } else {
    auto result = std::forward<Fn>(fn)(std::forward<Args>(args)...);
    guard.done = true;
    detail::PrivLeave(guard.uid, guard.gid);
    return result;
  }
}

}  // namespace Utils
}  // namespace UlvoQXC
