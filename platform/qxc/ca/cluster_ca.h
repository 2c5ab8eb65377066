// The cluster's certificate authority for the hosts' libvirt daemons and
// the mutual TLS between the members of the cluster store.
//
// Each cluster has one CA (EC P-256, self-signed), made when the cluster is
// created. It never enters the cluster store: every member keeps it in
// ClusterCaDir() (<root>/etc/talvenor/cluster_pki, root's, 0700 before a
// file is written into it): ca.pem (0644), ca.key
// (0600), crl.pem (0644, the CA's revocation list), and its own store peer
// certificate peer.pem (0644) / peer.key (0600). A joining host receives
// the CA and the cluster credential inside the authenticated join request
// (ClusterSecretsExport / ClusterSecretsInstall).
//
// Revocation: every certificate a member issues for itself is recorded in
// the store (ClusterController part "ca_issued/<serial>" = host id, public
// data). ClusterCaRevokeDeparted adds the certificates of hosts without a
// Host record to the CRL, which the store's members then read per
// connection (etcd --peer-crl-file) and libvirt finds beside the CA
// certificate (<pki>/cacrl.pem).
//
// Each host issues its own libvirt certificates into <root>/etc/libvirt/pki:
// cacert.pem, servercert.pem, clientcert.pem (0644), serverkey.pem,
// clientkey.pem (0600). The server pair (CN and IP subject alternative name
// = its cluster address, O = the cluster's organisation taken from the CA's
// subject) and the client pair (O as above, OU = kLibvirtClientUnit, CN =
// the address, client use only) are two key pairs. Its daemon serves TLS
// with the server pair and accepts only clients whose certificate the CA
// signed and whose subject names the cluster's organisation and the
// libvirt unit (ClusterCaAllowedDn): a certificate the CA issued for
// another use (another unit, or the server pair) is refused. Its outgoing
// migrations present the client pair (URI parameter "pkipath").
//
// Keys never reach a log line. Every call answers 0 / true on success and
// a negative value / false on failure; nothing is thrown.
//
// Thread safety: plain functions; files are written whole (atomic rename).
#pragma once

#include <json/json.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "talvenor/member_tls.h"

namespace UlvoQXC {

// A certificate and its private key, both PEM.
struct CertPair {
  std::string cert;
  std::string key;
};

// A new self-signed CA whose subject is "O=talvenor-<random hex>,
// CN=Talvenor cluster CA". False on failure.
bool ClusterCaMake(CertPair* ca);

// A host certificate for the IPv4/IPv6 address `addr` signed by `ca`
// (subject O copied from the CA, CN = addr, SAN IP = addr, server and
// client use). False on failure or an address that is not an IP.
bool ClusterCaIssue(const CertPair& ca, const std::string& addr, CertPair* host);

// True when `cert_pem` was signed by `ca_cert_pem` and names `addr`.
bool ClusterCaCertMatches(const std::string& ca_cert_pem, const std::string& cert_pem,
                          const std::string& addr);

// The organisation (O) of a certificate's subject; "" when none.
std::string ClusterCaOrganisation(const std::string& cert_pem);

// Makes a new CA for a new cluster into ClusterCaDir() (replacing any older
// one, with an empty CRL). 0 or negative.
int ClusterCaCreate();

// <root>/etc/talvenor/cluster_pki.
std::string ClusterCaDir();
// Writes `ca` with an empty revocation list into `dir` (replacing what was
// there): ca.pem, ca.key (0600), crl.pem. 0 or negative.
int ClusterCaWriteFiles(const std::string& dir, const CertPair& ca);
// This member's CA from ClusterCaDir(). False when it has none.
bool ClusterCaLoad(CertPair* ca);

// The common name of every store peer certificate: the store's members
// admit a peer only with it (etcd --peer-cert-allowed-cn), so no other
// certificate of the CA (the export-client or migration pairs QEMU reads,
// the libvirt pairs) reaches the store's peer port.
inline constexpr char kStorePeerCn[] = "talvenor-store-peer";

// Issues this host's store peer certificate for `addr` (peer.pem/peer.key)
// from the local CA: CN kStorePeerCn, `addr` as IP subject alternative
// name (the name peers check). 0 or negative.
int ClusterCaIssuePeerCert(const std::string& addr);
// Before the store member starts: a peer certificate of an older issue
// (CN = its address) is issued anew with kStorePeerCn for the same address
// on the same key pair (the Host record's peer_cert seals to that key).
// 0 when current or absent, 1 when issued anew (its serial is not yet
// recorded), negative on failure (logged).
int ClusterCaPeerCertCurrent();
// This host's store peer certificate (PEM), "" when none.
std::string ClusterCaPeerCert();

// Records the serials of this host's peer and libvirt certificates in the
// store under this host's id. 0 or negative.
int ClusterCaRecordOwnCerts();

// The CA's revocation list gains every recorded certificate whose host has
// no Host record any more; written to the store (ClusterController part
// "ca_crl", PEM, by compare-and-swap: made again from the store's newer
// list when another member stored one meanwhile) and then to the local
// files. `crl` receives the new list. 0 or negative (-EAGAIN when the
// store's list kept changing).
int ClusterCaRevokeDeparted(std::string* crl);
// Revocation lists are numbered per issuer (CRL number), and one number
// names one content: every list a member makes follows the newest it knows
// of (its own and the store's) with a higher number, and reaches the store
// only by a compare-and-swap on the list it followed, so no two lists of
// one issuer in the store share a number.
//
// Installs a revocation list (PEM) after checking it was signed by the
// local (issuing) CA, compared with the installed list of the same issuer:
// a newer list that names every serial of the installed one replaces it; an
// older list or the same one leaves the installed one as it is (-ESTALE for
// an older one, logged; 0 for the same); a list with the installed one's
// number but other serials (two members of an older build made one each
// from one base), or a newer one that lacks some of its serials, makes a
// list of the local CA naming the serials of both, numbered above each,
// which is installed instead (ClusterCaSyncCrl takes it to the store).
// Between the first two stages of a re-key the next CA's list gains the
// serials too. Lists without a number (never made here) are placed by
// their lastUpdate. 0 or negative.
int ClusterCaInstallCrl(const std::string& crl_pem);
// A revocation list of `ca` that follows `base_pem` ("" for none): the
// serials of `base_pem` and `serials` (lower-case hex), CRL number one
// above that of `base_pem`. "" on failure.
std::string ClusterCaNextCrl(const CertPair& ca, const std::string& base_pem,
                             const std::vector<std::string>& serials);
// The serial number of a certificate (lower-case hex), "" when unreadable.
std::string ClusterCaSerial(const std::string& cert_pem);
// Takes the store's revocation list ("ca_crl") when it differs from the
// local one and the local CA signed it (a member that was away while a
// host left), through ClusterCaInstallCrl; when the local list is then
// newer than the store's (the store's was older, or both were merged), the
// local one replaces the store's unless another member stored one
// meanwhile. 0 when the local list is current, was replaced or was kept as
// the newer.
int ClusterCaSyncCrl();
// True when `cert_pem`'s serial is on the local revocation list.
bool ClusterCaIsRevoked(const std::string& cert_pem);
// Runs after every revocation list this host writes for its daemons
// (crl.pem, <pki>/cacrl.pem), with root's ids, so that a daemon that keeps
// its loaded list reads the new one. The host's libvirt environment
// (qxc/services/libvirt_env) sets it when its library loads. A later call
// replaces the hook.
void ClusterCaOnCrlWritten(std::function<void()> hook);

// What a joining host needs, from this member's files: {"cluster_key",
// "ca_cert", "ca_key", "crl"}. Null on failure. Never logged.
Json::Value ClusterSecretsExport();
// Writes the handed-over secrets into this host's root-only files
// (cluster.key and ClusterCaDir()). 0 or negative (-EINVAL for a malformed
// or mismatched hand-over).
int ClusterSecretsInstall(const Json::Value& secrets);

// Seals `plain` for the holder of the private key of certificate
// `cert_pem` (ECDH P-256 with a one-time key, SHA-256, AES-256-GCM):
// {"epk","iv","ct","tag"}. False on failure.
bool ClusterSeal(const std::string& cert_pem, const std::string& plain, Json::Value* sealed);
// Opens a sealed value with `key_pem`; false when it does not open.
bool ClusterUnsealWith(const std::string& key_pem, const Json::Value& sealed, std::string* plain);
// Opens a sealed value with this host's peer key.
bool ClusterUnseal(const Json::Value& sealed, std::string* plain);

// <root>/etc/libvirt/pki.
std::string ClusterCaPkiDir();

// The organisational unit of a member's libvirt client certificate.
inline constexpr char kLibvirtClientUnit[] = "libvirt";
// The organisational unit of a member's certificate for QEMU's migration
// streams (migratecert.pem / migratekey.pem beside the libvirt files).
inline constexpr char kMigrateUnit[] = "migrate";

// A client certificate of `ca` for the host at `addr`: subject O = the
// CA's organisation, OU = `unit`, CN = `addr`; TLS client use only (with
// `server_use` also server use, with the IP subject alternative name
// `addr`), on a key pair of its own. False for a bad address or unit, or a
// CA whose key does not match.
bool ClusterCaIssueClient(const CertPair& ca, const std::string& addr, const std::string& unit,
                          CertPair* client, bool server_use = false);
// The organisational unit of a certificate's subject ("" when none or
// unreadable).
std::string ClusterCaUnit(const std::string& cert_pem);

// Writes the five files of this host for `addr` into `dir`, signed by `ca`.
// 0 or negative.
int ClusterCaWriteHostFiles(const std::string& dir, const CertPair& ca, const std::string& addr);

// The organisational unit of a member certificate: the identity a member
// shows, as TLS server and client, on requests between members (see
// talvenor/member_tls.h).
inline constexpr const char* kMemberUnit = talvenor::kMemberUnit;

// Writes this host's member certificate for `addr` (ClusterCaIssueClient
// with kMemberUnit and server use; a key pair of its own) into
// ClusterCaDir(): member.key (0600), member.pem (0644). 0 or negative.
int ClusterCaWriteMemberFiles(const CertPair& ca, const std::string& addr);

// Issues this host's certificates for its cluster address `addr` from the
// local CA: the libvirt files into ClusterCaPkiDir() and the member pair
// (ClusterCaWriteMemberFiles). 0 or negative.
int ClusterCaIssueHostCert(const std::string& addr);

// Before the daemon starts: true when this host holds a certificate of the
// local CA for the address of its Host record (issued anew when missing,
// of another CA or of another address), with the CA's current revocation
// list beside it. Without a readable store or without a local CA, true when
// the files are there. False outside a cluster.
bool ClusterCaHostCertReady();

// The daemon's client subject patterns (tls_allowed_dn_list): any CN under
// the organisation of ClusterCaPkiDir()/cacert.pem and the unit
// kLibvirtClientUnit; empty when unreadable.
std::vector<std::string> ClusterCaAllowedDn();

// The disk-export client identity of a host: a key pair of its own (never
// the libvirt pair), subject O=<the CA's organisation>, OU=disk-export,
// CN=<the host's cluster address>, usable as a TLS client only. Only the
// host's QEMU presents it, to the disk exports of the members. False on
// failure or an address that is not an IP.
bool ClusterCaIssueExportClient(const CertPair& ca, const std::string& addr, CertPair* client);
// The subject of the export-client identity of the host with cluster
// address `addr` under the local CA, as QEMU's TLS authorisation compares
// it (the distinguished name string of the TLS library, fields in the
// certificate's order: "O=<org>,OU=disk-export,CN=<addr>"). "" without a local CA or for an address that
// is not an IP.
std::string ClusterCaExportClientDn(const std::string& addr);
// This host's export-client pair from ClusterCaDir() (export-client.pem,
// export-client.key, root's, 0600), issued anew when missing, of another
// CA, of another address or revoked, and its serial recorded like the
// host's other certificates (so a removal revokes it). False outside a
// cluster or when it cannot be issued.
bool ClusterCaExportClientReady(CertPair* client);

// The disk-export server identity of a host: a key pair of its own (never
// libvirtd's server pair), subject O=<the CA's organisation>,
// OU=disk-export-server, CN=<address>, with the IP subject alternative
// name <address>, usable as a TLS server only. Only the host's export
// daemons present it. False on failure or an address that is not an IP.
bool ClusterCaIssueExportServer(const CertPair& ca, const std::string& addr, CertPair* server);
// This host's export-server pair from ClusterCaDir() (export-server.pem,
// export-server.key, root's, 0600), issued anew when missing, of another
// CA, of another address or revoked, and its serial recorded like the
// host's other certificates. False outside a cluster or when it cannot be
// issued.
bool ClusterCaExportServerReady(CertPair* server);

// Re-keying the CA when a host leaves (it kept a copy of the key): a new CA
// of the same organisation takes over in three stages, each run on every
// member before the next begins, so any two members trust each other's
// certificates at every moment:
//  1. ClusterCaRekeyAccept: the new CA is trusted beside the current one
//     (ca.pem and crl.pem hold both, the current one first; its key waits
//     in ca-next.key, 0600).
//  2. ClusterCaRekeySwitch: the new CA issues (ca.key, first in ca.pem);
//     this host's libvirt, migration and member pairs are issued anew
//     under it, its export pairs when next asked for.
//  3. ClusterCaRekeyFinish: only the new CA is trusted; a certificate of
//     the former one (or of its key, wherever a copy went) is refused.
// ca-other.pem / crl-other.pem hold the second CA while two are trusted.
// The new CA's list carries the former one's entries (serials are random).
// The store's members load their peers' CA only when they start, so the
// store keeps the CA it had: the first re-key copies it to store-ca.pem /
// store-ca.key, which from then on issue the store peer certificates
// (ClusterCaIssuePeerCert) and which the store members trust; a joining
// host receives them with the other secrets ("store_ca_cert",
// "store_ca_key").
// Each stage answers 0 when done or already done, negative on failure.

// A new CA with `current`'s organisation (the subject the members' name
// checks compare) and a common name of its own. False on failure.
bool ClusterCaMakeNext(const CertPair& current, CertPair* next);
// Stage 1 with the new CA `next` (-EINVAL for a pair that does not match or
// another organisation). `next_crl` is the new CA's first revocation list
// as the member running the re-key made it (ClusterCaRekeyNextCrl there),
// so that every member holds that one list under its number: taken when
// the new CA signed it and it names every serial of this host's list (else
// followed by a list naming both, numbered above it); "" makes one here.
int ClusterCaRekeyAccept(const CertPair& next, const std::string& next_crl = "");
// Stage 2 for this host's cluster address `addr`.
int ClusterCaRekeySwitch(const std::string& addr);
// Stage 3 (-EBUSY while this host has not switched).
int ClusterCaRekeyFinish();
// True between stage 1 and stage 3.
bool ClusterCaRekeyPending();
// Undoes stage 1 on a host that has not switched (0 when nothing is
// pending, -EBUSY after stage 2: a re-key only goes forward from there).
int ClusterCaRekeyAbort();
// Stage 2 for this host's address (its Host record), then the new serials
// recorded. 0 or negative.
int ClusterCaRekeySwitchHere();
// The issuing CA's own revocation list (PEM), "" when none.
std::string ClusterCaCrlOfIssuer();
// Between stages 1 and 2: the new CA's revocation list (PEM), "" otherwise.
std::string ClusterCaRekeyNextCrl();

// The SHA-256 fingerprint (lower-case hex) of a certificate's first
// certificate, "" when unreadable.
std::string ClusterCaFingerprint(const std::string& cert_pem);
// What this host trusts as the cluster CA, read from the files its
// services load (ClusterCaDir()/ca.pem and ClusterCaPkiDir()/cacert.pem):
// the fingerprint of every certificate in them. Two while a re-key is
// under way, one otherwise; empty without files.
std::set<std::string> ClusterCaTrustedFingerprints();

// Removes this host's certificate files and its copy of the CA (the host
// left its cluster).
void ClusterCaRemoveHostFiles();

}  // namespace UlvoQXC
