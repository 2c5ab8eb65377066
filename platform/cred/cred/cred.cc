// Credential library: handles, HTTP calls over libcurl, login and relay
// directory (see cred.h).

#include "cred/cred.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>

#include "cred/member_tls.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

// Settings for reaching one host, filled through the ULVOCredItemSet functions. A fresh handle has
// port -1 and empty strings, which CredRequest::SetURL refuses, so protocol, host and port must
// all be set before a request can be built from it. The fingerprint is stored in the form
// NormalizeFingerprint writes, because the certificate check compares it as plain text.
struct ULVOCred {
  std::string protocol;
  std::string host;
  int port = -1;
  std::string account;
  std::string passwd;
  std::string fingerprint;  // normal form, "" when the peer is not pinned
};

// The session id of a login. LoginWithOTP fills it, CreateWebAPIRequest sends it as a header, and
// Logout clears it; an empty token means there is no session and no header goes out.
struct ULVOCredSess {
  std::string token;
};

namespace {

// The setting `key` of <root>/etc/talvenor/host.conf ("" when absent).
std::string HostSetting(const std::string& key) {
  // The file is read again on each call, so an edit takes effect at the next request. A file that
  // cannot be opened gives no lines, and the result is the same "" as for an absent key.
  std::ifstream in(talvenor::RootPath("/etc/talvenor/host.conf"));
  std::string line, value;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    // A # starts a comment only as the first non-blank character of a line; after a value it stays
    // part of the value.
    if (start == std::string::npos || line[start] == '#') continue;
    size_t eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    std::string k = line.substr(start, eq - start);
    while (!k.empty() && isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
    if (k != key) continue;
    std::string v = line.substr(eq + 1);
    while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    size_t vs = v.find_first_not_of(" \t");
    v = vs == std::string::npos ? "" : v.substr(vs);
    // Quotes come off after the trimming, so blanks inside them survive: key = " a " yields " a "
    // with its spaces, while key =  a  yields "a". A lone quote at one end is kept.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value = v;  // the last line wins
  }
  return value;
}

// The protocols of a complete URL.
bool ValidUrlProtocol(const std::string& p) { return p == "http" || p == "https"; }
// Those, and "member": https to a member of this cluster over member TLS.
bool ValidProtocol(const std::string& p) { return ValidUrlProtocol(p) || p == "member"; }

// Host names, IPv4 and (bracketed or bare) IPv6 addresses: nothing that could
// change the meaning of the URL built around it.
bool ValidHost(const std::string& h) {
  // 253 is the longest a DNS name may be in text form.
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    // The ctype functions are undefined for negative values, which a plain char holding a byte
    // above 0x7f can be, hence the cast.
    unsigned char u = static_cast<unsigned char>(c);
    if (!(isalnum(u) || c == '.' || c == '-' || c == ':' || c == '_' || c == '[' || c == ']' ||
          c == '%'))
      return false;
  }
  return true;
}

// Refuses blanks, control characters and DEL, so that no line break or space can get into the
// request line, and #, which would start a fragment. An empty path passes, and so does a query
// part after ?.
bool ValidPath(const std::string& p) {
  for (char c : p) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '#') return false;
  }
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// A bare IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
// becomes "[::1]". Names and IPv4 addresses hold no colon and pass unchanged. The host must not be
// empty when it contains a colon, which the find guarantees before front() is read.
std::string UrlHost(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// Progress callback of a download with a size bound: ends the transfer once
// more than the bound has arrived.
int DownloadBound(void* bound, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                  curl_off_t /*ulnow*/) {
  // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Process reports as
  // kCredErrTooLarge. Exactly the bound is still accepted: with a bound of 100, a count of 100
  // goes on and 101 ends the transfer.
  const auto max = *static_cast<const unsigned long long*>(bound);
  return dlnow > 0 && static_cast<unsigned long long>(dlnow) > max ? 1 : 0;
}

// Write callback that collects the answer in a string. libcurl takes any return value other than
// the number of bytes offered as a write error, so the full count has to be returned.
size_t AppendToString(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Global set-up has to happen once, before the first easy handle. call_once also makes threads
// that build their first CredRequest at the same time wait until it has finished.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared body of the text setters: 0 when stored, -1 when the value is null or fails the check.
// The field is written last, so a refused value leaves the former one in place. A null check
// accepts any text, the empty string included.
int SetString(std::string* field, const char* value, bool (*check)(const std::string&)) {
  if (value == nullptr) return -1;
  std::string v(value);
  if (check != nullptr && !check(v)) return -1;
  *field = v;
  return 0;
}

// Certificate check of a pinned call, in place of the chain check: the
// peer's own certificate must be the pinned one. `arg` is the CredRequest's
// PinState.
struct PinState {
  // These pointers lead into the CredRequest that owns the call. They are written during the
  // handshake and read afterwards by Process and FetchPeerFingerprint, so the request must stay in
  // place while a transfer runs.
  const std::string* pin;
  bool* failed;
  std::string* seen;  // the fingerprint the peer showed
};

// Encodes the leaf certificate as DER, takes its fingerprint and compares it with the pin. The
// fingerprint is recorded before the comparison, so a refused peer's value is still available to
// the caller. A missing or unencodable certificate gives "", which never matches, even against an
// empty pin.
int PinnedPeerCheck(X509_STORE_CTX* store, void* arg) {
  const auto* state = static_cast<const PinState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
  std::string seen = len > 0 ? ULVO::FingerprintOfDer(der, static_cast<size_t>(len)) : "";
  OPENSSL_free(der);
  *state->seen = seen;
  // Returning 1 accepts the peer; 0 ends the handshake. The failed flag lets Process tell a
  // mismatch from other TLS errors, which arrive under the same libcurl codes.
  if (!seen.empty() && seen == *state->pin) return 1;
  *state->failed = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// libcurl's hook on the OpenSSL context of a pinned call: verification on,
// with the pin as the only test.
CURLcode PinContext(CURL* /*curl*/, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // libcurl runs this hook after applying its own TLS options, so this turns verification back on
  // after Prepare switched CURLOPT_SSL_VERIFYPEER off. Under SSL_VERIFY_NONE an OpenSSL client
  // would carry on with the handshake even though the callback returned 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, PinnedPeerCheck, arg);
  return CURLE_OK;
}

}  // namespace

namespace ULVO {

// Brings a SHA-256 fingerprint into one spelling: 32 upper-case hex pairs joined by colons, 95
// characters. Colons in the input are optional but may stand only after a whole pair, so "ab:cd"
// and "abcd" are read alike while "a:bcd", ":ab", "ab::cd" and a trailing colon are refused. On
// failure *out is untouched, which lets the setters keep an earlier pin.
bool NormalizeFingerprint(const std::string& text, std::string* out) {
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      // Only between pairs.
      if (hex.empty() || hex.size() % 2 != 0 || i + 1 == text.size() || text[i + 1] == ':')
        return false;
      continue;
    }
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    hex.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  }
  // 64 hex digits are the 32 bytes of a SHA-256 digest; shorter digests such as SHA-1 end here.
  if (hex.size() != 64) return false;
  std::string norm;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!norm.empty()) norm.push_back(':');
    norm.append(hex, i, 2);
  }
  *out = norm;
  return true;
}

// Tells whether a CA file is named in the settings, not whether that file exists or can be read.
bool CredCaConfigured() { return !HostSetting("cred_ca_file").empty(); }

// Fingerprint of the first certificate in a PEM file, in the form the pins use; "" when the file
// cannot be opened, holds no certificate or cannot be encoded. The hash covers the DER bytes, not
// the PEM text, so it equals what PinnedPeerCheck computes for the same certificate on the wire.
std::string FingerprintOfPemFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (cert == nullptr) return "";
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, and it then has to be
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out = len > 0 ? FingerprintOfDer(der, static_cast<size_t>(len)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Writes the SHA-256 of the bytes in the same spelling as NormalizeFingerprint, so that the two
// can be compared with ==. Each byte yields two digits, high half first: 0x3c becomes "3C". A null
// pointer or a failed digest gives "", which callers treat as no fingerprint.
std::string FingerprintOfDer(const unsigned char* der, size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (der == nullptr || EVP_Digest(der, len, md, &n, EVP_sha256(), nullptr) != 1) return "";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace ULVO

// Returns null when memory runs out instead of throwing. The caller owns the handle and gives it
// back with ULVOCredFree, which accepts null.
ULVOCred* ULVOCredAlloc() { return new (std::nothrow) ULVOCred(); }
void ULVOCredFree(ULVOCred* cred) { delete cred; }
ULVOCredSess* ULVOCredSessAlloc() { return new (std::nothrow) ULVOCredSess(); }
void ULVOCredSessFree(ULVOCredSess* sess) { delete sess; }

// Accepts "http", "https" and "member", in lower case only. Like the other setters it returns -1
// for a null handle or a refused value and then changes nothing.
int ULVOCredItemSetProtocol(ULVOCred* cred, const char* protocol) {
  return cred ? SetString(&cred->protocol, protocol, ValidProtocol) : -1;
}
int ULVOCredItemSetHost(ULVOCred* cred, const char* host) {
  return cred ? SetString(&cred->host, host, ValidHost) : -1;
}
int ULVOCredItemSetPort(ULVOCred* cred, int port) {
  if (cred == nullptr || port < 1 || port > 65535) return -1;
  cred->port = port;
  return 0;
}
// An empty account is refused, while the password setter below accepts an empty text and refuses
// just null.
int ULVOCredItemSetRemoteAccount(ULVOCred* cred, const char* account) {
  return cred ? SetString(&cred->account, account, [](const std::string& a) { return !a.empty(); })
              : -1;
}
int ULVOCredItemSetRemotePasswd(ULVOCred* cred, const char* passwd) {
  return cred ? SetString(&cred->passwd, passwd, nullptr) : -1;
}
int ULVOCredSessItemSetAccessToken(ULVOCredSess* sess, const char* token) {
  return sess ? SetString(&sess->token, token, nullptr) : -1;
}
// The empty string removes the pin, whereas null or malformed text returns -1 and leaves the pin
// as it was. A failed update therefore never turns a pinned handle into an unpinned one.
int ULVOCredItemSetPeerFingerprint(ULVOCred* cred, const char* fingerprint) {
  if (cred == nullptr || fingerprint == nullptr) return -1;
  if (*fingerprint == '\0') {
    cred->fingerprint.clear();
    return 0;
  }
  return ULVO::NormalizeFingerprint(fingerprint, &cred->fingerprint) ? 0 : -1;
}
std::string ULVOCredItemGetPeerFingerprint(const ULVOCred* cred) {
  return cred ? cred->fingerprint : "";
}

std::string ULVOCredItemGetProtocol(const ULVOCred* cred) { return cred ? cred->protocol : ""; }
std::string ULVOCredItemGetHost(const ULVOCred* cred) { return cred ? cred->host : ""; }
int ULVOCredItemGetPort(const ULVOCred* cred) { return cred ? cred->port : -1; }
std::string ULVOCredItemGetRemoteAccount(const ULVOCred* cred) { return cred ? cred->account : ""; }
std::string ULVOCredSessItemGetAccessToken(const ULVOCredSess* sess) {
  return sess ? sess->token : "";
}

namespace ULVO {

// A handle that could not be created does not throw. The error is kept, and Prepare checks the
// handle again, since Process clears the error first.
CredRequest::CredRequest() {
  CurlGlobalInit();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) error_ = kCredErrInit;
}

// The connect_to_ list is filled during member set-up, in a call that is also given the handle, so
// it is released after the handle is gone. The stream passed to SetRespStream is not closed here
// and stays the caller's.
CredRequest::~CredRequest() {
  if (mime_ != nullptr) curl_mime_free(mime_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
}

bool CredRequest::SetURL(const std::string& protocol, const std::string& host, int port,
                         const std::string& path) {
  if (!ValidProtocol(protocol) || !ValidHost(host) || port < 1 || port > 65535 ||
      !ValidPath(path)) {
    error_ = kCredErrUrl;
    return false;
  }
  // A member is called over https, with member TLS set up by Prepare.
  member_ = protocol == "member";
  // From here on protocol_ holds "https" for a member as well, so the https tests in Prepare cover
  // it; member_ alone tells the two apart.
  protocol_ = member_ ? "https" : protocol;
  host_ = host;
  port_ = port;
  // Puts a slash in front when the path lacks one and does not double an existing one: "a" and
  // "/a" both give "/a", and "" gives "/".
  path_ = "/" + (path.empty() || path[0] != '/' ? path : path.substr(1));
  url_ = protocol_ + "://" + UrlHost(host) + ":" + std::to_string(port) + path_;
  return true;
}

// Takes a complete http or https URL. The host is cut out for the checks and log messages, while
// the URL itself goes to libcurl as given. "member" is not accepted here, and port_ and path_ keep
// their former values, which matter for member calls alone.
bool CredRequest::SetURL(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) {
    error_ = kCredErrUrl;
    return false;
  }
  std::string protocol = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    // For a bracketed address the port is whatever follows the bracket, so "[::1]:443" gives
    // "[::1]". A missing closing bracket gives an empty host, which ValidHost refuses.
    size_t close = host.find(']');
    host = close == std::string::npos ? "" : host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  // User information is refused because the split above would misread it: in "a:b@c" the cut at
  // the colon yields host "a", while libcurl would connect to "c". The host checked and logged
  // must be the one contacted.
  if (!ValidUrlProtocol(protocol) || !ValidHost(host) || !ValidPath(rest) ||
      authority.find('@') != std::string::npos) {
    error_ = kCredErrUrl;
    return false;
  }
  protocol_ = protocol;
  host_ = host;
  url_ = url;
  member_ = false;
  return true;
}

bool CredRequest::SetDefaultTimeout(int seconds) {
  if (seconds < 1) return false;
  default_timeout_ = seconds;
  return true;
}

// Takes precedence over the default timeout in Prepare. Either value limits the whole transfer,
// connecting included, and values below 1 are refused because libcurl reads 0 as no limit.
bool CredRequest::SetResponseTimeout(int seconds) {
  if (seconds < 1) return false;
  response_timeout_ = seconds;
  return true;
}

// Prepare enforces the modes: 0 asks for nothing, 2 wants https, a loopback host or the
// cred_plain_http setting, and 3 wants https together with a pinned certificate. Other numbers are
// refused, so the mode keeps its former value.
bool CredRequest::SetEncryptMode(int mode) {
  if (mode != 0 && mode != 2 && mode != 3) return false;
  encrypt_mode_ = mode;
  return true;
}

// Accepts an IPv4 or IPv6 address without brackets, or "" to clear it. The buffer has the size of
// the larger address, so it fits both parses. The value is handed to MemberTlsSetup when a member
// call is prepared.
bool CredRequest::SetMemberIdentity(const std::string& ip) {
  unsigned char buf[sizeof(in6_addr)];
  if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), buf) != 1 &&
      inet_pton(AF_INET6, ip.c_str(), buf) != 1)
    return false;
  member_name_ip_ = ip;
  return true;
}

bool CredRequest::SetPeerFingerprint(const std::string& fingerprint) {
  if (fingerprint.empty()) {
    pin_.clear();
    return true;
  }
  return NormalizeFingerprint(fingerprint, &pin_);
}

// Only notes the path and the form field name. Whether the file exists is tested in Prepare, and
// once a path is set the multipart form is sent in place of any body from SetBody.
bool CredRequest::SetUploadFile(const std::string& path, const std::string& field) {
  if (path.empty() || field.empty()) return false;
  upload_path_ = path;
  upload_field_ = field;
  return true;
}

void CredRequest::SetBody(const std::string& body, const std::string& content_type) {
  body_ = body;
  content_type_ = content_type;
  has_body_ = true;
}

// Headers add up and are kept for later Process calls on the same object; curl_easy_reset does not
// touch the list, because the object owns it.
void CredRequest::AddHeader(const std::string& header) {
  headers_ = curl_slist_append(headers_, header.c_str());
}

// Sends the answer to the caller's file, which must stay open until the transfer ends. The
// response text stays empty then. With a null write_fn libcurl falls back to fwrite.
bool CredRequest::SetRespStream(FILE* file, curl_write_callback write_fn) {
  if (file == nullptr) return false;
  stream_ = file;
  stream_fn_ = write_fn;
  return true;
}

// Configures the libcurl handle for this call; false with the error set.
bool CredRequest::Prepare(int connect_timeout) {
  if (curl_ == nullptr) {
    error_ = kCredErrInit;
    return false;
  }
  if (url_.empty()) {
    error_ = kCredErrArgument;
    return false;
  }
  // The refusals come before any option is set, so a call that breaks its encryption mode never
  // reaches the network.
  if (encrypt_mode_ == 3 && (protocol_ != "https" || pin_.empty())) {
    talvenor::Log(LOG_ERR,
                  "cred: refused to send the cluster's secrets to %s: they travel over https "
                  "to a host whose certificate fingerprint was confirmed, only",
                  host_.c_str());
    error_ = kCredErrInsecure;
    return false;
  }
  if (encrypt_mode_ == 2 && protocol_ != "https") {
    if (IsLoopbackHost(host_)) {
      // Loopback traffic never leaves this host.
    } else if (HostSetting("cred_plain_http") == "allow") {
      talvenor::Log(LOG_WARNING,
                    "cred: encrypted call sent over plain http to %s (cred_plain_http=allow)",
                    host_.c_str());
    } else {
      talvenor::Log(LOG_ERR, "cred: refused to send an encrypted call over plain http to %s",
                    host_.c_str());
      error_ = kCredErrInsecure;
      return false;
    }
  }
  if (download_ && protocol_ != "https" && !download_http_) {
    talvenor::Log(LOG_ERR, "cred: refused to download over %s", protocol_.c_str());
    error_ = kCredErrUrl;
    return false;
  }
  // Clears options of an earlier call on this handle, so each one needed has to be set again
  // below. Open connections are kept by the reset and can be reused.
  curl_easy_reset(curl_);
  curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed for ordinary calls, so the body and session header stay with the
  // chosen host; a 302 comes back as a status. Downloads switch this on again further down.
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  // Has to follow the reset and the plain URL above, because it replaces that URL and adds TLS
  // settings that a later reset would wipe.
  if (member_ && !PrepareMember()) return false;
  if (download_) {
    // The same list applies to redirects, so a download limited to https cannot be led on to http.
    const char* allowed = download_http_ ? "http,https" : "https";
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, allowed);
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, static_cast<long>(download_redirs_));
    // Large files: fewer, larger writes.
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a CA file of its own, a download is checked against libcurl's default trust store.
    if (!download_ca_.empty()) {
      std::string ca = talvenor::RootPath(download_ca_);
      curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.c_str());
    }
    // Two limits work together: libcurl's own applies when the size is announced, and the progress
    // callback counts what arrives when it is not. A bound of 0 means none. The value is capped at
    // the largest signed 64-bit number, since a bigger one would turn negative in curl_off_t.
    if (download_max_ > 0) {
      curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(download_max_ > 0x7fffffffffffffffULL
                                                   ? 0x7fffffffffffffffULL
                                                   : download_max_));
      curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, DownloadBound);
      curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &download_max_);
      // libcurl calls the progress function only while NOPROGRESS is 0.
      curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    }
  }
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT,
                   static_cast<long>(response_timeout_ > 0 ? response_timeout_ : default_timeout_));
  if (connect_timeout > 0)
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout));
  // Results of an earlier handshake are dropped, so that Process and FetchPeerFingerprint read
  // just those of this call.
  pin_failed_ = false;
  pin_seen_.clear();
  if (member_) {
    // The cluster CA is the whole trust (PrepareMember).
  } else if (protocol_ == "https" && !download_ && !pin_.empty()) {
    // The pinned certificate is the whole test (a self-signed host
    // certificate names no CA and no address); no session is resumed, so
    // every connection shows its certificate.
    pin_state_ = std::make_shared<PinState>(PinState{&pin_, &pin_failed_, &pin_seen_});
    // These two switch off libcurl's own chain and name checks, and PinContext then installs the
    // pin comparison. The state is held in a member because the hook uses the raw pointer during
    // the transfer, after this function has returned.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, PinContext);
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, pin_state_.get());
  } else if (protocol_ == "https" && !download_) {
    ca_file_ = HostSetting("cred_ca_file");
    if (!ca_file_.empty()) {
      std::string ca = talvenor::RootPath(ca_file_);
      curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
      talvenor::Log(LOG_WARNING,
                    "cred: no CA configured (cred_ca_file); certificate of %s is not verified",
                    host_.c_str());
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
  // A form left from an earlier Process is released first; the reset above has already detached it
  // from the handle.
  if (mime_ != nullptr) {
    curl_mime_free(mime_);
    mime_ = nullptr;
  }
  if (!upload_path_.empty()) {
    struct stat st;
    // Checked up front so that a missing file, a directory or a device is reported as an upload
    // error before anything is sent.
    if (::stat(upload_path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      error_ = kCredErrUpload;
      return false;
    }
    mime_ = curl_mime_init(curl_);
    if (form_params_.isObject()) {
      // The API fields go in as form parts ahead of the file. Strings are sent as they are and
      // other values as JSON text, so version 1 becomes "1". curl_mime_data copies the bytes, so
      // the local text may go out of scope.
      for (const auto& name : form_params_.getMemberNames()) {
        const Json::Value& v = form_params_[name];
        std::string text = v.isString() ? v.asString() : talvenor::JsonToString(v);
        curl_mimepart* part = curl_mime_addpart(mime_);
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, text.c_str(), text.size());
      }
    }
    curl_mimepart* part = curl_mime_addpart(mime_);
    curl_mime_name(part, upload_field_.c_str());
    if (curl_mime_filedata(part, upload_path_.c_str()) != CURLE_OK) {
      error_ = kCredErrUpload;
      return false;
    }
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime_);
  } else if (has_body_) {
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body_ must not change until the transfer is
    // over. The size is given explicitly, so a zero byte in the body does not cut it short.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    if (!content_type_.empty()) {
      // A Content-Type added by the caller wins over the one from SetBody. The search also keeps a
      // repeated Process from adding the header a second time, since the list is kept between
      // calls.
      bool have = false;
      for (curl_slist* h = headers_; h != nullptr; h = h->next)
        if (strncasecmp(h->data, "Content-Type:", 13) == 0) have = true;
      if (!have) AddHeader("Content-Type: " + content_type_);
    }
  }
  if (headers_ != nullptr) curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  response_.clear();
  if (stream_ != nullptr) {
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, stream_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, stream_fn_);
  } else {
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendToString);
  }
  return true;
}

// Sets the handle up for a call to a member over member TLS; false with the
// error set (nothing is sent then, and never over plain http).
bool CredRequest::PrepareMember() {
  // Downloads are not offered over member TLS; they end with kCredErrUrl before any credentials
  // are loaded.
  if (download_) {
    error_ = kCredErrUrl;
    return false;
  }
  if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
  connect_to_ = nullptr;
  // Loaded afresh for each call and kept in a member, because the handle is set up with it here
  // but performs the transfer later.
  member_tls_ = std::make_unique<MemberTlsClient>();
  std::string why;
  if (!MemberTlsLoad(member_tls_.get(), &why)) {
    talvenor::Log(LOG_ERR, "cred: no call to member %s: %s", host_.c_str(), why.c_str());
    error_ = kCredErrTls;
    return false;
  }
  const std::string base =
      MemberTlsSetup(curl_, member_tls_.get(), host_, port_, &connect_to_, member_name_ip_);
  if (base.empty()) {
    talvenor::Log(LOG_ERR, "cred: a member is called by its address, not by %s", host_.c_str());
    error_ = kCredErrUrl;
    return false;
  }
  // Combines the base URL from MemberTlsSetup with the path from SetURL and replaces the URL
  // Prepare set before.
  member_url_ = base + path_;
  curl_easy_setopt(curl_, CURLOPT_URL, member_url_.c_str());
  return true;
}

// Marks the request as a download for all its later Process calls. A max_bytes of 0 sets no bound.
// A negative redirect count becomes 0, because libcurl would take -1 as unlimited.
void CredRequest::SetDownloadPolicy(bool allow_http, const std::string& ca_file,
                                    unsigned long long max_bytes, int max_redirs) {
  download_ = true;
  download_http_ = allow_http;
  download_ca_ = ca_file;
  download_max_ = max_bytes;
  download_redirs_ = max_redirs < 0 ? 0 : max_redirs;
}

// Prepares the call, runs it and sorts libcurl's result into the kCredErr codes. With run false it
// stops after the preparation and sends nothing. True means that an answer came with a status
// other than 401 or 403: a 404 or 500 also returns true, so callers must look at the status or the
// body.
bool CredRequest::Process(bool run, int connect_timeout) {
  error_ = kCredErrNone;
  status_ = 0;
  if (!Prepare(connect_timeout)) return false;
  if (!run) return true;
  CURLcode rc = curl_easy_perform(curl_);
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      error_ = kCredErrConnect;
      return false;
    case CURLE_OPERATION_TIMEDOUT:
      error_ = kCredErrTimeout;
      return false;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      // During a fetch the mismatch is intended, so it is not logged as an error.
      error_ = pin_failed_ ? kCredErrPeerMismatch : kCredErrTls;
      if (pin_failed_ && !fetch_only_)
        talvenor::Log(LOG_ERR,
                      "cred: %s showed a certificate other than the confirmed one (%s): its "
                      "SHA-256 fingerprint is %s; nothing was sent",
                      host_.c_str(), pin_.c_str(),
                      pin_seen_.empty() ? "unknown" : pin_seen_.c_str());
      return false;
    case CURLE_READ_ERROR:
      error_ = kCredErrUpload;
      return false;
    // The first code comes from libcurl's own size limit and the second from DownloadBound.
    // Outside a download no bound is set, so they count as a plain transfer failure.
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_ABORTED_BY_CALLBACK:
      error_ = download_ ? kCredErrTooLarge : kCredErrHttp;
      return false;
    default:
      error_ = kCredErrHttp;
      return false;
  }
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
  if (status_ == 401 || status_ == 403) {
    error_ = kCredErrRefused;
    return false;
  }
  return true;
}

// Learns a host's certificate fingerprint without sending a request. Success is judged by whether
// a fingerprint was recorded, not by the result of Process, which is expected to fail. On failure
// the output is empty and *error holds a code other than kCredErrNone.
bool CredRequest::FetchPeerFingerprint(const std::string& host, int port, int connect_timeout,
                                       std::string* fingerprint, int* error) {
  fingerprint->clear();
  CredRequest call;
  *error = kCredErrNone;
  if (!call.SetURL("https", host, port, "/")) {
    *error = call.GetError();
    return false;
  }
  // A pin no certificate has: the handshake reads the peer's certificate and
  // the client ends it there, before any request byte.
  call.pin_ = "-";
  // The pin is assigned directly because SetPeerFingerprint would refuse "-".
  call.fetch_only_ = true;
  // Leaves five seconds for the handshake after connecting: a connect timeout of 10 gives 15 in
  // total, and 15 is also used when none was given.
  call.SetDefaultTimeout(connect_timeout > 0 ? connect_timeout + 5 : 15);
  call.Process(true, connect_timeout);
  if (!call.pin_seen_.empty()) {
    *fingerprint = call.pin_seen_;
    return true;
  }
  *error = call.GetError() != kCredErrNone ? call.GetError() : kCredErrTls;
  return false;
}

// Fills a request for one API method in two forms: a JSON body with the parameters nested under
// "params", and flat form fields that Prepare uses only when a file is uploaded. Params must be
// null or an object, and null is sent as {}. On failure the reason is in the request's error code.
bool CredRequest::CreateWebAPIRequest(CredRequest& call, const ULVOCred* cred,
                                      const ULVOCredSess* sess, const std::string& api, int version,
                                      const std::string& method, const Json::Value& params) {
  if (cred == nullptr || api.empty() || method.empty() || version < 1 ||
      !(params.isNull() || params.isObject())) {
    call.error_ = kCredErrArgument;
    return false;
  }
  if (!call.SetURL(cred->protocol, cred->host, cred->port, "webapi/entry.cgi")) return false;
  // Copied without a check, since the credential setter stores pins in normal form. An empty value
  // leaves the request unpinned.
  call.pin_ = cred->fingerprint;
  Json::Value body(Json::objectValue);
  body["api"] = api;
  body["version"] = version;
  body["method"] = method;
  body["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
  call.form_params_ = Json::Value(Json::objectValue);
  call.form_params_["api"] = api;
  call.form_params_["version"] = version;
  call.form_params_["method"] = method;
  if (params.isObject())
    for (const auto& name : params.getMemberNames()) call.form_params_[name] = params[name];
  call.SetBody(talvenor::JsonToString(body), "application/json");
  if (sess != nullptr && !sess->token.empty()) call.AddHeader("X-Talvenor-Sid: " + sess->token);
  return true;
}

// Returns null on any refusal, and the error code is lost with the request; callers that need the
// reason use the form above.
std::unique_ptr<CredRequest> CredRequest::CreateWebAPIRequest(const ULVOCred* cred,
                                                              const ULVOCredSess* sess,
                                                              const std::string& api, int version,
                                                              const std::string& method,
                                                              const Json::Value& params) {
  auto call = std::make_unique<CredRequest>();
  if (!CreateWebAPIRequest(*call, cred, sess, api, version, method, params)) return nullptr;
  return call;
}

namespace {

// What a login that got no answer envelope reports: {"cred_error": code,
// "cred_reason": its words} (no "success" member, since the host never
// answered).
Json::Value FailureEnvelope(int code) {
  Json::Value out(Json::objectValue);
  out["cred_error"] = code;
  out["cred_reason"] = CredErrorText(code);
  return out;
}

}  // namespace

// Maps each code to words for people. A number without a case of its own is still reported, so 999
// would give "request error 999".
std::string CredErrorText(int code) {
  switch (code) {
    case kCredErrNone:
      return "no error";
    case kCredErrArgument:
      return "the request was not set up (a bad argument)";
    case kCredErrInit:
      return "the HTTP client could not be set up";
    case kCredErrUrl:
      return "the host's address or port was refused as a URL";
    case kCredErrRefused:
      return "the host refused the call (not allowed)";
    case kCredErrConnect:
      return "no connection to the host (nothing answers at its address and port, or it "
             "cannot be reached)";
    case kCredErrTls:
      return "the TLS handshake with the host failed, or its certificate was not accepted";
    case kCredErrInsecure:
      return "an encrypted request over plain http was refused";
    case kCredErrHttp:
      return "the transfer failed";
    case kCredErrUpload:
      return "the file to upload could not be read";
    case kCredErrTimeout:
      return "the host did not answer in time";
    case kCredErrTooLarge:
      return "the host's answer was larger than allowed";
    case kCredErrPeerMismatch:
      return "the host showed a certificate other than the one confirmed";
    default:
      return "request error " + std::to_string(code);
  }
}

// Sends account and password to the login method and stores the session id on success. The
// caller's token changes only at the very end, so a failed login keeps an old one. The reply is
// either the host's own answer without the session id, or a failure envelope when no usable answer
// came.
bool CredRequestUtil::LoginWithOTP(const ULVOCred* cred, const std::string& otp, ULVOCredSess* sess,
                                   Json::Value& reply) {
  reply = Json::Value();
  if (cred == nullptr || sess == nullptr || cred->account.empty()) {
    reply = FailureEnvelope(kCredErrArgument);
    return false;
  }
  Json::Value params(Json::objectValue);
  params["account"] = cred->account;
  params["passwd"] = cred->passwd;
  // The code is left out when empty, so the host sees a missing member rather than an empty one.
  if (!otp.empty()) params["otp_code"] = otp;
  CredRequest call;
  if (!CredRequest::CreateWebAPIRequest(call, cred, nullptr, "ULVO.API.Auth", 1, "login", params)) {
    reply = FailureEnvelope(call.GetError());
    return false;
  }
  // The body carries the password, so plain http is refused except to loopback or where the
  // setting allows it.
  call.SetEncryptMode(2);
  // A 401 or 403 also ends here, so the reply is then the envelope with kCredErrRefused and not
  // the body the host sent.
  if (!call.Process(true, 0)) {
    reply = FailureEnvelope(call.GetError());
    return false;
  }
  Json::Value answer;
  if (!talvenor::JsonParse(call.GetResponse(), &answer) || !answer.isObject()) {
    reply = FailureEnvelope(kCredErrHttp);
    return false;
  }
  // The session id stays in the session handle only.
  reply = answer;
  // Removed from the copy only; answer still holds the id for the steps below.
  if (reply.isMember("data") && reply["data"].isObject()) reply["data"].removeMember("sid");
  // The host answered but turned the login down: its own reply stays in place, so the caller can
  // read the reason from it.
  if (!answer.get("success", false).asBool()) return false;
  const Json::Value& sid = answer["data"]["sid"];
  // A success without a usable id would leave the caller logged in by name but without a session,
  // so it counts as a failed transfer.
  if (!sid.isString() || sid.asString().empty()) {
    reply = FailureEnvelope(kCredErrHttp);
    return false;
  }
  sess->token = sid.asString();
  return true;
}

// Ends the session on the host and forgets the token. The result is true only if the host
// confirmed the logout.
bool CredRequestUtil::Logout(const ULVOCred* cred, ULVOCredSess* sess) {
  if (cred == nullptr || sess == nullptr || sess->token.empty()) return false;
  CredRequest call;
  bool ok = CredRequest::CreateWebAPIRequest(call, cred, sess, "ULVO.API.Auth", 1, "logout",
                                             Json::Value(Json::objectValue)) &&
            call.Process(true, 0);
  // Cleared whether or not the host was reached, so the handle cannot be used for the session
  // again. It comes after the call, which needs the token for its header.
  sess->token.clear();
  if (!ok) return false;
  Json::Value answer;
  return talvenor::JsonParse(call.GetResponse(), &answer) && answer.isObject() &&
         answer.get("success", false).asBool();
}

std::string CredRequestUtil::GetWebAPIPath(const ULVOCred* cred, const std::string& api) {
  int error = kCredErrNone;
  return GetWebAPIPath(cred, api, &error);
}

// Asks the host for the path of one API. An empty result has two meanings that *error separates:
// with kCredErrNone the host answered but gave no usable path, with another code the question
// failed. A URL refused by SetURL is reported as kCredErrArgument, the value set at the start.
std::string CredRequestUtil::GetWebAPIPath(const ULVOCred* cred, const std::string& api,
                                           int* error) {
  *error = kCredErrArgument;
  if (cred == nullptr || api.empty()) return "";
  CredRequest call;
  if (!call.SetURL(cred->protocol, cred->host, cred->port, "webapi/query.cgi")) return "";
  call.SetPeerFingerprint(cred->fingerprint);
  Json::Value body(Json::objectValue);
  body["api"] = "ULVO.API.Info";
  body["version"] = 1;
  body["method"] = "query";
  call.SetBody(talvenor::JsonToString(body), "application/json");
  if (!call.Process(true, 0)) {
    *error = call.GetError();
    return "";
  }
  *error = kCredErrNone;
  Json::Value answer;
  if (!talvenor::JsonParse(call.GetResponse(), &answer) || !answer.isObject() ||
      !answer.get("success", false).asBool())
    return "";
  // An API the host does not list gives a null value here, which fails the object test and returns
  // "".
  const Json::Value& entry = answer["data"][api];
  if (!entry.isObject() || !entry["path"].isString()) return "";
  return entry["path"].asString();
}

// Looks up a relay id in the local directory file, without any network call. The entry must have
// text for host and protocol and an integer port; otherwise info stays null. Just these three
// members are copied, so anything else in the entry does not reach the caller. Their values are
// not checked further here.
bool CredRequestFarlynx::GetConnInfo(const std::string& relay_id, Json::Value& info,
                                     const void* /*opts*/) {
  info = Json::Value();
  if (relay_id.empty()) return false;
  Json::Value dir;
  if (!talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/farlynx.json"), &dir) ||
      !dir.isObject() || !dir.isMember(relay_id) || !dir[relay_id].isObject())
    return false;
  const Json::Value& e = dir[relay_id];
  if (!e["host"].isString() || !e["protocol"].isString() || !e["port"].isInt()) return false;
  info = Json::Value(Json::objectValue);
  info["host"] = e["host"];
  info["protocol"] = e["protocol"];
  info["port"] = e["port"];
  return true;
}

}  // namespace ULVO
