#include "cred/member_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "talvenor/member_tls.h"
#include "talvenor/privileges.h"

namespace ULVO {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
Bio MemBio(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
}

// The chain's own checks, and the called member's certificate names the
// member unit.
int VerifyMemberServer(int ok, X509_STORE_CTX* x) {
  if (!ok || X509_STORE_CTX_get_error_depth(x) != 0) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(x);
  char ou[64];
  int n = cert ? X509_NAME_get_text_by_NID(X509_get_subject_name(cert),
                                           NID_organizationalUnitName, ou, sizeof(ou))
               : -1;
  if (n <= 0 || std::string(ou, static_cast<size_t>(n)) != talvenor::kMemberUnit) {
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Curl's TLS context hook: this member's identity, the cluster CA and its
// revocation list as the only trust, the called address and unit checked.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* arg) {
  auto* id = static_cast<MemberTlsClient*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  Bio cb = MemBio(id->cert), kb = MemBio(id->key), ab = MemBio(id->ca), rb = MemBio(id->crl);
  if (!cb || !kb || !ab || !rb) return CURLE_SSL_CERTPROBLEM;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int cas = 0;
  while (X509* ca = PEM_read_bio_X509(ab.get(), nullptr, nullptr, nullptr)) {
    cas += X509_STORE_add_cert(store, ca) == 1;
    X509_free(ca);
  }
  // One list per trusted CA (two while the CA is re-keyed).
  int lists = 0;
  bool crl_ok = true;
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(rb.get(), nullptr, nullptr, nullptr)) {
    crl_ok = crl_ok && X509_STORE_add_crl(store, crl) == 1;
    X509_CRL_free(crl);
    ++lists;
  }
  ERR_clear_error();
  if (cas == 0 || !crl_ok || lists == 0) return CURLE_SSL_CACERT_BADFILE;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
  if (!id->peer_ip.empty() && X509_VERIFY_PARAM_set1_ip_asc(param, id->peer_ip.c_str()) != 1)
    return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyMemberServer);
  return CURLE_OK;
}

// Whether the certificate's public key is the private key's.
bool PairMatches(const std::string& cert_pem, const std::string& key_pem) {
  Bio cb = MemBio(cert_pem), kb = MemBio(key_pem);
  if (!cb || !kb) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

MemberTlsClient::~MemberTlsClient() {
  OPENSSL_cleanse(key.data(), key.size());
}

bool MemberTlsLoad(MemberTlsClient* id, std::string* why) {
  // A new issue of this host's certificate replaces the key first, then the
  // certificate (each file whole): read between the two, the pair does not
  // match for that moment. Read again until it does.
  constexpr int kTries = 50;
  for (int t = 0; t < kTries; ++t) {
    if (t > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      // The folder and the key are root's; web workers read them with root ids.
      talvenor::ScopedRootIds root;
      id->ca = ReadAll(talvenor::MemberTlsFile("ca.pem"));
      id->crl = ReadAll(talvenor::MemberTlsFile("crl.pem"));
      id->cert = ReadAll(talvenor::MemberTlsFile("member.pem"));
      id->key = ReadAll(talvenor::MemberTlsFile("member.key"));
    }
    if (id->ca.empty() || id->crl.empty()) {
      *why = "this host holds no cluster CA";
      return false;
    }
    if (id->cert.empty() || id->key.empty()) {
      *why = "this host holds no member certificate";
      return false;
    }
    if (PairMatches(id->cert, id->key)) return true;
  }
  *why = "this host's member certificate does not match its key";
  return false;
}

std::string MemberTlsSetup(CURL* c, MemberTlsClient* id, const std::string& ip, long long port,
                           curl_slist** connect_to, const std::string& name_ip) {
  *connect_to = nullptr;
  if (port < 1 || port > 65535) return "";
  unsigned char buf[sizeof(in6_addr)];
  std::string target;
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    target = ip;
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    target = "[" + ip + "]";
  } else {
    return "";
  }
  const std::string& named = name_ip.empty() ? ip : name_ip;
  if (inet_pton(AF_INET, named.c_str(), buf) != 1 && inet_pton(AF_INET6, named.c_str(), buf) != 1)
    return "";
  id->peer_ip = named;
  const std::string p = std::to_string(port);
  const std::string base = std::string("https://") + talvenor::kMemberTlsName + ":" + p;
  // The name is only the TLS server name; the connection goes to the address.
  *connect_to = curl_slist_append(
      nullptr, (std::string(talvenor::kMemberTlsName) + ":" + p + ":" + target + ":" + p).c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, *connect_to);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // No trust but the cluster CA (added by OnSslCtx).
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The address is checked against the certificate by OnSslCtx's parameters
  // (the URL's host is the fixed member name).
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, id);
  return base;
}

}  // namespace ULVO
