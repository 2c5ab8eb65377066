/*
 * Builds short-lived P-256 certificates, keys and revocation lists with OpenSSL and hands them
 * around as PEM text. MakeTestCa has to run first, because its pair signs what IssueTestCert and
 * TestCrl make. Those two parse the CA's PEM again on each call, so no OpenSSL object outlives a
 * call and the functions share no state. WriteMemberFiles stores the finished texts under a host
 * root. Failure is reported by the return value alone, as false or an empty string.
 */
#include "testing/member_pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace talvenor {
namespace testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// The BIO reads straight from the bytes of `pem` without copying them, so `pem` must stay alive
// until BIO_free. Text that does not parse gives a null Key, which callers must test.
Key ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key k(b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  BIO_free(b);
  return k;
}

Cert ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr, X509_free);
  BIO_free(b);
  return c;
}

// Writes the certificate when `c` is set and the key otherwise, so a caller passes one and leaves
// the other null. The key comes out unencrypted because no cipher is given.
std::string Pem(X509* c, EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return "";
  int ok = c ? PEM_write_bio_X509(b, c)
             : PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // `data` points into the BIO's own memory, so the text is copied before BIO_free.
  std::string out = ok == 1 && n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
  BIO_free(b);
  return out;
}

// Builds an extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. The value "hash" is computed from the subject's public key through `ctx`, so
// NewCert must have set that key before. X509_add_ext stores a copy, which is why `e` is freed on
// success too.
bool Ext(X509* c, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool ok = e && X509_add_ext(c, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// Appends one entry at the end of the name, so the order of calls is the order in the
// distinguished name. The length -1 makes OpenSSL measure the value up to its first zero byte.
bool Name(X509_NAME* n, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                    0) == 1;
}

// A new certificate on a new key: serial, validity and public key set.
bool NewCert(Key* key, Cert* cert) {
  key->reset(EVP_EC_gen("P-256"));
  cert->reset(X509_new());
  unsigned char serial[16];
  if (!*key || !*cert || RAND_bytes(serial, sizeof(serial)) != 1) return false;
  // Clearing the top bit keeps the encoded serial within 16 bytes: a first byte of 0xF3 becomes
  // 0x73, where 0xF3 would need an extra zero byte in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert->get())) != nullptr;
  BN_free(bn);
  // Versions count from zero, so 2 means X.509 v3, which extensions require. The start lies 3600 s
  // in the past to tolerate a peer whose clock runs slightly behind; the end is 86400 s ahead.
  return ok && X509_set_version(cert->get(), 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert->get()), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(cert->get()), 86400) &&
         X509_set_pubkey(cert->get(), key->get()) == 1;
}

bool Write(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closing flushes the buffer and a failed flush marks the stream as failed, so the test on the
  // next line also catches late write errors such as a full disk.
  out.close();
  return out && ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

bool MakeTestCa(const std::string& org, TestPair* ca) {
  Key key(nullptr, EVP_PKEY_free);
  Cert c(nullptr, X509_free);
  if (!NewCert(&key, &c)) return false;
  X509_NAME* n = X509_get_subject_name(c.get());
  // X509_set_issuer_name copies the name, so O and CN must be in place before it; the equal
  // subject and issuer make the certificate self-issued. Signing comes last because the signature
  // covers all the other fields.
  if (!Name(n, "O", org) || !Name(n, "CN", "Test cluster CA") ||
      X509_set_issuer_name(c.get(), n) != 1 ||
      !Ext(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !Ext(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !Ext(c.get(), c.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(c.get(), key.get(), EVP_sha256()) <= 0)
    return false;
  // `ca` is first touched here, so a failure in an earlier step leaves the caller's pair as it
  // was.
  ca->cert = Pem(c.get(), nullptr);
  ca->key = Pem(nullptr, key.get());
  return !ca->cert.empty() && !ca->key.empty();
}

bool IssueTestCert(const TestPair& ca, const std::string& ip, const std::string& unit,
                   TestPair* out) {
  Cert ca_cert = ReadCert(ca.cert);
  Key ca_key = ReadKey(ca.key);
  Key key(nullptr, EVP_PKEY_free);
  Cert c(nullptr, X509_free);
  if (!ca_cert || !ca_key || !NewCert(&key, &c)) return false;
  // The organization is copied from the CA's subject so that both certificates carry the same O.
  // The buffer holds at most 255 characters and a terminating zero.
  char org[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca_cert.get()), NID_organizationName, org,
                            sizeof(org));
  X509_NAME* n = X509_get_subject_name(c.get());
  const std::string san = "IP:" + ip;
  if (!Name(n, "O", org) || !Name(n, "OU", unit) || !Name(n, "CN", ip) ||
      X509_set_issuer_name(c.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
      !Ext(c.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !Ext(c.get(), ca_cert.get(), NID_key_usage, "digitalSignature,keyEncipherment") ||
      !Ext(c.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !Ext(c.get(), ca_cert.get(), NID_subject_alt_name, san.c_str()) ||
      X509_sign(c.get(), ca_key.get(), EVP_sha256()) <= 0)
    return false;
  out->cert = Pem(c.get(), nullptr);
  out->key = Pem(nullptr, key.get());
  return !out->cert.empty() && !out->key.empty();
}

std::string TestCrl(const TestPair& ca, const std::vector<std::string>& revoked) {
  Cert ca_cert = ReadCert(ca.cert);
  Key ca_key = ReadKey(ca.key);
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  if (!ca_cert || !ca_key || !crl) return "";
  // With a null first argument X509_gmtime_adj allocates a new time, owned here; the set1 calls
  // below copy it. The list counts as issued 60 s ago, so a small clock difference does not make
  // it look not yet valid.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, -60),
                                                            ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 86400),
                                                             ASN1_TIME_free);
  if (!now || !next || X509_CRL_set_version(crl.get(), 1) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), now.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1)
    return "";
  // One certificate that cannot be read fails the whole list rather than being left out. An empty
  // `revoked` skips the loop and still gives a signed list without entries.
  for (const auto& pem : revoked) {
    Cert c = ReadCert(pem);
    X509_REVOKED* r = X509_REVOKED_new();
    // X509_CRL_add0_revoked takes over `r` when it succeeds, so `r` is freed only on the failure
    // path.
    if (!c || !r || X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(c.get())) != 1 ||
        X509_REVOKED_set_revocationDate(r, now.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), r) != 1) {
      X509_REVOKED_free(r);
      return "";
    }
  }
  // Sorting orders the entries by serial and must precede signing, since the signature covers the
  // encoded entries.
  if (X509_CRL_sort(crl.get()) != 1 || X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256()) <= 0)
    return "";
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return "";
  int ok = PEM_write_bio_X509_CRL(b, crl.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out = ok == 1 && n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
  BIO_free(b);
  return out;
}

bool WriteMemberFiles(const std::string& root, const TestPair& ca, const std::string& crl,
                      const TestPair& member) {
  const std::string dir = root + "/etc/talvenor/cluster_pki";
  std::error_code ec;
  // An existing directory is no error, so `ec` is tested instead of the return value, which is
  // false in that case.
  std::filesystem::create_directories(dir, ec);
  return !ec && ::chmod(dir.c_str(), 0700) == 0 && Write(dir + "/ca.pem", ca.cert, 0644) &&
         Write(dir + "/crl.pem", crl, 0644) && Write(dir + "/member.key", member.key, 0600) &&
         Write(dir + "/member.pem", member.cert, 0644);
}

}  // namespace testing
}  // namespace talvenor
