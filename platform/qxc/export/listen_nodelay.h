// Small writes on a storage daemon's NBD connections leave at once.
//
// QEMU's NBD server (7.2) leaves Nagle's algorithm on for the connections
// it accepts, so each small reply waits for the client's acknowledgement
// of the one before. The daemon takes no listening descriptor from its
// monitor, so the option is set from outside: on the daemon's own
// listening socket, reached through pidfd_getfd(2), which every connection
// it accepts afterwards inherits.
//
// Thread safety: a plain function; any thread.
#pragma once

#include <sys/types.h>

namespace UlvoQXC {

// Sets TCP_NODELAY on the TCP socket that process `pid` listens on at
// `port`. 0 when set; -ENOENT when the process listens on no such socket;
// another negative errno when the process or its descriptors cannot be
// reached (the caller needs ptrace rights over it).
int ListeningSocketNoDelay(pid_t pid, int port);

}  // namespace UlvoQXC
