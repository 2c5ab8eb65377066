// The cluster CA's revocation lists into a TLS trust store (header only:
// its users link OpenSSL themselves).
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace talvenor {

// Adds every revocation list of PEM file `file` to `store`: one per
// trusted CA (two while the CA is re-keyed). False when the file cannot be
// read, holds no list or a list is refused: then no peer may be admitted.
inline bool AddRevocationLists(X509_STORE* store, const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) return false;
  int lists = 0;
  bool added = true;
  while (X509_CRL* list = PEM_read_X509_CRL(f, nullptr, nullptr, nullptr)) {
    added = added && X509_STORE_add_crl(store, list) == 1;
    X509_CRL_free(list);
    ++lists;
  }
  std::fclose(f);
  ERR_clear_error();
  return added && lists > 0;
}

}  // namespace talvenor
