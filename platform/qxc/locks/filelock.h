// Host-local named locks of the cluster core ("file locks").
//
// A lock is named by a kind (a small number) and an optional key (a guest
// id, for example) and is an flock(2) on the file
// <root>/run/lock/qxc/<kind>[.<key>]. It excludes every other holder on this
// host: other processes and other calls of this process alike. The lock
// goes when QXCFileUnlock is called or the holding process ends.
//
// Thread safety: all functions may be called from any thread. A lock
// belongs to the process, not to the thread that took it.
#pragma once

#include <string>

namespace UlvoQXC {

// Takes the lock, waiting at most `wait_sec` seconds (0: one attempt;
// negative: until obtained). 0 when taken; negative when not obtained
// (-EWOULDBLOCK after the wait, -EINVAL for a refused kind or key, -errno of
// a file failure). A key may hold letters, digits, '-', '_' and '.', at most
// 128 characters.
int QXCFileLock(int kind, int wait_sec);
int QXCFileLock(int kind, const std::string& key, int wait_sec);

// Releases a lock this process holds. 0 when released; -ENOENT when this
// process does not hold it.
int QXCFileUnlock(int kind);
int QXCFileUnlock(int kind, const std::string& key);

// True while some process of this host holds the lock.
bool QXCFileIsLocked(int kind, const std::string& key = "");

// True while this process holds the lock.
bool QXCFileHeldHere(int kind, const std::string& key = "");

}  // namespace UlvoQXC

using UlvoQXC::QXCFileIsLocked;
using UlvoQXC::QXCFileLock;
using UlvoQXC::QXCFileUnlock;
