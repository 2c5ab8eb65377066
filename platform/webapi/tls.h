// The host's self-signed TLS identity for the HTTPS port: an EC P-256 key
// (mode 0600) and a certificate valid for ten years, made on first use under
// <root>/etc/talvenor/ssl/.
#pragma once

#include <string>

namespace apihost {

// Paths of the existing or newly made key and certificate. False (with a
// reason in `error`) when they cannot be made.
bool EnsureSelfSignedCert(std::string* cert_path, std::string* key_path, std::string* error);

// The SHA-256 fingerprint of the PEM certificate at `cert_path`, as 32
// upper-case hex pairs joined by colons; "" when it cannot be read.
std::string CertFingerprint(const std::string& cert_path);

}  // namespace apihost
