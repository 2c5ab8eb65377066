// Test fixture: throwaway TLS material made in process with OpenSSL (EC
// P-256 keys, SHA-256 signatures): a CA, and server certificates signed by a
// CA or self-signed, with an IP address or DNS name as subject alternative
// name. Files are written with mode 0600.
//
// Thread safety: no shared state.
#pragma once

#include <string>

namespace UlvoBtrfsReplicaCore {
namespace testing {

struct PemPair {
  std::string cert_file;
  std::string key_file;
};

// Makes a CA certificate and key in `dir` named `name`.pem / `name`.key.
bool MakeCa(const std::string& dir, const std::string& name, PemPair* out);

// Makes a server certificate for `san` (an IPv4/IPv6 address or a DNS name)
// at the given paths, signed by `ca` (self-signed when ca is null).
bool MakeServerCert(const PemPair* ca, const std::string& san, const std::string& cert_file,
                    const std::string& key_file);

// SHA-256 fingerprint (lowercase hex) of the certificate in a PEM file.
std::string CertSha256(const std::string& cert_file);

}  // namespace testing
}  // namespace UlvoBtrfsReplicaCore
