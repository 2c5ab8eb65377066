// The member side of apihost's HTTPS port: a connection whose TLS server
// name is talvenor::kMemberTlsName is served with this host's member
// certificate and must present a client certificate of the cluster CA
// with the member unit that the CA's revocation list does not name
// (talvenor/member_tls.h lists the files). Other connections keep the
// host's own certificate and ask for no client certificate.
//
// The files are read again whenever one of them changes (size, time or
// inode), so a new revocation list or a new member identity applies to the
// next connection without a restart.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <string>

namespace apihost {

class MemberTls {
 public:
  MemberTls() = default;
  ~MemberTls();
  MemberTls(const MemberTls&) = delete;
  MemberTls& operator=(const MemberTls&) = delete;

  // Installs the server-name callback on `base` (the HTTPS port's context)
  // that hands member connections to this object. `this` outlives `base`.
  void InstallOn(SSL_CTX* base);

  // The CN (cluster address) of the peer of a finished handshake on `ssl`
  // when it was a member connection whose client certificate verified;
  // "" otherwise.
  static std::string PeerMember(SSL* ssl);

 private:
  static int OnServerName(SSL* ssl, int* alert, void* arg);
  // A new reference to the member context, loaded again when the files
  // changed; null when this host has no usable member identity.
  SSL_CTX* Acquire();

  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  std::string signature_;  // of the files ctx_ was made from
  std::string last_error_;
};

}  // namespace apihost
