// System accounts the host's services run tools as.
#pragma once

#include <sys/types.h>

#include <string>

namespace UlvoQXC {

// The ids of `who`: a name of the system's account database or
// "uid[:gid]" (the group then defaults to the uid). False when unknown
// or malformed.
bool SystemAccountIds(const std::string& who, uid_t* uid, gid_t* gid);

// Makes the system account `name` (no home, no shell, a group of its own)
// with useradd. True when it exists afterwards, whoever made it.
bool SystemAccountMake(const std::string& name);

}  // namespace UlvoQXC
