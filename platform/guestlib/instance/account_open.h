// Opening a user's file with that user's own rights: the host account of
// a NAS user (its line of <root>/etc/passwd, the groups of <root>/etc/group
// listing it) and a child process that takes those ids, opens the file and
// hands the descriptor back, so the kernel checks every folder on the way
// and the file itself as for that user, never as root.
//
// Thread safety: plain functions; any thread (the child is forked while
// the caller's thread holds root ids, talvenor/privileges.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace UlvoQXC {

// The ids of the host account `user`: uid and gid of its
// <root>/etc/passwd line, and the gids of the <root>/etc/group lines
// listing it as a member (at most 64). False for an unknown user or a
// malformed line.
bool HostAccountIds(const std::string& user, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups);

// Opens `rel` (a relative path) beneath the open folder `dirfd` with
// `flags` as talvenor::OpenBeneath does, with the ids of the host account
// `user` (HostAccountIds) taken by a child that opens it and passes the
// descriptor back. The descriptor, or -errno (-EACCES for an unknown user
// or one whose account is root's).
int OpenBeneathAsAccount(const std::string& user, int dirfd, const std::string& rel, int flags);

}  // namespace UlvoQXC
