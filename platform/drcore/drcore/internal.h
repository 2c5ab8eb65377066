// Helpers shared by the sources of the DR core library; not part of its
// interface.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

#include "talvenor/log.h"

namespace UlvoDRCore {
namespace internal {

// The file name part of a source path, for log prefixes.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

// Makes `path` a directory that only this user can enter: creates it (and
// missing parents, 0755) when absent, refuses a link or a directory owned by
// someone else, sets its mode to 0700, and refuses it when one of its existing
// ancestors could be replaced by another user (owned by neither root nor this
// user, or writable by others without the sticky bit). False on refusal.
bool EnsurePrivateDir(const std::string& path);

// Seconds since the epoch, with sub-second precision.
double NowSeconds();

}  // namespace internal
}  // namespace UlvoDRCore

// One log line in the library's form: "file:line(function)[LEVEL][pid]: text".
#define DRCORE_LOG(prio, word, fmt, ...)                                                         \
  ::talvenor::Log((prio), "%s:%d(%s)[%s][%d]: " fmt, ::UlvoDRCore::internal::BaseName(__FILE__), \
                  __LINE__, __func__, (word),                                                    \
                  static_cast<int>(::getpid()) __VA_OPT__(, ) __VA_ARGS__)
