// Test helper: a small certificate authority for member TLS in tests that
// run apihost without the cluster core (the cluster core issues the real
// identities, qxc/ca/cluster_ca.h). Certificates are EC P-256, valid for
// a day, in the shape the cluster core gives a member: subject
// O=<org>,OU=<unit>,CN=<ip>, IP subject alternative name, server and
// client use.
#pragma once

#include <string>
#include <vector>

namespace talvenor {
namespace testing {

struct TestPair {
  std::string cert;  // PEM
  std::string key;   // PEM
};

// A self-signed CA named O=`org`. False on failure.
bool MakeTestCa(const std::string& org, TestPair* ca);
// A certificate of `ca` for `ip` with unit `unit`. False on failure.
bool IssueTestCert(const TestPair& ca, const std::string& ip, const std::string& unit,
                   TestPair* out);
// A revocation list of `ca` naming the serials of `revoked` (PEM
// certificates); "" on failure.
std::string TestCrl(const TestPair& ca, const std::vector<std::string>& revoked);

// Writes the member identity files into <root>/etc/talvenor/cluster_pki
// (ca.pem, crl.pem, member.pem, member.key). False on failure.
bool WriteMemberFiles(const std::string& root, const TestPair& ca, const std::string& crl,
                      const TestPair& member);

}  // namespace testing
}  // namespace talvenor
