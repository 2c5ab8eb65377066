// The cluster's certificate authority for the hosts' libvirt daemons.
//
// Each cluster has one CA (EC P-256, self-signed), made when the cluster is
// created and kept in the cluster store beside the cluster credential:
// ClusterController part "libvirt_ca" = {"cert": PEM, "key": PEM}. Only
// members read the store, so only members can issue certificates.
//
// Each host issues its own certificate (CN and IP subject alternative name
// = its cluster address, O = the cluster's organisation taken from the
// CA's subject, usable as TLS server and client) into
// <root>/etc/libvirt/pki: cacert.pem, servercert.pem, clientcert.pem
// (0644), serverkey.pem, clientkey.pem (0600). Its daemon serves TLS with
// the server pair and accepts only clients whose certificate the CA signed
// and whose subject names the cluster's organisation; its outgoing
// migrations present the client pair (URI parameter "pkipath").
//
// Keys never reach a log line. Every call answers 0 / true on success and
// a negative value / false on failure; nothing is thrown.
//
// Thread safety: plain functions; files are written whole (atomic rename).
#pragma once

#include <string>
#include <vector>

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

// Makes the cluster's CA and stores it (replacing any older one). 0 or
// negative.
int ClusterCaCreate();

// <root>/etc/libvirt/pki.
std::string ClusterCaPkiDir();

// Writes the five files of this host for `addr` into `dir`, signed by `ca`.
// 0 or negative.
int ClusterCaWriteHostFiles(const std::string& dir, const CertPair& ca, const std::string& addr);

// Issues this host's certificate for its cluster address `addr` from the
// store's CA into ClusterCaPkiDir() (the CA is made first when the store
// has none). 0 or negative.
int ClusterCaIssueHostCert(const std::string& addr);

// Before the daemon starts: true when this host holds a certificate of the
// store's CA for the address of its Host record (issued anew when missing,
// of another CA or of another address; a store without a CA gets one
// first). Without a readable store, true when the files are there. False
// outside a cluster.
bool ClusterCaHostCertReady();

// The daemon's client subject patterns (tls_allowed_dn_list): any CN under
// the organisation of ClusterCaPkiDir()/cacert.pem; empty when unreadable.
std::vector<std::string> ClusterCaAllowedDn();

// Removes this host's certificate files (the host left its cluster).
void ClusterCaRemoveHostFiles();

}  // namespace UlvoQXC
