// TLS channel of one snapshot-transfer connection: one OpenSSL context and
// one session on an already connected descriptor.
//
// Both sides speak TLS 1.2 or later. The server presents the receiver's
// certificate and key (files under the host root). The client checks the
// server's certificate when a check is configured: against a CA bundle (the
// chain and the connected host's name or address must verify) and/or against
// a pinned SHA-256 fingerprint of the server certificate. Without either
// setting the client refuses the receiver once the handshake has shown its
// certificate, before anything is written on the session, and logs the
// fingerprint it showed so that an administrator can compare it with the one
// read at the receiving host.
//
// Thread safety: an object belongs to one connection used by one thread.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace UlvoBtrfsReplicaCore {

// How the client checks the receiver's certificate.
struct TlsPeerCheck {
  // PEM file of trusted CA certificates; empty: no chain check.
  std::string ca_file;
  // SHA-256 fingerprint of the receiver's certificate in hex (colons and
  // case ignored); empty: no pin.
  std::string pinned_sha256;
  // Host name or address the client connected to; checked against the
  // certificate when ca_file is set. Empty: the name is not checked.
  std::string peer_name;

  bool Configured() const { return !ca_file.empty() || !pinned_sha256.empty(); }
};

class SSLTransmission {
 public:
  SSLTransmission() = default;
  ~SSLTransmission();
  SSLTransmission(const SSLTransmission&) = delete;
  SSLTransmission& operator=(const SSLTransmission&) = delete;

  // Receiver certificate and key files (resolved under the host root).
  static std::string ServerCertPath();
  static std::string ServerKeyPath();

  // The client's certificate check from the transfer configuration file:
  // keys "receiver_tls_ca_file" and "receiver_tls_pinned_sha256"; the CA path
  // is absolute and resolved under the host root. Missing keys: no check.
  static TlsPeerCheck LoadPeerCheck();

  // Builds the client context (TLS 1.2 or later) with the configured
  // certificate check (LoadPeerCheck, peer name as given). 0 or -1.
  int ClientInit(const std::string& peer_name = std::string());
  // The same with an explicit check.
  int ClientInit(const TlsPeerCheck& check);

  // Builds the server context (TLS 1.2 or later) with the receiver's
  // certificate and key; the key must match the certificate. 0 or -1.
  int ServerInit();
  // The same with explicit files (the bench and tests use it).
  int ServerInit(const std::string& cert_file, const std::string& key_file);

  // Handshakes on a connected blocking descriptor; 0 or -1. The client then
  // applies the pin when one is configured, and refuses (-1, nothing sent)
  // when neither a CA nor a pin is.
  int ClientStart(int fd);
  int ServerStart(int fd);

  // SSL_read / SSL_write on the session (length clamped to INT_MAX); the
  // library's result. -1 without a session.
  long Read(void* buffer, unsigned long length);
  long Write(const void* data, unsigned long length);

  // SSL_get_error of the session for a result of Read or Write.
  int getErr(const int& result) const;

  // Negotiated protocol text ("TLSv1.3"), "" before a handshake.
  std::string Version() const;

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  TlsPeerCheck check_;
};

}  // namespace UlvoBtrfsReplicaCore
