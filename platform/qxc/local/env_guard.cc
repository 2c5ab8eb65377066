/*
 * Keeps a per-thread stack of environment copies. EnvBackup pushes one; EnvRestore pops it and
 * compares it with a fresh Snapshot() to find what to unset or set.
 */
#include "qxc/local/env_guard.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "qxc/store/faults.h"

extern char** environ;

namespace UlvoQXC {
namespace Utils {
namespace {

using Env = std::map<std::string, std::string>;

Env Snapshot() {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

thread_local std::vector<Env> saves;

}  // namespace

int EnvBackup() {
  int rc = 0;
  if (FaultTake("EnvBackup", &rc)) return rc;
  saves.push_back(Snapshot());
  return 0;
}

int EnvRestore() {
  int rc = 0;
  if (FaultTake("EnvRestore", &rc)) {
    // An injected failure still uses up the save, so outer restores stay paired with their own
    // backups.
    if (!saves.empty()) saves.pop_back();
    return rc;
  }
  if (saves.empty()) return -EINVAL;
  const Env saved = std::move(saves.back());
  saves.pop_back();
  const Env now = Snapshot();
  bool ok = true;
  for (const auto& [k, v] : now)
    if (!saved.count(k)) ok = unsetenv(k.c_str()) == 0 && ok;
  // The setter call stands before `&& ok`, so one failure does not stop later variables.
  for (const auto& [k, v] : saved) {
    auto it = now.find(k);
    if (it == now.end() || it->second != v) ok = setenv(k.c_str(), v.c_str(), 1) == 0 && ok;
  }
  return ok ? 0 : -EIO;
}

}  // namespace Utils
}  // namespace UlvoQXC
