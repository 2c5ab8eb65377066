// Effective user and group root for the library's own root-owned files
// (cluster log, lock files, service daemons) inside a web worker, for the
// enclosing scope; see talvenor/privileges.h for the rules across threads
// and forks.
#pragma once

#include "talvenor/privileges.h"

namespace UlvoQXC {

using ScopedRootPrivilege = talvenor::ScopedRootIds;

}  // namespace UlvoQXC
