/*
 * Creates short-lived certificates in memory and writes them out as PEM files. MakeCa and
 * MakeServerCert follow the same path: generate a key, fill in a certificate with NewCert, set the
 * issuer, add extensions, sign, then save with WritePair. The two meet through the files:
 * MakeServerCert loads the CA's key and certificate back from the paths in PemPair, so MakeCa has
 * to succeed first. CertSha256 reads a saved certificate and returns its fingerprint.
 */
#include "snapship/testing/test_certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace UlvoBtrfsReplicaCore {
namespace testing {
namespace {

// One deleter with two overloads serves both smart pointer types, so early returns release the
// OpenSSL objects.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;

// The mode is passed at creation, so a new key file does not exist even briefly with wider
// permissions, as it could with plain fopen.
FILE* OpenPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return fdopen(fd, "w");
}

bool WritePair(X509* cert, EVP_PKEY* key, const std::string& cert_file,
               const std::string& key_file) {
  FILE* c = OpenPrivate(cert_file);
  if (c == nullptr) return false;
  bool ok = PEM_write_X509(c, cert) == 1;
  // Buffered data may reach the file only in fclose, so its result counts too. It stands left of
  // && so that the file is closed even after a failed write.
  ok = fclose(c) == 0 && ok;
  FILE* k = OpenPrivate(key_file);
  if (k == nullptr) return false;
  ok = PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 && ok;
  ok = fclose(k) == 0 && ok;
  return ok;
}

// The context supplies the subject and issuer that some values are computed from: "hash" derives
// the key identifier from the subject's public key, so NewCert must have set the key already.
// X509_add_ext stores a copy, which is why the extension is freed here in either case.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

CertPtr NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  CertPtr cert(X509_new());
  // Version numbers are zero-based: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The validity starts an hour in the past to tolerate small clock differences and ends a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

KeyPtr LoadKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  return key;
}

CertPtr LoadCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  return cert;
}

}  // namespace

bool MakeCa(const std::string& dir, const std::string& name, PemPair* out) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return false;
  CertPtr cert = NewCert(key.get(), "test CA " + name, 1);
  // Subject and issuer are the same name, which makes this a self-signed root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  if (!AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"))
    return false;
  // The signature covers the names, dates and extensions, so signing comes after all of them are
  // set.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  out->cert_file = dir + "/" + name + ".pem";
  out->key_file = dir + "/" + name + ".key";
  return WritePair(cert.get(), key.get(), out->cert_file, out->key_file);
}

bool MakeServerCert(const PemPair* ca, const std::string& san, const std::string& cert_file,
                    const std::string& key_file) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return false;
  CertPtr cert = NewCert(key.get(), san, 2);
  KeyPtr ca_key;
  CertPtr ca_cert;
  // Without a CA the certificate is its own issuer and its own key signs it. With one, these raw
  // pointers borrow from ca_cert and ca_key, which are declared outside the block so that they
  // live until signing.
  X509* issuer = cert.get();
  EVP_PKEY* signer = key.get();
  if (ca != nullptr) {
    ca_key = LoadKey(ca->key_file);
    ca_cert = LoadCert(ca->cert_file);
    if (!ca_key || !ca_cert) return false;
    issuer = ca_cert.get();
    signer = ca_key.get();
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  unsigned char addr[16];
  bool is_ip =
      inet_pton(AF_INET, san.c_str(), addr) == 1 || inet_pton(AF_INET6, san.c_str(), addr) == 1;
  std::string alt = (is_ip ? "IP:" : "DNS:") + san;
  if (!AddExt(cert.get(), issuer, NID_subject_alt_name, alt) ||
      !AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth"))
    return false;
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) return false;
  return WritePair(cert.get(), key.get(), cert_file, key_file);
}

// The digest covers the DER form of the whole certificate, not the PEM text, and gives 64 hex
// digits. An unreadable file or a failed digest gives an empty string.
std::string CertSha256(const std::string& cert_file) {
  CertPtr cert = LoadCert(cert_file);
  if (!cert) return std::string();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &len) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xAF gives "a" and then "f".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace testing
}  // namespace UlvoBtrfsReplicaCore
