/*
 * Gives the host a lasting self-signed identity and computes the fingerprint of a certificate
 * file. EnsureSelfSignedCert reuses a readable pair; otherwise it makes both parts in memory and
 * stores them through WritePem. CertFingerprint works from the file alone and needs no earlier
 * call.
 */
#include "tls.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "talvenor/hostroot.h"

namespace apihost {
namespace {

// Writes to "<path>.tmp" and renames it over `path`, so a reader finds either the old file or the
// complete new one. `key` selects which of `pkey` and `cert` is written; the other may be null.
bool WritePem(const std::string& path, mode_t mode, bool key, EVP_PKEY* pkey, X509* cert) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL ensures a newly created file, so `mode` applies from the start and a private key is
  // never briefly readable under wider permissions.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return false;
  }
  int ok = key ? PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_X509(f, cert);
  // fflush must come before fsync, which only sees data that has left the stdio buffer.
  bool good = ok == 1 && fflush(f) == 0 && fsync(fileno(f)) == 0;
  // fclose stands on the left of && so that it runs even after a failed write; it also closes
  // `fd`.
  good = fclose(f) == 0 && good;
  if (!good || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool EnsureSelfSignedCert(std::string* cert_path, std::string* key_path, std::string* error) {
  std::string dir = talvenor::RootPath("/etc/talvenor/ssl");
  ::mkdir(talvenor::RootPath("/etc").c_str(), 0755);
  ::mkdir(talvenor::RootPath("/etc/talvenor").c_str(), 0755);
  ::mkdir(dir.c_str(), 0700);
  *cert_path = dir + "/host.crt";
  *key_path = dir + "/host.key";
  // Both files must be readable. If one is missing, both are made again, because a new key would
  // not match the old certificate.
  if (::access(cert_path->c_str(), R_OK) == 0 && ::access(key_path->c_str(), R_OK) == 0)
    return true;

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!pkey || !cert) {
    *error = "cannot make a key";
    return false;
  }
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) {
    *error = "no random bytes";
    return false;
  }
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  // The number is written into the certificate's own serial field, so `sn` is borrowed and must
  // not be freed.
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) : nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool ok = sn && X509_set_version(cert.get(), 2) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) &&
            X509_set_pubkey(cert.get(), pkey.get()) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("talvenor-host"), -1,
                                       -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_sign(cert.get(), pkey.get(), EVP_sha256()) > 0;
  if (!ok) {
    *error = "cannot make a certificate";
    return false;
  }
  // The key is stored first. If a first run stops between the two writes, the certificate is
  // missing and the next call makes a new pair.
  if (!WritePem(*key_path, 0600, true, pkey.get(), nullptr) ||
      !WritePem(*cert_path, 0644, false, nullptr, cert.get())) {
    *error = "cannot write the key or certificate under " + dir;
    return false;
  }
  return true;
}

std::string CertFingerprint(const std::string& cert_path) {
  FILE* f = fopen(cert_path.c_str(), "re");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (cert == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  bool ok = X509_digest(cert, EVP_sha256(), md, &n) == 1;
  X509_free(cert);
  if (!ok) return "";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes 0x0A 0xF3 become "0A:F3"; the 32 bytes of SHA-256 give 64 digits and 31 colons, 95
  // characters.
  for (unsigned int i = 0; i < n; ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace apihost
