// The cluster's CA for the libvirt daemons (qxc/ca/cluster_ca.h).
#include "qxc/ca/cluster_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/locks/filelock.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;

namespace {

constexpr long kCaDays = 7300;
constexpr long kHostDays = 3650;
// The unit of the disk-export client identities.
constexpr char kExportClientUnit[] = "disk-export";
// The unit of the disk-export server identities.
constexpr char kExportServerUnit[] = "disk-export-server";

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Bn = std::unique_ptr<BIGNUM, Free>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string CertPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1) return "";
  return BioText(b.get());
}

std::string KeyPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "";
  return BioText(b.get());
}

Cert ReadCert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key ReadKey(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Adds one extension given in OpenSSL's configuration form.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A version 3 certificate with a random serial, valid from an hour ago
// for `days`, carrying `key`'s public half.
Cert NewCert(EVP_PKEY* key, long days) {
  Cert c(X509_new());
  unsigned char serial[16];
  if (!c || RAND_bytes(serial, sizeof(serial)) != 1) return nullptr;
  serial[0] &= 0x7f;
  Bn bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  if (!bn || X509_set_version(c.get(), 2) != 1 ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 86400) ||
      X509_set_pubkey(c.get(), key) != 1)
    return nullptr;
  return c;
}

bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                    -1, 0) == 1;
}

bool IsIp(const std::string& addr) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, addr.c_str(), buf) == 1 || inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string CaFile(const char* name) { return ClusterCaDir() + "/" + name; }

std::string ReadRoot(const std::string& path) {
  talvenor::ScopedRootIds root;
  return ReadText(path);
}

std::string SerialHex(X509* c) {
  Bn bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(c), nullptr));
  if (!bn) return "";
  char* hex = BN_bn2hex(bn.get());
  if (!hex) return "";
  std::string out(hex);
  OPENSSL_free(hex);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

bool Unhex(const std::string& text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = text[j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

struct CrlFree {
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

Crl ReadCrl(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Crl(b ? PEM_read_bio_X509_CRL(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The CRL number of a list; -1 when it carries none (or one too large).
long long CrlNumber(X509_CRL* crl) {
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> n(
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)),
      ASN1_INTEGER_free);
  int64_t v = 0;
  if (!n || ASN1_INTEGER_get_int64(&v, n.get()) != 1 || v < 0) return -1;
  return v;
}

// The serials a list names (lower-case hex).
std::set<std::string> CrlSerials(X509_CRL* crl) {
  std::set<std::string> out;
  STACK_OF(X509_REVOKED)* entries = crl ? X509_CRL_get_REVOKED(crl) : nullptr;
  for (int i = 0; entries && i < sk_X509_REVOKED_num(entries); ++i) {
    const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i));
    Bn bn(ASN1_INTEGER_to_BN(serial, nullptr));
    char* hex = bn ? BN_bn2hex(bn.get()) : nullptr;
    if (!hex) continue;
    std::string h(hex);
    OPENSSL_free(hex);
    for (auto& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.insert(h);
  }
  return out;
}

// A revocation list of `ca` naming the serials of `keep` and `add`; its
// CRL number follows that of `keep` (1 without one), and is at least
// `at_least`: a list that replaces several (another member's and this
// host's) takes a number above each of them.
std::string MakeCrl(const CertPair& ca, X509_CRL* keep, const std::vector<std::string>& add,
                    long long at_least = 0) {
  Cert ca_cert = ReadCert(ca.cert);
  Key ca_key = ReadKey(ca.key);
  Crl crl(X509_CRL_new());
  if (!ca_cert || !ca_key || !crl || X509_CRL_set_version(crl.get(), 1) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca_cert.get())) != 1)
    return "";
  const long long before = keep ? CrlNumber(keep) : -1;
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> number(ASN1_INTEGER_new(),
                                                                     ASN1_INTEGER_free);
  const long long value = std::max(before < 0 ? 1 : before + 1, at_least);
  if (!number || ASN1_INTEGER_set_int64(number.get(), value) != 1 ||
      X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) != 1)
    return "";
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, 0),
                                                            ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(
      X509_gmtime_adj(nullptr, kCaDays * 86400), ASN1_TIME_free);
  if (!now || !next || X509_CRL_set1_lastUpdate(crl.get(), now.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1)
    return "";
  auto revoke = [&](const ASN1_INTEGER* serial) {
    X509_REVOKED* r = X509_REVOKED_new();
    if (!r) return false;
    if (X509_REVOKED_set_serialNumber(r, const_cast<ASN1_INTEGER*>(serial)) != 1 ||
        X509_REVOKED_set_revocationDate(r, now.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), r) != 1) {
      X509_REVOKED_free(r);
      return false;
    }
    return true;
  };
  std::set<std::string> seen;
  if (keep) {
    STACK_OF(X509_REVOKED)* old = X509_CRL_get_REVOKED(keep);
    for (int i = 0; old && i < sk_X509_REVOKED_num(old); ++i) {
      const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(old, i));
      Bn bn(ASN1_INTEGER_to_BN(serial, nullptr));
      char* hex = bn ? BN_bn2hex(bn.get()) : nullptr;
      if (!hex) return "";
      std::string h(hex);
      OPENSSL_free(hex);
      for (auto& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (seen.insert(h).second && !revoke(serial)) return "";
    }
  }
  for (const auto& hex : add) {
    if (!seen.insert(hex).second) continue;
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, hex.c_str()) == 0) return "";
    Bn bn(raw);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serial(
        BN_to_ASN1_INTEGER(bn.get(), nullptr), ASN1_INTEGER_free);
    if (!serial || !revoke(serial.get())) return "";
  }
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256()) <= 0) return "";
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509_CRL(b.get(), crl.get()) != 1) return "";
  return BioText(b.get());
}

// True when `crl_pem` is a list signed by the CA certificate `ca_pem`.
bool CrlSignedBy(const std::string& ca_pem, const std::string& crl_pem) {
  Cert ca = ReadCert(ca_pem);
  Crl crl = ReadCrl(crl_pem);
  EVP_PKEY* pub = ca ? X509_get0_pubkey(ca.get()) : nullptr;
  return pub && crl && X509_CRL_verify(crl.get(), pub) == 1 &&
         X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca.get())) == 0;
}

// How a list `incoming` stands to the `installed` one of the same issuer.
// Every list this CA code makes carries a CRL number, and a number names
// one content: a list that replaces another takes a higher number. Two
// lists with one number and different serials (made by two members from
// one base by an older build) are kConflict: neither may replace the other,
// their union replaces both. Only a list without a number (never made here)
// is placed by its lastUpdate.
enum class CrlOrder { kOlder, kSame, kNewer, kConflict };

CrlOrder CrlCompare(X509_CRL* incoming, X509_CRL* installed) {
  const long long a = CrlNumber(incoming), b = CrlNumber(installed);
  if (a >= 0 && b >= 0) {
    if (a != b) return a < b ? CrlOrder::kOlder : CrlOrder::kNewer;
    return CrlSerials(incoming) == CrlSerials(installed) ? CrlOrder::kSame : CrlOrder::kConflict;
  }
  if (a >= 0 || b >= 0) return a >= 0 ? CrlOrder::kNewer : CrlOrder::kOlder;
  const ASN1_TIME* ta = X509_CRL_get0_lastUpdate(incoming);
  const ASN1_TIME* tb = X509_CRL_get0_lastUpdate(installed);
  if (!ta || !tb) return CrlOrder::kNewer;
  const int c = ASN1_TIME_compare(ta, tb);
  return c < 0 ? CrlOrder::kOlder : c > 0 ? CrlOrder::kNewer : CrlOrder::kSame;
}

// The list of a file's text whose issuer is `issuer` (null when none).
Crl CrlOfIssuer(const std::string& text, const X509_NAME* issuer) {
  Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (b && issuer) {
    Crl crl(PEM_read_bio_X509_CRL(b.get(), nullptr, nullptr, nullptr));
    if (!crl) break;
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), issuer) == 0) {
      ERR_clear_error();
      return crl;
    }
  }
  ERR_clear_error();
  return nullptr;
}

std::string CrlPem(X509_CRL* crl) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!crl || !b || PEM_write_bio_X509_CRL(b.get(), crl) != 1) return "";
  return BioText(b.get());
}

// The issuing CA's certificate: the first of a bundle.
std::string FirstCertPem(const std::string& text) {
  Cert c = ReadCert(text);
  return c ? CertPem(c.get()) : std::string();
}

// The first revocation list of a file's text, as PEM ("" when none).
std::string FirstCrlPem(const std::string& text) {
  Crl crl = ReadCrl(text);
  Bio b(BIO_new(BIO_s_mem()));
  if (!crl || !b || PEM_write_bio_X509_CRL(b.get(), crl.get()) != 1) return "";
  return BioText(b.get());
}

std::function<void()>& CrlWrittenHook() {
  static std::function<void()> hook;
  return hook;
}

// Writes the revocation list where the store member and the libvirt daemon
// read it, followed by the list of the CA a re-key still trusts beside the
// issuing one (crl-other.pem, when there is one). 0 or negative.
int WriteCrlFiles(const std::string& issuing_crl) {
  talvenor::ScopedRootIds root;
  std::string crl = FirstCrlPem(issuing_crl);
  if (crl.empty()) return -EINVAL;
  crl += ReadText(CaFile("crl-other.pem"));
  bool ok = talvenor::WriteFileAtomic(CaFile("crl.pem"), crl, 0644);
  std::error_code ec;
  if (ok && fs::is_directory(ClusterCaPkiDir(), ec)) {
    ok = talvenor::WriteFileAtomic(ClusterCaPkiDir() + "/cacrl.pem", crl, 0644);
  }
  // Daemons that keep their loaded list are told to read it again.
  if (ok && CrlWrittenHook()) CrlWrittenHook()();
  return ok ? 0 : -EIO;
}

// This host's cluster address: member "ip" of its Host record.
std::string OwnAddress() {
  std::string id = DB::DBLocalhostID();
  if (id == DB::kErrorPath || id.empty()) return "";
  Json::Value h;
  if (Dashboard(DashCate::Host, id).Get(h, DB::_k::object) != 0 || !h.isObject()) return "";
  return h[DB::_k::ip].asString();
}

bool FilesPresent(const std::string& dir) {
  for (const char* f : {"cacert.pem", "servercert.pem", "serverkey.pem", "clientcert.pem",
                        "clientkey.pem"})
    if (access((dir + "/" + f).c_str(), R_OK) != 0) return false;
  return true;
}

}  // namespace

bool ClusterCaMake(CertPair* ca) {
  Key key = NewKey();
  if (!key) return false;
  Cert c = NewCert(key.get(), kCaDays);
  if (!c) return false;
  X509_NAME* name = X509_get_subject_name(c.get());
  if (!AddName(name, "O", "talvenor-" + talvenor::RandomHex(8)) ||
      !AddName(name, "CN", "Talvenor cluster CA") || X509_set_issuer_name(c.get(), name) != 1 ||
      !AddExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(c.get(), c.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(c.get(), key.get(), EVP_sha256()) <= 0)
    return false;
  ca->cert = CertPem(c.get());
  ca->key = KeyPem(key.get());
  return !ca->cert.empty() && !ca->key.empty();
}

namespace {

// What a certificate of the CA is for: its subject's unit ("" for none),
// its key usages and whether it names its address as an IP subject
// alternative name (the server uses).
struct CertUse {
  std::string unit;
  const char* key_usage;
  const char* ext_key_usage;
  bool ip_name;
  const char* cn = nullptr;  // the subject's CN; the address when null
};

// A certificate of `ca` for the host at `addr` on a key pair of its own:
// subject O = the CA's organisation, [OU = use.unit,] CN = `addr`. False
// for an address that is not an IP, a unit with characters a subject
// pattern reads, or a CA whose key does not match. A non-empty `key_pem`
// is the key pair to certify instead of a new one.
bool IssueFor(const CertPair& ca, const std::string& addr, const CertUse& use, CertPair* out,
              const std::string& key_pem = "") {
  if (!IsIp(addr) || use.unit.find_first_of("\"\\,=*?[]/+") != std::string::npos) return false;
  Cert ca_cert = ReadCert(ca.cert);
  Key ca_key = ReadKey(ca.key);
  if (!ca_cert || !ca_key || X509_check_private_key(ca_cert.get(), ca_key.get()) != 1)
    return false;
  std::string org = ClusterCaOrganisation(ca.cert);
  Key key = key_pem.empty() ? NewKey() : ReadKey(key_pem);
  if (org.empty() || !key) return false;
  Cert c = NewCert(key.get(), kHostDays);
  if (!c) return false;
  X509_NAME* name = X509_get_subject_name(c.get());
  const std::string san = "IP:" + addr;
  if (!AddName(name, "O", org) || (!use.unit.empty() && !AddName(name, "OU", use.unit)) ||
      !AddName(name, "CN", use.cn ? use.cn : addr) ||
      X509_set_issuer_name(c.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
      !AddExt(c.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(c.get(), ca_cert.get(), NID_key_usage, use.key_usage) ||
      !AddExt(c.get(), ca_cert.get(), NID_ext_key_usage, use.ext_key_usage) ||
      (use.ip_name && !AddExt(c.get(), ca_cert.get(), NID_subject_alt_name, san.c_str())) ||
      !AddExt(c.get(), ca_cert.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(c.get(), ca_key.get(), EVP_sha256()) <= 0)
    return false;
  out->cert = CertPem(c.get());
  out->key = KeyPem(key.get());
  return !out->cert.empty() && !out->key.empty();
}

}  // namespace

bool ClusterCaIssue(const CertPair& ca, const std::string& addr, CertPair* host) {
  return IssueFor(ca, addr, {"", "digitalSignature,keyEncipherment", "serverAuth,clientAuth", true},
                  host);
}

bool ClusterCaIssueClient(const CertPair& ca, const std::string& addr, const std::string& unit,
                          CertPair* client, bool server_use) {
  if (unit.empty()) return false;
  return IssueFor(ca, addr,
                  {unit, "digitalSignature,keyEncipherment",
                   server_use ? "serverAuth,clientAuth" : "clientAuth", server_use},
                  client);
}

std::string ClusterCaUnit(const std::string& cert_pem) {
  Cert c = ReadCert(cert_pem);
  if (!c) return "";
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_organizationalUnitName,
                                    buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool ClusterCaCertMatches(const std::string& ca_cert_pem, const std::string& cert_pem,
                          const std::string& addr) {
  Cert ca = ReadCert(ca_cert_pem);
  Cert c = ReadCert(cert_pem);
  if (!ca || !c || !IsIp(addr)) return false;
  EVP_PKEY* pub = X509_get0_pubkey(ca.get());
  return pub && X509_verify(c.get(), pub) == 1 &&
         X509_check_issued(ca.get(), c.get()) == X509_V_OK &&
         X509_check_ip_asc(c.get(), addr.c_str(), 0) == 1 &&
         X509_cmp_current_time(X509_get0_notAfter(c.get())) > 0;
}

std::string ClusterCaOrganisation(const std::string& cert_pem) {
  Cert c = ReadCert(cert_pem);
  if (!c) return "";
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_organizationName, buf,
                                    sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int ClusterCaWriteFiles(const std::string& dir, const CertPair& ca) {
  std::string crl = MakeCrl(ca, nullptr, {});
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec || chmod(dir.c_str(), 0700) != 0 || crl.empty() ||
      !talvenor::WriteFileAtomic(dir + "/ca.key", ca.key, 0600) ||
      !talvenor::WriteFileAtomic(dir + "/ca.pem", ca.cert, 0644) ||
      !talvenor::WriteFileAtomic(dir + "/crl.pem", crl, 0644)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write the cluster CA", __FILE__, __LINE__);
    return -EIO;
  }
  return 0;
}

int ClusterCaCreate() {
  CertPair ca;
  if (!ClusterCaMake(&ca)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to make the cluster CA", __FILE__, __LINE__);
    return -EIO;
  }
  return ClusterCaWriteFiles(ClusterCaDir(), ca);
}

std::string ClusterCaDir() { return talvenor::RootPath("/etc/talvenor/cluster_pki"); }

bool ClusterCaLoad(CertPair* ca) {
  talvenor::ScopedRootIds root;
  ca->cert = ReadText(CaFile("ca.pem"));
  ca->key = ReadText(CaFile("ca.key"));
  return !ca->cert.empty() && !ca->key.empty();
}

namespace {

// The CA of the store's peer certificates: store-ca.pem / store-ca.key once
// the cluster CA was re-keyed (the store members load their trust only when
// they start, so the store keeps the CA its members started with), else
// the cluster CA itself.
bool StoreCa(CertPair* ca) {
  {
    talvenor::ScopedRootIds root;
    ca->cert = ReadText(CaFile("store-ca.pem"));
    ca->key = ReadText(CaFile("store-ca.key"));
  }
  if (!ca->cert.empty() && !ca->key.empty()) return true;
  return ClusterCaLoad(ca);
}

// A store peer certificate of `ca` for `addr` (CN kStorePeerCn, the address
// as IP subject alternative name), on the key pair `key_pem` or a new one.
bool IssuePeer(const CertPair& ca, const std::string& addr, const std::string& key_pem,
               CertPair* peer) {
  return IssueFor(ca, addr,
                  {"", "digitalSignature,keyEncipherment", "serverAuth,clientAuth", true,
                   kStorePeerCn},
                  peer, key_pem);
}

int WritePeerFiles(const CertPair& peer) {
  talvenor::ScopedRootIds root;
  return talvenor::WriteFileAtomic(CaFile("peer.key"), peer.key, 0600) &&
                 talvenor::WriteFileAtomic(CaFile("peer.pem"), peer.cert, 0644)
             ? 0
             : -EIO;
}

}  // namespace

int ClusterCaIssuePeerCert(const std::string& addr) {
  CertPair ca, peer;
  if (!StoreCa(&ca) || !IssuePeer(ca, addr, "", &peer)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to issue the store peer certificate for [%s]", __FILE__,
                  __LINE__, addr.c_str());
    return -EIO;
  }
  return WritePeerFiles(peer);
}

int ClusterCaPeerCertCurrent() {
  const std::string cert = ClusterCaPeerCert();
  Cert c = ReadCert(cert);
  if (!c) return 0;
  char cn[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, cn,
                                    sizeof(cn));
  if (n > 0 && std::string(cn, static_cast<size_t>(n)) == kStorePeerCn) return 0;
  // A certificate of an older issue: its CN is its address.
  const std::string addr = n > 0 ? std::string(cn, static_cast<size_t>(n)) : std::string();
  CertPair ca, peer;
  std::string key = ReadRoot(CaFile("peer.key"));
  if (!StoreCa(&ca) || !ClusterCaCertMatches(ca.cert, cert, addr) ||
      !IssuePeer(ca, addr, key, &peer) || WritePeerFiles(peer) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to issue the store peer certificate anew for [%s]",
                  __FILE__, __LINE__, addr.c_str());
    return -EIO;
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Store peer certificate issued anew for [%s]", __FILE__,
                __LINE__, addr.c_str());
  return 1;
}

std::string ClusterCaPeerCert() { return ReadRoot(CaFile("peer.pem")); }

int ClusterCaRecordOwnCerts() {
  std::string id = DB::DBLocalhostID();
  if (id == DB::kErrorPath || id.empty()) return -ENOENT;
  Dashboard cc(DashCate::ClusterController, DB::kSkipPath);
  for (const std::string& path : {CaFile("peer.pem"), ClusterCaPkiDir() + "/servercert.pem",
                                  ClusterCaPkiDir() + "/clientcert.pem",
                                  ClusterCaPkiDir() + "/migratecert.pem", CaFile("member.pem")}) {
    Cert c = ReadCert(ReadRoot(path));
    if (!c) continue;
    std::string serial = SerialHex(c.get());
    if (serial.empty() || cc.Set(id, "ca_issued/" + serial) != 0) return -EIO;
  }
  return 0;
}

namespace {

// The store key of the cluster's revocation list ("ca_crl", a JSON text as
// Dashboard::Set stores it).
std::string StoreCrlKey() {
  return Dashboard(DashCate::ClusterController, DB::kSkipPath).PathOf("ca_crl");
}

// The store's list: `raw` the stored value (for a later compare), `pem` the
// list, `present` false when there is none. 0 or -EIO.
int ReadStoreCrl(std::string* raw, std::string* pem, bool* present) {
  const std::string key = StoreCrlKey();
  if (key.empty()) return -EIO;
  raw->clear();
  pem->clear();
  const int rc = EtcdClient().Get(key, raw);
  *present = rc == kEtcdOk;
  if (rc == kEtcdNotFound) return 0;
  if (rc != kEtcdOk) return -EIO;
  Json::Value v;
  *pem = talvenor::JsonParse(*raw, &v) && v.isString() ? v.asString() : *raw;
  return 0;
}

// Stores `pem` as the store's list if the store still holds `raw` (nothing
// when `present` is false): 1 when stored, 0 when another member changed
// it meanwhile, negative on failure. One list per number and issuer ever
// reaches the store: a member that made its list from a base another
// member replaced meanwhile makes it again from the new one.
int SwapStoreCrl(const std::string& raw, bool present, const std::string& pem) {
  const std::string key = StoreCrlKey();
  if (key.empty()) return -EIO;
  Json::Value txn;
  txn["compare"].append(present ? EtcdCompareValue(key, raw) : EtcdCompareKeyAbsent(key));
  Json::Value put;
  put["request_put"]["key"] = key;
  put["request_put"]["value"] = talvenor::JsonToString(Json::Value(pem));
  txn["success"].append(put);
  DB::ReadSnapshot::DropAll();
  bool done = false;
  const int rc = EtcdClient().Txn(txn, &done);
  if (rc != kEtcdOk) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to store the revocation list (%d)", __FILE__, __LINE__,
                  rc);
    return -EIO;
  }
  return done ? 1 : 0;
}

// What follows the `installed` list when `incoming` (same issuer, signed by
// `ca`) arrives: kOlder / kSame, `installed` stays; kIncoming, `incoming`
// itself (newer, naming every serial `installed` does); kMerged, `*out` a
// list of `ca` naming the serials of both, numbered above each.
enum class Successor { kOlder, kSame, kIncoming, kMerged };

Successor CrlSuccessor(const CertPair& ca, X509_CRL* incoming, X509_CRL* installed,
                       std::string* out) {
  const CrlOrder order = CrlCompare(incoming, installed);
  if (order == CrlOrder::kOlder) return Successor::kOlder;
  if (order == CrlOrder::kSame) return Successor::kSame;
  const std::set<std::string> have = CrlSerials(installed);
  const std::set<std::string> come = CrlSerials(incoming);
  bool covers = true;
  for (const auto& serial : have) covers = covers && come.count(serial) != 0;
  if (order == CrlOrder::kNewer && covers) return Successor::kIncoming;
  const long long above = std::max(CrlNumber(incoming), CrlNumber(installed)) + 1;
  *out = MakeCrl(ca, incoming, std::vector<std::string>(have.begin(), have.end()), above);
  return Successor::kMerged;
}

// While a re-key holds the next CA's key (stage 1 done, stage 2 not), the
// next CA's list (crl-other.pem) gains whatever `serials` it lacks: the
// store's members read the first list of the file only, which is the next
// CA's from stage 2 on. 0 or negative.
int CarryIntoNextList(const std::set<std::string>& serials) {
  CertPair next{FirstCertPem(ReadRoot(CaFile("ca-other.pem"))), ReadRoot(CaFile("ca-next.key"))};
  if (next.key.empty() || next.cert.empty()) return 0;
  const std::string pem = FirstCrlPem(ReadRoot(CaFile("crl-other.pem")));
  Crl other = ReadCrl(pem);
  if (!other || !CrlSignedBy(next.cert, pem)) return -EIO;
  const std::set<std::string> have = CrlSerials(other.get());
  std::vector<std::string> missing;
  for (const auto& serial : serials)
    if (!have.count(serial)) missing.push_back(serial);
  if (missing.empty()) return 0;
  const std::string next_crl = MakeCrl(next, other.get(), missing);
  OPENSSL_cleanse(next.key.data(), next.key.size());
  if (next_crl.empty()) return -EIO;
  talvenor::ScopedRootIds root;
  return talvenor::WriteFileAtomic(CaFile("crl-other.pem"), next_crl, 0644) ? 0 : -EIO;
}

}  // namespace

int ClusterCaRevokeDeparted(std::string* crl_out) {
  CertPair ca;
  if (!ClusterCaLoad(&ca)) return -ENOENT;
  Dashboard cc(DashCate::ClusterController, DB::kSkipPath);
  Json::Value issued;
  int rc = cc.Get(issued, "ca_issued");
  if (rc != 0 && rc != 2) return -EIO;
  std::vector<std::string> hosts;
  int lr = DashCate::Host.List(hosts);
  if (lr != 0 && lr != 2) return -EIO;
  std::set<std::string> members(hosts.begin(), hosts.end());
  std::vector<std::string> departed;
  if (issued.isObject()) {
    for (const auto& serial : issued.getMemberNames()) {
      if (!members.count(issued[serial].asString())) departed.push_back(serial);
    }
  }
  Cert issuing = ReadCert(ca.cert);
  if (!issuing) return -EIO;
  const X509_NAME* issuer = X509_get_subject_name(issuing.get());
  // The new list follows both the store's list (another member's may be
  // newer than this host's) and this host's own, numbered above each, and
  // reaches the store only if no other member stored one since it was read.
  std::string crl;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 20) {
      talvenor::Log(LOG_ERR, "%s:%d The revocation list kept changing in the store", __FILE__,
                    __LINE__);
      return -EAGAIN;
    }
    std::string raw, stored;
    bool present = false;
    if (ReadStoreCrl(&raw, &stored, &present) != 0) return -EIO;
    Crl local = CrlOfIssuer(ReadRoot(CaFile("crl.pem")), issuer);
    Crl theirs = present && CrlSignedBy(ca.cert, stored) ? ReadCrl(stored) : nullptr;
    X509_CRL* base = local.get();
    X509_CRL* beside = theirs.get();
    if (!base || (beside && CrlNumber(beside) > CrlNumber(base))) std::swap(base, beside);
    std::set<std::string> add(departed.begin(), departed.end());
    for (const auto& serial : CrlSerials(beside)) add.insert(serial);
    const long long above =
        std::max(local ? CrlNumber(local.get()) : 0, theirs ? CrlNumber(theirs.get()) : 0) + 1;
    crl = MakeCrl(ca, base, std::vector<std::string>(add.begin(), add.end()), above);
    if (crl.empty()) return -EIO;
    const int swapped = SwapStoreCrl(raw, present, crl);
    if (swapped < 0) return -EIO;
    if (swapped == 1) break;
  }
  if (ClusterCaInstallCrl(crl) != 0) return -EIO;
  for (const auto& serial : departed) {
    if (cc.RmDirForce("ca_issued/" + serial) != 0) return -EIO;
    talvenor::Log(LOG_NOTICE, "%s:%d Revoked certificate [%s] of a departed host", __FILE__,
                  __LINE__, serial.c_str());
  }
  if (crl_out) *crl_out = crl;
  return 0;
}

int ClusterCaInstallCrl(const std::string& crl_pem) {
  CertPair ca;
  if (!ClusterCaLoad(&ca)) return -ENOENT;
  if (!CrlSignedBy(ca.cert, crl_pem)) return -EINVAL;
  Crl incoming = ReadCrl(crl_pem);
  if (!incoming) return -EINVAL;
  // Compared with the installed list of the same issuer: while a re-key
  // runs the file holds two.
  Crl installed = CrlOfIssuer(ReadRoot(CaFile("crl.pem")), X509_CRL_get_issuer(incoming.get()));
  std::string take = FirstCrlPem(crl_pem);
  if (installed) {
    switch (CrlSuccessor(ca, incoming.get(), installed.get(), &take)) {
      case Successor::kOlder:
        talvenor::Log(LOG_WARNING,
                      "%s:%d Refused a revocation list (number %lld) older than the installed "
                      "one (number %lld)",
                      __FILE__, __LINE__, CrlNumber(incoming.get()), CrlNumber(installed.get()));
        return -ESTALE;
      case Successor::kSame:
        return 0;
      case Successor::kMerged:
        if (take.empty()) return -EIO;
        talvenor::Log(LOG_NOTICE,
                      "%s:%d A revocation list (number %lld) does not follow the installed one "
                      "(number %lld): both are replaced by one naming every serial of the two",
                      __FILE__, __LINE__, CrlNumber(incoming.get()), CrlNumber(installed.get()));
        break;
      case Successor::kIncoming:
        break;
    }
  }
  Crl taken = ReadCrl(take);
  if (CarryIntoNextList(CrlSerials(taken.get())) != 0) return -EIO;
  return WriteCrlFiles(take);
}

std::string ClusterCaNextCrl(const CertPair& ca, const std::string& base_pem,
                             const std::vector<std::string>& serials) {
  Crl base = ReadCrl(base_pem);
  if (!base_pem.empty() && !base) return "";
  return MakeCrl(ca, base.get(), serials);
}

int ClusterCaSyncCrl() {
  // Read as a record (a caller's watched copy may answer it); the swap
  // below compares with the value as Dashboard::Set stores it, and does
  // nothing when the store holds another by now.
  std::string stored;
  int got = Dashboard(DashCate::ClusterController, DB::kSkipPath).Get(stored, "ca_crl");
  if (got == 2) return 0;
  if (got != 0) return -EIO;
  const std::string raw = talvenor::JsonToString(Json::Value(stored));
  if (FirstCrlPem(stored) == FirstCrlPem(ReadRoot(CaFile("crl.pem")))) return 0;
  const int rc = ClusterCaInstallCrl(stored);
  if (rc != 0 && rc != -ESTALE) return rc;
  // This host's list may now be newer than the store's (the store's was
  // older, or both were merged): it replaces the store's, unless another
  // member stored a list meanwhile.
  Crl theirs = ReadCrl(stored);
  Crl mine = theirs ? CrlOfIssuer(ReadRoot(CaFile("crl.pem")), X509_CRL_get_issuer(theirs.get()))
                    : nullptr;
  if (mine && CrlCompare(mine.get(), theirs.get()) == CrlOrder::kNewer &&
      SwapStoreCrl(raw, true, CrlPem(mine.get())) == 1)
    talvenor::Log(LOG_NOTICE, "%s:%d The store's revocation list (number %lld) follows this "
                  "host's (number %lld)", __FILE__, __LINE__, CrlNumber(theirs.get()),
                  CrlNumber(mine.get()));
  return 0;
}

std::string ClusterCaSerial(const std::string& cert_pem) {
  Cert c = ReadCert(cert_pem);
  return c ? SerialHex(c.get()) : "";
}

bool ClusterCaIsRevoked(const std::string& cert_pem) {
  // By serial on every list of the file: serials are random, and a re-key
  // carries the former CA's entries into the new CA's list.
  Cert c = ReadCert(cert_pem);
  if (!c) return false;
  const std::string text = ReadRoot(CaFile("crl.pem"));
  Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (b) {
    Crl crl(PEM_read_bio_X509_CRL(b.get(), nullptr, nullptr, nullptr));
    if (!crl) break;
    X509_REVOKED* entry = nullptr;
    if (X509_CRL_get0_by_serial(crl.get(), &entry, X509_get_serialNumber(c.get())) == 1)
      return true;
  }
  ERR_clear_error();
  return false;
}

Json::Value ClusterSecretsExport() {
  CertPair ca;
  std::string key = ReadRoot(talvenor::RootPath("/etc/talvenor/cluster.key"));
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  if (!ClusterCaLoad(&ca) || key.empty()) return Json::Value();
  // Not while the CA is being re-keyed: the newcomer would hold a CA the
  // members are about to drop.
  if (ClusterCaRekeyPending()) {
    talvenor::Log(LOG_ERR, "%s:%d The cluster CA is being re-keyed", __FILE__, __LINE__);
    return Json::Value();
  }
  Json::Value v(Json::objectValue);
  v["cluster_key"] = key;
  v["ca_cert"] = ca.cert;
  v["ca_key"] = ca.key;
  v["crl"] = ReadRoot(CaFile("crl.pem"));
  CertPair store;
  {
    talvenor::ScopedRootIds root;
    store.cert = ReadText(CaFile("store-ca.pem"));
    store.key = ReadText(CaFile("store-ca.key"));
  }
  if (!store.cert.empty() && !store.key.empty()) {
    v["store_ca_cert"] = store.cert;
    v["store_ca_key"] = store.key;
  }
  return v;
}

int ClusterSecretsInstall(const Json::Value& secrets) {
  if (!secrets.isObject() || !secrets["cluster_key"].isString() || !secrets["ca_cert"].isString() ||
      !secrets["ca_key"].isString() || !secrets["crl"].isString())
    return -EINVAL;
  const std::string key = secrets["cluster_key"].asString();
  CertPair ca{secrets["ca_cert"].asString(), secrets["ca_key"].asString()};
  Cert cert = ReadCert(ca.cert);
  Key pkey = ReadKey(ca.key);
  const std::string crl = secrets["crl"].asString();
  if (key.empty() || key.size() > 4096 || key.find_first_of("\r\n") != std::string::npos || !cert ||
      !pkey || X509_check_private_key(cert.get(), pkey.get()) != 1 ||
      ClusterCaOrganisation(ca.cert).empty() || !CrlSignedBy(ca.cert, crl))
    return -EINVAL;
  // The store's own CA when the cluster CA was re-keyed: a matching pair
  // of the same organisation, or nothing.
  const Json::Value& store_cert = secrets["store_ca_cert"];
  const Json::Value& store_key = secrets["store_ca_key"];
  const bool has_store = !store_cert.isNull() || !store_key.isNull();
  if (has_store) {
    if (!store_cert.isString() || !store_key.isString()) return -EINVAL;
    Cert sc = ReadCert(store_cert.asString());
    Key sk = ReadKey(store_key.asString());
    if (!sc || !sk || X509_check_private_key(sc.get(), sk.get()) != 1 ||
        ClusterCaOrganisation(store_cert.asString()) != ClusterCaOrganisation(ca.cert))
      return -EINVAL;
  }
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::remove_all(ClusterCaDir(), ec);
  fs::create_directories(ClusterCaDir(), ec);
  fs::create_directories(talvenor::RootPath("/etc/talvenor"), ec);
  if (chmod(ClusterCaDir().c_str(), 0700) != 0 ||
      !talvenor::WriteFileAtomic(talvenor::RootPath("/etc/talvenor/cluster.key"), key + "\n",
                                 0600) ||
      !talvenor::WriteFileAtomic(CaFile("ca.key"), ca.key, 0600) ||
      !talvenor::WriteFileAtomic(CaFile("ca.pem"), ca.cert, 0644) ||
      !talvenor::WriteFileAtomic(CaFile("crl.pem"), crl, 0644) ||
      (has_store &&
       (!talvenor::WriteFileAtomic(CaFile("store-ca.key"), store_key.asString(), 0600) ||
        !talvenor::WriteFileAtomic(CaFile("store-ca.pem"), store_cert.asString(), 0644))))
    return -EIO;
  return 0;
}

namespace {

constexpr char kSealLabel[] = "talvenor cluster seal v1";

// The AES key of a sealed value: SHA-256 over the label, the shared ECDH
// secret and the one-time public key.
bool SealKey(EVP_PKEY* own, EVP_PKEY* peer, const std::string& epk, unsigned char out[32]) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len == 0)
    return false;
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1)
    return false;
  std::string material = std::string(kSealLabel) + secret.substr(0, len) + epk;
  unsigned int n = 0;
  bool ok =
      EVP_Digest(material.data(), material.size(), out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(material.data(), material.size());
  return ok;
}

std::string PubPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PUBKEY(b.get(), k) != 1) return "";
  return BioText(b.get());
}

Key ReadPub(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(b ? PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool ClusterSeal(const std::string& cert_pem, const std::string& plain, Json::Value* sealed) {
  Cert c = ReadCert(cert_pem);
  EVP_PKEY* peer = c ? X509_get0_pubkey(c.get()) : nullptr;
  Key eph = NewKey();
  if (!peer || !eph) return false;
  std::string epk = PubPem(eph.get());
  unsigned char key[32];
  unsigned char iv[12];
  unsigned char tag[16];
  if (epk.empty() || !SealKey(eph.get(), peer, epk, key) || RAND_bytes(iv, sizeof(iv)) != 1)
    return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string ct(plain.size() + 16, '\0');
  int n = 0, fin = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + n, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag) == 1;
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) return false;
  Json::Value v(Json::objectValue);
  v["epk"] = epk;
  v["iv"] = Hex(iv, sizeof(iv));
  v["ct"] = Hex(reinterpret_cast<const unsigned char*>(ct.data()), static_cast<size_t>(n + fin));
  v["tag"] = Hex(tag, sizeof(tag));
  *sealed = v;
  return true;
}

bool ClusterUnsealWith(const std::string& key_pem, const Json::Value& sealed, std::string* plain) {
  if (!sealed.isObject()) return false;
  for (const char* m : {"epk", "iv", "ct", "tag"})
    if (!sealed[m].isString()) return false;
  std::string iv, ct, tag;
  const std::string epk = sealed["epk"].asString();
  Key own = ReadKey(key_pem);
  Key peer = ReadPub(epk);
  if (!own || !peer || !Unhex(sealed["iv"].asString(), &iv) || iv.size() != 12 ||
      !Unhex(sealed["ct"].asString(), &ct) || !Unhex(sealed["tag"].asString(), &tag) ||
      tag.size() != 16)
    return false;
  unsigned char key[32];
  if (!SealKey(own.get(), peer.get(), epk, key)) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(ct.size() + 16, '\0');
  int n = 0, fin = 0;
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key,
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  out.resize(static_cast<size_t>(n + fin));
  *plain = out;
  return true;
}

bool ClusterUnseal(const Json::Value& sealed, std::string* plain) {
  return ClusterUnsealWith(ReadRoot(CaFile("peer.key")), sealed, plain);
}

std::string ClusterCaPkiDir() { return talvenor::RootPath("/etc/libvirt/pki"); }

namespace {

// One writer of this host's key and certificate files at a time (host file
// lock 33). Two issues at once, as a host add and the export service make
// after the host's address moved, would otherwise interleave their writes
// and leave one's key beside the other's certificate for good.
constexpr int kCertFilesLock = 33;

class CertFilesLock {
 public:
  CertFilesLock() : held_(QXCFileLock(kCertFilesLock, 60) == 0) {
    if (!held_)
      talvenor::Log(LOG_ERR, "%s:%d The certificate files are held by another writer", __FILE__,
                    __LINE__);
  }
  ~CertFilesLock() { Release(); }
  void Release() {
    if (held_) QXCFileUnlock(kCertFilesLock);
    held_ = false;
  }
  CertFilesLock(const CertFilesLock&) = delete;
  CertFilesLock& operator=(const CertFilesLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

int ClusterCaWriteHostFiles(const std::string& dir, const CertPair& ca, const std::string& addr) {
  CertPair host, client, migrate;
  if (!ClusterCaIssue(ca, addr, &host) ||
      !ClusterCaIssueClient(ca, addr, kLibvirtClientUnit, &client) ||
      !ClusterCaIssueClient(ca, addr, kMigrateUnit, &migrate, true)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to issue the host certificate for [%s]", __FILE__,
                  __LINE__, addr.c_str());
    return -EIO;
  }
  CertFilesLock lock;
  if (!lock.held()) return -EBUSY;
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || chmod(dir.c_str(), 0755) != 0) return -EIO;
  // Keys first: a certificate never lies beside a key it does not match
  // for longer than the write of one file.
  bool ok = talvenor::WriteFileAtomic(dir + "/serverkey.pem", host.key, 0600) &&
            talvenor::WriteFileAtomic(dir + "/clientkey.pem", client.key, 0600) &&
            talvenor::WriteFileAtomic(dir + "/migratekey.pem", migrate.key, 0600) &&
            talvenor::WriteFileAtomic(dir + "/migratecert.pem", migrate.cert, 0644) &&
            talvenor::WriteFileAtomic(dir + "/servercert.pem", host.cert, 0644) &&
            talvenor::WriteFileAtomic(dir + "/clientcert.pem", client.cert, 0644) &&
            talvenor::WriteFileAtomic(dir + "/cacert.pem", ca.cert, 0644);
  if (!ok) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write the host certificate files in [%s]", __FILE__,
                  __LINE__, dir.c_str());
    return -EIO;
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Issued the libvirt certificate of [%s]", __FILE__, __LINE__,
                addr.c_str());
  return 0;
}

int ClusterCaWriteMemberFiles(const CertPair& ca, const std::string& addr) {
  CertPair member;
  if (!ClusterCaIssueClient(ca, addr, kMemberUnit, &member, true)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to issue the member certificate for [%s]", __FILE__,
                  __LINE__, addr.c_str());
    return -EIO;
  }
  CertFilesLock lock;
  if (!lock.held()) return -EBUSY;
  talvenor::ScopedRootIds root;
  if (!talvenor::WriteFileAtomic(CaFile("member.key"), member.key, 0600) ||
      !talvenor::WriteFileAtomic(CaFile("member.pem"), member.cert, 0644)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write the member certificate files", __FILE__,
                  __LINE__);
    return -EIO;
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Issued the member certificate of [%s]", __FILE__, __LINE__,
                addr.c_str());
  return 0;
}

int ClusterCaIssueHostCert(const std::string& addr) {
  CertPair ca;
  if (!ClusterCaLoad(&ca)) {
    talvenor::Log(LOG_ERR, "%s:%d This host holds no cluster CA", __FILE__, __LINE__);
    return -EIO;
  }
  if (ClusterCaWriteHostFiles(ClusterCaPkiDir(), ca, addr) != 0 ||
      ClusterCaWriteMemberFiles(ca, addr) != 0)
    return -EIO;
  std::string crl = ReadRoot(CaFile("crl.pem"));
  return crl.empty() || WriteCrlFiles(crl) == 0 ? 0 : -EIO;
}

namespace {

// True when `cert_pem` is a current certificate that `ca_pem` signed.
bool ClientCertOfCa(const std::string& ca_pem, const std::string& cert_pem) {
  Cert ca = ReadCert(ca_pem);
  Cert c = ReadCert(cert_pem);
  EVP_PKEY* pub = ca ? X509_get0_pubkey(ca.get()) : nullptr;
  return pub && c && X509_verify(c.get(), pub) == 1 &&
         X509_check_issued(ca.get(), c.get()) == X509_V_OK &&
         X509_cmp_current_time(X509_get0_notAfter(c.get())) > 0;
}

// True when the member pair in ClusterCaDir() is a current, unrevoked
// certificate of `ca` for `addr` with the member unit, beside its key.
bool MemberFilesUsable(const CertPair& ca, const std::string& addr) {
  const std::string cert = ReadText(CaFile("member.pem"));
  Cert c = ReadCert(cert);
  Key k = ReadKey(ReadText(CaFile("member.key")));
  return c && k && X509_check_private_key(c.get(), k.get()) == 1 &&
         ClusterCaCertMatches(ca.cert, cert, addr) && ClusterCaUnit(cert) == kMemberUnit &&
         !ClusterCaIsRevoked(cert);
}

}  // namespace

bool ClusterCaHostCertReady() {
  const std::string dir = ClusterCaPkiDir();
  std::string addr = OwnAddress();
  CertPair ca;
  if (addr.empty() || !ClusterCaLoad(&ca)) {
    talvenor::ScopedRootIds root;
    return FilesPresent(dir);
  }
  // The store's list may be newer than the local copy.
  ClusterCaSyncCrl();
  {
    talvenor::ScopedRootIds root;
    // The client pair is its own (files of an older issue shared the
    // server's key) and names the libvirt unit.
    const std::string server = ReadText(dir + "/servercert.pem");
    const std::string client = ReadText(dir + "/clientcert.pem");
    if (FilesPresent(dir) && ReadText(dir + "/cacert.pem") == ca.cert &&
        ClusterCaCertMatches(ca.cert, server, addr) && !ClusterCaIsRevoked(server) &&
        ClientCertOfCa(ca.cert, client) && client != server &&
        ClusterCaUnit(client) == kLibvirtClientUnit &&
        ReadText(dir + "/clientkey.pem") != ReadText(dir + "/serverkey.pem") &&
        !ClusterCaIsRevoked(client) &&
        ClusterCaCertMatches(ca.cert, ReadText(dir + "/migratecert.pem"), addr) &&
        ClusterCaUnit(ReadText(dir + "/migratecert.pem")) == kMigrateUnit &&
        access((dir + "/migratekey.pem").c_str(), R_OK) == 0 && MemberFilesUsable(ca, addr)) {
      // Serials a re-key issued while the store was away.
      std::error_code ec;
      if (fs::exists(CaFile("unrecorded"), ec) && ClusterCaRecordOwnCerts() == 0)
        fs::remove(CaFile("unrecorded"), ec);
      return true;
    }
  }
  if (ClusterCaIssueHostCert(addr) != 0) return false;
  if (ClusterCaRecordOwnCerts() == 0) {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::remove(CaFile("unrecorded"), ec);
  }
  return true;
}

std::vector<std::string> ClusterCaAllowedDn() {
  std::string ca;
  {
    talvenor::ScopedRootIds root;
    ca = ReadText(ClusterCaPkiDir() + "/cacert.pem");
  }
  std::string org = ClusterCaOrganisation(ca);
  if (org.empty() || org.find_first_of("\"\\,=*?[]") != std::string::npos) return {};
  // Members' libvirt client certificates only (the unit), in either order
  // of the subject's fields, as the TLS library prints it.
  const std::string ou = std::string("OU=") + kLibvirtClientUnit;
  return {"CN=*," + ou + ",O=" + org, "O=" + org + "," + ou + ",CN=*"};
}

bool ClusterCaIssueExportClient(const CertPair& ca, const std::string& addr, CertPair* client) {
  return IssueFor(ca, addr, {kExportClientUnit, "critical,digitalSignature", "clientAuth", false},
                  client);
}

std::string ClusterCaExportClientDn(const std::string& addr) {
  if (!IsIp(addr)) return "";
  std::string org = ClusterCaOrganisation(ReadRoot(CaFile("ca.pem")));
  if (org.empty() || org.find_first_of("\"\\,=+<>#;") != std::string::npos) return "";
  // QEMU's TLS library prints the subject's fields in the certificate's
  // order, which ClusterCaIssueExportClient makes O, OU, CN.
  return "O=" + org + ",OU=" + kExportClientUnit + ",CN=" + addr;
}

namespace {

// One of this host's own export pairs in ClusterCaDir() (`base`.pem and
// `base`.key): kept while it is a current, unrevoked certificate of the
// local CA for this host's address with unit `unit` beside its key, else
// issued anew with `issue`; its serial is recorded in the store either way.
bool OwnExportPairReady(const char* base, const char* unit,
                        bool (*issue)(const CertPair&, const std::string&, CertPair*),
                        const char* what, CertPair* out) {
  const std::string addr = OwnAddress();
  CertPair ca;
  if (addr.empty() || !ClusterCaLoad(&ca)) return false;
  ClusterCaSyncCrl();
  const std::string cert_file = std::string(base) + ".pem", key_file = std::string(base) + ".key";
  // Read, judged and replaced under the lock: a second caller then finds
  // the first one's pair usable instead of writing its own over half of it.
  CertFilesLock lock;
  if (!lock.held()) return false;
  CertPair have{ReadRoot(CaFile(cert_file.c_str())), ReadRoot(CaFile(key_file.c_str()))};
  auto usable = [&](const CertPair& p) {
    Cert c = ReadCert(p.cert);
    Key k = ReadKey(p.key);
    if (!c || !k || X509_check_private_key(c.get(), k.get()) != 1) return false;
    Cert ca_cert = ReadCert(ca.cert);
    char cn[64];
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, cn,
                                      sizeof(cn));
    return ca_cert && X509_verify(c.get(), X509_get0_pubkey(ca_cert.get())) == 1 && n > 0 &&
           std::string(cn, static_cast<size_t>(n)) == addr && ClusterCaUnit(p.cert) == unit &&
           X509_cmp_current_time(X509_get0_notAfter(c.get())) > 0 && !ClusterCaIsRevoked(p.cert);
  };
  if (!usable(have)) {
    if (!issue(ca, addr, &have)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to issue the %s certificate of [%s]", __FILE__,
                    __LINE__, what, addr.c_str());
      return false;
    }
    talvenor::ScopedRootIds root;
    if (!talvenor::WriteFileAtomic(CaFile(key_file.c_str()), have.key, 0600) ||
        !talvenor::WriteFileAtomic(CaFile(cert_file.c_str()), have.cert, 0644))
      return false;
    talvenor::Log(LOG_NOTICE, "%s:%d Issued the %s certificate of [%s]", __FILE__, __LINE__, what,
                  addr.c_str());
  }
  // The files are settled; the store's record is no business of the lock.
  lock.Release();
  // Recorded every time: a record lost with a store restore comes back.
  const std::string id = DB::DBLocalhostID();
  const std::string serial = ClusterCaSerial(have.cert);
  if (id.empty() || id == DB::kErrorPath || serial.empty()) return false;
  Dashboard cc(DashCate::ClusterController, DB::kSkipPath);
  std::string recorded;
  if (cc.Get(recorded, "ca_issued/" + serial) != 0 || recorded != id) {
    if (cc.Set(id, "ca_issued/" + serial) != 0) return false;
  }
  *out = have;
  return true;
}

}  // namespace

bool ClusterCaExportClientReady(CertPair* client) {
  return OwnExportPairReady("export-client", kExportClientUnit, ClusterCaIssueExportClient,
                            "disk-export client", client);
}

bool ClusterCaIssueExportServer(const CertPair& ca, const std::string& addr, CertPair* server) {
  return IssueFor(ca, addr, {kExportServerUnit, "critical,digitalSignature", "serverAuth", true},
                  server);
}

bool ClusterCaExportServerReady(CertPair* server) {
  return OwnExportPairReady("export-server", kExportServerUnit, ClusterCaIssueExportServer,
                            "disk-export server", server);
}

bool ClusterCaMakeNext(const CertPair& current, CertPair* next) {
  const std::string org = ClusterCaOrganisation(current.cert);
  Key key = NewKey();
  Cert c = key ? NewCert(key.get(), kCaDays) : nullptr;
  if (org.empty() || !c) return false;
  X509_NAME* name = X509_get_subject_name(c.get());
  if (!AddName(name, "O", org) ||
      !AddName(name, "CN", "Talvenor cluster CA " + talvenor::RandomHex(4)) ||
      X509_set_issuer_name(c.get(), name) != 1 ||
      !AddExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(c.get(), c.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(c.get(), key.get(), EVP_sha256()) <= 0)
    return false;
  next->cert = CertPem(c.get());
  next->key = KeyPem(key.get());
  return !next->cert.empty() && !next->key.empty();
}

namespace {

// Writes the trust files of a re-key stage: ca.pem = `issuing` followed by
// `other` (the CA still trusted beside it, "" for none), crl.pem = the
// issuing CA's list followed by `other_crl`; libvirt's copy of the CA
// beside them; the daemons reload. 0 or negative.
int WriteTrust(const std::string& issuing, const std::string& issuing_crl,
               const std::string& other, const std::string& other_crl) {
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    bool ok = true;
    if (other.empty()) {
      fs::remove(CaFile("ca-other.pem"), ec);
      fs::remove(CaFile("crl-other.pem"), ec);
    } else {
      ok = talvenor::WriteFileAtomic(CaFile("ca-other.pem"), other, 0644) &&
           talvenor::WriteFileAtomic(CaFile("crl-other.pem"), other_crl, 0644);
    }
    ok = ok && talvenor::WriteFileAtomic(CaFile("ca.pem"), issuing + other, 0644);
    if (ok && fs::is_directory(ClusterCaPkiDir(), ec))
      ok = talvenor::WriteFileAtomic(ClusterCaPkiDir() + "/cacert.pem", issuing + other, 0644);
    if (!ok) return -EIO;
  }
  return WriteCrlFiles(issuing_crl);
}

}  // namespace

int ClusterCaRekeyAccept(const CertPair& next, const std::string& next_crl_given) {
  CertPair ca;
  Cert next_cert = ReadCert(next.cert);
  Key next_key = ReadKey(next.key);
  if (!ClusterCaLoad(&ca)) return -ENOENT;
  if (!next_cert || !next_key || X509_check_private_key(next_cert.get(), next_key.get()) != 1 ||
      ClusterCaOrganisation(next.cert) != ClusterCaOrganisation(ca.cert))
    return -EINVAL;
  const std::string issuing = FirstCertPem(ca.cert), next_pem = CertPem(next_cert.get());
  if (issuing == next_pem) return 0;  // switched already
  {
    // The store's peers trust the new CA too (ca.pem holds both from here
    // on; a store CA of an older build's re-key takes it beside itself).
    talvenor::ScopedRootIds root;
    const std::string store = FirstCertPem(ReadText(CaFile("store-ca.pem")));
    if (!store.empty() && store != next_pem &&
        !talvenor::WriteFileAtomic(CaFile("store-ca.pem"), store + next_pem, 0644))
      return -EIO;
  }
  // The new CA's list names what the current one revoked: serials are
  // random, and a check that reads serials only (the store's) keeps
  // refusing the departed hosts' certificates. It is the one list the
  // member that runs the re-key made (`next_crl_given`), so every member
  // holds the same list under that number; one that lacks serials of this
  // host's list is followed by one naming both (numbered above it), and
  // without one this host makes its own. A repeated first stage keeps the
  // list it made unless the given one follows it.
  const std::string crl = FirstCrlPem(ReadRoot(CaFile("crl.pem")));
  Crl current = ReadCrl(crl);
  if (crl.empty() || !current) return -EIO;
  const CertPair next_ca{next_pem, next.key};
  std::string next_crl;
  Crl kept;
  if (FirstCertPem(ReadRoot(CaFile("ca-other.pem"))) == next_pem &&
      !ReadRoot(CaFile("ca-next.key")).empty()) {
    const std::string pem = FirstCrlPem(ReadRoot(CaFile("crl-other.pem")));
    if (CrlSignedBy(next_pem, pem)) {
      next_crl = pem;
      kept = ReadCrl(pem);
    }
  }
  Crl given = next_crl_given.empty() || !CrlSignedBy(next_pem, next_crl_given)
                  ? nullptr
                  : ReadCrl(next_crl_given);
  if (!next_crl_given.empty() && !given)
    talvenor::Log(LOG_WARNING, "%s:%d The next cluster CA's list given is not of that CA",
                  __FILE__, __LINE__);
  if (given && kept) {
    std::string merged;
    switch (CrlSuccessor(next_ca, given.get(), kept.get(), &merged)) {
      case Successor::kIncoming: next_crl = FirstCrlPem(next_crl_given); break;
      case Successor::kMerged: next_crl = merged; break;
      case Successor::kOlder:
      case Successor::kSame: break;
    }
  } else if (given) {
    next_crl = FirstCrlPem(next_crl_given);
  } else if (!kept) {
    next_crl = MakeCrl(next_ca, current.get(), {});
  }
  // Whatever this host's current list names, the next CA's list names too.
  Crl chosen = ReadCrl(next_crl);
  if (!chosen) return -EIO;
  {
    const std::set<std::string> have = CrlSerials(chosen.get());
    std::vector<std::string> missing;
    for (const auto& serial : CrlSerials(current.get()))
      if (!have.count(serial)) missing.push_back(serial);
    if (!missing.empty()) next_crl = MakeCrl(next_ca, chosen.get(), missing);
  }
  if (next_crl.empty()) return -EIO;
  {
    talvenor::ScopedRootIds root;
    if (!talvenor::WriteFileAtomic(CaFile("ca-next.key"), next.key, 0600)) return -EIO;
  }
  int rc = WriteTrust(issuing, crl, next_pem, next_crl);
  if (rc == 0)
    talvenor::Log(LOG_NOTICE, "%s:%d The next cluster CA is trusted beside the current one",
                  __FILE__, __LINE__);
  return rc;
}

int ClusterCaRekeySwitch(const std::string& addr) {
  CertPair ca;
  if (!ClusterCaLoad(&ca)) return -ENOENT;
  const std::string old_cert = FirstCertPem(ca.cert);
  std::string next_key = ReadRoot(CaFile("ca-next.key"));
  std::string next_cert = FirstCertPem(ReadRoot(CaFile("ca-other.pem")));
  if (next_key.empty()) {
    // Switched already: only this host's own pairs may still be due.
    if (ReadRoot(CaFile("ca-other.pem")).empty()) return -ENOENT;
    next_cert = old_cert;
    next_key = ca.key;
  } else {
    Cert c = ReadCert(next_cert);
    Key k = ReadKey(next_key);
    if (!c || !k || X509_check_private_key(c.get(), k.get()) != 1) return -EINVAL;
    const std::string old_crl = FirstCrlPem(ReadRoot(CaFile("crl.pem")));
    const std::string next_crl = FirstCrlPem(ReadRoot(CaFile("crl-other.pem")));
    if (old_crl.empty() || next_crl.empty()) return -EIO;
    {
      talvenor::ScopedRootIds root;
      if (!talvenor::WriteFileAtomic(CaFile("ca.key"), next_key, 0600)) return -EIO;
    }
    if (WriteTrust(next_cert, next_crl, old_cert, old_crl) != 0) return -EIO;
    talvenor::ScopedRootIds root;
    // A store CA of an older build's re-key gives way to the new CA, which
    // issues the store peer certificates from here on; the former one stays
    // trusted beside it until the last stage.
    const std::string store = FirstCertPem(ReadText(CaFile("store-ca.pem")));
    if (!store.empty() &&
        (!talvenor::WriteFileAtomic(CaFile("store-ca.key"), next_key, 0600) ||
         !talvenor::WriteFileAtomic(CaFile("store-ca.pem"),
                                    next_cert + (store == next_cert ? "" : store), 0644)))
      return -EIO;
    std::error_code ec;
    fs::remove(CaFile("ca-next.key"), ec);
    OPENSSL_cleanse(next_key.data(), next_key.size());
  }
  // The store peer pair anew under the issuing CA, on its key pair (the
  // Host record's peer_cert seals to that key).
  {
    CertPair issuer, peer;
    const std::string have = ReadRoot(CaFile("peer.pem"));
    if (!have.empty() && StoreCa(&issuer) && !ClientCertOfCa(FirstCertPem(issuer.cert), have)) {
      if (!IssuePeer(CertPair{FirstCertPem(issuer.cert), issuer.key}, addr,
                     ReadRoot(CaFile("peer.key")), &peer) ||
          WritePeerFiles(peer) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to issue the store peer certificate of [%s] anew",
                      __FILE__, __LINE__, addr.c_str());
        return -EIO;
      }
    }
  }
  // This host's own pairs anew under the issuing CA: the libvirt,
  // migration and member pairs; the export pairs are issued anew when next
  // asked for. (The store peer pair stays: it is of the store's CA.)
  if (ClusterCaIssueHostCert(addr) != 0) return -EIO;
  talvenor::ScopedRootIds root;
  std::error_code ec;
  for (const char* f : {"export-client.pem", "export-client.key", "export-server.pem",
                        "export-server.key"})
    fs::remove(CaFile(f), ec);
  talvenor::Log(LOG_NOTICE, "%s:%d This host's certificates are issued by the new cluster CA",
                __FILE__, __LINE__);
  return 0;
}

int ClusterCaRekeyFinish() {
  CertPair ca;
  if (!ClusterCaLoad(&ca)) return -ENOENT;
  if (!ReadRoot(CaFile("ca-next.key")).empty()) return -EBUSY;  // not switched
  if (ReadRoot(CaFile("ca-other.pem")).empty()) return 0;
  const std::string crl = FirstCrlPem(ReadRoot(CaFile("crl.pem")));
  if (crl.empty()) return -EIO;
  int rc = WriteTrust(FirstCertPem(ca.cert), crl, "", "");
  if (rc == 0) {
    // The store's peers trust the cluster CA alone again (ca.pem).
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::remove(CaFile("store-ca.pem"), ec);
    fs::remove(CaFile("store-ca.key"), ec);
    talvenor::Log(LOG_NOTICE, "%s:%d The former cluster CA is no longer trusted", __FILE__,
                  __LINE__);
  }
  return rc;
}

int ClusterCaRekeyAbort() {
  CertPair ca;
  if (!ClusterCaLoad(&ca)) return -ENOENT;
  if (ReadRoot(CaFile("ca-other.pem")).empty()) return 0;
  if (ReadRoot(CaFile("ca-next.key")).empty()) return -EBUSY;  // switched: only forward
  const std::string crl = FirstCrlPem(ReadRoot(CaFile("crl.pem")));
  if (crl.empty()) return -EIO;
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::remove(CaFile("ca-next.key"), ec);
    const std::string store = FirstCertPem(ReadText(CaFile("store-ca.pem")));
    if (!store.empty() && !talvenor::WriteFileAtomic(CaFile("store-ca.pem"), store, 0644))
      return -EIO;
  }
  return WriteTrust(FirstCertPem(ca.cert), crl, "", "");
}

int ClusterCaRekeySwitchHere() {
  std::string addr = OwnAddress();
  // A host whose store member is stopped (a clean host stop) still takes
  // the new CA: its address is the one its own member certificate names.
  if (addr.empty()) {
    Cert own = ReadCert(ReadRoot(CaFile("member.pem")));
    char cn[64];
    const int n = own ? X509_NAME_get_text_by_NID(X509_get_subject_name(own.get()),
                                                  NID_commonName, cn, sizeof(cn))
                      : -1;
    if (n > 0 && IsIp(std::string(cn, static_cast<size_t>(n))))
      addr.assign(cn, static_cast<size_t>(n));
  }
  const std::string id = DB::DBLocalhostID();
  if (addr.empty() || id.empty() || id == DB::kErrorPath) return -ENOENT;
  int rc = ClusterCaRekeySwitch(addr);
  if (rc != 0) return rc;
  // The new serials, so a later removal of this host names them; without
  // the store now, at the next check of the host's certificates.
  if (ClusterCaRecordOwnCerts() == 0) return 0;
  talvenor::ScopedRootIds root;
  talvenor::Log(LOG_WARNING, "%s:%d The new certificates' serials are recorded once the store "
                "answers", __FILE__, __LINE__);
  return talvenor::WriteFileAtomic(CaFile("unrecorded"), "1\n", 0600) ? 0 : -EIO;
}

std::string ClusterCaCrlOfIssuer() { return FirstCrlPem(ReadRoot(CaFile("crl.pem"))); }

std::string ClusterCaRekeyNextCrl() {
  if (ReadRoot(CaFile("ca-next.key")).empty()) return "";
  return FirstCrlPem(ReadRoot(CaFile("crl-other.pem")));
}

bool ClusterCaRekeyPending() {
  talvenor::ScopedRootIds root;
  return access(CaFile("ca-other.pem").c_str(), F_OK) == 0;
}

std::string ClusterCaFingerprint(const std::string& cert_pem) {
  Cert c = ReadCert(cert_pem);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!c || X509_digest(c.get(), EVP_sha256(), md, &n) != 1) return "";
  return Hex(md, n);
}

std::set<std::string> ClusterCaTrustedFingerprints() {
  std::set<std::string> out;
  std::vector<std::string> files = {CaFile("ca.pem")};
  std::error_code ec;
  if (fs::is_directory(ClusterCaPkiDir(), ec)) files.push_back(ClusterCaPkiDir() + "/cacert.pem");
  for (const auto& f : files) {
    const std::string text = ReadRoot(f);
    Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (b) {
      Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
      if (!c) break;
      const std::string fp = ClusterCaFingerprint(CertPem(c.get()));
      if (!fp.empty()) out.insert(fp);
    }
    ERR_clear_error();  // the end of the file reads as an error
  }
  return out;
}

void ClusterCaRemoveHostFiles() {
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::remove_all(ClusterCaPkiDir(), ec);
  fs::remove_all(ClusterCaDir(), ec);
}

void ClusterCaOnCrlWritten(std::function<void()> hook) { CrlWrittenHook() = std::move(hook); }

}  // namespace UlvoQXC
