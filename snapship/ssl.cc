/*
 * Runs one TLS session over a socket that the caller has already connected. An Init call builds
 * the context, a Start call creates the session and completes the handshake, and Read and Write
 * then move the data. ClientInit keeps the peer check in check_, and ClientStart applies it in two
 * stages: chain and name during the handshake, the pinned fingerprint after it. Read and Write
 * test only that a session exists, so a caller goes on to them only after Start has returned 0.
 */
#include "snapship/ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <syslog.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

constexpr const char kCertPath[] = "/usr/local/etc/certificate/Talvenor/snapshot_receiver/cert.pem";
constexpr const char kKeyPath[] =
    "/usr/local/etc/certificate/Talvenor/snapshot_receiver/privkey.pem";
constexpr unsigned char kSessionIdContext[] = "ulvobtrfsreplica";
// Read buffer of the server side of a session (several records of the bulk
// stream per read).
constexpr size_t kServerReadBuffer = 256 * 1024;

// Logs the library's queued errors at debug level and clears the queue.
void DrainErrors() {
  unsigned long e;
  char buf[256];
  // ERR_get_error removes the oldest entry at each call and returns 0 once the queue is empty. The
  // queue belongs to the thread and SSL_get_error consults it, so entries left here could distort
  // the result of a later operation.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof(buf));
    talvenor::Log(LOG_DEBUG, "%s:%d openssl: %s", __FILE__, __LINE__, buf);
  }
}

// Lowercase hex digits of a fingerprint text, colons and blanks dropped.
std::string NormalizeFingerprint(const std::string& text) {
  // A SHA-256 digest shown as 32 pairs with 31 colons is 95 characters long and comes out as 64.
  // Other characters pass through unchanged, so ClientInit still has to check the length.
  std::string out;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

void InfoCallback(const SSL* /*ssl*/, int /*where*/, int /*ret*/) {}

// The SHA-256 fingerprint of the peer's certificate as "AB:CD:..." (the form
// the receiving host shows it in), "" when there is none.
std::string PeerFingerprint(SSL* ssl) {
  // The get1 call hands over a reference of its own, so it must be released below; X509_free
  // accepts null, which covers a peer without a certificate.
  X509* cert = SSL_get1_peer_certificate(ssl);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  bool ok = cert != nullptr && X509_digest(cert, EVP_sha256(), md, &md_len) == 1;
  X509_free(cert);
  std::string out;
  static const char kHex[] = "0123456789ABCDEF";
  // When there is no certificate or the digest failed, ok is false, the loop never runs and the
  // text stays empty. Otherwise a byte such as 0x4F gives '4' from its high half and 'F' from its
  // low half.
  for (unsigned int i = 0; ok && i < md_len; ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace

SSLTransmission::~SSLTransmission() {
  if (ssl_ != nullptr) {
    // This only records the close_notify as sent and writes nothing to the socket. Without the
    // flag SSL_free would take the session as badly closed. The descriptor is not closed here and
    // stays with the caller.
    SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

std::string SSLTransmission::ServerCertPath() { return talvenor::RootPath(kCertPath); }
std::string SSLTransmission::ServerKeyPath() { return talvenor::RootPath(kKeyPath); }

TlsPeerCheck SSLTransmission::LoadPeerCheck() {
  TlsPeerCheck check;
  std::string value;
  // An empty CA value is treated like a missing key, so ca_file stays empty and Configured() does
  // not count it. The pin needs no such test, because an empty text normalizes to an empty pin.
  if (Utils::getTransferConfig("receiver_tls_ca_file", value) && !value.empty())
    check.ca_file = talvenor::RootPath(value);
  if (Utils::getTransferConfig("receiver_tls_pinned_sha256", value))
    check.pinned_sha256 = NormalizeFingerprint(value);
  return check;
}

int SSLTransmission::ClientInit(const std::string& peer_name) {
  TlsPeerCheck check = LoadPeerCheck();
  check.peer_name = peer_name;
  return ClientInit(check);
}

int SSLTransmission::ClientInit(const TlsPeerCheck& check) {
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  check_ = check;
  // The explicit check may carry colons or capitals, while ClientStart compares plain lowercase
  // digits. Normalizing a pin that LoadPeerCheck has already normalized changes nothing.
  check_.pinned_sha256 = NormalizeFingerprint(check.pinned_sha256);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to SSL_CTX_new()", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  SSL_CTX_set_info_callback(ctx_, InfoCallback);
  if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to require TLS 1.2 or later", __FILE__, __LINE__);
    return -1;
  }
  if (RAND_status() != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Not enough TLS random seed data.", __FILE__, __LINE__);
    return -1;
  }
  // 32 digest bytes make 64 hex digits. A pin of another length could never match, so it is
  // reported here, before a connection is tried.
  if (!check_.pinned_sha256.empty() && check_.pinned_sha256.size() != 64) {
    talvenor::Log(LOG_ERR, "%s:%d Pinned receiver certificate fingerprint is not a SHA-256 digest",
                  __FILE__, __LINE__);
    return -1;
  }
  if (!check_.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, check_.ca_file.c_str(), nullptr) != 1) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to load receiver CA file (%s)", __FILE__, __LINE__,
                    check_.ca_file.c_str());
      DrainErrors();
      return -1;
    }
    // With SSL_VERIFY_PEER a bad chain makes SSL_connect itself fail. In the branch without a CA
    // the client default, SSL_VERIFY_NONE, stays in force, so a self-signed certificate gets
    // through the handshake and the pin decides afterwards.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to SSL_CTX_set_default_verify_paths().", __FILE__,
                  __LINE__);
    DrainErrors();
    return -1;
  }
  // Without a CA or a pin the handshake still runs (ClientStart), only so
  // that the refusal can name the certificate the receiver shows.
  return 0;
}

int SSLTransmission::ServerInit() { return ServerInit(ServerCertPath(), ServerKeyPath()); }

int SSLTransmission::ServerInit(const std::string& cert_file, const std::string& key_file) {
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to SSL_CTX_new()", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to require TLS 1.2 or later", __FILE__, __LINE__);
    return -1;
  }
  // The file holds the server's own certificate first, followed by any intermediates. It is loaded
  // before the key, so that the key can be compared with it.
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) < 1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to use certificate file", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) < 1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to use private key file", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  if (SSL_CTX_check_private_key(ctx_) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check private key", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  return 0;
}

int SSLTransmission::ClientStart(int fd) {
  fd_ = fd;
  if (ctx_ == nullptr) {
    talvenor::Log(LOG_ERR, "%s:%d client failed to SSL_new()", __FILE__, __LINE__);
    return -1;
  }
  // A second Start on the same object replaces the earlier session; the context is kept and
  // reused.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) {
    talvenor::Log(LOG_ERR, "%s:%d client failed to SSL_new()", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  // sizeof counts the terminating zero byte, so one is subtracted and 16 bytes are passed; OpenSSL
  // accepts at most 32.
  SSL_set_session_id_context(ssl_, kSessionIdContext, sizeof(kSessionIdContext) - 1);
  if (SSL_set_fd(ssl_, fd) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d client failed to SSL_set_fd()", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  // AUTO_RETRY lets a blocking read carry on past records without application data, such as TLS
  // 1.3 session tickets. The second mode allows a repeated write to pass the same bytes from a
  // different address.
  SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!check_.ca_file.empty() && !check_.peer_name.empty()) {
    unsigned char addr[16];
    // The parsed bytes are not used; inet_pton only tells an address from a host name. The two are
    // matched against different certificate entries, and this must be set before SSL_connect,
    // where the verification takes place.
    bool is_ip = inet_pton(AF_INET, check_.peer_name.c_str(), addr) == 1 ||
                 inet_pton(AF_INET6, check_.peer_name.c_str(), addr) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, check_.peer_name.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, check_.peer_name.c_str(), 0);
    if (ok != 1) {
      talvenor::Log(LOG_ERR, "%s:%d client failed to set the expected receiver name (%s)", __FILE__,
                    __LINE__, check_.peer_name.c_str());
      return -1;
    }
    // Server name indication is defined for host names only, so a literal address is not sent.
    if (!is_ip) SSL_set_tlsext_host_name(ssl_, check_.peer_name.c_str());
  }
  if (SSL_connect(ssl_) <= 0) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      talvenor::Log(LOG_ERR, "%s:%d receiver certificate refused: %s", __FILE__, __LINE__,
                    X509_verify_cert_error_string(verify));
    }
    talvenor::Log(LOG_ERR, "%s:%d client failed to SSL_connect()", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  if (!check_.Configured()) {
    // Nothing has been written on the session yet; the refusal ends it here.
    std::string seen = PeerFingerprint(ssl_);
    talvenor::Log(LOG_ERR,
                  "%s:%d Receiver %s is not confirmed: its certificate's SHA-256 fingerprint is "
                  "%s; nothing was sent. Read the fingerprint at the receiving host and set it "
                  "as receiver_tls_pinned_sha256 (or a CA as receiver_tls_ca_file) in %s",
                  __FILE__, __LINE__, check_.peer_name.empty() ? "peer" : check_.peer_name.c_str(),
                  seen.empty() ? "unknown" : seen.c_str(), Utils::transferConfigPath().c_str());
    return -1;
  }
  if (!check_.pinned_sha256.empty()) {
    std::string seen = PeerFingerprint(ssl_);
    // The fingerprint seen is uppercase with colons and has to be normalized first. An empty one,
    // from a missing certificate, can never equal the non-empty pin.
    if (NormalizeFingerprint(seen) != check_.pinned_sha256) {
      talvenor::Log(LOG_ERR,
                    "%s:%d receiver certificate does not match the pinned fingerprint: it "
                    "shows %s; nothing was sent",
                    __FILE__, __LINE__, seen.empty() ? "no certificate" : seen.c_str());
      return -1;
    }
  }
  return 0;
}

int SSLTransmission::ServerStart(int fd) {
  fd_ = fd;
  if (ctx_ == nullptr) {
    talvenor::Log(LOG_ERR, "%s:%d server failed to SSL_new()", __FILE__, __LINE__);
    return -1;
  }
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) {
    talvenor::Log(LOG_ERR, "%s:%d server failed to SSL_new()", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  if (SSL_set_fd(ssl_, fd) != 1) {
    talvenor::Log(LOG_ERR, "%s:%d server failed to SSL_set_fd()", __FILE__, __LINE__);
    DrainErrors();
    return -1;
  }
  SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The server side takes the stream: read several records per system call.
  SSL_set_default_read_buffer_len(ssl_, kServerReadBuffer);
  // The larger buffer pays off only with read-ahead; otherwise the library fetches each record's
  // header and body separately. Decoded input may then wait inside the session while the
  // descriptor itself shows nothing to read.
  SSL_set_read_ahead(ssl_, 1);
  if (SSL_accept(ssl_) != 1) {
    DrainErrors();
    return -1;
  }
  return 0;
}

long SSLTransmission::Read(void* buffer, unsigned long length) {
  if (ssl_ == nullptr) return -1;
  // OpenSSL takes an int length. A request of 3 GiB is cut to 2147483647 bytes, so callers
  // continue from the returned count.
  int n = length > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  return SSL_read(ssl_, buffer, n);
}

long SSLTransmission::Write(const void* data, unsigned long length) {
  if (ssl_ == nullptr) return -1;
  // The clamp means that even a successful write may cover less than length; the caller advances
  // by the result and calls again.
  int n = length > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  return SSL_write(ssl_, data, n);
}

// Call this on the same thread right after the failed Read or Write, before another OpenSSL call
// changes the error queue. Without a session it reports SSL_ERROR_SSL, which fits the -1 those two
// return.
int SSLTransmission::getErr(const int& result) const {
  if (ssl_ == nullptr) return SSL_ERROR_SSL;
  return SSL_get_error(ssl_, result);
}

std::string SSLTransmission::Version() const {
  if (ssl_ == nullptr) return std::string();
  return SSL_get_version(ssl_);
}

}  // namespace UlvoBtrfsReplicaCore
