// Member TLS for requests between members, as the cluster core names it:
// the one implementation lives in the credential library
// (cred/member_tls.h), which the site link's node calls use as well.
#pragma once

#include "cred/member_tls.h"

namespace UlvoQXC {

using ULVO::MemberTlsClient;
using ULVO::MemberTlsLoad;
using ULVO::MemberTlsSetup;

}  // namespace UlvoQXC
