/*
 * Switches a connection to the member TLS context when the client asks for the member server name.
 * OnServerName runs inside the handshake, takes a context from Acquire, which builds a new one
 * through Load when the file signature changes, and marks the connection. After the handshake,
 * PeerMember relies on that mark and the verify result. The mutex guards the cached context, its
 * signature and the last error, while reference counts keep a replaced context alive for
 * connections still using it.
 */
#include "member_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstring>
#include <memory>

#include "talvenor/log.h"
#include "talvenor/member_crl.h"
#include "talvenor/member_tls.h"

namespace apihost {
namespace {

const char* const kFiles[] = {"ca.pem", "crl.pem", "member.pem", "member.key"};

// Marks an SSL object switched to the member context.
int MemberIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Identity of the files' current contents; "" when one is missing.
std::string Signature() {
  std::string sig;
  for (const char* f : kFiles) {
    struct stat st {};
    if (::stat(talvenor::MemberTlsFile(f).c_str(), &st) != 0) return "";
    // The inode shows a replacement by rename even if size and time match. Inode 7, size 1200 and
    // time 50 s 9 ns give "7:1200:50.9;".
    sig += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return sig;
}

std::string Unit(X509* cert) {
  char buf[256];
  // A subject without a unit gives -1, so it ends as "" and matches no member unit.
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationalUnitName, buf,
                                    sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The chain's own checks, and the leaf names the member unit.
int VerifyMember(int ok, X509_STORE_CTX* x) {
  // Depth 0 is the leaf; CA certificates above it need no unit, and an earlier failure passes
  // through unchanged.
  if (!ok || X509_STORE_CTX_get_error_depth(x) != 0) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(x);
  if (cert == nullptr || Unit(cert) != talvenor::kMemberUnit) {
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// The member context from the files, or null with a reason.
SSL_CTX* Load(std::string* error) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
  if (!ctx) {
    *error = "cannot make a TLS context";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With tickets and the session cache both off, no connection resumes, so each one verifies the
  // client certificate against the current lists.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  static const unsigned char kSidCtx[] = "talvenor-member";
  SSL_CTX_set_session_id_context(ctx.get(), kSidCtx, sizeof(kSidCtx) - 1);
  const std::string ca = talvenor::MemberTlsFile("ca.pem");
  const std::string crl = talvenor::MemberTlsFile("crl.pem");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), talvenor::MemberTlsFile("member.pem").c_str()) !=
          1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), talvenor::MemberTlsFile("member.key").c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "cannot load the member certificate and key";
    return nullptr;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (X509_STORE_load_file(store, ca.c_str()) != 1) {
    *error = "cannot load the cluster CA";
    return nullptr;
  }
  // The revocation lists are required: without them no client is admitted.
  if (!talvenor::AddRevocationLists(store, crl)) {
    *error = "cannot load the cluster CA's revocation list";
    return nullptr;
  }
  // This flag checks the leaf only, and verification fails when no list for its issuer is found.
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyMember);
  return ctx.release();
}

}  // namespace

MemberTls::~MemberTls() {
  if (ctx_) SSL_CTX_free(ctx_);
}

void MemberTls::InstallOn(SSL_CTX* base) {
  MemberIndex();
  SSL_CTX_set_tlsext_servername_callback(base, OnServerName);
  SSL_CTX_set_tlsext_servername_arg(base, this);
}

SSL_CTX* MemberTls::Acquire() {
  std::lock_guard<std::mutex> lk(mu_);
  std::string sig = Signature();
  // signature_ starts empty, so the second test is what reports missing files on the first call. A
  // failed Load is not retried until the signature changes.
  if (sig != signature_ || sig.empty()) {
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    // Taken before Load reads the files, so a change during loading gives a different signature on
    // the next call and loads again.
    signature_ = sig;
    std::string error = sig.empty() ? "this host holds no member certificate" : "";
    if (!sig.empty()) {
      ERR_clear_error();
      ctx_ = Load(&error);
    }
    // Logged only when the reason differs from the last one, so repeated connections don't fill
    // the log; a success clears it.
    if (ctx_ == nullptr && error != last_error_) {
      talvenor::Log(LOG_WARNING, "%s:%d member connections refused: %s", "member_tls.cc",
                    __LINE__, error.c_str());
    }
    last_error_ = ctx_ ? "" : error;
  }
  // The reference is taken under the lock, or another thread's reload could free the context
  // before the caller uses it.
  if (ctx_) SSL_CTX_up_ref(ctx_);
  return ctx_;
}

int MemberTls::OnServerName(SSL* ssl, int* alert, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || strcmp(name, talvenor::kMemberTlsName) != 0) return SSL_TLSEXT_ERR_OK;
  SSL_CTX* ctx = static_cast<MemberTls*>(arg)->Acquire();
  if (ctx == nullptr) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  SSL_set_SSL_CTX(ssl, ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  // SSL_set_SSL_CTX changes the certificate but leaves the connection's options and verify
  // settings as copied from the base context, so they are set again here.
  SSL_set_options(ssl, SSL_OP_NO_TICKET);
  SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyMember);
  X509_VERIFY_PARAM_set_flags(SSL_get0_param(ssl), X509_V_FLAG_CRL_CHECK);
  // Only non-null matters to PeerMember.
  SSL_set_ex_data(ssl, MemberIndex(), reinterpret_cast<void*>(1));
  return SSL_TLSEXT_ERR_OK;
}

std::string MemberTls::PeerMember(SSL* ssl) {
  // The mark is needed because the verify result is also X509_V_OK when the client sent no
  // certificate.
  if (ssl == nullptr || SSL_get_ex_data(ssl, MemberIndex()) == nullptr ||
      SSL_get_verify_result(ssl) != X509_V_OK)
    return "";
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr || Unit(cert) != talvenor::kMemberUnit) return "";
  char cn[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
  // "?" keeps a verified member without a CN distinct from "", which means no member.
  return n > 0 ? std::string(cn, static_cast<size_t>(n)) : std::string("?");
}

}  // namespace apihost
