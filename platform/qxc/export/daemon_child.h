// Starting a storage daemon as an unprivileged account.
//
// The daemon gets a session of its own (it outlives the process that
// starts it and no signal meant for that process's group reaches it),
// /dev/null as its input and output, no descriptor of its starter except
// the one it is handed as descriptor 3, the account's ids with its group
// alone (the change of user drops every capability) and no new privileges;
// of the environment only the search path, the locale, the time zone and
// `extra_env` go on.
//
// Thread safety: plain functions.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace UlvoQXC {

// Starts `argv` (argv[0] an absolute path) as `uid`:`gid` (never root) as
// above; `pass_fd` (-1 for none) becomes the daemon's descriptor 3. With
// `detach` the daemon is no child of the caller (it is handed to init, so
// no caller has to reap it). The daemon's pid, or -1 (nothing started).
pid_t ConfinedDaemonStart(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env, uid_t uid, gid_t gid,
                          int pass_fd, bool detach);

}  // namespace UlvoQXC
