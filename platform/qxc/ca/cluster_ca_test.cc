// The cluster CA and host certificates: chain, names, refusals, files.
#include "qxc/ca/cluster_ca.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

// The certificate in the file `pem` as openssl prints it; empty when it
// cannot be read.
std::string CertText(const std::string& pem) {
  std::string text;
  FILE* f = popen(("/usr/bin/openssl x509 -noout -text -in " + pem).c_str(), "r");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  pclose(f);
  return text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The CN of a certificate's subject ("" when unreadable).
std::string CommonName(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!c) return "";
  char cn[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof(cn));
  X509_free(c);
  return n > 0 ? std::string(cn, static_cast<size_t>(n)) : "";
}

TEST(ClusterCa, IssuesHostCertificatesOnlyItsOwnChainAccepts) {
  CertPair ca, other;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_TRUE(ClusterCaMake(&other));
  const std::string org = ClusterCaOrganisation(ca.cert);
  EXPECT_EQ(org.rfind("talvenor-", 0), 0u) << org;
  EXPECT_NE(org, ClusterCaOrganisation(other.cert)) << "each cluster its own organisation";

  CertPair host;
  ASSERT_TRUE(ClusterCaIssue(ca, "10.1.2.3", &host));
  EXPECT_EQ(ClusterCaOrganisation(host.cert), org);
  EXPECT_NE(host.key, ca.key);
  EXPECT_TRUE(ClusterCaCertMatches(ca.cert, host.cert, "10.1.2.3"));
  EXPECT_FALSE(ClusterCaCertMatches(ca.cert, host.cert, "10.1.2.4")) << "another address";
  EXPECT_FALSE(ClusterCaCertMatches(other.cert, host.cert, "10.1.2.3")) << "another CA";
  EXPECT_FALSE(ClusterCaCertMatches(ca.cert, "garbage", "10.1.2.3"));

  CertPair v6;
  ASSERT_TRUE(ClusterCaIssue(ca, "fd00::7", &v6));
  EXPECT_TRUE(ClusterCaCertMatches(ca.cert, v6.cert, "fd00::7"));

  // Refusals: not an address, a CA key that does not match its certificate.
  CertPair out;
  for (const char* bad : {"", "host.example", "10.1.2.3,DNS:x", "1.2.3.4\n"})
    EXPECT_FALSE(ClusterCaIssue(ca, bad, &out)) << bad;
  CertPair mixed{ca.cert, other.key};
  EXPECT_FALSE(ClusterCaIssue(mixed, "10.1.2.3", &out));
  EXPECT_FALSE(ClusterCaIssue(CertPair{}, "10.1.2.3", &out));
}

TEST(ClusterCa, WritesHostFilesWithKeysForRootOnly) {
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/pki";
  CertPair ca;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_EQ(ClusterCaWriteHostFiles(dir, ca, "192.168.7.9"), 0);
  struct Want {
    const char* file;
    mode_t mode;
  };
  for (const Want& w : {Want{"cacert.pem", 0644}, Want{"servercert.pem", 0644},
                        Want{"clientcert.pem", 0644}, Want{"serverkey.pem", 0600},
                        Want{"clientkey.pem", 0600}}) {
    struct stat st {};
    ASSERT_EQ(stat((dir + "/" + w.file).c_str(), &st), 0) << w.file;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.file;
  }
  EXPECT_EQ(Read(dir + "/cacert.pem"), ca.cert);
  EXPECT_EQ(Read(dir + "/cacert.pem").find("PRIVATE"), std::string::npos);
  EXPECT_TRUE(ClusterCaCertMatches(ca.cert, Read(dir + "/servercert.pem"), "192.168.7.9"));
  EXPECT_NE(Read(dir + "/serverkey.pem").find("PRIVATE KEY"), std::string::npos);
  // The libvirt client pair is a key pair of its own, for the libvirt unit,
  // usable as a client only.
  const std::string client = Read(dir + "/clientcert.pem");
  EXPECT_NE(Read(dir + "/servercert.pem"), client);
  EXPECT_NE(Read(dir + "/serverkey.pem"), Read(dir + "/clientkey.pem"));
  EXPECT_NE(Read(dir + "/clientkey.pem").find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(ClusterCaUnit(client), kLibvirtClientUnit);
  EXPECT_EQ(ClusterCaUnit(Read(dir + "/servercert.pem")), "");
  EXPECT_EQ(ClusterCaOrganisation(client), ClusterCaOrganisation(ca.cert));
  std::ofstream(dir + "/ca-only.pem") << ca.cert;
  std::string cmd = "openssl verify -purpose sslclient -CAfile '" + dir + "/ca-only.pem' '" +
                    dir + "/clientcert.pem' >/dev/null 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
  cmd = "openssl verify -purpose sslserver -CAfile '" + dir + "/ca-only.pem' '" + dir +
        "/clientcert.pem' >/dev/null 2>&1";
  EXPECT_NE(system(cmd.c_str()), 0) << "no server use";
  CertPair other_unit;
  ASSERT_TRUE(ClusterCaIssueClient(ca, "192.168.7.9", "disk-export", &other_unit));
  EXPECT_EQ(ClusterCaUnit(other_unit.cert), "disk-export");
  for (const char* bad : {"", "a,b", "a=b", "x*"})
    EXPECT_FALSE(ClusterCaIssueClient(ca, "192.168.7.9", bad, &other_unit)) << bad;
  EXPECT_FALSE(ClusterCaIssueClient(ca, "host.example", "libvirt", &other_unit));
  EXPECT_NE(ClusterCaWriteHostFiles(dir, ca, "not-an-ip"), 0);
  std::filesystem::remove_all(tmpl);
}

// True when a peer holding `cert_pem` is admitted by the trust files `ca`
// and `crl` the way the member connections load them: every CA of the
// file, every revocation list of the other, each certificate checked
// against its issuer's list.
bool Admits(const std::string& ca, const std::string& crl, const std::string& cert_pem) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  bool ok = store && cert && X509_STORE_load_file(store, ca.c_str()) == 1;
  FILE* f = ok ? fopen(crl.c_str(), "re") : nullptr;
  while (X509_CRL* list = f ? PEM_read_X509_CRL(f, nullptr, nullptr, nullptr) : nullptr) {
    X509_STORE_add_crl(store, list);
    X509_CRL_free(list);
  }
  if (f) fclose(f);
  ERR_clear_error();
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  X509_STORE_CTX* ctx = ok ? X509_STORE_CTX_new() : nullptr;
  ok = ctx && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_STORE_free(store);
  return ok;
}

// A re-key of the CA in its three stages on one member: at every stage the
// member's own certificates and those of members one stage behind or ahead
// are admitted; after the last, nothing the former key mints is, wherever a
// copy of that key went.
TEST(ClusterCa, ReKeyEndsTheFormerKeysTrustWithoutABreak) {
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  talvenor::SetHostRoot(tmpl);
  const std::string dir = ClusterCaDir(), pki = ClusterCaPkiDir();
  CertPair ca, foreign;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_TRUE(ClusterCaMake(&foreign));
  ASSERT_EQ(ClusterCaWriteFiles(dir, ca), 0);
  ASSERT_EQ(ClusterCaIssuePeerCert("10.0.0.5"), 0);
  ASSERT_EQ(ClusterCaIssueHostCert("10.0.0.5"), 0);
  std::ofstream(std::string(tmpl) + "/etc/talvenor/cluster.key") << "k3y\n";
  const std::string peer_key = Read(dir + "/peer.key");
  const std::string old_member = Read(dir + "/member.pem");

  // What a copy of the key mints, and what another member still shows
  // while it is one stage behind.
  CertPair stolen;
  ASSERT_TRUE(ClusterCaLoad(&stolen));
  struct Minted {
    const char* unit;
    CertPair pair;
  } minted[] = {{"member", {}}, {kLibvirtClientUnit, {}}, {"disk-export", {}}};
  for (auto& m : minted)
    ASSERT_TRUE(ClusterCaIssueClient(stolen, "10.0.0.9", m.unit, &m.pair, true)) << m.unit;
  CertPair next, wrong_org, behind;
  ASSERT_TRUE(ClusterCaMakeNext(ca, &next));
  EXPECT_EQ(ClusterCaOrganisation(next.cert), ClusterCaOrganisation(ca.cert));
  EXPECT_NE(CommonName(next.cert), CommonName(ca.cert)) << "two CAs, two names";
  ASSERT_TRUE(ClusterCaMakeNext(foreign, &wrong_org));
  ASSERT_TRUE(ClusterCaIssueClient(ca, "10.0.0.6", "member", &behind, true));
  CertPair ahead;
  ASSERT_TRUE(ClusterCaIssueClient(next, "10.0.0.7", "member", &ahead, true));

  const std::string ca_file = dir + "/ca.pem", crl_file = dir + "/crl.pem";
  auto member = [&] { return Read(dir + "/member.pem"); };
  EXPECT_FALSE(Admits(ca_file, crl_file, ahead.cert)) << "not before the first stage";
  EXPECT_EQ(ClusterCaRekeyFinish(), 0) << "nothing to finish";
  EXPECT_EQ(ClusterCaRekeyAccept(wrong_org), -EINVAL);
  CertPair mismatched{next.cert, ca.key};
  EXPECT_EQ(ClusterCaRekeyAccept(mismatched), -EINVAL);
  EXPECT_FALSE(ClusterCaRekeyPending());

  // As a re-key of an older build left it: the store's peers kept the CA
  // they started with.
  std::ofstream(dir + "/store-ca.pem") << ca.cert;
  std::ofstream(dir + "/store-ca.key") << ca.key;
  ASSERT_EQ(ClusterCaRekeyAccept(next), 0);
  EXPECT_TRUE(ClusterCaRekeyPending());
  EXPECT_EQ(Read(dir + "/store-ca.pem"), ca.cert + next.cert) << "the store's peers trust both";
  EXPECT_EQ(ClusterSecretsExport(), Json::Value()) << "no join in the middle of a re-key";
  EXPECT_EQ(ClusterCaRekeyFinish(), -EBUSY) << "not switched yet";
  const std::vector<std::string> members = {old_member, behind.cert, ahead.cert};
  for (const auto& c : members) EXPECT_TRUE(Admits(ca_file, crl_file, c)) << "accepting: " << c;
  EXPECT_EQ(Read(pki + "/cacert.pem"), Read(ca_file)) << "libvirt trusts what the members do";

  ASSERT_EQ(ClusterCaRekeySwitch("10.0.0.5"), 0);
  EXPECT_EQ(Read(dir + "/ca.key"), next.key);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ca-next.key"));
  EXPECT_TRUE(ClusterCaCertMatches(next.cert, member(), "10.0.0.5"));
  EXPECT_TRUE(ClusterCaCertMatches(next.cert, Read(pki + "/servercert.pem"), "10.0.0.5"));
  // The store peer pair is the new CA's too, on its key pair (what is
  // sealed for it still opens); the store's peers trust both until the end.
  EXPECT_EQ(Read(dir + "/peer.key"), peer_key);
  EXPECT_TRUE(ClusterCaCertMatches(next.cert, ClusterCaPeerCert(), "10.0.0.5"));
  EXPECT_EQ(Read(dir + "/store-ca.pem"), next.cert + ca.cert);
  EXPECT_EQ(Read(dir + "/store-ca.key"), next.key);
  ASSERT_EQ(ClusterCaIssuePeerCert("10.0.0.5"), 0);
  EXPECT_TRUE(ClusterCaCertMatches(next.cert, ClusterCaPeerCert(), "10.0.0.5"));
  for (const auto& c : members) EXPECT_TRUE(Admits(ca_file, crl_file, c)) << "switched: " << c;
  // A revocation list of the issuing CA keeps the former CA's list beside it.
  const std::string revoked = ClusterCaNextCrl(next, Read(crl_file),
                                               {ClusterCaSerial(ahead.cert)});
  ASSERT_EQ(ClusterCaInstallCrl(revoked), 0);
  EXPECT_FALSE(Admits(ca_file, crl_file, ahead.cert));
  EXPECT_TRUE(Admits(ca_file, crl_file, behind.cert));
  EXPECT_EQ(ClusterCaRekeyAccept(next), 0) << "a repeated first stage changes nothing";
  EXPECT_EQ(Read(dir + "/ca.key"), next.key);

  ASSERT_EQ(ClusterCaRekeyFinish(), 0);
  EXPECT_FALSE(ClusterCaRekeyPending());
  EXPECT_TRUE(Admits(ca_file, crl_file, member()));
  EXPECT_FALSE(Admits(ca_file, crl_file, behind.cert));
  for (const auto& m : minted) {
    EXPECT_FALSE(Admits(ca_file, crl_file, m.pair.cert)) << m.unit;
    EXPECT_FALSE(Admits(pki + "/cacert.pem", pki + "/cacrl.pem", m.pair.cert)) << m.unit;
  }
  EXPECT_EQ(ClusterCaRekeyFinish(), 0);
  // The store's peers trust the cluster CA alone again (ca.pem): nothing
  // the former CA signed reaches their port.
  EXPECT_FALSE(std::filesystem::exists(dir + "/store-ca.pem"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/store-ca.key"));
  const Json::Value secrets = ClusterSecretsExport();
  ASSERT_TRUE(secrets.isObject());
  EXPECT_FALSE(secrets.isMember("store_ca_cert"));
  Json::Value bad = secrets;
  bad["store_ca_cert"] = next.cert;
  bad["store_ca_key"] = ca.key;
  EXPECT_EQ(ClusterSecretsInstall(bad), -EINVAL) << "a store CA whose key does not match";
  std::filesystem::remove_all(dir);
  ASSERT_EQ(ClusterSecretsInstall(secrets), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/store-ca.key"));
  EXPECT_EQ(Read(dir + "/ca.key"), next.key);
  talvenor::SetHostRoot("");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
TEST(ClusterCa, SealedValuesOpenOnlyWithTheRecipientsKey) {
  CertPair ca, member, other;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_TRUE(ClusterCaIssue(ca, "10.0.0.1", &member));
  ASSERT_TRUE(ClusterCaIssue(ca, "10.0.0.2", &other));
  const std::string secret = "0123456789abcdef0123456789abcdef";
  Json::Value sealed;
  ASSERT_TRUE(ClusterSeal(member.cert, secret, &sealed));
  EXPECT_EQ(talvenor::JsonToString(sealed).find(secret), std::string::npos);
  std::string out;
  ASSERT_TRUE(ClusterUnsealWith(member.key, sealed, &out));
  EXPECT_EQ(out, secret);
  EXPECT_FALSE(ClusterUnsealWith(other.key, sealed, &out)) << "another member's key";
  Json::Value tampered = sealed;
  std::string ct = tampered["ct"].asString();
  ct[0] = ct[0] == '0' ? '1' : '0';
  tampered["ct"] = ct;
  EXPECT_FALSE(ClusterUnsealWith(member.key, tampered, &out)) << "changed on the way";
  EXPECT_FALSE(ClusterUnsealWith(member.key, Json::Value("text"), &out));
  EXPECT_FALSE(ClusterSeal("garbage", secret, &sealed));
}

// The hand-over to a joining host lands in root-only files and refuses
// what does not belong together; a revocation list installs only from the
// host's own CA and names the revoked certificate.
TEST(ClusterCa, HandOverFilesAndRevocationList) {
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  talvenor::SetHostRoot(tmpl);
  const std::string dir = std::string(tmpl) + "/etc/talvenor/cluster_pki";
  EXPECT_EQ(ClusterCaDir(), dir);
  CertPair ca, other;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_TRUE(ClusterCaMake(&other));
  const std::string other_dir = std::string(tmpl) + "/other";
  ASSERT_EQ(ClusterCaWriteFiles(other_dir, other), 0);
  ASSERT_EQ(ClusterCaWriteFiles(dir, ca), 0);
  Json::Value secrets;
  ASSERT_EQ(ClusterSecretsExport(), Json::Value()) << "no credential yet";
  std::ofstream(std::string(tmpl) + "/etc/talvenor/cluster.key") << "k3y\n";
  secrets = ClusterSecretsExport();
  ASSERT_TRUE(secrets.isObject());
  EXPECT_EQ(secrets["cluster_key"].asString(), "k3y");
  EXPECT_EQ(secrets["ca_key"].asString(), ca.key);

  struct Bad {
    const char* what;
    const char* member;
    std::string value;
  };
  for (const Bad& b : {Bad{"key of another CA", "ca_key", other.key},
                       Bad{"list of another CA", "crl", Read(other_dir + "/crl.pem")},
                       Bad{"credential with a line break", "cluster_key", "a\nb"},
                       Bad{"no credential", "cluster_key", ""}}) {
    Json::Value v = secrets;
    v[b.member] = b.value;
    EXPECT_EQ(ClusterSecretsInstall(v), -EINVAL) << b.what;
  }
  EXPECT_EQ(ClusterSecretsInstall(Json::Value()), -EINVAL);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(ClusterSecretsInstall(secrets), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((std::string(tmpl) + "/etc/talvenor/cluster.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  CertPair loaded;
  ASSERT_TRUE(ClusterCaLoad(&loaded));
  EXPECT_EQ(loaded.key, ca.key);

  ASSERT_EQ(ClusterCaIssuePeerCert("10.0.0.5"), 0);
  const std::string peer = ClusterCaPeerCert();
  EXPECT_TRUE(ClusterCaCertMatches(ca.cert, peer, "10.0.0.5"));
  ASSERT_EQ(stat((dir + "/peer.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(ClusterCaIsRevoked(peer));
  // Store peers share one common name; the address stays the checked name.
  EXPECT_EQ(CommonName(peer), kStorePeerCn);
  EXPECT_EQ(ClusterCaPeerCertCurrent(), 0);
  EXPECT_EQ(ClusterCaPeerCert(), peer);
  // A peer pair of an older issue (CN = address) is issued anew on its key.
  CertPair old_peer;
  ASSERT_TRUE(ClusterCaIssue(ca, "10.0.0.5", &old_peer));
  ASSERT_TRUE(talvenor::WriteFileAtomic(dir + "/peer.pem", old_peer.cert, 0644));
  ASSERT_TRUE(talvenor::WriteFileAtomic(dir + "/peer.key", old_peer.key, 0600));
  EXPECT_EQ(ClusterCaPeerCertCurrent(), 1);
  const std::string renewed = ClusterCaPeerCert();
  EXPECT_NE(renewed, old_peer.cert);
  EXPECT_EQ(CommonName(renewed), kStorePeerCn);
  EXPECT_TRUE(ClusterCaCertMatches(ca.cert, renewed, "10.0.0.5"));
  EXPECT_EQ(Read(dir + "/peer.key"), old_peer.key);
  EXPECT_EQ(ClusterCaPeerCertCurrent(), 0);
  // What was sealed for the old certificate opens with the renewed key.
  Json::Value sealed;
  std::string opened;
  ASSERT_TRUE(ClusterSeal(old_peer.cert, "secret", &sealed));
  EXPECT_TRUE(ClusterUnseal(sealed, &opened));
  EXPECT_EQ(opened, "secret");
  EXPECT_EQ(ClusterCaInstallCrl(Read(other_dir + "/crl.pem")), -EINVAL);
  EXPECT_EQ(ClusterCaInstallCrl("garbage"), -EINVAL);
  talvenor::SetHostRoot("");
  std::filesystem::remove_all(tmpl);
}

// The disk-export client identity: a key of its own, a subject the
// exports can name (O, OU=disk-export, CN = address), a client and never a
// server; its subject string as QEMU compares it.
TEST(ClusterCa, ExportClientIdentityIsAClientOfItsOwn) {
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  talvenor::SetHostRoot(tmpl);
  CertPair ca, host, client;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_EQ(ClusterCaWriteFiles(ClusterCaDir(), ca), 0);
  ASSERT_TRUE(ClusterCaIssue(ca, "10.1.2.3", &host));
  ASSERT_TRUE(ClusterCaIssueExportClient(ca, "10.1.2.3", &client));
  EXPECT_NE(client.key, host.key);
  const std::string org = ClusterCaOrganisation(ca.cert);
  EXPECT_EQ(ClusterCaOrganisation(client.cert), org);
  EXPECT_EQ(ClusterCaExportClientDn("10.1.2.3"), "O=" + org + ",OU=disk-export,CN=10.1.2.3");
  EXPECT_EQ(ClusterCaExportClientDn("fd00::7"), "O=" + org + ",OU=disk-export,CN=fd00::7");
  for (const char* bad : {"", "host.example", "10.1.2.3,OU=x"}) {
    EXPECT_EQ(ClusterCaExportClientDn(bad), "") << bad;
    EXPECT_FALSE(ClusterCaIssueExportClient(ca, bad, &client)) << bad;
  }
  // The certificate's own text: client use only, the unit named.
  const std::string pem = std::string(tmpl) + "/client.pem";
  std::ofstream(pem) << client.cert;
  const std::string text = CertText(pem);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("OU = disk-export"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Client Authentication"), std::string::npos) << text;
  EXPECT_EQ(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  talvenor::SetHostRoot("");
  std::filesystem::remove_all(tmpl);
}

// The disk-export server identity: a key of its own (never libvirtd's
// server key), the unit OU=disk-export-server, the address as its IP name,
// a server and never a client (so no export admits it, and libvirtd and
// the members refuse it).
TEST(ClusterCa, ExportServerIdentityIsAServerOfItsOwn) {
  CertPair ca, host, server;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_TRUE(ClusterCaIssue(ca, "10.1.2.3", &host));
  ASSERT_TRUE(ClusterCaIssueExportServer(ca, "10.1.2.3", &server));
  EXPECT_NE(server.key, host.key);
  EXPECT_EQ(ClusterCaUnit(server.cert), "disk-export-server");
  EXPECT_TRUE(ClusterCaCertMatches(ca.cert, server.cert, "10.1.2.3"));
  EXPECT_FALSE(ClusterCaCertMatches(ca.cert, server.cert, "10.1.2.4"));
  for (const char* bad : {"", "host.example", "10.1.2.3,OU=x"})
    EXPECT_FALSE(ClusterCaIssueExportServer(ca, bad, &server)) << bad;
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string pem = std::string(tmpl) + "/server.pem";
  std::ofstream(pem) << server.cert;
  const std::string text = CertText(pem);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  EXPECT_EQ(text.find("TLS Web Client Authentication"), std::string::npos) << text;
  std::filesystem::remove_all(tmpl);
}

// A member cannot put back an older revocation list: the installed one
// stays until a newer one comes.
TEST(ClusterCa, RevocationListOlderThanTheInstalledOneIsRefused) {
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  talvenor::SetHostRoot(tmpl);
  const std::string file = ClusterCaDir() + "/crl.pem";
  CertPair ca;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_EQ(ClusterCaWriteFiles(ClusterCaDir(), ca), 0);
  // Two lists in order, each following the one before; made within the
  // same second, so their numbers tell them apart.
  const std::string older = ClusterCaNextCrl(ca, Read(file), {"0a"});
  ASSERT_FALSE(older.empty());
  const std::string newer = ClusterCaNextCrl(ca, older, {"0b"});
  ASSERT_FALSE(newer.empty());
  ASSERT_EQ(ClusterCaInstallCrl(older), 0);
  EXPECT_EQ(Read(file), older);
  EXPECT_EQ(ClusterCaInstallCrl(newer), 0) << "the newer over the older";
  EXPECT_EQ(Read(file), newer);
  EXPECT_EQ(ClusterCaInstallCrl(older), -ESTALE);
  EXPECT_EQ(Read(file), newer) << "the installed list was replaced";
  EXPECT_EQ(ClusterCaInstallCrl(newer), 0) << "the same list again";
  EXPECT_EQ(Read(file), newer);
  talvenor::SetHostRoot("");
  std::filesystem::remove_all(tmpl);
}

namespace {

// The first revocation list of a PEM text: its CRL number (-1 without one)
// and its serials (lower-case hex).
struct ListInfo {
  long long number = -1;
  std::set<std::string> serials;
};
ListInfo Info(const std::string& pem) {
  ListInfo out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_CRL* crl = bio ? PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!crl) return out;
  auto* n = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr));
  int64_t v = -1;
  if (n && ASN1_INTEGER_get_int64(&v, n) == 1) out.number = v;
  ASN1_INTEGER_free(n);
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  for (int i = 0; entries && i < sk_X509_REVOKED_num(entries); ++i) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(
        X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i)), nullptr);
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    std::string h = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    for (auto& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.serials.insert(h);
  }
  X509_CRL_free(crl);
  return out;
}

}  // namespace

// Two members made a list each from the one installed (same number, other
// serials): whichever comes second, neither loses the other's serials, and
// neither list replaces what follows them both.
TEST(ClusterCa, ListsMadeFromOneBaseAreMergedNeverDropped) {
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  talvenor::SetHostRoot(tmpl);
  const std::string file = ClusterCaDir() + "/crl.pem";
  CertPair ca;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_EQ(ClusterCaWriteFiles(ClusterCaDir(), ca), 0);
  const std::string base = Read(file);
  const std::string a = ClusterCaNextCrl(ca, base, {"0a"});
  const std::string b = ClusterCaNextCrl(ca, base, {"0b"});
  ASSERT_EQ(Info(a).number, Info(b).number) << "the fault: one number, two lists";
  ASSERT_EQ(ClusterCaInstallCrl(a), 0);
  ASSERT_EQ(ClusterCaInstallCrl(b), 0);
  const std::string merged = Read(file);
  EXPECT_EQ(Info(merged).serials, (std::set<std::string>{"0a", "0b"}));
  EXPECT_GT(Info(merged).number, Info(a).number) << "numbered above both";
  EXPECT_EQ(ClusterCaInstallCrl(a), -ESTALE);
  EXPECT_EQ(ClusterCaInstallCrl(b), -ESTALE);
  EXPECT_EQ(Read(file), merged);
  // A list following only `a` (the number of the merged one, not its
  // serials) does not drop "0b" either.
  const std::string c = ClusterCaNextCrl(ca, a, {"0c"});
  ASSERT_EQ(Info(c).number, Info(merged).number);
  ASSERT_EQ(ClusterCaInstallCrl(c), 0);
  EXPECT_EQ(Info(Read(file)).serials, (std::set<std::string>{"0a", "0b", "0c"}));
  EXPECT_GT(Info(Read(file)).number, Info(c).number);
  // One that follows the installed list is taken as it is.
  const std::string d = ClusterCaNextCrl(ca, Read(file), {"0d"});
  ASSERT_EQ(ClusterCaInstallCrl(d), 0);
  EXPECT_EQ(Read(file), d);
  EXPECT_EQ(ClusterCaInstallCrl(d), 0) << "the same list again";
  talvenor::SetHostRoot("");
  std::filesystem::remove_all(tmpl);
}

// A host leaves, the CA is re-keyed on two members, and a second host
// leaves while the new CA waits beside the former one: both members hold
// the one list the member running the re-key made for the new CA, every
// later list is numbered above the one it replaces, and the departed
// hosts' serials stay on the first list of the file (the one the store's
// members read) through every stage.
TEST(ClusterCa, RemovalAndReKeyKeepOneListPerNumberOnEveryMember) {
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string x = std::string(tmpl) + "/x", y = std::string(tmpl) + "/y";
  std::filesystem::create_directories(x + "/etc/talvenor");
  std::filesystem::create_directories(y);
  auto on = [](const std::string& root) { talvenor::SetHostRoot(root); };
  auto crl = [] { return Read(ClusterCaDir() + "/crl.pem"); };
  CertPair ca, gone, gone2, next;
  ASSERT_TRUE(ClusterCaMake(&ca));
  on(x);
  ASSERT_EQ(ClusterCaWriteFiles(ClusterCaDir(), ca), 0);
  ASSERT_EQ(ClusterCaIssueHostCert("10.0.0.1"), 0);
  std::ofstream(x + "/etc/talvenor/cluster.key") << "k3y\n";
  const Json::Value secrets = ClusterSecretsExport();
  ASSERT_TRUE(secrets.isObject());
  on(y);
  ASSERT_EQ(ClusterSecretsInstall(secrets), 0);
  ASSERT_EQ(ClusterCaIssueHostCert("10.0.0.2"), 0);
  ASSERT_TRUE(ClusterCaIssueClient(ca, "10.0.0.9", "member", &gone, true));
  ASSERT_TRUE(ClusterCaIssueClient(ca, "10.0.0.8", "member", &gone2, true));
  auto first_names = [&](const CertPair& c) {
    return Info(crl()).serials.count(ClusterCaSerial(c.cert)) == 1;
  };

  // The removal: x revokes, y takes x's list.
  on(x);
  const std::string removal = ClusterCaNextCrl(ca, crl(), {ClusterCaSerial(gone.cert)});
  ASSERT_EQ(ClusterCaInstallCrl(removal), 0);
  on(y);
  ASSERT_EQ(ClusterCaInstallCrl(removal), 0);

  // The re-key's first stage: x makes the new CA's list, y takes it.
  ASSERT_TRUE(ClusterCaMakeNext(ca, &next));
  on(x);
  ASSERT_EQ(ClusterCaRekeyAccept(next), 0);
  const std::string next_list = ClusterCaRekeyNextCrl();
  ASSERT_FALSE(next_list.empty());
  EXPECT_TRUE(Info(next_list).serials.count(ClusterCaSerial(gone.cert)));
  on(y);
  ASSERT_EQ(ClusterCaRekeyAccept(next, next_list), 0);
  EXPECT_EQ(ClusterCaRekeyNextCrl(), next_list) << "one list of the new CA under its number";
  ASSERT_EQ(ClusterCaRekeyAccept(next, next_list), 0);
  EXPECT_EQ(ClusterCaRekeyNextCrl(), next_list) << "a repeated first stage keeps it";
  CertPair other_next;
  ASSERT_TRUE(ClusterCaMakeNext(ca, &other_next));
  const std::string foreign = ClusterCaNextCrl(other_next, "", {});
  EXPECT_EQ(ClusterCaRekeyAccept(next, foreign), 0);
  EXPECT_EQ(ClusterCaRekeyNextCrl(), next_list) << "a list of another CA is not taken";

  // The second removal while the new CA waits: both lists name it.
  for (const auto& root : {x, y}) {
    on(root);
    const long long before = Info(ClusterCaRekeyNextCrl()).number;
    const std::string removal2 =
        ClusterCaNextCrl(ca, ClusterCaCrlOfIssuer(), {ClusterCaSerial(gone2.cert)});
    ASSERT_EQ(ClusterCaInstallCrl(removal2), 0) << root;
    EXPECT_TRUE(Info(ClusterCaRekeyNextCrl()).serials.count(ClusterCaSerial(gone2.cert))) << root;
    EXPECT_GT(Info(ClusterCaRekeyNextCrl()).number, before) << root;
  }
  // Stages 2 and 3 on both; the first list of the file names both hosts
  // throughout.
  for (const auto& [root, addr] : {std::pair{x, "10.0.0.1"}, std::pair{y, "10.0.0.2"}}) {
    on(root);
    ASSERT_EQ(ClusterCaRekeySwitch(addr), 0) << root;
    EXPECT_TRUE(first_names(gone) && first_names(gone2)) << root << " switched";
  }
  for (const auto& root : {x, y}) {
    on(root);
    ASSERT_EQ(ClusterCaRekeyFinish(), 0) << root;
    EXPECT_TRUE(first_names(gone) && first_names(gone2)) << root << " finished";
    EXPECT_TRUE(ClusterCaIsRevoked(gone.cert) && ClusterCaIsRevoked(gone2.cert)) << root;
  }
  // What x stores after the re-key y takes as the same list (not older,
  // not a guess by its date); the next removal is numbered above it.
  on(x);
  const std::string stored = ClusterCaCrlOfIssuer();
  on(y);
  const std::string held = crl();
  EXPECT_EQ(Info(held).number, Info(stored).number);
  EXPECT_EQ(Info(held).serials, Info(stored).serials);
  EXPECT_EQ(ClusterCaInstallCrl(stored), 0);
  EXPECT_EQ(crl(), held);
  const std::string after = ClusterCaNextCrl(next, stored, {"0e"});
  EXPECT_GT(Info(after).number, Info(stored).number);
  ASSERT_EQ(ClusterCaInstallCrl(after), 0);
  EXPECT_EQ(crl(), after);
  talvenor::SetHostRoot("");
  std::filesystem::remove_all(tmpl);
}

// True when the private key in `key_pem` is the one of the certificate in
// `cert_pem`.
bool KeyMatches(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* c = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* k = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = c && k && X509_check_private_key(c, k) == 1;
  X509_free(c);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  return ok;
}

// Two processes that issue this host's certificates at once (a host add
// and the export service, after the host's address moved) leave each key
// beside its own certificate, never one's key beside the other's
// certificate.
TEST(ClusterCa, WritersAtOnceLeaveMatchingPairs) {
  char tmpl[] = "/tmp/cluster_ca_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  talvenor::SetHostRoot(tmpl);
  const std::string dir = ClusterCaDir(), pki = ClusterCaPkiDir();
  CertPair ca;
  ASSERT_TRUE(ClusterCaMake(&ca));
  ASSERT_EQ(ClusterCaWriteFiles(dir, ca), 0);
  for (int round = 0; round < 30; ++round) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[2];
    for (pid_t& kid : kids) {
      kid = fork();
      ASSERT_GE(kid, 0);
      if (kid == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(3);  // both go when the pipe closes
        _exit(ClusterCaIssueHostCert("10.0.0.7") == 0 ? 0 : 2);
      }
    }
    close(go[0]);
    close(go[1]);
    for (pid_t kid : kids) {
      int status = 0;
      ASSERT_EQ(waitpid(kid, &status, 0), kid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(KeyMatches(Read(dir + "/member.pem"), Read(dir + "/member.key")))
        << "round " << round;
    for (const char* base : {"server", "client", "migrate"})
      ASSERT_TRUE(
          KeyMatches(Read(pki + "/" + base + "cert.pem"), Read(pki + "/" + base + "key.pem")))
          << base << ", round " << round;
  }
  talvenor::SetHostRoot("");
  std::filesystem::remove_all(tmpl);
}

}  // namespace UlvoQXC
