// Where a member's TLS identity for requests between members lives, and the
// names both ends of such a request agree on.
//
// Every member holds, in <root>/etc/talvenor/cluster_pki (root's, 0700):
// ca.pem (the cluster CA), crl.pem (its revocation list), member.pem and
// member.key (0600): a certificate of the CA with subject OU=member,
// CN=<the member's cluster address>, IP subject alternative name = that
// address, usable as TLS server and client. A request carrying the cluster
// credential goes to a member's HTTPS port naming kMemberTlsName in its TLS
// server name: that member then answers with its member certificate and
// requires a client certificate of the CA with the member unit, not revoked.
#pragma once

#include <string>

#include "talvenor/hostroot.h"

namespace talvenor {

// The TLS server name a member's request asks for (never resolved: the
// address comes from the Host record).
inline constexpr char kMemberTlsName[] = "member.talvenor.invalid";
// The organisational unit of a member certificate's subject.
inline constexpr char kMemberUnit[] = "member";

// <root>/etc/talvenor/cluster_pki/<name>.
inline std::string MemberTlsFile(const std::string& name) {
  return RootPath("/etc/talvenor/cluster_pki/" + name);
}

}  // namespace talvenor
