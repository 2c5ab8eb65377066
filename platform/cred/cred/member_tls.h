// The calling end of a request between members: TLS to the called
// member's HTTPS port, naming talvenor::kMemberTlsName, with this host's
// member certificate as the client identity, and the called member's
// certificate verified against the cluster CA and its revocation list, for
// the member unit and the address of the called host's record. Whatever
// the call carries (the cluster credential, a session, a disk) is handed
// to curl only once such a transfer is set up, so it never leaves in clear
// (talvenor/member_tls.h). Every road between members sets its transfer up
// here: the cluster sender, uploads of its own (package, OVA) and the
// credential library's "member" protocol (cred/cred.h).
//
// Thread safety: a MemberTlsClient is used by one transfer at a time;
// separate objects are independent.
#pragma once

#include <curl/curl.h>

#include <string>

namespace ULVO {

// This host's member identity, read into memory (the files are root's).
struct MemberTlsClient {
  std::string ca;    // ca.pem
  std::string crl;   // crl.pem
  std::string cert;  // member.pem
  std::string key;   // member.key (a secret: never logged)
  // The address the called member's certificate must name (set by
  // MemberTlsSetup; "" afterwards: any member of the cluster).
  std::string peer_ip;
  ~MemberTlsClient();
};

// Loads this host's member identity; false with a reason in `why` when
// this host holds none (not a member, or certificates of an older issue).
bool MemberTlsLoad(MemberTlsClient* id, std::string* why);

// The URL base "https://<member name>:<port>" for a call to the member at
// `ip` (IPv4 or IPv6 text) and `port`, with curl set to reach that address
// over member TLS as `id` (which, like *connect_to, must outlive the
// transfer; free *connect_to with curl_slist_free_all). The called
// certificate must name `name_ip` when given (the member's cluster address
// when it is reached on another of its addresses), else `ip`. "" when
// `ip`, `name_ip` or `port` is not usable.
std::string MemberTlsSetup(CURL* curl, MemberTlsClient* id, const std::string& ip, long long port,
                           curl_slist** connect_to, const std::string& name_ip = "");

}  // namespace ULVO
