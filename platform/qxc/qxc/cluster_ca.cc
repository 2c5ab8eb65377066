// The cluster's CA for the libvirt daemons (qxc/cluster_ca.h).
#include "qxc/cluster_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "qxc/dashboard.h"
#include "qxc/etcd_client.h"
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

// Part of the ClusterController record that holds the CA as an object of two PEM strings, "cert"
// and "key". StoredCa, CreateIfAbsent and ClusterCaCreate must agree on it.
constexpr char kStorePart[] = "libvirt_ca";
// Lifetimes in days, about twenty years for the CA and ten for a host, so a host certificate
// issued in the CA's first ten years ends before the CA does.
constexpr long kCaDays = 7300;
constexpr long kHostDays = 3650;

// One deleter for the four OpenSSL types; the overload is picked by pointer type, so early returns
// below free whatever was made so far.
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

// The memory belongs to the BIO, so the text is copied out before the caller's Bio frees it. An
// empty BIO gives an empty string, which callers take as failure.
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

// No cipher is given, so the PEM holds the private key unencrypted and ReadKey can load it without
// a passphrase. Treat the returned text as a secret.
std::string KeyPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "";
  return BioText(b.get());
}

// The BIO reads pem's bytes in place, so pem must outlive it. Empty or malformed text gives a null
// Cert, and of several certificates the first is read.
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
  // The context tells OpenSSL where derived values come from: "hash" is computed from the public
  // key of cert, "keyid" is taken from issuer. The key must therefore be set before the extensions
  // are added, as NewCert does.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stored a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A version 3 certificate with a random serial, valid from an hour ago
// for `days`, carrying `key`'s public half.
Cert NewCert(EVP_PKEY* key, long days) {
  Cert c(X509_new());
  unsigned char serial[16];
  if (!c || RAND_bytes(serial, sizeof(serial)) != 1) return nullptr;
  // Clearing the top bit, for example 0xff to 0x7f, keeps the serial within 16 octets; with the
  // bit set, DER would need a leading zero octet to keep the number positive.
  serial[0] &= 0x7f;
  Bn bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  // The version field counts from zero, so 2 means version 3, which extensions require. Starting
  // 3600 seconds back tolerates a peer whose clock runs up to an hour behind. For a host, 3650
  // days become 315360000 seconds.
  if (!bn || X509_set_version(c.get(), 2) != 1 ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 86400) ||
      X509_set_pubkey(c.get(), key) != 1)
    return nullptr;
  return c;
}

// Appends the field as an entry of its own, so the order of calls is the order in the subject: O
// first, then CN.
bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                    -1, 0) == 1;
}

bool IsIp(const std::string& addr) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, addr.c_str(), buf) == 1 || inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

// A file that cannot be opened reads as empty, which the callers then treat as a certificate that
// does not match.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The store's CA; 0, 2 when the store has none, else negative.
int StoredCa(CertPair* ca) {
  Json::Value v;
  int rc = Dashboard(DashCate::ClusterController, DB::kSkipPath).Get(v, kStorePart);
  if (rc == 2) return 2;
  // A damaged record is an error and not 2, so StoredOrNewCa reports it and does not go on to make
  // a CA.
  if (rc != 0 || !v.isObject() || !v["cert"].isString() || !v["key"].isString()) return -EIO;
  ca->cert = v["cert"].asString();
  ca->key = v["key"].asString();
  return 0;
}

// Stores a new CA unless the store already holds one (two hosts may
// start at once: the first one's CA stays). 0 or negative.
int CreateIfAbsent() {
  CertPair ca;
  if (!ClusterCaMake(&ca)) return -EIO;
  Json::Value v(Json::objectValue);
  v["cert"] = ca.cert;
  v["key"] = ca.key;
  std::string key = Dashboard(DashCate::ClusterController, DB::kSkipPath).PathOf(kStorePart);
  if (key.empty()) return -EIO;
  Json::Value txn;
  // In etcd a create revision of 0 means the key does not exist. Compare and put run as one
  // transaction, so of two hosts starting together one put takes effect.
  Json::Value cmp;
  cmp["key"] = key;
  cmp["target"] = "CREATE";
  cmp["result"] = "EQUAL";
  cmp["create_revision"] = "0";
  txn["compare"].append(cmp);
  Json::Value op;
  op["request_put"]["key"] = key;
  op["request_put"]["value"] = talvenor::JsonToString(v);
  txn["success"].append(op);
  // The value of ok is not looked at: 0 means the transaction ran, not that this host's CA was the
  // one stored. The caller has to read the store again.
  bool ok = false;
  return EtcdClient().Txn(txn, &ok) == kEtcdOk ? 0 : -EIO;
}

// The store's CA, made first when the store has none. 0 or negative.
int StoredOrNewCa(CertPair* ca) {
  int rc = StoredCa(ca);
  if (rc == 2) {
    // A cluster made before it had a CA gets one now.
    if (CreateIfAbsent() != 0) return -EIO;
    // Read back instead of using the CA just made, since another host's may have won.
    rc = StoredCa(ca);
  }
  return rc == 0 ? 0 : -EIO;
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

// Self-signed: the issuer name is the certificate's own subject and the signature is made with its
// own key. The random O sets one cluster's CA apart from another's, and ClusterCaIssue and
// ClusterCaAllowedDn build on it. Signing comes last because it covers all the fields set before.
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

bool ClusterCaIssue(const CertPair& ca, const std::string& addr, CertPair* host) {
  // Beyond refusing host names, this keeps commas out of the subject alternative name below, whose
  // text OpenSSL parses as a comma-separated list.
  if (!IsIp(addr)) return false;
  Cert ca_cert = ReadCert(ca.cert);
  Key ca_key = ReadKey(ca.key);
  // A certificate and key that do not belong together would yield host certificates that fail
  // verification against this CA.
  if (!ca_cert || !ca_key || X509_check_private_key(ca_cert.get(), ca_key.get()) != 1)
    return false;
  // The host's O is copied from the CA, which is what lets the patterns of ClusterCaAllowedDn
  // match it.
  std::string org = ClusterCaOrganisation(ca.cert);
  Key key = NewKey();
  if (org.empty() || !key) return false;
  Cert c = NewCert(key.get(), kHostDays);
  if (!c) return false;
  X509_NAME* name = X509_get_subject_name(c.get());
  std::string san = "IP:" + addr;
  if (!AddName(name, "O", org) || !AddName(name, "CN", addr) ||
      X509_set_issuer_name(c.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
      !AddExt(c.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(c.get(), ca_cert.get(), NID_key_usage, "digitalSignature,keyEncipherment") ||
      !AddExt(c.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExt(c.get(), ca_cert.get(), NID_subject_alt_name, san.c_str()) ||
      !AddExt(c.get(), ca_cert.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(c.get(), ca_key.get(), EVP_sha256()) <= 0)
    return false;
  host->cert = CertPem(c.get());
  host->key = KeyPem(key.get());
  return !host->cert.empty() && !host->key.empty();
}

bool ClusterCaCertMatches(const std::string& ca_cert_pem, const std::string& cert_pem,
                          const std::string& addr) {
  Cert ca = ReadCert(ca_cert_pem);
  Cert c = ReadCert(cert_pem);
  if (!ca || !c || !IsIp(addr)) return false;
  EVP_PKEY* pub = X509_get0_pubkey(ca.get());
  // X509_verify checks the signature alone, so issuer, address and expiry are tested separately.
  // The time comparison returns 0 on an unreadable date, and requiring more than 0 counts that as
  // expired.
  return pub && X509_verify(c.get(), pub) == 1 &&
         X509_check_issued(ca.get(), c.get()) == X509_V_OK &&
         X509_check_ip_asc(c.get(), addr.c_str(), 0) == 1 &&
         X509_cmp_current_time(X509_get0_notAfter(c.get())) > 0;
}

std::string ClusterCaOrganisation(const std::string& cert_pem) {
  Cert c = ReadCert(cert_pem);
  if (!c) return "";
  // Holds up to 255 bytes and a terminator; a longer name would be cut. A subject without O gives
  // a negative length and so an empty string.
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_organizationName, buf,
                                    sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int ClusterCaCreate() {
  CertPair ca;
  if (!ClusterCaMake(&ca)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to make the cluster CA", __FILE__, __LINE__);
    return -EIO;
  }
  Json::Value v(Json::objectValue);
  v["cert"] = ca.cert;
  v["key"] = ca.key;
  // A plain Set without the comparison CreateIfAbsent makes. Once the stored CA differs from a
  // host's cacert.pem, ClusterCaHostCertReady issues that host a new certificate.
  if (Dashboard(DashCate::ClusterController, DB::kSkipPath).Set(v, kStorePart) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to store the cluster CA", __FILE__, __LINE__);
    return -EIO;
  }
  return 0;
}

std::string ClusterCaPkiDir() { return talvenor::RootPath("/etc/libvirt/pki"); }

int ClusterCaWriteHostFiles(const std::string& dir, const CertPair& ca, const std::string& addr) {
  CertPair host;
  if (!ClusterCaIssue(ca, addr, &host)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to issue the host certificate for [%s]", __FILE__,
                  __LINE__, addr.c_str());
    return -EIO;
  }
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The mode is set explicitly because the umask limits what create_directories gives.
  if (ec || chmod(dir.c_str(), 0755) != 0) return -EIO;
  // Keys first: a certificate never lies beside a key it does not match
  // for longer than the write of one file.
  bool ok = talvenor::WriteFileAtomic(dir + "/serverkey.pem", host.key, 0600) &&
            talvenor::WriteFileAtomic(dir + "/clientkey.pem", host.key, 0600) &&
            talvenor::WriteFileAtomic(dir + "/servercert.pem", host.cert, 0644) &&
            talvenor::WriteFileAtomic(dir + "/clientcert.pem", host.cert, 0644) &&
            talvenor::WriteFileAtomic(dir + "/cacert.pem", ca.cert, 0644);
  // The chain stops at the first failed write. With cacert.pem last, a run cut short after a
  // change of CA still fails the comparison in ClusterCaHostCertReady and is repeated.
  if (!ok) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write the host certificate files in [%s]", __FILE__,
                  __LINE__, dir.c_str());
    return -EIO;
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Issued the libvirt certificate of [%s]", __FILE__, __LINE__,
                addr.c_str());
  return 0;
}

// Issues a fresh key and certificate even when the present ones are still good;
// ClusterCaHostCertReady is the variant that checks first.
int ClusterCaIssueHostCert(const std::string& addr) {
  CertPair ca;
  if (StoredOrNewCa(&ca) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to read the cluster CA", __FILE__, __LINE__);
    return -EIO;
  }
  return ClusterCaWriteHostFiles(ClusterCaPkiDir(), ca, addr);
}

bool ClusterCaHostCertReady() {
  const std::string dir = ClusterCaPkiDir();
  std::string addr = OwnAddress();
  CertPair ca;
  // Without an own address or a CA from the store there is nothing to compare with, so files
  // already on disk are enough, and their contents are not checked.
  if (addr.empty() || StoredOrNewCa(&ca) != 0) {
    talvenor::ScopedRootIds root;
    return FilesPresent(dir);
  }
  {
    talvenor::ScopedRootIds root;
    // The CA must equal the stored text byte for byte. Checking servercert.pem covers the address
    // too: after the host's address changes, the old certificate no longer matches and a new one
    // is issued.
    if (FilesPresent(dir) && ReadText(dir + "/cacert.pem") == ca.cert &&
        ClusterCaCertMatches(ca.cert, ReadText(dir + "/servercert.pem"), addr))
      return true;
  }
  return ClusterCaWriteHostFiles(dir, ca, addr) == 0;
}

std::vector<std::string> ClusterCaAllowedDn() {
  std::string ca;
  {
    talvenor::ScopedRootIds root;
    ca = ReadText(ClusterCaPkiDir() + "/cacert.pem");
  }
  std::string org = ClusterCaOrganisation(ca);
  // These characters could act as quoting, separators or wildcards in the patterns, so such a name
  // gives an empty list. With O "talvenor-ab12" the first pattern is "CN=*,O=talvenor-ab12",
  // matching any host address under that organisation.
  if (org.empty() || org.find_first_of("\"\\,=*?[]") != std::string::npos) return {};
  // Either order of the subject's fields, as the TLS library prints it.
  return {"CN=*,O=" + org, "O=" + org + ",CN=*"};
}

// Removes the whole directory; one that does not exist is no error. The CA in the store stays, so
// ClusterCaHostCertReady can issue the files again.
void ClusterCaRemoveHostFiles() {
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::remove_all(ClusterCaPkiDir(), ec);
}

}  // namespace UlvoQXC
